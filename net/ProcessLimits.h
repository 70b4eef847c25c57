// Process-wide resource limits: every user and every call holds a socket, so
// the server needs as many descriptors as the system lets it have.
#pragma once

#include <cstdint>

class CProcessLimits {
public:
    // Raises the soft limit on open files to the hard limit (or to the
    // kernel's per-process ceiling when the hard limit is unlimited).
    // Returns the soft limit in force afterwards, 0 when it cannot be read.
    static uint64_t RaiseOpenFileLimit();
};
