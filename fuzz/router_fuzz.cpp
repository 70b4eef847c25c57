// Feeds arbitrary texts to the router of a running engine, as if from a user
// (first byte even) or from the SIP server (odd), with strict learning off
// (second bit clear) or on, and checks that without it a user's named request
// always leaves its route at the sender's address, and that with it the
// remembered transactions give back every byte they counted when they expire.
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "media/SessionMediaList.h"
#include "routing/ProcessSIP.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Routes and relays open sockets; sweeping this often keeps descriptors and
// memory bounded however long the run.
constexpr int kSweepEvery = 64;
constexpr int kStartTries = 20;
constexpr int kSenderPortBase = 20000;

struct Harness {
    CMainObject *engine = nullptr;
    int sink = -1; // stands for the SIP server and every user; read and discarded
    int sinkPort = 0;
    int inputs = 0;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(); // the router's clock
};

void Check(bool ok)
{
    if (!ok)
        abort();
}

int BindLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        abort();
    return fd;
}

int PortOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

void Discard(int fd)
{
    static std::array<char, 65536> buffer;
    while (recv(fd, buffer.data(), buffer.size(), 0) >= 0) {
    }
}

Harness &Setup()
{
    static Harness h = [] {
        static int argc = 1;
        static char name[] = "router_fuzz";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        SetOperatorMessageSink([](const std::string &, const std::string &, OperatorIcon) {});
        Harness made;
        made.sink = BindLoopback(0);
        made.sinkPort = PortOf(made.sink);
        made.engine = new CMainObject;
        made.engine->SetDiagnostic(0);
        bool started = false;
        for (int i = 0; i < kStartTries && !started; ++i) {
            const int probe = BindLoopback(0);
            const int port = PortOf(probe);
            close(probe);
            started = made.engine->Start("127.0.0.1", port, "127.0.0.1", made.sinkPort) == 1;
        }
        Check(started);
        // Called only once h is made; every sweep steps it past a
        // transaction's life.
        made.engine->router->SetClock([] { return h.now; });
        return made;
    }();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Harness &h = Setup();
    if (size == 0)
        return 0;
    const bool fromUser = (data[0] & 1) == 0;
    const bool strict = (data[0] & 2) != 0;
    const int senderPort = kSenderPortBase + data[0];
    // The router takes NUL-terminated text; anything after a NUL is cut off
    // as the intake would.
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    CProcessSIP &router = *h.engine->router;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    router.SetStrictLearning(strict);

    if (fromUser) {
        router.OnDataFromUser(text.c_str(), loopback, senderPort);
        const CParseSIP parser;
        std::string callID, user;
        // A name or a Call-ID longer than the router takes is dropped, and
        // gets no route; with strict learning a known route stays put.
        if (!strict && parser.GetCallID(text.c_str(), callID) && callID.size() <= CProcessSIP::kMaxCallID &&
            parser.IsRequest(text.c_str()) && parser.GetFromUserName(text.c_str(), user) &&
            user.size() <= CProcessSIP::kMaxUserName) {
            const CUserNameRouteData *route = router.userRoutes->FindRoute(user);
            Check(route != nullptr && route->userIp == loopback &&
                  route->userPort == static_cast<unsigned>(senderPort));
        }
    } else {
        router.OnDataFromServer(text.c_str(), loopback, h.sinkPort);
    }

    if (++h.inputs % kSweepEvery == 0) {
        router.ExpireUserRoutes();
        router.ExpireUserRoutes();
        h.engine->mediaList->RemoveIdleMedia();
        h.engine->mediaList->RemoveIdleMedia();
        Check(router.PendingTransactionBytes() <= CProcessSIP::kMaxTransactionBytes);
        h.now += CProcessSIP::kTransactionLife;
        router.ExpireStrictLearning();
        Check(router.PendingTransactions() == 0 && router.PendingTransactionBytes() == 0);
        Discard(h.sink);
    }
    return 0;
}
