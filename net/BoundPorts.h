// The UDP ports that this process's own sockets hold, so that a relay can
// tell a destination that would come back into the server from one that
// leaves it. Every CUdpSocket enters its port when it opens (or adopts a
// socket) and takes it out when it closes. Engine thread only.
#pragma once

#include <array>
#include <cstdint>

class CBoundPorts {
public:
    // The process's table, which every CUdpSocket keeps up to date.
    static CBoundPorts &OfProcess();

    // port in host order; anything outside 1..65535 is ignored. A port held
    // by several sockets (a group sharing it) stays until the last lets go.
    void Add(int port);
    void Remove(int port);
    bool Has(int port) const { return port >= 1 && port <= kHighest && holders_[static_cast<unsigned>(port)] != 0; }
    // Grows with every change, so that a verdict taken earlier can tell it
    // may be out of date.
    uint64_t Generation() const { return generation_; }

private:
    static constexpr int kHighest = 65535;
    std::array<uint16_t, kHighest + 1> holders_{}; // sockets per port
    uint64_t generation_ = 0;
};
