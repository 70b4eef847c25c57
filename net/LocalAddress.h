// This host's own IPv4 address towards a destination, as the kernel's routing
// table picks it: what a peer on that side reaches the host at.
#pragma once

#include <cstdint>

class CLocalAddress {
public:
    // The source address the kernel would give a datagram to ip:port (ip in
    // network order, port in host order), found by connecting a UDP socket
    // and asking its name: nothing is sent and no name is looked up. True
    // with address written (network order); false with error set to errno
    // and address untouched (no route: ENETUNREACH).
    static bool Towards(uint32_t ip, int port, uint32_t &address, int &error);
};
