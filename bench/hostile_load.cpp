// Hostile-load run: legitimate tunnel users register and place calls with
// audio through a running server (its own process, headless) while the same
// Listen Port is flooded with forged plain SIP, garbage envelopes, names
// built to collide, oversized names, SDP-bearing INVITEs from thousands of
// fake users, SDP naming the host's own addresses and signalling ports,
// over-long Call-IDs, and replays of the legitimate users' transactions meant
// to turn strict learning against them. Reports what the legitimate users got
// (every round trip, every call with audio both ways and every request the
// SIP server sends them must succeed), the server's CPU and resident memory,
// and its drop counts by reason, read from its metrics.
//
//   hostile_load --server PATH [--seconds S] [--attack-rate N] [--max-users N] [--strict-learning 0|1]
//                [--hep 0|1]  (1: the server captures to a HEP collector here, which counts what arrives)
//                [--call-records FILE]  (the server writes its call records there)
//
// The server runs with strict learning unless --strict-learning 0: without
// it any request moves its user's route by design, so the replays, which
// would prove nothing but that, are left out of the attack then.
//
// Everything runs on 127.0.0.0/8; the forger sends from 127.0.0.5. One shape's
// SDP names the host's other addresses, which the server must not send to. One
// thread plays the users, the attackers and the stand-in SIP server (which
// answers REGISTER, INVITE and BYE with 200 OK, an INVITE's with SDP).
#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"

#include "bench/LoadServer.h"
#include "bench/LoadSockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace loadserver;
using namespace loadsockets;

using Clock = std::chrono::steady_clock;

constexpr int kLargest = 65536;
constexpr int kLegitUsers = 20;
constexpr int kPacketsPerLeg = 10;  // RTP packets each way in every call
constexpr int kRtpPacket = 172;     // 12-byte header, 160 bytes of audio
constexpr int kAttackBatch = 32;    // attack datagrams per turn of the loop
constexpr int kOversizedName = 300; // bytes
constexpr int kFakeCallers = 3000;  // fake users placing calls, one relay each
constexpr int kAttackShapes = 8;    // the attack's kinds of datagram, in equal shares
constexpr int kLongCallID = 257;    // bytes, the shortest Call-ID the server drops
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kPause = std::chrono::milliseconds(100); // between a user's calls
constexpr int kLegitRelayRoom = 4000;                   // relays of legitimate calls live 32 s past their BYE

// One datagram with its sender's port; empty when nothing waits.
std::string Receive(int fd, int &fromPort)
{
    static std::vector<char> buffer(kLargest);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n <= 0)
        return {};
    fromPort = ntohs(from.sin_port);
    return {buffer.data(), static_cast<size_t>(n)};
}

std::string Open(std::string_view envelope)
{
    std::vector<char> out(CSipEnvelope::kWorkArea + 8, '\0');
    int length = 0;
    CSipEnvelope().DecryptData(envelope.data(), static_cast<int>(envelope.size()), out.data(), length);
    return length > 0 ? std::string(out.data()) : std::string();
}

std::string WrapRtp(std::string_view packet)
{
    std::vector<char> out(packet.size() + 64);
    int length = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), out.data(), length);
    return {out.data(), static_cast<size_t>(length)};
}

std::string Sdp(int port)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

std::string Request(std::string_view method, const std::string &from, const std::string &to, const std::string &callID,
                    int viaPort, const std::string &body = {})
{
    std::string text = std::string(method) + " sip:" + to + "@127.0.0.1 SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(viaPort) + ";branch=z9hG4bK" + callID + "\r\n";
    text += "Max-Forwards: 70\r\nFrom: <sip:" + from + "@127.0.0.1>;tag=" + callID + "\r\n";
    text += "To: <sip:" + to + "@127.0.0.1>\r\nCall-ID: " + callID + "\r\nCSeq: 1 " + std::string(method) + "\r\n";
    text += "Contact: <sip:" + from + "@127.0.0.1:" + std::to_string(viaPort) + ">\r\n";
    if (body.empty())
        return text + "Content-Length: 0\r\n\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The audio port an SDP names, -1 without one.
int SdpPort(std::string_view text)
{
    const size_t m = text.find("m=audio ");
    return m == std::string_view::npos ? -1 : std::atoi(std::string(text.substr(m + 8, 6)).c_str());
}

std::string Header(std::string_view text, std::string_view name)
{
    const size_t at = text.find(name);
    if (at == std::string_view::npos)
        return {};
    const size_t end = text.find("\r\n", at);
    return std::string(text.substr(at + name.size(), end - at - name.size()));
}

// A legitimate user: one socket for SIP, one for its media.
struct User {
    enum class Step { Register, Invite, Talk, Bye, Pause };
    std::string name;
    int sip = -1;
    int media = -1;
    Step step = Step::Register;
    std::string callID;
    int relayPort = -1;
    int sent = 0;
    int heard = 0;
    Clock::time_point since{};
};

struct Tally {
    long registers = 0, registered = 0;
    long calls = 0, callsWithAudio = 0;
    long notes = 0, notesHeard = 0; // requests from the SIP server to a user
    long attack = 0;
};

// The metrics page, fetched with a plain HTTP/1.0 GET.
std::string Scrape(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string page;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const std::string get = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, get.data(), get.size()) == static_cast<ssize_t>(get.size())) {
            char chunk[4096];
            ssize_t n;
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 2000) > 0 && (n = read(fd, chunk, sizeof chunk)) > 0)
                page.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return page;
}

// Names whose h*33 sums all collide ("0~" and "1]" sum alike).
std::string CollidingName(long n)
{
    std::string name;
    for (int block = 0; block < 16; ++block)
        name += (n >> block) & 1 ? "1]" : "0~";
    return name;
}

// The shape "SDP naming the host's own addresses and the SIP server's
// signalling port": fake callers offer their media at the Listen Port, the
// SIP server's port or the metrics port, on loopback or another address of
// this host. Each answer names the caller's relay, and plain RTP sent there
// from "the far side" would leave the relay wrapped towards that socket;
// every such send must be refused (forbidden_destination in the metrics).
struct OwnAddressCalls {
    static constexpr int kCallers = 200; // fake callers, a relay each
    static constexpr int kFeed = 3;      // plain packets to each relay per answer

    int caller = -1;                    // the fake callers' SIP socket, which the answers reach
    int far = -1;                       // the far side towards their relays
    std::vector<std::string> addresses; // 127.0.0.1 and the host's others
    std::vector<int> ports;             // the Listen Port, the SIP server's, metrics
    long offers = 0;
    long fed = 0;

    // The host's IPv4 addresses, loopback's first.
    static std::vector<std::string> HostAddresses()
    {
        std::vector<std::string> found = {"127.0.0.1"};
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return found;
        for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            const in_addr address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
            char text[INET_ADDRSTRLEN] = {};
            if ((ntohl(address.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &address, text, sizeof text) != nullptr)
                found.emplace_back(text);
        }
        freeifaddrs(list);
        return found;
    }

    // The n-th offer: caller, address and port in rotation.
    void Offer(long n, int listenPort)
    {
        const std::string fake = std::to_string(n % kCallers);
        const auto pick = static_cast<size_t>(n / kCallers);
        const std::string &address = addresses[pick % addresses.size()];
        const int port = ports[(pick / addresses.size()) % ports.size()];
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address +
                                "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP 0\r\n";
        SendTo(caller, listenPort, Wrap(Request("INVITE", "own" + fake, "echo", "own-call-" + fake, 5060, sdp)));
        ++offers;
    }

    // Reads the answers that wait and feeds each named relay plain RTP.
    void FeedAnswers(const std::string &rtp)
    {
        for (int port = 0;;) {
            const std::string envelope = Receive(caller, port);
            if (envelope.empty())
                break;
            const std::string text = Open(envelope);
            const int relayPort = text.rfind("SIP/2.0 200", 0) == 0 ? SdpPort(text) : -1;
            for (int i = 0; relayPort > 0 && i < kFeed; ++i, ++fed)
                SendTo(far, relayPort, rtp);
        }
    }
};

// Over-long Call-IDs: SDP-bearing INVITEs from a fake caller whose Call-IDs
// run from 257 bytes to about 2 KB (60 000 one time in 256). Each would cost
// a relay and the tables' copies of its Call-ID; all are dropped and counted.
void SendOverlongCallID(int attacker, int listenPort, long n, std::mt19937 &random)
{
    const size_t length = n % 256 == 5 ? 60000 : static_cast<size_t>(kLongCallID + random() % 2000);
    const std::string id = std::to_string(n).insert(0, 1, 'l');
    std::string callID = id;
    callID.resize(length, 'L');
    // Only the Call-ID header is long (the Via and the tag, which name the
    // short id, stay short), so the text always fits one envelope.
    std::string text =
        Request("INVITE", std::to_string(n % kFakeCallers).insert(0, "long"), "echo", id, 5060, Sdp(40000));
    const std::string shortLine = "Call-ID: " + id + "\r\n";
    text.replace(text.find(shortLine), shortLine.size(), "Call-ID: " + callID + "\r\n");
    SendTo(attacker, listenPort, Wrap(text));
}

// The attacker's own account, registered before the flood fills the user
// bound: the stand-in SIP server accepts every REGISTER, so one naming a
// legitimate user, left standing alone by a refused "mallory", would be
// accepted as if it bore that user's credentials, which no server does.
void RegisterMallory(int attacker, int listenPort)
{
    SendTo(attacker, listenPort, Wrap(Request("REGISTER", "mallory", "mallory", "mallory-0", 5060)));
}

// A strict-learning replay: the request a legitimate user has in flight, sent
// again from the attacker's socket (same Call-ID and CSeq, naming that user);
// or, while the user has none, the attacker's own account "mallory" registers
// and at once a request naming the user follows with the same Call-ID and
// CSeq. Either, if it were remembered, would give the SIP server's 200 the
// power to move the user's route to the attacker.
void SendStrictReplay(int attacker, int listenPort, long n, const std::vector<User> &users)
{
    const User &user = users[static_cast<size_t>(n / kAttackShapes) % users.size()];
    const std::string id = std::to_string(n).insert(0, 1, 'm');
    switch (user.step) {
    case User::Step::Register:
        SendTo(attacker, listenPort, Wrap(Request("REGISTER", user.name, user.name, user.callID, 5060)));
        return;
    case User::Step::Invite:
        SendTo(attacker, listenPort, Wrap(Request("INVITE", user.name, "echo", user.callID, 5060, Sdp(22))));
        return;
    case User::Step::Bye:
        SendTo(attacker, listenPort, Wrap(Request("BYE", user.name, "echo", user.callID, 5060)));
        return;
    case User::Step::Talk:
    case User::Step::Pause:
        SendTo(attacker, listenPort, Wrap(Request("REGISTER", "mallory", "mallory", id, 5060)));
        SendTo(attacker, listenPort, Wrap(Request("REGISTER", user.name, user.name, id, 5060)));
        return;
    }
}

// The user name in a request's From header, empty when none.
std::string FromUser(std::string_view request)
{
    std::string from = Header(request, "From: <sip:");
    return from.substr(0, from.find('@'));
}

} // namespace

int main(int argc, char **argv)
{
    std::string serverPath;
    double seconds = 10;
    long attackRate = 20000; // datagrams per second
    int maxUsers = 5000;
    bool strictLearning = true;
    bool hep = false;
    std::string callRecords;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        if (arg == "--server")
            serverPath = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--attack-rate")
            attackRate = std::atol(argv[i + 1]);
        else if (arg == "--max-users")
            maxUsers = std::atoi(argv[i + 1]);
        else if (arg == "--strict-learning")
            strictLearning = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--hep")
            hep = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--call-records")
            callRecords = argv[i + 1];
    }
    if (serverPath.empty() || seconds <= 0 || attackRate < 0 || maxUsers < kLegitUsers + 1) {
        std::fprintf(stderr, "usage: hostile_load --server PATH [--seconds S] [--attack-rate N] [--max-users N] "
                             "[--strict-learning 0|1] [--hep 0|1] [--call-records FILE]\n");
        return 2;
    }

    const int sipServer = OpenUdp();
    const int farMedia = OpenUdp();
    const int attacker = OpenUdp();
    const int forger = OpenUdp("127.0.0.5");
    const int collector = hep ? OpenUdp() : -1;
    long hepHeard = 0;
    OwnAddressCalls ownAddress;
    ownAddress.caller = OpenUdp();
    ownAddress.far = OpenUdp();
    ownAddress.addresses = OwnAddressCalls::HostAddresses();
    if (sipServer < 0 || farMedia < 0 || attacker < 0 || forger < 0 || ownAddress.caller < 0 || ownAddress.far < 0) {
        std::fprintf(stderr, "hostile_load: cannot open the test sockets\n");
        return 1;
    }
    const int listenPort = FreePort();
    const int metricsPort = FreePort(SOCK_STREAM);
    ServerProcess server;
    // Room for the fake callers' relays and the legitimate ones: the bound is
    // what a flood of distinct calls would run into.
    const int maxRelays = kFakeCallers + kLegitRelayRoom;
    ownAddress.ports = {listenPort, PortOf(sipServer), metricsPort};
    std::vector<std::string> args = ServerArguments(serverPath, listenPort, PortOf(sipServer));
    args.insert(args.end(), {"--max-users=" + std::to_string(maxUsers),
                             "--max-relays=" + std::to_string(maxRelays + OwnAddressCalls::kCallers),
                             "--metrics=127.0.0.1:" + std::to_string(metricsPort)});
    if (strictLearning)
        args.emplace_back("--strict-learning");
    if (hep)
        args.insert(args.end(), {"--hep=127.0.0.1:" + std::to_string(PortOf(collector)), "--hep-id=1"});
    if (!callRecords.empty())
        args.emplace_back("--call-records=" + callRecords);
    if (!server.Start(args, true)) {
        std::fprintf(stderr, "hostile_load: the server did not start\n");
        return 1;
    }

    std::vector<User> users(kLegitUsers);
    for (int i = 0; i < kLegitUsers; ++i) {
        users[static_cast<size_t>(i)].name = "legit" + std::to_string(i);
        users[static_cast<size_t>(i)].sip = OpenUdp();
        users[static_cast<size_t>(i)].media = OpenUdp();
    }
    std::map<int, size_t> byMediaPort; // far side: who talks to which relay port

    Tally tally;
    std::mt19937 random(12345);
    long sequence = 0;
    long fakeUser = 0;
    const std::string rtp(kRtpPacket, '\x55');
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const double cpuBefore = CpuSeconds(server.pid);
    const long rssBefore = ResidentKb(server.pid);
    long attackDue = 0;
    // The longest turn of this loop: a user waits kRetry for an answer, so a
    // turn that long (this process starved of CPU) fails every user at once.
    Clock::duration longestTurn{};
    auto turnStart = Clock::now();

    auto send = [&](User &user, const std::string &text) { SendTo(user.sip, listenPort, Wrap(text)); };
    auto begin = [&](User &user, User::Step step) {
        user.step = step;
        user.since = Clock::now();
        user.callID = user.name + "-" + std::to_string(++sequence);
        if (step == User::Step::Register) {
            ++tally.registers;
            send(user, Request("REGISTER", user.name, user.name, user.callID, PortOf(user.sip)));
        } else if (step == User::Step::Invite) {
            ++tally.calls;
            user.sent = user.heard = 0;
            user.relayPort = -1;
            send(user, Request("INVITE", user.name, "echo", user.callID, PortOf(user.sip), Sdp(PortOf(user.media))));
        }
    };
    for (User &user : users)
        begin(user, User::Step::Register);
    RegisterMallory(attacker, listenPort);

    while (Clock::now() < end) {
        longestTurn = std::max(longestTurn, Clock::now() - turnStart);
        turnStart = Clock::now();
        // The attack, paced to its rate.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const long due = static_cast<long>(elapsed * static_cast<double>(attackRate));
        for (int i = 0; i < kAttackBatch && attackDue < due; ++i, ++attackDue, ++tally.attack) {
            const std::string id = std::to_string(attackDue).insert(0, 1, 'x');
            switch (attackDue % (strictLearning ? kAttackShapes : kAttackShapes - 1)) {
            case 0: // forged plain SIP pointing a relay at a loopback service
                SendTo(forger, listenPort, Request("INVITE", "legit0", "legit1", id, 5060, Sdp(22)));
                break;
            case 1: { // garbage that is no envelope
                std::string junk(static_cast<size_t>(17 + random() % 400), '\0');
                for (char &c : junk)
                    c = static_cast<char>(random());
                SendTo(attacker, listenPort, junk);
                break;
            }
            case 2: // names built to collide, up to (and past) the user bound
                SendTo(attacker, listenPort,
                       Wrap(Request("REGISTER", CollidingName(fakeUser), CollidingName(fakeUser), id, 5060)));
                ++fakeUser;
                break;
            case 3: // oversized names
                SendTo(attacker, listenPort,
                       Wrap(Request("REGISTER", std::string(kOversizedName, 'o'), "o", id, 5060)));
                break;
            case 5:
                SendOverlongCallID(attacker, listenPort, attackDue, random);
                break;
            case 6: // SDP naming the host's own addresses and the SIP server's port
                ownAddress.Offer(attackDue / kAttackShapes, listenPort);
                break;
            case 7: // the last shape, left out without strict learning
                SendStrictReplay(attacker, listenPort, attackDue, users);
                break;
            default: { // SDP-bearing INVITEs from thousands of fake users, a call each
                const std::string fake = std::to_string(attackDue % kFakeCallers);
                SendTo(attacker, listenPort,
                       Wrap(Request("INVITE", "fake" + fake, "echo", "fake-call-" + fake, 5060, Sdp(40000))));
                break;
            }
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({sipServer, POLLIN, 0});
        fds.push_back({farMedia, POLLIN, 0});
        for (const User &user : users) {
            fds.push_back({user.sip, POLLIN, 0});
            fds.push_back({user.media, POLLIN, 0});
        }
        if (collector >= 0)
            fds.push_back({collector, POLLIN, 0});
        poll(fds.data(), fds.size(), 1);
        for (int port = 0; collector >= 0 && !Receive(collector, port).empty();)
            ++hepHeard;

        // The stand-in SIP server answers everything at once.
        for (int port = 0;;) {
            const std::string request = Receive(sipServer, port);
            if (request.empty())
                break;
            const size_t firstLine = request.find("\r\n");
            if (firstLine == std::string::npos || request.rfind("SIP/2.0", 0) == 0)
                continue;
            std::string headers = request.substr(firstLine, request.find("\r\n\r\n") - firstLine);
            const size_t length = headers.find("\r\nContent-Length:");
            if (length != std::string::npos)
                headers.resize(length);
            const size_t type = headers.find("\r\nContent-Type:");
            if (type != std::string::npos)
                headers.erase(type, headers.find("\r\n", type + 2) - type);
            std::string response = "SIP/2.0 200 OK" + headers;
            // Each legitimate call also brings its user a request from the
            // SIP server, which finds the user only through the user's route
            // (none in the last half second: it would still be on its way).
            const std::string caller = FromUser(request);
            if (request.rfind("INVITE", 0) == 0 && caller.rfind("legit", 0) == 0 && Clock::now() < end - kRetry) {
                ++tally.notes;
                SendTo(sipServer, listenPort,
                       Request("MESSAGE", "server", caller, "note-" + std::to_string(tally.notes), PortOf(sipServer)));
            }
            if (request.rfind("INVITE", 0) == 0) {
                const std::string body = Sdp(PortOf(farMedia));
                response += "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
            } else {
                response += "\r\nContent-Length: 0\r\n\r\n";
            }
            SendTo(sipServer, port, response);
        }
        ownAddress.FeedAnswers(rtp);
        // The far media end echoes every packet back to the relay it came from.
        for (int port = 0;;) {
            const std::string packet = Receive(farMedia, port);
            if (packet.empty())
                break;
            SendTo(farMedia, port, packet);
        }

        for (User &user : users) {
            for (int port = 0;;) {
                const std::string envelope = Receive(user.sip, port);
                if (envelope.empty())
                    break;
                const std::string text = Open(envelope);
                if (text.rfind("MESSAGE sip:" + user.name + "@", 0) == 0) {
                    ++tally.notesHeard;
                    continue;
                }
                if (text.rfind("SIP/2.0 200", 0) != 0 || Header(text, "Call-ID: ") != user.callID)
                    continue;
                if (user.step == User::Step::Register) {
                    ++tally.registered;
                    begin(user, User::Step::Invite);
                } else if (user.step == User::Step::Invite) {
                    // Audio counts only through a relay: an SDP left untouched
                    // would let the user reach the far end directly.
                    user.relayPort = SdpPort(text);
                    if (user.relayPort == PortOf(farMedia))
                        user.relayPort = -1;
                    send(user, Request("ACK", user.name, "echo", user.callID, PortOf(user.sip)));
                    user.step = User::Step::Talk;
                    user.since = Clock::now();
                } else if (user.step == User::Step::Bye) {
                    if (user.heard >= kPacketsPerLeg)
                        ++tally.callsWithAudio;
                    user.step = User::Step::Pause;
                    user.since = Clock::now();
                }
            }
            for (int port = 0;;) {
                const std::string envelope = Receive(user.media, port);
                if (envelope.empty())
                    break;
                if (port == user.relayPort &&
                    CDataCryptRTP().IsEncrypted(envelope.data(), static_cast<int>(envelope.size())) == 1)
                    ++user.heard;
            }
            if (user.step == User::Step::Talk && user.relayPort > 0 && user.sent < kPacketsPerLeg) {
                SendTo(user.media, user.relayPort, WrapRtp(rtp));
                ++user.sent;
            }
            if (user.step == User::Step::Talk && (user.heard >= kPacketsPerLeg || Clock::now() - user.since > kRetry)) {
                const std::string callID = user.callID;
                user.step = User::Step::Bye;
                user.since = Clock::now();
                send(user, Request("BYE", user.name, "echo", callID, PortOf(user.sip)));
            }
            if (user.step == User::Step::Pause) {
                if (Clock::now() - user.since > kPause)
                    begin(user, User::Step::Register);
                continue;
            }
            // A step without an answer in time is tried again (and counted).
            if (user.step != User::Step::Talk && Clock::now() - user.since > kRetry)
                begin(user, User::Step::Register);
        }
    }
    // What is still under way when time is up is neither success nor failure.
    for (const User &user : users) {
        if (user.step == User::Step::Register)
            --tally.registers;
        else if (user.step != User::Step::Pause)
            --tally.calls;
    }
    const double cpu = CpuSeconds(server.pid) - cpuBefore;
    const long rss = ResidentKb(server.pid);
    const std::string metrics = Scrape(metricsPort);

    std::printf("%.0f s, attack %.0f datagrams/s (%ld in all), %d legitimate users\n", seconds,
                static_cast<double>(tally.attack) / seconds, tally.attack, kLegitUsers);
    std::printf("legitimate REGISTER round trips: %ld of %ld\n", tally.registered, tally.registers);
    std::printf("legitimate calls with audio both ways: %ld of %ld\n", tally.callsWithAudio, tally.calls);
    std::printf("own-address offers: %ld, plain packets fed to their relays: %ld\n", ownAddress.offers, ownAddress.fed);
    std::printf("requests from the SIP server reaching their user: %ld of %ld (strict learning %s)\n", tally.notesHeard,
                tally.notes, strictLearning ? "on" : "off");
    std::printf("longest turn of this run's loop: %.0f ms (a user's step fails after %.0f ms)\n",
                std::chrono::duration<double, std::milli>(longestTurn).count(),
                std::chrono::duration<double, std::milli>(kRetry).count());
    std::printf("server CPU: %.2f s (%.0f %% of one core), VmRSS %ld kB (%ld kB before the load)\n", cpu,
                100 * cpu / seconds, rss, rssBefore);
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("sip_tunnel_dropped_total{", 0) == 0 || line.rfind("sip_tunnel_users ", 0) == 0 ||
            line.rfind("sip_tunnel_relays ", 0) == 0 || line.rfind("process_open_fds", 0) == 0 ||
            line.rfind("process_max_fds", 0) == 0 || line.rfind("sip_tunnel_hep_", 0) == 0 ||
            line.rfind("sip_tunnel_call_records_total", 0) == 0 || line.rfind("sip_tunnel_calls_ended_total{", 0) == 0)
            std::printf("  %s\n", line.c_str());
    if (hep)
        std::printf("HEP datagrams at the collector: %ld\n", hepHeard);
    return 0;
}
