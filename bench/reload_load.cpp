// Load run for a reload in place: a running tunnel server (its own process)
// is given N users and N relays, then reloaded (SIGUSR2) several times; each
// reload's time, from the signal to the new process serving, and the time
// its sockets went unread, come from the server's own log lines.
//
//   reload_load --server PATH [--users N = 1000] [--reloads R = 5] [--upgrade-to PATH]
//               [--workers W = 1]
//
// The server runs from a copy of PATH in a directory of its own; with
// --upgrade-to, that copy is replaced by the other build (as a package
// upgrade replaces the file) before the second reload, and the version each
// process logged is printed. With --workers, the server's supervisor replaces
// its workers one at a time: each reload's time is the supervisor's, from
// the signal to the last worker's successor serving, and each worker's
// hand-over is printed below it; the users come from several sockets so that
// every worker has its share.
//
// One thread plays the tunnel users and the stand-in SIP server, which
// answers nothing: a route is made by a user's request and a relay by an
// INVITE's SDP, whatever the SIP server says.
#include "crypt/SipEnvelope.h"

#include "bench/LoadSockets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace loadsockets;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(30);

std::string Request(std::string_view method, int user, int viaPort, const std::string &body)
{
    const std::string name = "user" + std::to_string(user);
    const std::string id = std::string(method) + std::to_string(user);
    std::string text = std::string(method) + " sip:" + (method == "INVITE" ? "far" : name) +
                       "@127.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(viaPort) + ";branch=z9hG4bK" + id +
                       "\r\n"
                       "Max-Forwards: 70\r\n"
                       "From: <sip:" +
                       name + "@127.0.0.1>;tag=" + id + "\r\nTo: <sip:" + (method == "INVITE" ? "far" : name) +
                       "@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 " + std::string(method) +
                       "\r\nContact: <sip:" + name + "@127.0.0.1:" + std::to_string(viaPort) + ">\r\n";
    if (body.empty())
        return text + "Content-Length: 0\r\n\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Sdp(int port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::string_view Wrap(std::string_view text)
{
    static const CSipEnvelope crypt;
    static std::vector<char> out(CSipEnvelope::kWorkArea);
    int length = 0;
    crypt.EncryptData(text.data(), static_cast<int>(text.size()), out.data(), length);
    return {out.data(), static_cast<size_t>(length)};
}

// Reads and counts the datagrams that reach fd until count have, or the wait ends.
bool ReceiveCount(int fd, int count)
{
    std::vector<char> buffer(70000);
    const auto deadline = Clock::now() + kWait;
    int seen = 0;
    while (seen < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
            ++seen;
    }
    return seen >= count;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The count-th "reload: pid" line of the log, once it is there.
std::string WaitForLine(const std::string &log, const std::string &wanted, int count)
{
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        const std::string all = ReadFile(log);
        size_t at = std::string::npos;
        int seen = 0;
        for (size_t from = all.find(wanted); from != std::string::npos; from = all.find(wanted, from + 1)) {
            at = from;
            if (++seen == count)
                return all.substr(at, all.find('\n', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// The lines of the log that contain wanted, the from-th (1 on) to the to-th.
std::vector<std::string> Lines(const std::string &log, const std::string &wanted, int from, int to)
{
    const std::string all = ReadFile(log);
    std::vector<std::string> lines;
    int seen = 0;
    for (size_t at = all.find(wanted); at != std::string::npos; at = all.find(wanted, at + 1)) {
        ++seen;
        if (seen >= from && seen <= to) {
            const size_t start = all.rfind('\n', at);
            const size_t begin = start == std::string::npos ? 0 : start + 1;
            lines.push_back(all.substr(begin, all.find('\n', at) - begin));
        }
    }
    return lines;
}

// The resident memory of pid and of its children (a supervisor's workers).
long TreeResidentKb(pid_t pid)
{
    long total = ResidentKb(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;)
        total += std::max(0L, ResidentKb(child));
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    std::string source;
    std::string upgrade;
    int users = 1000;
    int reloads = 5;
    int workers = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--server")
            source = argv[i + 1];
        else if (option == "--upgrade-to")
            upgrade = argv[i + 1];
        else if (option == "--users")
            users = std::atoi(argv[i + 1]);
        else if (option == "--reloads")
            reloads = std::atoi(argv[i + 1]);
        else if (option == "--workers")
            workers = std::atoi(argv[i + 1]);
    }
    if (source.empty() || users <= 0 || reloads <= 0 || workers <= 0) {
        std::fprintf(stderr, "usage: reload_load --server PATH [--users N] [--reloads R] [--upgrade-to PATH] "
                             "[--workers W]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path directory = fs::temp_directory_path() / ("reload_load." + std::to_string(getpid()));
    fs::create_directories(directory);
    const std::string path = (directory / "sip-tunnel-server").string();
    fs::copy_file(source, path);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const int sipServer = OpenUdp();
    // The Listen Port's group hashes a source address and port to a worker:
    // users from one socket would all meet one worker.
    constexpr int kUserSockets = 16;
    std::vector<int> userSockets;
    for (int i = 0; i < kUserSockets; ++i)
        userSockets.push_back(OpenUdp());
    const int listenFd = OpenUdp();
    const int listenPort = PortOf(listenFd);
    close(listenFd);
    const std::string log = (directory / "log").string();
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
    std::vector<std::string> args = {path,
                                     "--headless",
                                     "--listen-ip",
                                     "127.0.0.1",
                                     "--listen-port",
                                     std::to_string(listenPort),
                                     "--remote-ip",
                                     "127.0.0.1",
                                     "--remote-port",
                                     std::to_string(PortOf(sipServer)),
                                     "--no-diagnostic",
                                     "--workers",
                                     std::to_string(workers)};
    std::vector<char *> argvOut;
    for (auto &arg : args)
        argvOut.push_back(arg.data());
    argvOut.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argvOut.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(logFd);
    if (rc != 0 || WaitForLine(log, "RUNNING", 1).empty()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }

    // Users and relays in batches the queues hold.
    constexpr int kBatch = 100;
    for (int from = 0; from < users; from += kBatch) {
        const int to = std::min(users, from + kBatch);
        for (int i = from; i < to; ++i) {
            const int user = userSockets[static_cast<std::size_t>(i % kUserSockets)];
            SendTo(user, listenPort, Wrap(Request("REGISTER", i, PortOf(user), {})));
        }
        if (!ReceiveCount(sipServer, to - from)) {
            std::fprintf(stderr, "registrations did not pass\n");
            kill(pid, SIGKILL);
            return 1;
        }
    }
    for (int from = 0; from < users; from += kBatch) {
        const int to = std::min(users, from + kBatch);
        for (int i = from; i < to; ++i) {
            const int user = userSockets[static_cast<std::size_t>(i % kUserSockets)];
            SendTo(user, listenPort, Wrap(Request("INVITE", i, PortOf(user), Sdp(20000 + 2 * (i % 1000)))));
        }
        if (!ReceiveCount(sipServer, to - from)) {
            std::fprintf(stderr, "INVITEs did not pass\n");
            kill(pid, SIGKILL);
            return 1;
        }
    }
    std::printf("%d users, %d relays; resident %ld kB before\n", users, users, TreeResidentKb(pid));
    for (int round = 1; round <= reloads; ++round) {
        if (round == 2 && !upgrade.empty()) {
            fs::copy_file(upgrade, path + ".new");
            fs::rename(path + ".new", path);
        }
        kill(pid, SIGUSR2);
        if (workers > 1) {
            const std::string line =
                WaitForLine(log, "reload: " + std::to_string(workers) + " workers replaced", round);
            if (line.empty()) {
                std::fprintf(stderr, "reload %d did not complete:\n%s", round, ReadFile(log).c_str());
                kill(pid, SIGKILL);
                return 1;
            }
            WaitForLine(log, "reload: pid ", round * workers);
            std::printf("%s\n", line.c_str());
            for (const std::string &each : Lines(log, "reload: pid ", (round - 1) * workers + 1, round * workers))
                std::printf("  %s\n", each.c_str());
            for (const std::string &each : Lines(log, "reload: took over", (round - 1) * workers + 1, round * workers))
                std::printf("  %s\n", each.c_str());
            continue;
        }
        const std::string line = WaitForLine(log, "reload: pid ", round);
        if (line.empty()) {
            std::fprintf(stderr, "reload %d did not complete:\n%s", round, ReadFile(log).c_str());
            kill(pid, SIGKILL);
            return 1;
        }
        pid = static_cast<pid_t>(std::atoi(line.c_str() + std::strlen("reload: pid ")));
        if (!WaitForLine(log, "took over " + std::to_string(users) + " users and " + std::to_string(users) + " relays",
                         round)
                 .empty())
            std::printf("%s\n", line.c_str());
        else
            std::printf("%s (not every user and relay taken over)\n", line.c_str());
    }
    std::printf("resident %ld kB after\n", TreeResidentKb(pid));
    // The version every process logged at its start, in order.
    const std::string all = ReadFile(log);
    for (size_t at = all.find(": version "); at != std::string::npos; at = all.find(": version ", at + 1))
        std::printf("started:%s\n", all.substr(at + 1, all.find(',', at) - at - 1).c_str());
    kill(pid, SIGTERM);
    fs::remove_all(directory);
    return 0;
}
