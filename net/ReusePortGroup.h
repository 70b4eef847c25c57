// One UDP port shared by several sockets (SO_REUSEPORT), with a classic BPF
// program that picks each datagram's socket by a hash of its source address
// and port, so that one source always reaches one socket whatever the
// kernel's own hash does. The process that makes the group keeps every socket
// open and reads none; each of its workers reads one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CReusePortGroup {
public:
    static constexpr int kMaxSockets = 1024;

    CReusePortGroup() = default;
    ~CReusePortGroup();
    CReusePortGroup(const CReusePortGroup &) = delete;
    CReusePortGroup &operator=(const CReusePortGroup &) = delete;

    // Binds count sockets (1 to kMaxSockets) on every IPv4 interface at port
    // (host order, 1 to 65535), sets both kernel buffers of each to
    // bufferBytes when it is positive, and attaches the program. The sockets
    // are blocking and close on exec. False with error set, and nothing left
    // open, when any step fails.
    bool Open(int port, int count, int bufferBytes, std::string &error);
    void Close();
    int Count() const { return static_cast<int>(fds_.size()); }
    // The descriptor of socket index, -1 when there is none.
    int Descriptor(int index) const;

    // The index of the socket that a datagram from ip (network order) and
    // port (host order) reaches in a group of count sockets: what the attached
    // program computes, for tests and tools.
    static int Pick(uint32_t ip, int port, int count);

private:
    std::vector<int> fds_;
};
