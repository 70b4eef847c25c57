// The IPv4 addresses of this host, so that a relay can tell a destination on
// this host from one elsewhere without asking the kernel per datagram: read
// from the interfaces when watching starts and again whenever the kernel
// announces an address that came or went (a netlink socket watched by the
// dispatcher). Engine thread only.
#pragma once

#include "net/Dispatcher.h"

#include <cstdint>
#include <vector>

class CHostAddresses : public CReadHandler {
public:
    CHostAddresses() = default;
    ~CHostAddresses();
    CHostAddresses(const CHostAddresses &) = delete;
    CHostAddresses &operator=(const CHostAddresses &) = delete;

    // Reads the interfaces' addresses now and follows their changes. False
    // when the kernel gives no netlink socket: the addresses read now stay.
    bool Watch();
    // These addresses (network order) in place of the interfaces', until the
    // next change the kernel announces: for tables made by hand and tests.
    void Set(std::vector<uint32_t> addresses);
    // ip (network order) reaches this host: all of 127.0.0.0/8, or an address
    // of one of its interfaces.
    bool Contains(uint32_t ip) const;
    // Grows with every change of the addresses.
    uint64_t Generation() const { return generation_; }

    // The kernel announced a change: reads the interfaces again.
    void OnReadable() override;

private:
    void ReadInterfaces();

    int fd_ = -1;
    std::vector<uint32_t> addresses_; // sorted
    uint64_t generation_ = 0;
};
