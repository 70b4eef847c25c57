#include "net/ReusePortGroup.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// The hash: the source address times a golden-ratio constant, xor the source
// port, then the 32-bit finaliser of MurmurHash3, so that sources differing
// only in their port or in their address's low bits spread evenly.
constexpr uint32_t kSpread = 0x9E3779B1u;
constexpr uint32_t kMix1 = 0x85EBCA6Bu;
constexpr uint32_t kMix2 = 0xC2B2AE35u;
constexpr uint32_t kShift1 = 16;
constexpr uint32_t kShift2 = 13;

// Offsets from the IPv4 header, which the program reaches through the
// kernel's SKF_NET_OFF base: when the program runs, the packet's data starts
// at the UDP payload.
constexpr uint32_t kVersionAndLength = 0; // low nibble: header length in words
constexpr uint32_t kSourceAddress = 12;
constexpr uint32_t kSourcePort = 0; // from the UDP header, after the IP header

constexpr uint32_t Net(uint32_t offset)
{
    return static_cast<uint32_t>(SKF_NET_OFF) + offset;
}

constexpr sock_filter Statement(uint16_t code, uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

// A = index of the socket in [0, count):
//   X = IP header length; M[0] = source port; A = source address
//   A = fmix32(A * kSpread ^ M[0]) % count
std::array<sock_filter, 20> Program(uint32_t count)
{
    return {{
        Statement(BPF_LDX | BPF_B | BPF_MSH, Net(kVersionAndLength)),
        Statement(BPF_LD | BPF_H | BPF_IND, Net(kSourcePort)),
        Statement(BPF_ST, 0),
        Statement(BPF_LD | BPF_W | BPF_ABS, Net(kSourceAddress)),
        Statement(BPF_ALU | BPF_MUL | BPF_K, kSpread),
        Statement(BPF_LDX | BPF_MEM, 0),
        Statement(BPF_ALU | BPF_XOR | BPF_X, 0),
        Statement(BPF_MISC | BPF_TAX, 0),
        Statement(BPF_ALU | BPF_RSH | BPF_K, kShift1),
        Statement(BPF_ALU | BPF_XOR | BPF_X, 0),
        Statement(BPF_ALU | BPF_MUL | BPF_K, kMix1),
        Statement(BPF_MISC | BPF_TAX, 0),
        Statement(BPF_ALU | BPF_RSH | BPF_K, kShift2),
        Statement(BPF_ALU | BPF_XOR | BPF_X, 0),
        Statement(BPF_ALU | BPF_MUL | BPF_K, kMix2),
        Statement(BPF_MISC | BPF_TAX, 0),
        Statement(BPF_ALU | BPF_RSH | BPF_K, kShift1),
        Statement(BPF_ALU | BPF_XOR | BPF_X, 0),
        Statement(BPF_ALU | BPF_MOD | BPF_K, count),
        Statement(BPF_RET | BPF_A, 0),
    }};
}

bool Attach(int fd, uint32_t count)
{
    auto code = Program(count);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

} // namespace

CReusePortGroup::~CReusePortGroup()
{
    Close();
}

bool CReusePortGroup::Open(int port, int count, int bufferBytes, std::string &error)
{
    Close();
    if (port < 1 || port > 65535 || count < 1 || count > kMaxSockets) {
        error = "no such port or socket count";
        return false;
    }
    const auto fail = [this, &error](const char *step) {
        error = std::string(step) + ": " + std::strerror(errno);
        Close();
        return false;
    };
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0)
            return fail("socket");
        fds_.push_back(fd);
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            return fail("SO_REUSEPORT");
        if (bufferBytes > 0) {
            // A refusal only means smaller queues.
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        }
        // The program belongs to the group, so the first socket carries it
        // for all; the others join the group by binding the same port.
        if (i == 0 && !Attach(fd, static_cast<uint32_t>(count)))
            return fail("SO_ATTACH_REUSEPORT_CBPF");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return fail("bind");
    }
    return true;
}

void CReusePortGroup::Close()
{
    for (const int fd : fds_)
        close(fd);
    fds_.clear();
}

int CReusePortGroup::Descriptor(int index) const
{
    return index >= 0 && index < Count() ? fds_[static_cast<size_t>(index)] : -1;
}

int CReusePortGroup::Pick(uint32_t ip, int port, int count)
{
    if (count < 1)
        return 0;
    uint32_t h = ntohl(ip) * kSpread ^ static_cast<uint16_t>(port);
    h ^= h >> kShift1;
    h *= kMix1;
    h ^= h >> kShift2;
    h *= kMix2;
    h ^= h >> kShift1;
    return static_cast<int>(h % static_cast<uint32_t>(count));
}
