// The tunnel client in-process: real UDP sockets on 127.0.0.1 stand in for the
// phone, the tunnel server's Listen Port and a relay port; the Qt loop runs
// until each expected datagram arrives or a deadline passes.
#include "crypt/DataCrypt.h"
#include "crypt/DataCryptRTP.h"
#include "programs/client/TunnelClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 2000; // for a datagram that must arrive
constexpr int kQuietMs = 200; // for one that must not
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A plain non-blocking socket on 127.0.0.1, port chosen by the system.
class Peer {
public:
    Peer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() { close(fd_); }
    int Port() const { return port_; }

    void Send(const std::string &data, int port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = kLoopback;
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // Runs the loop until a datagram arrives or waitMs pass.
    std::optional<std::string> Receive(int waitMs = kWaitMs, int *fromPort = nullptr) const
    {
        QElapsedTimer clock;
        clock.start();
        std::vector<char> buffer(70000);
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &n);
            if (got >= 0) {
                if (fromPort)
                    *fromPort = ntohs(from.sin_port);
                return std::string(buffer.data(), static_cast<size_t>(got));
            }
            usleep(1000);
        } while (clock.elapsed() < waitMs);
        return std::nullopt;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string Wrap(const std::string &text)
{
    std::vector<char> out(text.size() + 64);
    int n = 0;
    CDataCrypt().EncryptData(text.data(), static_cast<int>(text.size()), out.data(), n);
    return std::string(out.data(), static_cast<size_t>(n));
}

// The opened text up to its first NUL (the envelope's zero fill).
std::string Open(const std::string &envelope)
{
    std::vector<char> out(envelope.size() + 8);
    int n = 0;
    CDataCrypt().DecryptData(envelope.data(), static_cast<int>(envelope.size()), out.data(), n);
    return std::string(out.data(), strnlen(out.data(), static_cast<size_t>(n)));
}

std::string WrapRTP(const std::string &packet)
{
    std::vector<char> out(packet.size() + 64);
    int n = 0;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), out.data(), n);
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string OpenRTP(const std::string &envelope)
{
    std::vector<char> out(envelope.size());
    int n = 0;
    CDataCryptRTP().DecryptData(envelope.data(), static_cast<int>(envelope.size()), out.data(), n);
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string kRegister = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK1\r\n"
                              "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                              "To: <sip:alice@127.0.0.1>\r\n"
                              "Call-ID: reg-1\r\n"
                              "CSeq: 1 REGISTER\r\n"
                              "Contact: <sip:alice@127.0.0.1:5061>\r\n"
                              "Content-Length: 0\r\n\r\n";

// An INVITE or its 200 OK with an SDP naming address and port, and the
// Content-Length of that body.
std::string WithSDP(const std::string &head, const std::string &address, int port)
{
    const std::string body = "v=0\r\n"
                             "o=- 1 1 IN IP4 10.9.8.7\r\n"
                             "s=-\r\n"
                             "c=IN IP4 " +
                             address +
                             "\r\n"
                             "t=0 0\r\n"
                             "m=audio " +
                             std::to_string(port) +
                             " RTP/AVP 0\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n";
    return head +
           "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK2\r\n"
           "From: <sip:alice@127.0.0.1>;tag=1\r\n"
           "To: <sip:bob@127.0.0.1>\r\n"
           "Call-ID: call-1\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TunnelClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(client.Start(kLoopback, server.Port(), "127.0.0.1", 0));
        clientPort = client.LocalPort();
    }
    // The phone registers, so that the client knows where the phone is.
    void Register()
    {
        phone.Send(kRegister, clientPort);
        ASSERT_TRUE(server.Receive(kWaitMs, &serverSidePort));
    }

    CTunnelClient client;
    Peer phone, server, phoneMedia, relay;
    int clientPort = 0;
    int serverSidePort = 0; // the client's socket towards the server
};

const std::string kInvite = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n";
const std::string kOk = "SIP/2.0 200 OK\r\n";
const std::string kPacket = std::string("\x80\x00\x00\x01", 4) + std::string(168, 'U'); // 172-byte RTP

TEST_F(TunnelClientTest, SignallingIsWrappedTowardsTheServerAndOpenedTowardsThePhone)
{
    phone.Send(kRegister, clientPort);
    // The server answers where the envelope came from: the client's
    // server-side socket, not its phone-side port.
    const auto envelope = server.Receive(kWaitMs, &serverSidePort);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size() % 8, 0u);
    EXPECT_EQ(Open(*envelope), kRegister);

    const std::string ok = Replace(kRegister, "REGISTER sip:127.0.0.1 SIP/2.0", "SIP/2.0 200 OK");
    server.Send(Wrap(ok), serverSidePort);
    EXPECT_EQ(phone.Receive(), ok);
}

TEST_F(TunnelClientTest, CallMediaRunsThroughOneClientPortPerCall)
{
    Register();
    phone.Send(WithSDP(kInvite, "127.0.0.1", phoneMedia.Port()), clientPort);
    const auto invite = server.Receive();
    ASSERT_TRUE(invite);
    const CClientMediaPort *media = client.FindMediaPort("call-1");
    ASSERT_NE(media, nullptr);
    const int port = media->Port();
    EXPECT_EQ(Open(*invite), WithSDP(kInvite, "127.0.0.1", port));

    // Media from the phone before the relay is known has nowhere to go.
    phoneMedia.Send(kPacket, port);
    EXPECT_FALSE(relay.Receive(kQuietMs));

    // A relay announced on the wildcard address is the server's own address;
    // the phone is told this client's address and the same port.
    server.Send(Wrap(WithSDP(kOk, "0.0.0.0", relay.Port())), serverSidePort);
    EXPECT_EQ(phone.Receive(), WithSDP(kOk, "127.0.0.1", port));
    EXPECT_EQ(client.MediaPortCount(), 1u);

    phoneMedia.Send(kPacket, port);
    const auto wrapped = relay.Receive();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(CDataCryptRTP().IsEncrypted(wrapped->data(), static_cast<int>(wrapped->size())), 1);
    EXPECT_EQ(OpenRTP(*wrapped), kPacket);

    const std::string echo = kPacket.substr(0, 33);
    relay.Send(WrapRTP(echo), port);
    int fromPort = 0;
    EXPECT_EQ(phoneMedia.Receive(kWaitMs, &fromPort), echo);
    EXPECT_EQ(fromPort, port);
    EXPECT_EQ(client.Counters().packetsToServer, 1u);
    EXPECT_EQ(client.Counters().packetsToPhone, 1u);
}

TEST_F(TunnelClientTest, HostileDatagramsAreDroppedAndTheClientCarriesOn)
{
    Register();
    const std::string ok = Replace(kRegister, "REGISTER sip:127.0.0.1 SIP/2.0", "SIP/2.0 200 OK");
    Peer stranger;
    struct Case {
        const char *name;
        const Peer &from;
        std::string data;
        bool towardsServer; // sent to the client's phone side, else to its server side
    };
    const std::vector<Case> cases = {
        {"envelope too short to hold its prefix", server, std::string(16, 'x'), false},
        {"plain SIP from the server address", server, ok, false},
        {"envelope of text that is not SIP", server, Wrap("no request line here"), false},
        {"envelope of SIP behind an empty line", server, Wrap("\r\n" + ok), false},
        {"envelope of nothing but zeros", server, Wrap(std::string(40, '\0')), false},
        {"datagram larger than any envelope", server, std::string(64500, 'x'), false},
        {"good envelope from another address", stranger, Wrap(ok), false},
        {"envelope from the phone", phone, Wrap(kRegister), true},
        {"keep-alive from the phone", phone, "\r\n\r\n", true},
        {"zeros from the phone", phone, std::string(64, '\0'), true},
        {"datagram larger than any SIP text", phone, std::string(64500, 'R'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.from.Send(c.data, c.towardsServer ? clientPort : serverSidePort);
        EXPECT_FALSE((c.towardsServer ? server : phone).Receive(kQuietMs));
    }
    server.Send(Wrap(ok), serverSidePort);
    EXPECT_EQ(phone.Receive(), ok);
}

TEST(TunnelClientSweep, SilentMediaPortsGoOnTheSecondSweep)
{
    CTunnelClient client;
    Peer phone, server, phoneMedia;
    ASSERT_TRUE(client.Start(kLoopback, server.Port(), "127.0.0.1", 0));
    for (const char *callID : {"quiet", "talking"}) {
        phone.Send(Replace(WithSDP(kInvite, "127.0.0.1", phoneMedia.Port()), "call-1", callID), client.LocalPort());
        ASSERT_TRUE(server.Receive());
    }
    ASSERT_EQ(client.MediaPortCount(), 2u);
    const int talking = client.FindMediaPort("talking")->Port();

    client.SweepMediaPorts();
    // Sent from a new address, so that its arrival shows in the learnt leg.
    Peer movedPhone;
    movedPhone.Send(kPacket, talking);
    QElapsedTimer clock;
    clock.start();
    while (client.FindMediaPort("talking")->PhonePort() != movedPhone.Port() && clock.elapsed() < kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    client.SweepMediaPorts();
    EXPECT_EQ(client.FindMediaPort("quiet"), nullptr);
    EXPECT_NE(client.FindMediaPort("talking"), nullptr);

    client.SweepMediaPorts();
    client.SweepMediaPorts();
    EXPECT_EQ(client.MediaPortCount(), 0u);
}

} // namespace
