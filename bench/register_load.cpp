// Load run: enveloped REGISTER round trips per second through a running
// tunnel server (its own process), next to the same load sent straight to
// the stand-in SIP server, then again with 10 000 registered users.
//
//   register_load --server PATH [--seconds S] [--window W] [--users N]
//
// One thread plays both the tunnel users and the stand-in SIP server (which
// answers every request at once with 200 OK); the server binary runs headless.
#include "crypt/SipEnvelope.h"

#include "bench/LoadServer.h"
#include "bench/LoadSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace loadserver;
using namespace loadsockets;

using Clock = std::chrono::steady_clock;

constexpr int kClientSockets = 8;
constexpr int kLargest = 65536;
constexpr int kSmallUsers = 10;
constexpr auto kStallTimeout = std::chrono::milliseconds(200);

std::string Register(int user, long sequence, int viaPort)
{
    const std::string name = "user" + std::to_string(user);
    const std::string id = std::to_string(sequence);
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(viaPort) + ";branch=z9hG4bK" + id +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" +
           name + "@127.0.0.1>;tag=" + id +
           "\r\n"
           "To: <sip:" +
           name +
           "@127.0.0.1>\r\n"
           "Call-ID: load-" +
           id +
           "\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" +
           name + "@127.0.0.1:" + std::to_string(viaPort) +
           ">\r\n"
           "Expires: 3600\r\n"
           "Content-Length: 0\r\n\r\n";
}

bool Opens(const char *data, int length)
{
    static const CSipEnvelope crypt;
    static std::vector<char> out(CSipEnvelope::kWorkArea + 1);
    int opened = 0;
    crypt.DecryptData(data, length, out.data(), opened);
    return opened > 0 && std::strncmp(out.data(), "SIP/2.0 200", 11) == 0;
}

// The stand-in SIP server and the users, driven by one poll loop.
struct Rig {
    int serverFd = -1;
    std::vector<int> clients;
    std::vector<int> clientPorts;
    std::vector<char> buffer = std::vector<char>(kLargest);
    long sequence = 0;

    Rig()
    {
        serverFd = OpenUdp();
        for (int i = 0; i < kClientSockets; ++i) {
            clients.push_back(OpenUdp());
            clientPorts.push_back(PortOf(clients.back()));
        }
    }

    // Answers every waiting request: the request's headers under a 200 status line.
    void AnswerAll()
    {
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                recvfrom(serverFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n <= 0)
                return;
            const std::string_view request(buffer.data(), static_cast<size_t>(n));
            const size_t firstLine = request.find("\r\n");
            if (firstLine == std::string_view::npos)
                continue;
            std::string response = "SIP/2.0 200 OK";
            response.append(request.substr(firstLine));
            sendto(serverFd, response.data(), response.size(), 0, reinterpret_cast<const sockaddr *>(&from),
                   fromLength);
        }
    }

    // Round trips completed by replies waiting on client socket fd.
    int CollectReplies(int fd, bool tunnelled)
    {
        int done = 0;
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return done;
            if (tunnelled ? Opens(buffer.data(), static_cast<int>(n))
                          : std::strncmp(buffer.data(), "SIP/2.0 200", 11) == 0)
                ++done;
        }
    }

    long lastCompleted = 0; // round trips of the last Run

    // Keeps `window` REGISTERs in flight over users [0, users) for the given
    // time (or until `limit` round trips); returns round trips per second.
    double Run(int targetPort, bool tunnelled, int users, int window, std::chrono::duration<double> period, long limit,
               long &lost)
    {
        std::vector<pollfd> fds;
        fds.push_back({serverFd, POLLIN, 0});
        for (int fd : clients)
            fds.push_back({fd, POLLIN, 0});
        long completed = 0;
        int inFlight = 0;
        int nextUser = 0;
        auto lastProgress = Clock::now();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(period);
        while (Clock::now() < end && completed < limit) {
            while (inFlight < window) {
                const auto slot = static_cast<size_t>(nextUser % kClientSockets);
                const std::string text = Register(nextUser, ++sequence, clientPorts[slot]);
                SendTo(clients[slot], targetPort, tunnelled ? Wrap(text) : std::string_view(text));
                nextUser = (nextUser + 1) % users;
                ++inFlight;
            }
            poll(fds.data(), fds.size(), 5);
            AnswerAll();
            for (int fd : clients) {
                const int done = CollectReplies(fd, tunnelled);
                completed += done;
                inFlight -= done;
                if (done > 0)
                    lastProgress = Clock::now();
            }
            // A lost datagram would shrink the window for good: start afresh.
            if (inFlight > 0 && Clock::now() - lastProgress > kStallTimeout) {
                lost += inFlight;
                inFlight = 0;
                lastProgress = Clock::now();
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        lastCompleted = completed;
        // Let the stragglers settle so the next run starts clean.
        for (int i = 0; i < 20; ++i) {
            poll(fds.data(), fds.size(), 5);
            AnswerAll();
            for (int fd : clients)
                CollectReplies(fd, tunnelled);
        }
        return static_cast<double>(completed) / seconds;
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string serverPath;
    double seconds = 5;
    int window = 32;
    int manyUsers = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--server")
            serverPath = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--window")
            window = std::atoi(argv[i + 1]);
        else if (arg == "--users")
            manyUsers = std::atoi(argv[i + 1]);
    }
    if (serverPath.empty() || seconds <= 0 || window <= 0 || manyUsers < kSmallUsers) {
        std::fprintf(stderr, "usage: register_load --server PATH [--seconds S] [--window W] [--users N]\n");
        return 2;
    }

    Rig rig;
    ServerProcess server;
    const int listenPort = FreePort();
    std::vector<std::string> args = ServerArguments(serverPath, listenPort, PortOf(rig.serverFd));
    args.emplace_back("--no-diagnostic");
    if (!server.Start(args)) {
        std::fprintf(stderr, "register_load: the server did not start\n");
        return 1;
    }
    const std::chrono::duration<double> period(seconds);
    long lost = 0;
    const long unlimited = 1L << 62;

    // Routes for the first users, then the two runs side by side.
    rig.Run(listenPort, true, kSmallUsers, window, std::chrono::seconds(2), kSmallUsers, lost);
    const double direct = rig.Run(PortOf(rig.serverFd), false, kSmallUsers, window, period, unlimited, lost);
    double cpu = CpuSeconds(server.pid);
    double own = OwnCpuSeconds();
    const double tunnelSmall = rig.Run(listenPort, true, kSmallUsers, window, period, unlimited, lost);
    const double cpuSmall = (CpuSeconds(server.pid) - cpu) * 1e6 / static_cast<double>(rig.lastCompleted);
    const double ownSmall = (OwnCpuSeconds() - own) * 1e6 / static_cast<double>(rig.lastCompleted);

    // Every further user gets its own socket in the server.
    rig.Run(listenPort, true, manyUsers, window, std::chrono::seconds(60), manyUsers, lost);
    cpu = CpuSeconds(server.pid);
    const double tunnelMany = rig.Run(listenPort, true, manyUsers, window, period, unlimited, lost);
    const double cpuMany = (CpuSeconds(server.pid) - cpu) * 1e6 / static_cast<double>(rig.lastCompleted);
    const long rss = ResidentKb(server.pid);

    std::printf("direct to stand-in, %d users:  %.0f round trips/s\n", kSmallUsers, direct);
    std::printf("through tunnel, %d users:      %.0f round trips/s (%.2f of direct)\n", kSmallUsers, tunnelSmall,
                tunnelSmall / direct);
    std::printf("through tunnel, %d users:   %.0f round trips/s (%.2f of %d users)\n", manyUsers, tunnelMany,
                tunnelMany / tunnelSmall, kSmallUsers);
    std::printf("server CPU per round trip:     %.1f us with %d users, %.1f us with %d users\n", cpuSmall, kSmallUsers,
                cpuMany, manyUsers);
    std::printf("load generator CPU per round trip through the tunnel, %d users: %.1f us\n", kSmallUsers, ownSmall);
    std::printf("server VmRSS with %d users: %ld kB\n", manyUsers, rss);
    std::printf("requests given up as lost: %ld\n", lost);
    return 0;
}
