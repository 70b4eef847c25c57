// The server seen only from outside: the real binary on its command line, plain
// POSIX UDP sockets on 127.0.0.1 standing in for a tunnel user, the SIP server
// and the far media end, and envelopes made with OpenSSL's Blowfish rather than
// our own cipher code. Every expectation is a hand-written text.
#include "ChildProcess.h"
#include "OpenSslEnvelope.h"
#include "mock/TestLoop.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// STS_BINARY_DIR is a string-literal macro joined to the file name at compile time, so every test
// runs the built server binary, not one found on PATH.
const QString kServer = STS_BINARY_DIR "/sip-tunnel-server";
constexpr milliseconds kStartWait{15000}; // the server announcing that it runs
constexpr milliseconds kReplyWait{5000};  // one datagram through the server
constexpr milliseconds kExitWait{15000};  // a command-line run to its end
// Large enough for any UDP payload, so recvfrom never truncates a datagram the server sends.
constexpr size_t kMaxDatagram = 65536;
// Bounds on the relay port that the call test reads from the forwarded SDP.
constexpr int kLowestRelayPort = 1024;
constexpr int kHighestRelayPort = 65532;

// fromPort is the sender's port. The tests use it to tell the server's Listen Port from its
// per-user and relay sockets.
struct Datagram {
    std::string bytes;
    int fromPort = 0;
};

// A blocking-free UDP socket on 127.0.0.1, port chosen by the system.
class CLoopbackUdp {
public:
    // sin_port is left zero, so bind lets the system pick a free port, and getsockname reads it
    // back. If the socket, bind or getsockname fails, port_ stays 0, which every user checks with
    // ASSERT_NE. SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
    CLoopbackUdp()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            port_ = ntohs(local.sin_port);
    }
    // Only a descriptor that socket() actually returned is closed.
    ~CLoopbackUdp()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Not copyable, so two objects never close one descriptor.
    CLoopbackUdp(const CLoopbackUdp &) = delete;
    CLoopbackUdp &operator=(const CLoopbackUdp &) = delete;

    int Port() const { return port_; }

    // Succeeds only if the whole datagram went out in one sendto.
    bool SendTo(int port, const std::string &bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, or nothing once wait has passed.
    std::optional<Datagram> Receive(milliseconds wait = kReplyWait) const
    {
        // Each pass recomputes the time left, so a spurious wakeup, a poll error or a failed
        // recvfrom simply loops until the deadline. The +1 makes poll wait at least 1 ms when less
        // than a millisecond is left. For example, 0.4 ms truncates to 0, and poll(…, 0) would
        // return at once and spin.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() < 0)
                return std::nullopt;
            pollfd watched{fd_, POLLIN, 0};
            if (poll(&watched, 1, static_cast<int>(left.count()) + 1) <= 0)
                continue;
            // MSG_DONTWAIT keeps recvfrom from blocking if the readiness poll reported has gone by
            // the time it reads.
            std::string buffer(kMaxDatagram, '\0');
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                continue;
            // The buffer is cut to the datagram's real length, which may be zero.
            buffer.resize(static_cast<size_t>(n));
            return Datagram{buffer, ntohs(from.sin_port)};
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The next search starts after the inserted value, so a value that itself contains the placeholder
// is not replaced again. Replace("a{P}b{P}", "{P}", "4000") gives "a4000b4000".
std::string Replace(std::string text, const std::string &placeholder, const std::string &value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// A SIP message from a header template and an SDP template: {PORT} becomes the
// audio port, {LEN} the body's length in bytes.
std::string WithSdp(const std::string &headers, const std::string &sdp, int port)
{
    // The port goes into the body first, so Content-Length counts the body as sent. Port 4000 and
    // port 40000 give bodies one byte apart.
    const std::string body = Replace(sdp, "{PORT}", std::to_string(port));
    return Replace(headers, "{LEN}", std::to_string(body.size())) + body;
}

// One record of the server's log file: CRLF, the label, CRLF, then the text with nothing after it.
// The tests compare whole logs as these records joined in order.
std::string LogRecord(const std::string &label, const std::string &text)
{
    return "\r\n" + label + "\r\n" + text;
}

// A 12-byte RTP header (version 2, PCMU) and a payload that differs per byte,
// size bytes in all.
std::string RtpPacket(size_t size, uint8_t seed)
{
    // The seed goes into the fourth header byte, so packets of one size still differ in their
    // headers. Payload byte i is (i*7+seed)&0xFF; for size 172 and seed 172, byte 12 is
    // (84+172)&0xFF = 0. A size below 12 still yields the 12 header bytes.
    std::string packet = "\x80\x00\x01"s;
    packet.push_back(static_cast<char>(seed));
    packet += "\x00\x00\x10\x00\xCA\xFE\xBA\xBE"s;
    for (size_t i = packet.size(); i < size; ++i)
        packet.push_back(static_cast<char>((i * 7 + seed) & 0xFF));
    return packet;
}

const std::string kRegister = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-bb-reg1\r\n"
                              "Max-Forwards: 70\r\n"
                              "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
                              "To: <sip:alice@127.0.0.1>\r\n"
                              "Call-ID: reg-1@10.0.0.5\r\n"
                              "CSeq: 1 REGISTER\r\n"
                              "Contact: <sip:alice@10.0.0.5:5060>\r\n"
                              "Expires: 3600\r\n"
                              "Content-Length: 0\r\n"
                              "\r\n";

// Sent plain by the test's SIP server to the user's per-user socket. The user must receive it byte
// for byte.
const std::string kRegisterOk = "SIP/2.0 200 OK\r\n"
                                "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-bb-reg1\r\n"
                                "From: <sip:alice@127.0.0.1>;tag=a1\r\n"
                                "To: <sip:alice@127.0.0.1>;tag=srv1\r\n"
                                "Call-ID: reg-1@10.0.0.5\r\n"
                                "CSeq: 1 REGISTER\r\n"
                                "Contact: <sip:alice@10.0.0.5:5060>;expires=3600\r\n"
                                "Content-Length: 0\r\n"
                                "\r\n";

// {LEN} is filled in by WithSdp, after the SDP's {PORT} has been replaced.
const std::string kInviteHeaders = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                                   "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-bb-inv1\r\n"
                                   "Max-Forwards: 70\r\n"
                                   "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a2\r\n"
                                   "To: <sip:bob@127.0.0.1>\r\n"
                                   "Call-ID: call-1@10.0.0.5\r\n"
                                   "CSeq: 1 INVITE\r\n"
                                   "Contact: <sip:alice@10.0.0.5:5060>\r\n"
                                   "Content-Type: application/sdp\r\n"
                                   "Content-Length: {LEN}\r\n"
                                   "\r\n";

// The offer the user sends. Towards the SIP server only its m=audio port may change, and the c=
// line keeps naming 10.0.0.5.
const std::string kInviteSdp = "v=0\r\n"
                               "o=alice 1 1 IN IP4 10.0.0.5\r\n"
                               "s=-\r\n"
                               "c=IN IP4 10.0.0.5\r\n"
                               "t=0 0\r\n"
                               "m=audio {PORT} RTP/AVP 0\r\n"
                               "a=rtpmap:0 PCMU/8000\r\n";

const std::string kAnswerHeaders = "SIP/2.0 200 OK\r\n"
                                   "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-bb-inv1\r\n"
                                   "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a2\r\n"
                                   "To: <sip:bob@127.0.0.1>;tag=b2\r\n"
                                   "Call-ID: call-1@10.0.0.5\r\n"
                                   "CSeq: 1 INVITE\r\n"
                                   "Contact: <sip:bob@127.0.0.1:5062>\r\n"
                                   "Content-Type: application/sdp\r\n"
                                   "Content-Length: {LEN}\r\n"
                                   "\r\n";

const std::string kAnswerSdp = "v=0\r\n"
                               "o=bob 2 2 IN IP4 127.0.0.1\r\n"
                               "s=-\r\n"
                               "c=IN IP4 127.0.0.1\r\n"
                               "t=0 0\r\n"
                               "m=audio {PORT} RTP/AVP 0\r\n"
                               "a=rtpmap:0 PCMU/8000\r\n";

// The address the server is told it is reached at: another loopback address
// than the one the far side names, so the rewrite towards the user shows.
const std::string kListenIp = "127.0.0.3";

// The answer as the user must see it: the relay's address and port.
std::string AnswerSdpForUser()
{
    // Only the c= line is swapped here. The m=audio port is still {PORT}, which WithSdp later
    // fills with the relay port. find is certain to hit because the line is part of kAnswerSdp.
    std::string sdp = kAnswerSdp;
    const std::string far = "c=IN IP4 127.0.0.1\r\n";
    sdp.replace(sdp.find(far), far.size(), "c=IN IP4 " + kListenIp + "\r\n");
    return sdp;
}

class BlackBoxTest : public ::testing::Test {
protected:
    // The two sockets exist before the server starts, so the SIP server's port can go on its
    // command line. The server runs in the temporary directory so that Log() finds its log file
    // there. No test sends anything until the running line appears, so no datagram arrives before
    // the server's sockets are open.
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        ASSERT_NE(sipServer.Port(), 0);
        ASSERT_NE(user.Port(), 0);
        listenPort = CTestLoop::FreeUdpPort();
        ASSERT_NE(listenPort, 0);
        server = std::make_unique<CChildProcess>(
            kServer,
            QStringList{"--headless", "--listen-ip", QString::fromStdString(kListenIp), "--listen-port",
                        QString::number(listenPort), "--remote-ip", "127.0.0.1", "--remote-port",
                        QString::number(sipServer.Port()), "--diagnostic"},
            work.path());
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(server->WaitForOutput("TUNNELING SERVER IS RUNNING.", kStartWait))
            << server->Output().toStdString();
    }

    // A missing log file yields a readable text, so the exact log comparisons fail with a message
    // instead of crashing.
    std::string Log() const
    {
        QFile file(work.filePath("TunnelServerLog.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return "(no log file)";
        return file.readAll().toStdString();
    }

    // Sends text enveloped from the user; what reached the SIP server.
    std::optional<Datagram> FromUserToServer(const std::string &text)
    {
        // The datagram goes to the Listen Port. The reply, if any, is whatever the SIP server
        // socket receives within kReplyWait.
        EXPECT_TRUE(user.SendTo(listenPort, envelope.WrapSip(text)));
        return sipServer.Receive();
    }

    // Sends text plain from the SIP server to a per-user port; what reached
    // the user, opened, with the zero fill of its last block checked and cut.
    // length is that of the text the user is to get, which an SDP rewrite
    // changes when the relay port has another number of digits.
    std::optional<std::string> FromServerToUser(const std::string &text, int perUserPort, size_t length)
    {
        EXPECT_TRUE(sipServer.SendTo(perUserPort, text));
        const auto reply = user.Receive();
        if (!reply)
            return std::nullopt;
        EXPECT_EQ(reply->fromPort, listenPort) << "replies to users leave from the Listen Port";
        // Its size must be exactly the prefix plus the expected text, rounded up by RoundUp. This
        // shows the server adds fill only to complete the last block.
        EXPECT_EQ(reply->bytes.size(), COpenSslEnvelope::RoundUp(COpenSslEnvelope::kSipPrefix + length));
        const auto opened = envelope.OpenSip(reply->bytes);
        if (!opened)
            return std::nullopt;
        // Both min calls clamp at the opened size. A shorter opening gives an empty fill instead
        // of an unsigned underflow, and substr does not throw.
        const size_t fill = opened->size() - std::min(opened->size(), length);
        EXPECT_EQ(opened->substr(std::min(opened->size(), length)), std::string(fill, '\0'))
            << "the envelope's last block is filled with zero bytes";
        return opened->substr(0, length);
    }

    // Members are destroyed in reverse order, so server goes first, before the sockets it talks to
    // and the directory it runs in.
    QTemporaryDir work;
    CLoopbackUdp sipServer;
    CLoopbackUdp user;
    COpenSslEnvelope envelope;
    int listenPort = 0;
    std::unique_ptr<CChildProcess> server;
};

// Our wrapper must be textbook Blowfish with the tunnel's block byte order,
// or nothing below proves compatibility: published vectors, each 4-byte half
// reversed.
TEST(OpenSslEnvelopeTest, MatchesPublishedVectorsWithHalvesReversed)
{
    struct Case {
        const char *name;
        std::string key;
        std::string plain;
        std::string cipher;
    };
    // Each case gives key, plain block and expected cipher block in the tunnel's byte order. The
    // wrapper must map each one both ways.
    const std::vector<Case> cases = {
        {"zero key, zero block", std::string(8, '\0'), std::string(8, '\0'), "\x45\x97\xF9\x4E\x78\xDD\x98\x61"s},
        {"key 30 00.., block 10..01", "\x30\x00\x00\x00\x00\x00\x00\x00"s, "\x00\x00\x00\x10\x01\x00\x00\x00"s,
         "\x9A\x6F\x85\x7D\xF2\x63\x30\x61"s},
        {"20-byte key", "\xF0\xE1\xD2\xC3\xB4\xA5\x96\x87\x78\x69\x5A\x4B\x3C\x2D\x1E\x0F\x00\x11\x22\x33"s,
         "\x98\xBA\xDC\xFE\x10\x32\x54\x76"s, "\x0E\x1C\x85\x10\x9F\xDA\x58\x38"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const COpenSslEnvelope cipher(c.key);
        EXPECT_EQ(cipher.Encrypt(c.plain), c.cipher);
        EXPECT_EQ(cipher.Decrypt(c.cipher), c.plain);
    }
}

// A REGISTER must leave the server unchanged and from a port other than the Listen Port. Its 200
// OK, sent to that port, must come back to the user unchanged. The log must hold exactly four
// records, in that order.
TEST_F(BlackBoxTest, RegisterRoundTripIsByteExactAndLogged)
{
    const auto atServer = FromUserToServer(kRegister);
    ASSERT_TRUE(atServer) << "the REGISTER did not reach the SIP server";
    EXPECT_EQ(atServer->bytes, kRegister);
    EXPECT_NE(atServer->fromPort, listenPort) << "a user's SIP leaves from its own per-user socket";

    const auto atUser = FromServerToUser(kRegisterOk, atServer->fromPort, kRegisterOk.size());
    ASSERT_TRUE(atUser) << "the 200 OK did not reach the user";
    EXPECT_EQ(*atUser, kRegisterOk);

    EXPECT_EQ(Log(), LogRecord("Data From User:", kRegister) + LogRecord("Data To Server:", kRegister) +
                         LogRecord("Data From Server:", kRegisterOk) + LogRecord("Data To User:", kRegisterOk));
}

TEST_F(BlackBoxTest, CallSdpPointsBothSidesAtOneRelayThatCarriesRtpBothWays)
{
    // Written into the offer but never opened, so the server's user leg starts out pointing
    // nowhere reachable.
    constexpr int kUserMediaPort = 4000;
    const auto atServer = FromUserToServer(WithSdp(kInviteHeaders, kInviteSdp, kUserMediaPort));
    ASSERT_TRUE(atServer) << "the INVITE did not reach the SIP server";

    const size_t audio = atServer->bytes.find("m=audio ");
    ASSERT_NE(audio, std::string::npos) << atServer->bytes;
    // atoi reads the digits after "m=audio " and stops at the following space.
    const int relayPort = std::atoi(atServer->bytes.c_str() + audio + std::string("m=audio ").size());
    EXPECT_EQ(relayPort % 2, 0);
    EXPECT_GE(relayPort, kLowestRelayPort);
    EXPECT_LE(relayPort, kHighestRelayPort);
    // Comparing against the template refilled with the relay port checks the port and
    // Content-Length together: a different digit count changes both.
    EXPECT_EQ(atServer->bytes, WithSdp(kInviteHeaders, kInviteSdp, relayPort))
        << "only the audio port and Content-Length may change towards the SIP server";

    CLoopbackUdp farMedia;
    CLoopbackUdp userMedia;
    ASSERT_NE(farMedia.Port(), 0);
    ASSERT_NE(userMedia.Port(), 0);
    // The answer reaches the SIP server naming farMedia's port, so the relay learns its far leg
    // from it. The user must instead see kListenIp and the relay port. Its length is passed
    // because the two ports may differ in digit count.
    const std::string answerForUser = WithSdp(kAnswerHeaders, AnswerSdpForUser(), relayPort);
    const auto atUser = FromServerToUser(WithSdp(kAnswerHeaders, kAnswerSdp, farMedia.Port()), atServer->fromPort,
                                         answerForUser.size());
    ASSERT_TRUE(atUser) << "the 200 OK did not reach the user";
    EXPECT_EQ(*atUser, answerForUser) << "the user is given the Listen IP and the same relay port";

    // The user leg learnt from the offer (10.0.0.5:4000) is unreachable here;
    // the first envelope moves it to our user media socket.
    for (const size_t size : {size_t{172}, size_t{600}}) {
        // Two sizes, one of them well above a 172-byte packet, each arriving at the far end from
        // the relay port exactly as sent.
        SCOPED_TRACE("user to far side, " + std::to_string(size) + " bytes");
        const std::string packet = RtpPacket(size, static_cast<uint8_t>(size));
        ASSERT_TRUE(userMedia.SendTo(relayPort, envelope.WrapRtp(packet)));
        const auto atFar = farMedia.Receive();
        ASSERT_TRUE(atFar) << "nothing reached the far media end";
        EXPECT_EQ(atFar->fromPort, relayPort);
        EXPECT_EQ(atFar->bytes.size(), size);
        EXPECT_EQ(atFar->bytes, packet);
    }
    for (const size_t size : {size_t{172}, size_t{600}}) {
        SCOPED_TRACE("far side to user, " + std::to_string(size) + " bytes");
        // Packets sent plain to the relay reach userMedia wrapped, from the relay port. The head
        // must carry the magic and the packet length, and the envelope must be the head plus
        // packet rounded up.
        const std::string packet = RtpPacket(size, static_cast<uint8_t>(size + 1));
        ASSERT_TRUE(farMedia.SendTo(relayPort, packet));
        const auto wrapped = userMedia.Receive();
        ASSERT_TRUE(wrapped) << "nothing reached the user media socket";
        EXPECT_EQ(wrapped->fromPort, relayPort);
        EXPECT_EQ(wrapped->bytes.size(), COpenSslEnvelope::RoundUp(COpenSslEnvelope::kRtpHead + size));
        const auto opened = envelope.OpenRtp(wrapped->bytes);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->magic);
        EXPECT_EQ(opened->lengthField, static_cast<int32_t>(size));
        EXPECT_EQ(opened->packet, packet);
    }
}

// alice and bob are both users of this server; the SIP server (the test)
// hands alice's INVITE to bob's socket and bob's 200 OK to alice's. Each gets
// a relay of their own, and the audio runs alice -> relay A (opened) ->
// relay B (plain) -> bob (wrapped), and back. The phones announce addresses
// other than their media sockets' (as phones behind a client do), all on
// loopback so that nothing leaves this host.
TEST_F(BlackBoxTest, TwoTunnelUsersCallEachOtherWithAudioBothWays)
{
    // bob registers first, so the server has a per-user socket for him. Its port is where the SIP
    // server later sends alice's INVITE.
    CLoopbackUdp bob;
    ASSERT_NE(bob.Port(), 0);
    const std::string bobRegister = Replace(Replace(kRegister, "alice", "bob"), "reg-1@", "reg-bob@");
    ASSERT_TRUE(bob.SendTo(listenPort, envelope.WrapSip(bobRegister)));
    const auto registered = sipServer.Receive();
    ASSERT_TRUE(registered) << "bob's REGISTER did not reach the SIP server";
    const int bobSocket = registered->fromPort;

    const std::string aliceSdp = Replace(kInviteSdp, "10.0.0.5", "127.0.0.5");
    const auto invite = FromUserToServer(WithSdp(kInviteHeaders, aliceSdp, 4000));
    ASSERT_TRUE(invite) << "the INVITE did not reach the SIP server";
    const int aliceSocket = invite->fromPort;
    ASSERT_NE(aliceSocket, bobSocket);
    // Returns 0 when the text has no m=audio line. 8 is the length of "m=audio ".
    const auto audioPort = [](const std::string &text) {
        const size_t m = text.find("m=audio ");
        return m == std::string::npos ? 0 : std::atoi(text.c_str() + m + 8);
    };
    const int relayA = audioPort(invite->bytes);
    ASSERT_NE(relayA, 0) << invite->bytes;

    // The test, acting as SIP server, passes the INVITE exactly as it arrived. The server must
    // rewrite it again for bob and send it from the Listen Port.
    ASSERT_TRUE(sipServer.SendTo(bobSocket, invite->bytes));
    const auto inviteToBob = bob.Receive();
    ASSERT_TRUE(inviteToBob) << "the INVITE did not reach bob";
    EXPECT_EQ(inviteToBob->fromPort, listenPort);
    const auto openedInvite = envelope.OpenSip(inviteToBob->bytes);
    ASSERT_TRUE(openedInvite);
    // The opened text is cut at the first zero byte to drop the block fill, since its length is
    // not known here.
    const std::string atBob = openedInvite->substr(0, openedInvite->find('\0'));
    const int relayB = audioPort(atBob);
    EXPECT_NE(relayB, 0) << atBob;
    EXPECT_NE(relayB, relayA) << "each tunnel user of the call has a relay of their own";
    EXPECT_NE(atBob.find("c=IN IP4 " + kListenIp + "\r\n"), std::string::npos) << atBob;

    const std::string bobSdp = Replace(kAnswerSdp, "127.0.0.1", "127.0.0.6");
    ASSERT_TRUE(bob.SendTo(listenPort, envelope.WrapSip(WithSdp(kAnswerHeaders, bobSdp, 4002))));
    const auto answer = sipServer.Receive();
    ASSERT_TRUE(answer) << "bob's 200 OK did not reach the SIP server";
    EXPECT_EQ(answer->fromPort, bobSocket);
    // Towards the SIP server only bob's port becomes relay B. The c= line keeps 127.0.0.6.
    EXPECT_EQ(answer->bytes, WithSdp(kAnswerHeaders, bobSdp, relayB));
    // Towards alice, the c= line becomes kListenIp and the port becomes her own relay A.
    const std::string answerForAlice =
        WithSdp(kAnswerHeaders, Replace(bobSdp, "c=IN IP4 127.0.0.6", "c=IN IP4 " + kListenIp), relayA);
    const auto atAlice = FromServerToUser(answer->bytes, aliceSocket, answerForAlice.size());
    ASSERT_TRUE(atAlice) << "the 200 OK did not reach alice";
    EXPECT_EQ(*atAlice, answerForAlice);

    // Both phones talk until each has heard three packets of the other's
    // (at most 100 rounds): the first ones may find a leg not learnt yet.
    CLoopbackUdp aliceMedia;
    CLoopbackUdp bobMedia;
    std::vector<std::string> aliceSent;
    std::vector<std::string> bobSent;
    std::vector<Datagram> aliceHeard;
    std::vector<Datagram> bobHeard;
    // Each round both phones send one packet and then drain what has arrived, with waits of 20 ms.
    // Seeds round and round+128 never overlap for 100 rounds, so a packet can match only the list
    // of the phone that sent it.
    for (int round = 0; round < 100 && (aliceHeard.size() < 3 || bobHeard.size() < 3); ++round) {
        const size_t size = round % 2 == 0 ? 172 : 600;
        aliceSent.push_back(RtpPacket(size, static_cast<uint8_t>(round)));
        bobSent.push_back(RtpPacket(size, static_cast<uint8_t>(round + 128)));
        ASSERT_TRUE(aliceMedia.SendTo(relayA, envelope.WrapRtp(aliceSent.back())));
        ASSERT_TRUE(bobMedia.SendTo(relayB, envelope.WrapRtp(bobSent.back())));
        // Each Receive waits up to 20 ms, so draining ends once 20 ms pass with nothing new.
        while (const auto heard = aliceMedia.Receive(milliseconds(20)))
            aliceHeard.push_back(*heard);
        while (const auto heard = bobMedia.Receive(milliseconds(20)))
            bobHeard.push_back(*heard);
    }
    ASSERT_GE(aliceHeard.size(), 3u) << "bob's audio did not reach alice";
    ASSERT_GE(bobHeard.size(), 3u) << "alice's audio did not reach bob";
    // Every heard datagram must come from the hearer's own relay, open with the magic, have the
    // rounded-up size, and equal some packet the other phone sent. Order and losses are not
    // checked.
    const auto expectFrom = [&](const std::vector<Datagram> &heard, int relayPort,
                                const std::vector<std::string> &sent) {
        for (const Datagram &datagram : heard) {
            EXPECT_EQ(datagram.fromPort, relayPort);
            const auto opened = envelope.OpenRtp(datagram.bytes);
            ASSERT_TRUE(opened);
            EXPECT_TRUE(opened->magic);
            EXPECT_EQ(datagram.bytes.size(),
                      COpenSslEnvelope::RoundUp(COpenSslEnvelope::kRtpHead + opened->packet.size()));
            EXPECT_NE(std::find(sent.begin(), sent.end(), opened->packet), sent.end())
                << "a packet the other phone never sent";
        }
    };
    expectFrom(aliceHeard, relayA, bobSent);
    expectFrom(bobHeard, relayB, aliceSent);
}

TEST_F(BlackBoxTest, MalformedDatagramsAreDroppedAndTheNextRegisterPasses)
{
    const std::string noCallId = Replace(kRegister, "Call-ID: reg-1@10.0.0.5\r\n", "");
    // A key of the same length as the tunnel key, so only its content differs.
    COpenSslEnvelope otherKey("another 20-byte key!");
    // No test waits after each bad datagram. The valid REGISTER goes last, with its own Call-ID,
    // so the first arrival at the SIP server differing from it would show a bad datagram passed.
    const std::vector<std::pair<const char *, std::string>> drops = {
        {"10 bytes", "0123456789"},
        {"16 bytes, not SIP", "0123456789abcdef"},
        {"envelope of a text without a line end", envelope.WrapSip("this is not a SIP message at all")},
        {"envelope of lines without SIP/2.0", envelope.WrapSip("HELLO\r\nWORLD\r\n\r\n")},
        {"REGISTER under another key", otherKey.WrapSip(kRegister)},
        {"REGISTER without Call-ID", envelope.WrapSip(noCallId)},
    };
    for (const auto &[name, datagram] : drops)
        ASSERT_TRUE(user.SendTo(listenPort, datagram)) << name;

    const std::string valid = Replace(kRegister, "reg-1@", "reg-2@");
    ASSERT_TRUE(user.SendTo(listenPort, envelope.WrapSip(valid)));
    const auto first = sipServer.Receive();
    ASSERT_TRUE(first) << "the valid REGISTER after the bad datagrams did not reach the SIP server";
    EXPECT_EQ(first->bytes, valid) << "a bad datagram reached the SIP server";

    // Only what opened to SIP leaves a record; the REGISTER without a Call-ID
    // stops at the router.
    EXPECT_EQ(Log(), LogRecord("Data From User:", noCallId) + LogRecord("Data From User:", valid) +
                         LogRecord("Data To Server:", valid));
}

TEST_F(BlackBoxTest, TermSignalStopsTheServerWithExitZero)
{
    // After Stop the child must have ended, with exit code 0. Its output is printed on failure.
    server->Stop();
    EXPECT_FALSE(server->Running());
    EXPECT_EQ(server->ExitCode(), 0) << server->Output().toStdString();
}

// exitCode stays -1 when the binary does not start, runs past kExitWait, or ends abnormally.
struct CommandLineRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Standard input is the null device, so the server can never block reading a terminal. On a
// timeout the process is killed and waited for again, so it is reaped before the QProcess is
// destroyed.
CommandLineRun RunServerToEnd(const QStringList &arguments, const QString &workDir)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(kServer, arguments);
    CommandLineRun run;
    if (!process.waitForStarted(static_cast<int>(kExitWait.count())))
        return run;
    if (!process.waitForFinished(static_cast<int>(kExitWait.count()))) {
        process.kill();
        process.waitForFinished(static_cast<int>(kExitWait.count()));
        return run;
    }
    if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

// Each option must end the run by itself with code 0 and print something on standard output.
TEST(BlackBoxCommandLineTest, HelpAndVersionExitZero)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const CommandLineRun run = RunServerToEnd({option}, work.path());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(run.out.empty());
    }
}

TEST(BlackBoxCommandLineTest, TakenListenPortExitsOneWithTheOperatorMessage)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    CLoopbackUdp holder;
    ASSERT_NE(holder.Port(), 0);
    const CommandLineRun run =
        RunServerToEnd({"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(holder.Port()),
                        "--remote-ip", "127.0.0.1", "--remote-port", QString::number(CTestLoop::FreeUdpPort())},
                       work.path());
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("cannot open the Listen Port: UDP 0.0.0.0:" + std::to_string(holder.Port()) +
                           " (every IPv4 address): Address already in use"),
              std::string::npos)
        << run.err;
    // The running line must not appear: the server must exit before announcing that it runs.
    EXPECT_EQ(run.out.find("TUNNELING SERVER IS RUNNING."), std::string::npos) << run.out;
}

} // namespace
