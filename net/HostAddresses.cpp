// The host's addresses: read from the interfaces, followed through netlink.
#include "net/HostAddresses.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool IsLoopback(uint32_t ip)
{
    return (ntohl(ip) >> 24) == 127;
}

} // namespace

CHostAddresses::~CHostAddresses()
{
    if (fd_ >= 0) {
        CDispatcher::Instance().Unwatch(fd_);
        close(fd_);
    }
}

bool CHostAddresses::Watch()
{
    if (fd_ < 0) {
        // Subscribed before the first read, so that no change falls between.
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_IPV4_IFADDR;
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&groups), sizeof groups) == 0 &&
            CDispatcher::Instance().Watch(fd, this))
            fd_ = fd;
        else if (fd >= 0)
            close(fd);
    }
    ReadInterfaces();
    return fd_ >= 0;
}

void CHostAddresses::Set(std::vector<uint32_t> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    addresses_ = std::move(addresses);
    ++generation_;
}

bool CHostAddresses::Contains(uint32_t ip) const
{
    return IsLoopback(ip) || std::binary_search(addresses_.begin(), addresses_.end(), ip);
}

void CHostAddresses::OnReadable()
{
    // What the messages say is not needed: any of them (or an overrun,
    // ENOBUFS) means "read the interfaces again". Drained to EAGAIN, at
    // most kMaxReads at once: what is left brings another readiness.
    constexpr int kMaxReads = 64;
    std::array<char, 8192> buffer{};
    for (int i = 0; i < kMaxReads; ++i) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != ENOBUFS))
            break;
    }
    ReadInterfaces();
}

void CHostAddresses::ReadInterfaces()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    std::vector<uint32_t> addresses;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    Set(std::move(addresses));
}
