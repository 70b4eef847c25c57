// The host's addresses as the relays see them, and the ports of the
// process's own sockets.
#include "net/BoundPorts.h"
#include "net/HostAddresses.h"
#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <vector>

namespace {

uint32_t Ip(const char *text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

} // namespace

// Every interface address counts, and all of 127.0.0.0/8; an address of no
// interface does not. (Following a change needs an address added or removed,
// which takes a privilege the tests do not have.)
TEST(HostAddresses, InterfacesAndLoopbackAreThisHost)
{
    CHostAddresses host;
    EXPECT_TRUE(host.Watch()) << "no netlink socket: changes would not be followed";
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        EXPECT_TRUE(host.Contains(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr))
            << entry->ifa_name;
    }
    freeifaddrs(list);
    EXPECT_TRUE(host.Contains(Ip("127.45.6.7")));
    EXPECT_FALSE(host.Contains(Ip("198.51.100.77")));
    const uint64_t before = host.Generation();
    host.Set({Ip("198.51.100.77")});
    EXPECT_TRUE(host.Contains(Ip("198.51.100.77")));
    EXPECT_NE(host.Generation(), before);
}

// A socket's port is the process's while it is open, and a port two sockets
// share stays until both have closed.
TEST(BoundPorts, OpenSocketsHoldTheirPorts)
{
    CBoundPorts &own = CBoundPorts::OfProcess();
    CUdpSocket first;
    ASSERT_TRUE(first.Open(Ip("127.0.0.1"), 0, 0, [] {}));
    const int port = first.LocalPort();
    EXPECT_TRUE(own.Has(port));
    CUdpSocket second;
    ASSERT_TRUE(second.Open(Ip("127.0.0.2"), port, 0, [] {}));
    first.Close();
    EXPECT_TRUE(own.Has(port)) << "the second socket still holds it";
    second.Close();
    EXPECT_FALSE(own.Has(port));
    CUdpSocket refused;
    ASSERT_TRUE(first.Open(Ip("127.0.0.1"), 0, 0, [] {}));
    EXPECT_FALSE(refused.Open(Ip("127.0.0.1"), first.LocalPort(), 0, [] {}));
    refused.Close();
    EXPECT_TRUE(own.Has(first.LocalPort())) << "a failed open takes nothing out";
}
