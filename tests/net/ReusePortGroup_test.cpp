// The shared Listen Port: every datagram of one source address and port
// reaches the one socket that the attached program's hash names, whatever
// the source, and opening refuses what it cannot do.
#include "net/ReusePortGroup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kRepeats = 5;

struct Source {
    const char *ip; // on 127.0.0.0/8, so the datagrams stay on this host
};
constexpr int kMaxExtraSources = 64;

uint32_t Address(const char *ip)
{
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    return address.s_addr;
}

// A UDP socket bound to ip:port; -1 when it cannot be had.
int BoundSocket(uint32_t ip, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int PortOf(int fd)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

int FreePort()
{
    const int fd = BoundSocket(htonl(INADDR_LOOPBACK), 0);
    const int port = PortOf(fd);
    close(fd);
    return port;
}

// Reads every datagram waiting on the group's sockets until expected have
// come or a second passes; each datagram's text names its source.
std::map<std::string, std::set<int>> Collect(const CReusePortGroup &group, int expected)
{
    std::map<std::string, std::set<int>> reached;
    std::vector<pollfd> fds;
    for (int i = 0; i < group.Count(); ++i)
        fds.push_back({group.Descriptor(i), POLLIN, 0});
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (seen < expected && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            std::array<char, 64> text{};
            const ssize_t n = recv(fds[i].fd, text.data(), text.size() - 1, MSG_DONTWAIT);
            if (n > 0) {
                reached[std::string(text.data(), static_cast<size_t>(n))].insert(static_cast<int>(i));
                ++seen;
            }
        }
    }
    return reached;
}

TEST(ReusePortGroup, EachSourceReachesTheSocketItsHashNames)
{
    // Ports are the system's choice: fixed ones may be taken on a shared host.
    const std::vector<Source> sources = {
        {"127.0.0.1"}, {"127.0.0.1"},       {"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3"},
        {"127.0.1.1"}, {"127.1.0.1"},       {"127.9.8.7"}, {"127.9.8.7"}, {"127.9.8.7"}, {"127.200.1.9"},
        {"127.0.0.4"}, {"127.255.255.254"}, {"127.0.0.6"}, {"127.0.0.5"},
    };
    for (const int count : {1, 2, 3, 5}) {
        SCOPED_TRACE("group of " + std::to_string(count));
        CReusePortGroup group;
        std::string error;
        const int port = FreePort();
        ASSERT_TRUE(group.Open(port, count, 0, error)) << error;
        ASSERT_EQ(group.Count(), count);

        std::vector<int> senders;
        std::map<std::string, int> predicted;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        std::set<int> covered;
        const auto send = [&](const char *ip) {
            const int fd = BoundSocket(Address(ip), 0);
            if (fd < 0)
                return false;
            senders.push_back(fd);
            const std::string name = std::string(ip) + ":" + std::to_string(PortOf(fd));
            predicted[name] = CReusePortGroup::Pick(Address(ip), PortOf(fd), count);
            covered.insert(predicted[name]);
            for (int i = 0; i < kRepeats; ++i)
                sendto(fd, name.data(), name.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            return true;
        };
        for (const Source &source : sources)
            ASSERT_TRUE(send(source.ip)) << source.ip;
        // More users behind 127.0.0.1 until every socket has some, so that
        // each socket's share is checked.
        for (int extra = 0; extra < kMaxExtraSources && static_cast<int>(covered.size()) < count; ++extra)
            ASSERT_TRUE(send("127.0.0.1"));
        ASSERT_EQ(static_cast<int>(covered.size()), count);

        const auto reached = Collect(group, static_cast<int>(senders.size()) * kRepeats);
        for (const auto &[name, index] : predicted) {
            SCOPED_TRACE(name);
            ASSERT_EQ(reached.count(name), 1u);
            EXPECT_EQ(reached.at(name), std::set<int>{index});
        }
        for (const int fd : senders)
            close(fd);
    }
}

TEST(ReusePortGroup, HashSpreadsSourcesEvenly)
{
    // A thousand users behind one address, then a thousand addresses with
    // one port: each share stays within 10 % of even.
    for (const int count : {2, 3}) {
        std::vector<int> byPort(static_cast<size_t>(count)), byAddress(static_cast<size_t>(count));
        constexpr int kUsers = 1000;
        for (int i = 0; i < kUsers; ++i) {
            ++byPort[static_cast<size_t>(CReusePortGroup::Pick(htonl(0xC0000201u), 32768 + i, count))];
            ++byAddress[static_cast<size_t>(
                CReusePortGroup::Pick(htonl(0xC6336400u + static_cast<uint32_t>(i)), 5060, count))];
        }
        const double even = static_cast<double>(kUsers) / count;
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("socket " + std::to_string(i) + " of " + std::to_string(count));
            EXPECT_NEAR(byPort[static_cast<size_t>(i)], even, even * 0.1);
            EXPECT_NEAR(byAddress[static_cast<size_t>(i)], even, even * 0.1);
        }
    }
}

TEST(ReusePortGroup, RefusesWhatItCannotOpen)
{
    CReusePortGroup group;
    std::string error;
    EXPECT_FALSE(group.Open(0, 2, 0, error));
    EXPECT_FALSE(group.Open(FreePort(), 0, 0, error));
    EXPECT_FALSE(group.Open(FreePort(), CReusePortGroup::kMaxSockets + 1, 0, error));
    EXPECT_EQ(group.Count(), 0);

    // A port held by a socket outside the group cannot be shared.
    const int holder = BoundSocket(htonl(INADDR_ANY), 0);
    ASSERT_GE(holder, 0);
    error.clear();
    EXPECT_FALSE(group.Open(PortOf(holder), 2, 0, error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    EXPECT_EQ(group.Count(), 0);
    EXPECT_EQ(group.Descriptor(0), -1);
    close(holder);
}

} // namespace
