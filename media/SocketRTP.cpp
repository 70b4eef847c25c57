// The relay socket: port choice, opening, one-datagram reads and counted sends.
#include "media/SocketRTP.h"

#include "crypt/Random.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMaxPort = 65535;

// The counters are 32-bit figures that wrap; they keep growing while the
// engine is stopped (relays outlive a stop and nothing samples them then),
// so the sum must wrap rather than overflow.
void AddToCounter(int32_t &counter, int n)
{
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(n));
}

} // namespace

CSocketRTP::CSocketRTP()
{
    if (g_pMainObject != nullptr)
        relayIp = g_pMainObject->listenIp;
}

CSocketRTP::~CSocketRTP()
{
    DestroySocketWnd();
    CloseSocket();
}

int CSocketRTP::GetRandomPort()
{
    int port;
    do {
        port = 2 * (ProcessRandom::Draw() % kPortDraws);
    } while (port < kMinPort || port > kMaxPort);
    return port;
}

int CSocketRTP::OpenSocket()
{
    for (int i = 0; i < kTries; ++i) {
        const int port = GetRandomPort();
        if (OpenSocketOnPort(port)) {
            relayPort = port;
            return 1;
        }
        CloseSocket();
    }
    ShowOperatorMessage("CSocketRTP::OpenSocket", "Quorvel Error", OperatorIcon::None);
    return 0;
}

int CSocketRTP::OpenSocketOnPort(int port)
{
    CloseSocket();
    if (port < 1 || port > kMaxPort)
        return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return 0;
    socket_ = fd;

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        CloseSocket();
        return 0;
    }
    if (!CreateSocketWnd(fd)) {
        CloseSocket();
        return 0;
    }
    return 1;
}

void CSocketRTP::CloseSocket()
{
    DestroySocketWnd();
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    relayPort = 0;
}

void CSocketRTP::SendTo(const char *data, int length, uint32_t ip, int port)
{
    if (length < 0)
        return;
    AddToCounter(g_bytesSent, length);
    if (socket_ < 0)
        return;
    if (g_pMainObject != nullptr) {
        ++g_pMainObject->counters.mediaPacketsSent;
        g_pMainObject->counters.mediaBytesSent += static_cast<uint64_t>(length);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(static_cast<uint16_t>(port));
    (void)::sendto(socket_, data, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

int CSocketRTP::ReceiveFrom(char *buffer, int size, uint32_t &ip, int &port)
{
    if (socket_ < 0 || size < 0)
        return -1;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC reports the datagram's real length, so one longer than
        // the area is recognised (and dropped) instead of passed on cut.
        n = ::recvfrom(socket_, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                       &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || n > size || from.sin_family != AF_INET)
        return -1;
    ip = from.sin_addr.s_addr;
    port = ntohs(from.sin_port);
    return static_cast<int>(n);
}

void CSocketRTP::OnReceive()
{
    // One byte more than the largest datagram, for the terminating NUL.
    std::array<char, kWorkArea + 1> area;
    uint32_t ip = 0;
    int port = 0;
    const int n = ReceiveFrom(area.data(), kWorkArea, ip, port);
    if (n <= 0)
        return;
    area[static_cast<size_t>(n)] = '\0';
    AddToCounter(g_bytesReceived, n);
    if (g_pMainObject != nullptr) {
        ++g_pMainObject->counters.mediaPacketsReceived;
        g_pMainObject->counters.mediaBytesReceived += static_cast<uint64_t>(n);
    }
    OnReceiveData(area.data(), n, ip, port);
}

void CSocketRTP::OnReceiveData(const char *, int, uint32_t, int) {}
