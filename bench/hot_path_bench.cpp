// The signalling hot paths of a running engine, one datagram at a time, with
// every heap allocation counted: an enveloped REGISTER from a known user
// through the intake, router and send step to the SIP server, and the SIP
// server's 200 OK back through the intake, router and wrap to the user. The
// counter allocs/msg is the allocations per message (the goal is 0: the
// cipher writes into buffers that exist already). Each iteration is one
// message inside a turn of the send queue, as a wakeup would run it; the
// queue goes to the kernel every 64 messages.
#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "net/Dispatcher.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_allocations{0};

} // namespace

void *operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete[](void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr int kFlushEvery = 64;

// A bound loopback socket nobody reads: the SIP server and the user.
struct Sink {
    Sink()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~Sink() { close(fd); }
    int fd = -1;
    int port = 0;
};

// The engine, started on a free Listen Port in front of a sink for a server.
struct Rig {
    Rig()
    {
        static int argc = 1;
        static char name[] = "hot_path_bench";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        engine = std::make_unique<CMainObject>();
        engine->Start("127.0.0.1", 0, "127.0.0.1", server.port);
    }
    std::unique_ptr<QCoreApplication> app;
    Sink server;
    Sink user;
    std::unique_ptr<CMainObject> engine;
};

Rig &TheRig()
{
    static Rig *rig = new Rig;
    return *rig;
}

std::string Register(int userPort)
{
    return "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(userPort) +
           ";branch=z9hG4bKnashds7;rport\r\n"
           "Max-Forwards: 70\r\n"
           "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
           "From: \"Bob\" <sip:bob@biloxi.example.com>;tag=456248\r\n"
           "Call-ID: 843817637684230@998sdasdh09\r\n"
           "CSeq: 1826 REGISTER\r\n"
           "Contact: <sip:bob@192.0.2.4:5060;transport=udp>;expires=7200\r\n"
           "User-Agent: Tunnel Client 2.4.1\r\n"
           "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE\r\n"
           "Supported: replaces, norefersub, extended-refer, timer, outbound, path\r\n"
           "Expires: 7200\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string Ok(const std::string &request)
{
    return "SIP/2.0 200 OK" + request.substr(request.find("\r\n"));
}

// Runs datagram through the intake once per iteration, from ip:port.
void Intake(benchmark::State &state, const std::vector<char> &datagram, int port)
{
    Rig &rig = TheRig();
    CSendQueue &sends = CDispatcher::Instance().Sends();
    const int length = static_cast<int>(datagram.size()) - 1;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint64_t before = rig.engine->counters.sipToServer + rig.engine->counters.sipToUser;
    long allocations = 0;
    int inTurn = 0;
    sends.BeginTurn();
    for (auto _ : state) {
        const long at = g_allocations.load(std::memory_order_relaxed);
        rig.engine->crypt->ReceiveData(datagram.data(), length, loopback, port);
        allocations += g_allocations.load(std::memory_order_relaxed) - at;
        if (++inTurn == kFlushEvery) {
            sends.EndTurn();
            sends.BeginTurn();
            inTurn = 0;
        }
    }
    sends.EndTurn();
    const uint64_t forwarded = rig.engine->counters.sipToServer + rig.engine->counters.sipToUser - before;
    if (forwarded != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a message was not forwarded");
    state.counters["allocs/msg"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * length);
}

void RegisterFromUser(benchmark::State &state)
{
    Rig &rig = TheRig();
    const std::string text = Register(rig.user.port);
    std::vector<char> datagram(CDataCrypt::kWorkArea + 1, '\0');
    int length = 0;
    rig.engine->crypt->EncryptData(text.data(), static_cast<int>(text.size()), datagram.data(), length);
    datagram.resize(static_cast<size_t>(length) + 1);
    Intake(state, datagram, rig.user.port);
}
BENCHMARK(RegisterFromUser);

void OkFromServer(benchmark::State &state)
{
    Rig &rig = TheRig();
    const std::string text = Ok(Register(rig.user.port));
    std::vector<char> datagram(text.begin(), text.end());
    datagram.push_back('\0');
    // The route exists: the REGISTER benchmark made it, or this does.
    std::vector<char> reg(CDataCrypt::kWorkArea + 1, '\0');
    const std::string request = Register(rig.user.port);
    int length = 0;
    rig.engine->crypt->EncryptData(request.data(), static_cast<int>(request.size()), reg.data(), length);
    rig.engine->crypt->ReceiveData(reg.data(), length, htonl(INADDR_LOOPBACK), rig.user.port);
    Intake(state, datagram, rig.server.port);
}
BENCHMARK(OkFromServer);

} // namespace

BENCHMARK_MAIN();
