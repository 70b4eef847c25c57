/*
 * Raises the soft open-file limit to the hard limit, or to the kernel's nr_open ceiling when the
 * hard limit is unlimited. It returns the soft limit in force afterwards, or 0 when the limit
 * cannot be read.
 */
#include "net/ProcessLimits.h"

#include <sys/resource.h>

#include <fstream>

namespace {

// The kernel refuses RLIM_INFINITY for open files; its real ceiling is here.
uint64_t KernelFileCeiling()
{
    std::ifstream in("/proc/sys/fs/nr_open");
    uint64_t value = 0;
    if (in >> value)
        return value;
    return 0;
}

} // namespace

uint64_t CProcessLimits::RaiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        const uint64_t ceiling = KernelFileCeiling();
        if (ceiling == 0)
            return limit.rlim_cur;
        target = static_cast<rlim_t>(ceiling);
    }
    // An unlimited soft limit is left as it is. If setrlimit fails, the earlier soft limit is
    // returned.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}
