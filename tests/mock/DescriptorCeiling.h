// Runs a test out of descriptors: while it lives, the soft open-file limit
// sits at the lowest free descriptor number, so the next socket() or open()
// fails with EMFILE while everything already open keeps working. Restores
// the limit when lifted or destroyed.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

class CDescriptorCeiling {
public:
    CDescriptorCeiling()
    {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0)
            return;
        const int lowestFree = dup(STDERR_FILENO);
        if (lowestFree < 0)
            return;
        close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~CDescriptorCeiling() { Lift(); }
    CDescriptorCeiling(const CDescriptorCeiling &) = delete;
    CDescriptorCeiling &operator=(const CDescriptorCeiling &) = delete;

    // False when the limit could not be lowered (the test cannot run).
    bool IsLowered() const { return lowered_; }
    void Lift()
    {
        if (lowered_)
            setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};
