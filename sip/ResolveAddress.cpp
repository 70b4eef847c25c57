/*
 * Turns a dotted quad or host name into a network-order IPv4 address, trying the numeric
 * conversion before an IPv4 datagram name lookup and returning 0 when both fail.
 */
#include "sip/ResolveAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

uint32_t ResolveAddress(const std::string &text)
{
    const in_addr_t numeric = inet_addr(text.c_str());
    if (numeric != INADDR_NONE)
        return numeric;
    if (text.empty())
        return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    uint32_t ip = 0;
    // The first IPv4 entry wins, and the list is freed only after its address has been copied out.
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            ip = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return ip;
}
