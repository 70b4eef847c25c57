// Load run for workers: the real server with 1 and then 2 workers, in one
// run, against one load generator that plays the tunnel users, the stand-in
// SIP server and the far media endpoints. The machine's cores are shared
// with the generator, so the figures that count are those that do not
// depend on that: the server's CPU time (supervisor and workers together)
// per REGISTER round trip and per relayed packet, and how evenly 1000 users
// spread over the workers. The rates reached are printed beside them.
//
//   workers_load --server PATH [--seconds S] [--users N] [--calls C] [--rounds R]
#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"

#include "bench/LoadServer.h"
#include "bench/LoadSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace loadserver;
using namespace loadsockets;

using Clock = std::chrono::steady_clock;

constexpr int kLargest = 65536;
constexpr int kLoadSockets = 64; // sources of the REGISTER load, one user each
constexpr int kRegisterWindow = 64;
constexpr int kMediaWindow = 8; // packets in flight per call
constexpr int kRtpPacket = 172; // 12-byte header and 20 ms of G.711
constexpr auto kStall = std::chrono::milliseconds(200);

std::string Open(const char *data, int length)
{
    static const CSipEnvelope crypt;
    std::string out(CSipEnvelope::kWorkArea + 1, '\0');
    int opened = 0;
    crypt.DecryptData(data, length, out.data(), opened);
    out.resize(static_cast<size_t>(opened > 0 ? opened : 0));
    return out;
}

std::string Request(std::string_view method, const std::string &user, const std::string &callId, int viaPort,
                    const std::string &body = {})
{
    const std::string to = method == "INVITE" ? "far" : user;
    const std::string via = std::to_string(viaPort);
    std::string text;
    text.append(method).append(" sip:").append(to).append("@127.0.0.1 SIP/2.0\r\n");
    text.append("Via: SIP/2.0/UDP 127.0.0.1:").append(via).append(";branch=z9hG4bK").append(callId).append("\r\n");
    text.append("Max-Forwards: 70\r\n");
    text.append("From: <sip:").append(user).append("@127.0.0.1>;tag=").append(callId).append("\r\n");
    text.append("To: <sip:").append(to).append("@127.0.0.1>\r\n");
    text.append("Call-ID: ").append(callId).append("\r\n");
    text.append("CSeq: 1 ").append(method).append("\r\n");
    text.append("Contact: <sip:").append(user).append("@127.0.0.1:").append(via).append(">\r\n");
    text.append("Expires: 3600\r\n");
    if (body.empty())
        return text.append("Content-Length: 0\r\n\r\n");
    text.append("Content-Type: application/sdp\r\nContent-Length: ").append(std::to_string(body.size()));
    return text.append("\r\n\r\n").append(body);
}

std::string Sdp(int port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
}

int AudioPort(std::string_view text)
{
    const size_t at = text.find("m=audio ");
    return at == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(at + 8, 6)).c_str());
}

std::string Header(std::string_view text, std::string_view name)
{
    const size_t at = text.find(std::string("\r\n") + std::string(name) + ": ");
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + name.size() + 4;
    return std::string(text.substr(start, text.find("\r\n", start) - start));
}

// CPU seconds that pid and its children (the workers) have run, every
// thread, from the scheduler's nanosecond count.
double TreeCpuSeconds(pid_t pid)
{
    const auto cpuOf = [](const std::string &id) {
        double total = 0;
        const std::string tasks = "/proc/" + id + "/task/";
        // Every thread of the process: its task folder lists them.
        for (const auto &entry : std::filesystem::directory_iterator(tasks)) {
            std::ifstream stat(entry.path() / "schedstat");
            double nanoseconds = 0;
            if (stat >> nanoseconds)
                total += nanoseconds / 1e9;
        }
        return total;
    };
    const std::string id = std::to_string(pid);
    double total = cpuOf(id);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (std::string child; children >> child;)
        total += cpuOf(child);
    return total;
}

// Every thread of pid and of its children.
std::vector<pid_t> TreeThreads(pid_t pid)
{
    std::vector<pid_t> threads;
    const auto add = [&threads](const std::string &id) {
        for (const auto &entry : std::filesystem::directory_iterator("/proc/" + id + "/task/"))
            threads.push_back(std::stoi(entry.path().filename().string()));
    };
    const std::string id = std::to_string(pid);
    add(id);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (std::string child; children >> child;)
        add(child);
    return threads;
}

// Puts the server on one core and the generator on another, or both back
// on every core (cpu < 0). The CPU figures are taken pinned: then the
// server's processes never share a core with the generator, whose cache
// and scheduling would otherwise weigh on two workers (three busy
// processes on two cores) and not on one.
void Pin(pid_t server, int cpu, const cpu_set_t &every)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    cpu_set_t other;
    CPU_ZERO(&other);
    CPU_SET(cpu == 0 ? 1 : 0, &other);
    for (const pid_t thread : TreeThreads(server))
        sched_setaffinity(thread, sizeof(cpu_set_t), cpu < 0 ? &every : &one);
    sched_setaffinity(0, sizeof(cpu_set_t), cpu < 0 ? &every : &other);
}

// The times that pid and its children went to sleep of their own accord,
// every thread: the server's wake-ups.
double TreeSleeps(pid_t pid)
{
    const auto sleepsOf = [](const std::string &id) {
        double total = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/" + id + "/task/")) {
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("voluntary_ctxt_switches:"))
                    total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
        return total;
    };
    const std::string id = std::to_string(pid);
    double total = sleepsOf(id);
    std::ifstream children("/proc/" + id + "/task/" + id + "/children");
    for (std::string child; children >> child;)
        total += sleepsOf(child);
    return total;
}

// The body of GET /metrics from 127.0.0.1:port, empty on failure.
std::string Scrape(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return {};
    }
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    std::array<char, 8192> chunk;
    for (ssize_t n; (n = recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
        answer.append(chunk.data(), static_cast<size_t>(n));
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

double Sample(const std::string &metrics, const std::string &name)
{
    const size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::strtod(metrics.c_str() + at + name.size() + 2, nullptr);
}

// How many sends a paced run owes by now: whole ticks of kPaceTick only, so
// that the load arrives in the same bursts however often the loop turns
// (replies from two workers wake it more often than from one).
constexpr double kPaceTick = 0.001; // seconds

double Due(double rate, Clock::time_point start)
{
    return rate * kPaceTick * std::floor(std::chrono::duration<double>(Clock::now() - start).count() / kPaceTick);
}

// The generator: the stand-in SIP server, the users' SIP sockets, and per
// call a user media socket and a far media socket. One poll loop.
struct Rig {
    int sipServer = OpenUdp();
    std::vector<char> buffer = std::vector<char>(kLargest);
    std::map<std::string, int> farPortOfCall;

    // Answers every waiting request with 200 OK; an INVITE's answer carries
    // SDP naming the call's far media socket.
    void AnswerAll()
    {
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                recvfrom(sipServer, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n <= 0)
                return;
            const std::string_view request(buffer.data(), static_cast<size_t>(n));
            const size_t firstLine = request.find("\r\n");
            const size_t headEnd = request.find("\r\n\r\n");
            if (firstLine == std::string_view::npos || headEnd == std::string_view::npos)
                continue;
            std::string response = "SIP/2.0 200 OK";
            const auto far = farPortOfCall.find(Header(request, "Call-ID"));
            if (request.starts_with("INVITE") && far != farPortOfCall.end()) {
                const std::string sdp = Sdp(far->second);
                std::string head(request.substr(firstLine, headEnd - firstLine));
                head = head.substr(0, head.find("\r\nContent-Type:"));
                response += head +
                            "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                            "\r\n\r\n" + sdp;
            } else {
                response.append(request.substr(firstLine));
            }
            sendto(sipServer, response.data(), response.size(), 0, reinterpret_cast<const sockaddr *>(&from),
                   fromLength);
        }
    }

    // Registers one user per socket, at most window requests in flight, sent
    // at rate per second (0: as fast as answers come); round trips done
    // within the period (or the limit).
    long Register(int listenPort, const std::string &prefix, const std::vector<int> &sockets,
                  std::chrono::duration<double> period, long limit, double &seconds, double rate = 0)
    {
        std::vector<pollfd> fds{{sipServer, POLLIN, 0}};
        for (int fd : sockets)
            fds.push_back({fd, POLLIN, 0});
        long completed = 0;
        long sent = 0;
        int inFlight = 0;
        auto lastProgress = Clock::now();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(period);
        const auto users = static_cast<long>(sockets.size());
        while (Clock::now() < end && completed < limit) {
            const double due = rate > 0 ? Due(rate, start) : 1e18;
            while (inFlight < kRegisterWindow && sent < limit && static_cast<double>(sent) < due) {
                const auto slot = static_cast<size_t>(sent % users);
                const std::string user = prefix + std::to_string(slot);
                std::string id = "r";
                id += std::to_string(sent);
                SendTo(sockets[slot], listenPort, Wrap(Request("REGISTER", user, id, PortOf(sockets[slot]))));
                ++sent;
                ++inFlight;
            }
            poll(fds.data(), fds.size(), rate > 0 ? 1 : 5);
            AnswerAll();
            for (int fd : sockets) {
                for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                    if (Open(buffer.data(), static_cast<int>(n)).starts_with("SIP/2.0 200")) {
                        ++completed;
                        --inFlight;
                        lastProgress = Clock::now();
                    }
                }
            }
            if (inFlight > 0 && Clock::now() - lastProgress > kStall) {
                // A lost datagram would shrink the window for good.
                inFlight = 0;
                lastProgress = Clock::now();
            }
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return completed;
    }

    struct Call {
        int sip = -1;
        int userMedia = -1;
        int farMedia = -1;
        int relayPort = 0;
    };

    // Places the calls (each from a SIP socket of its own); false when a call
    // got no relay.
    bool PlaceCalls(int listenPort, std::vector<Call> &calls)
    {
        for (size_t i = 0; i < calls.size(); ++i) {
            Call &call = calls[i];
            call.sip = OpenUdp();
            call.userMedia = OpenUdp();
            call.farMedia = OpenUdp();
            const std::string id = "call" + std::to_string(i);
            farPortOfCall[id] = PortOf(call.farMedia);
            SendTo(call.sip, listenPort,
                   Wrap(Request("INVITE", "caller" + std::to_string(i), id, PortOf(call.sip),
                                Sdp(PortOf(call.userMedia)))));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        size_t answered = 0;
        while (answered < calls.size() && Clock::now() < deadline) {
            usleep(1000);
            AnswerAll();
            for (Call &call : calls) {
                const ssize_t n = recv(call.sip, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    continue;
                const std::string text = Open(buffer.data(), static_cast<int>(n));
                if (text.starts_with("SIP/2.0 200") && call.relayPort == 0 && (call.relayPort = AudioPort(text)) > 0)
                    ++answered;
            }
        }
        return answered == calls.size();
    }

    // Media both ways through every call's relay: the users send envelopes
    // (at most kMediaWindow in flight per call, at rate per second over all
    // calls; 0: as fast as they come back), the far side answers each plain
    // packet it gets with one of its own. Relayed packets within the period.
    long Relay(std::vector<Call> &calls, std::chrono::duration<double> period, double &seconds, double rate = 0)
    {
        static const CDataCryptRTP rtp;
        std::array<char, kRtpPacket> packet{};
        packet[0] = static_cast<char>(0x80);
        packet[1] = 8;
        std::vector<char> envelope(CDataCryptRTP::kWorkArea);
        int envelopeLength = 0;
        rtp.EncryptData(packet.data(), kRtpPacket, envelope.data(), envelopeLength);
        const std::string_view wrapped(envelope.data(), static_cast<size_t>(envelopeLength));

        std::vector<pollfd> fds;
        for (const Call &call : calls) {
            fds.push_back({call.userMedia, POLLIN, 0});
            fds.push_back({call.farMedia, POLLIN, 0});
        }
        std::vector<int> inFlight(calls.size(), 0);
        long relayed = 0;
        auto lastProgress = Clock::now();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(period);
        long sent = 0;
        while (Clock::now() < end) {
            const double due = rate > 0 ? Due(rate, start) : 1e18;
            for (size_t i = 0; i < calls.size(); ++i) {
                for (; inFlight[i] < kMediaWindow && static_cast<double>(sent) < due; ++inFlight[i], ++sent)
                    SendTo(calls[i].userMedia, calls[i].relayPort, wrapped);
            }
            poll(fds.data(), fds.size(), rate > 0 ? 1 : 5);
            for (size_t i = 0; i < calls.size(); ++i) {
                for (ssize_t n; (n = recv(calls[i].farMedia, buffer.data(), buffer.size(), 0)) > 0;) {
                    ++relayed;
                    SendTo(calls[i].farMedia, calls[i].relayPort, std::string_view(packet.data(), packet.size()));
                }
                for (ssize_t n; (n = recv(calls[i].userMedia, buffer.data(), buffer.size(), 0)) > 0;) {
                    ++relayed;
                    --inFlight[i];
                    lastProgress = Clock::now();
                }
            }
            if (Clock::now() - lastProgress > kStall) {
                std::fill(inFlight.begin(), inFlight.end(), 0);
                lastProgress = Clock::now();
            }
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return relayed;
    }
};

// The offered load at which CPU is measured, per worker: each worker sees
// the same load whether it is alone or has a sibling, so that any cost of
// sharing the port shows, and the whole stays well below what the two cores
// take with the generator on them, so that nobody waits for a core.
constexpr double kPacedRegisters = 10000;   // round trips per second per worker
constexpr double kPacedUserPackets = 20000; // envelopes per second per worker, each relayed twice

struct Figures {
    double registerRate = 0;
    double cpuPerRegister = 0; // microseconds, at kPacedRegisters
    double sleepsPerRegister = 0;
    double relayRate = 0;
    double generatorOnRegister = 0; // cores the generator kept busy at full speed
    double generatorOnRelay = 0;
    double cpuPerPacket = 0; // microseconds, at kPacedUserPackets
    double sleepsPerPacket = 0;
    std::vector<double> spread;
};

bool Measure(const std::string &path, int workers, double seconds, int spreadUsers, int callCount, Figures &figures)
{
    cpu_set_t every;
    sched_getaffinity(0, sizeof every, &every);
    const bool pin = CPU_COUNT(&every) >= 2 && CPU_ISSET(0, &every) && CPU_ISSET(1, &every);
    Rig rig;
    ServerProcess server;
    const int listenPort = FreePort();
    const int metricsPort = FreePort(SOCK_STREAM);
    std::vector<std::string> args = ServerArguments(path, listenPort, PortOf(rig.sipServer));
    args.insert(args.end(), {"--no-diagnostic", "--workers=" + std::to_string(workers),
                             "--metrics=127.0.0.1:" + std::to_string(metricsPort)});
    if (!server.Start(args))
        return false;
    double took = 0;

    // The spread: users from sources of their own, once each.
    std::vector<int> spreadSockets;
    for (int i = 0; i < spreadUsers; ++i)
        spreadSockets.push_back(OpenUdp());
    rig.Register(listenPort, "spread", spreadSockets, std::chrono::seconds(30), spreadUsers, took);
    // The workers report once a second.
    std::string metrics;
    for (int i = 0; i < 50 && Sample(metrics, "sip_tunnel_users") < spreadUsers; ++i) {
        usleep(100000);
        metrics = Scrape(metricsPort);
    }
    if (workers > 1)
        for (int i = 0; i < workers; ++i)
            figures.spread.push_back(Sample(metrics, "sip_tunnel_worker_users{worker=\"" + std::to_string(i) + "\"}"));
    for (int fd : spreadSockets)
        close(fd);

    // REGISTER round trips from a fixed set of sources.
    std::vector<int> loadSockets;
    for (int i = 0; i < kLoadSockets; ++i)
        loadSockets.push_back(OpenUdp());
    const long unlimited = 1L << 62;
    rig.Register(listenPort, "load", loadSockets, std::chrono::seconds(2), kLoadSockets, took); // their routes
    const std::chrono::duration<double> period(seconds);
    if (pin)
        Pin(server.pid, 1, every);
    double cpu = TreeCpuSeconds(server.pid);
    double sleeps = TreeSleeps(server.pid);
    long trips = rig.Register(listenPort, "load", loadSockets, period, unlimited, took, kPacedRegisters * workers);
    figures.cpuPerRegister = (TreeCpuSeconds(server.pid) - cpu) * 1e6 / static_cast<double>(trips);
    figures.sleepsPerRegister = (TreeSleeps(server.pid) - sleeps) / static_cast<double>(trips);
    if (pin)
        Pin(server.pid, -1, every);
    double own = OwnCpuSeconds();
    trips = rig.Register(listenPort, "load", loadSockets, period, unlimited, took);
    figures.registerRate = static_cast<double>(trips) / took;
    figures.generatorOnRegister = (OwnCpuSeconds() - own) / took;
    for (int fd : loadSockets)
        close(fd);

    // Relayed packets.
    std::vector<Rig::Call> calls(static_cast<size_t>(callCount));
    if (!rig.PlaceCalls(listenPort, calls))
        return false;
    if (pin)
        Pin(server.pid, 1, every);
    cpu = TreeCpuSeconds(server.pid);
    sleeps = TreeSleeps(server.pid);
    long relayed = rig.Relay(calls, period, took, kPacedUserPackets * workers);
    figures.cpuPerPacket = (TreeCpuSeconds(server.pid) - cpu) * 1e6 / static_cast<double>(relayed);
    figures.sleepsPerPacket = (TreeSleeps(server.pid) - sleeps) / static_cast<double>(relayed);
    if (pin)
        Pin(server.pid, -1, every);
    own = OwnCpuSeconds();
    relayed = rig.Relay(calls, period, took);
    figures.relayRate = static_cast<double>(relayed) / took;
    figures.generatorOnRelay = (OwnCpuSeconds() - own) / took;
    for (const Rig::Call &call : calls) {
        close(call.sip);
        close(call.userMedia);
        close(call.farMedia);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string serverPath;
    double seconds = 5;
    int users = 1000;
    int calls = 16;
    int roundCount = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--server")
            serverPath = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--users")
            users = std::atoi(argv[i + 1]);
        else if (arg == "--calls")
            calls = std::atoi(argv[i + 1]);
        else if (arg == "--rounds")
            roundCount = std::atoi(argv[i + 1]);
    }
    if (serverPath.empty() || seconds <= 0 || users < 1 || calls < 1 || roundCount < 1) {
        std::fprintf(stderr, "usage: workers_load --server PATH [--seconds S] [--users N] [--calls C] [--rounds R]\n");
        return 2;
    }
    // One socket per user of the spread.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Rounds of one worker, then two, so that a busy spell of the machine
    // weighs on both; the medians of the rounds are compared.
    std::array<std::vector<Figures>, 2> rounds;
    for (int round = 0; round < roundCount; ++round) {
        for (int workers = 1; workers <= 2; ++workers) {
            Figures figures;
            if (!Measure(serverPath, workers, seconds, users, calls, figures)) {
                std::fprintf(stderr, "workers_load: the run with %d worker(s) failed\n", workers);
                return 1;
            }
            rounds[static_cast<size_t>(workers - 1)].push_back(figures);
        }
    }
    const auto median = [&rounds](int workers, double Figures::*field) {
        std::vector<double> values;
        for (const Figures &figures : rounds[static_cast<size_t>(workers - 1)])
            values.push_back(figures.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto row = [&median](const char *what, double Figures::*field, const char *format) {
        const double one = median(1, field);
        const double two = median(2, field);
        std::printf("%-38s", what);
        std::printf(format, one, two);
        std::printf("    %5.2f\n", two / one);
    };
    std::printf("medians of %d rounds                  1 worker   2 workers   ratio\n", roundCount);
    std::printf("server alone on a core, at %.0f round trips/s and %.0f relayed packets/s per worker:\n",
                kPacedRegisters, 2 * kPacedUserPackets);
    row("server CPU per REGISTER (us)", &Figures::cpuPerRegister, "%8.2f    %8.2f");
    row("server CPU per relayed packet (us)", &Figures::cpuPerPacket, "%8.2f    %8.2f");
    row("server wake-ups per REGISTER", &Figures::sleepsPerRegister, "%8.2f    %8.2f");
    row("server wake-ups per relayed packet", &Figures::sleepsPerPacket, "%8.2f    %8.2f");
    std::printf("as fast as they go, every process on both cores:\n");
    row("REGISTER round trips/s", &Figures::registerRate, "%8.0f    %8.0f");
    row("relayed packets/s", &Figures::relayRate, "%8.0f    %8.0f");
    row("generator's cores busy, REGISTER", &Figures::generatorOnRegister, "%8.2f    %8.2f");
    row("generator's cores busy, media", &Figures::generatorOnRelay, "%8.2f    %8.2f");
    const Figures &two = rounds[1].back();
    double even = static_cast<double>(users) / 2;
    double worst = 0;
    std::printf("%d users over 2 workers (last round):", users);
    for (const double count : two.spread) {
        std::printf(" %.0f", count);
        worst = std::max(worst, std::abs(count - even) / even);
    }
    std::printf(" (at most %.1f %% from even)\n", worst * 100);
    return 0;
}
