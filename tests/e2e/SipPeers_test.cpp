// The whole path with real SIP peers on 127.0.0.1: SIPp phones talk to
// sip-tunnel-client, which tunnels to sip-tunnel-server, which talks to a
// SIPp answering side, Kamailio, or an in-process stand-in. Every program is
// started here, bounded by deadlines and stopped at the end of its test.
#include "ChildProcess.h"
#include "mock/HepDecoder.h"
#include "mock/JsonCheck.h"
#include "mock/SippOutput.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const QString kSipp = "/usr/bin/sipp";
const QString kKamailio = "/usr/sbin/kamailio";
const QString kAudio = "/usr/share/sip-tester/g711a.pcap";
const QString kScenarios = STS_SOURCE_DIR "/tests/e2e/";
constexpr milliseconds kStartWait = seconds(15); // a program announcing that it runs
constexpr milliseconds kRunWait = seconds(90);   // a bounded SIPp run to its end
// Passed to every SIPp: it gives up on a lost answer, and ends in any case.
const QStringList kSippBounds = {"-recv_timeout", "10000", "-timeout", "80", "-timeout_error", "-nostdin"};

class SipPeersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kSipp).isExecutable())
            GTEST_SKIP() << "SIPp is not installed";
        ASSERT_TRUE(dir.isValid());
    }

    QString Path(const QString &name) const { return dir.filePath(name); }

    CChildProcess &Spawn(const QString &program, const QStringList &arguments)
    {
        children.push_back(std::make_unique<CChildProcess>(program, arguments, dir.path()));
        EXPECT_TRUE(children.back()->Start()) << program.toStdString();
        return *children.back();
    }

    // The tunnel server towards the SIP server at remotePort; its Listen Port.
    int StartServer(int remotePort, bool showRates = false, const QStringList &extra = {})
    {
        const int listenPort = CTestLoop::FreeUdpPort();
        QStringList args = {"--headless",
                            "--listen-ip",
                            "127.0.0.1",
                            "--listen-port",
                            QString::number(listenPort),
                            "--remote-ip",
                            "127.0.0.1",
                            "--remote-port",
                            QString::number(remotePort),
                            "--no-diagnostic"};
        if (showRates)
            args << "--show-rates";
        args << extra;
        server = &Spawn(STS_BINARY_DIR "/sip-tunnel-server", args);
        EXPECT_TRUE(server->WaitForOutput("TUNNELING SERVER IS RUNNING.", kStartWait))
            << server->Output().toStdString();
        return listenPort;
    }

    // A tunnel client towards the server's Listen Port; its phone-side port.
    int StartClient(int listenPort, CChildProcess **process = nullptr)
    {
        CChildProcess &client = Spawn(STS_BINARY_DIR "/sip-tunnel-client",
                                      {"--server", "127.0.0.1:" + QString::number(listenPort), "--local-port", "0"});
        if (process)
            *process = &client;
        EXPECT_TRUE(client.WaitForOutput("tunnel server", kStartWait)) << client.Output().toStdString();
        const auto match = QRegularExpression(R"(phones on 127\.0\.0\.1:(\d+))").match(client.Output());
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    }

    // A SIPp phone of scenario towards the client at clientPort, from its own
    // SIP port, run to its end.
    CChildProcess &RunPhone(const QString &scenario, int clientPort, int phonePort, const QStringList &extra)
    {
        QStringList args = {
            "-sf", kScenarios + scenario,     "127.0.0.1:" + QString::number(clientPort), "-i", "127.0.0.1",
            "-p",  QString::number(phonePort)};
        CChildProcess &phone = Spawn(kSipp, args + extra + kSippBounds);
        EXPECT_TRUE(phone.WaitForExit(kRunWait));
        return phone;
    }

    void WriteFile(const QString &name, const QByteArray &content) const
    {
        QFile file(Path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir dir;
    // Stopped in reverse order of their start when the test ends.
    std::vector<std::unique_ptr<CChildProcess>> children;
    CChildProcess *server = nullptr;

    void TearDown() override
    {
        while (!children.empty())
            children.pop_back();
    }
};

TEST_F(SipPeersTest, CallsWithAudioCrossClientServerAndRelay)
{
    if (!QFileInfo(kAudio).isReadable())
        GTEST_SKIP() << "SIPp's sample audio is not installed";
    QFile::link(kAudio, Path("g711a.pcap"));

    const int answerPort = CTestLoop::FreeUdpPort();
    CChildProcess &answer =
        Spawn(kSipp, QStringList{"-sn", "uas", "-i", "127.0.0.1", "-p", QString::number(answerPort), "-mp",
                                 QString::number(CTestLoop::FreeUdpPortRange(4)), "-rtp_echo"} +
                         kSippBounds);
    const int listenPort = StartServer(answerPort, true);
    CChildProcess *client = nullptr;
    const int clientPort = StartClient(listenPort, &client);
    ASSERT_NE(clientPort, 0);

    constexpr int kCalls = 10;
    CChildProcess &phone =
        RunPhone("uac_call.xml", clientPort, CTestLoop::FreeUdpPort(),
                 {"-mp", QString::number(CTestLoop::FreeUdpPortRange(4)), "-m", QString::number(kCalls), "-r", "5"});
    const QString phoneOutput = phone.Output();
    EXPECT_EQ(phone.ExitCode(), 0) << phoneOutput.toStdString();
    EXPECT_EQ(SippCount(phoneOutput, "Successful call"), kCalls);
    EXPECT_EQ(SippCount(phoneOutput, "Failed call"), 0);
    EXPECT_TRUE(answer.Running());

    // The phone's audio went wrapped to the relay and the answering side's
    // echo came back through it: the client counts both directions, the
    // server's relay shows nonzero rates.
    client->Stop();
    const auto media = QRegularExpression(R"(media to server (\d+) packets \d+ bytes, to phone (\d+) packets)")
                           .match(client->Output());
    ASSERT_TRUE(media.hasMatch()) << client->Output().toStdString();
    EXPECT_GT(media.captured(1).toInt(), 0);
    EXPECT_GT(media.captured(2).toInt(), 0);
    EXPECT_TRUE(QRegularExpression(R"(outbound [1-9]\d* B/s, inbound [1-9]\d* B/s)").match(server->Output()).hasMatch())
        << server->Output().toStdString();
}

TEST_F(SipPeersTest, TwoHundredUsersGetTheirOwnSocketsAtTheServer)
{
    CStandInSipServer sipServer;
    const int listenPort = StartServer(sipServer.Port());
    const int clientPort = StartClient(listenPort);
    ASSERT_NE(clientPort, 0);

    constexpr int kUsers = 200;
    const QStringList args = QStringList{"-sf",
                                         kScenarios + "uac_register.xml",
                                         "-inf",
                                         kScenarios + "users.csv",
                                         "127.0.0.1:" + QString::number(clientPort),
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         QString::number(CTestLoop::FreeUdpPort()),
                                         "-m",
                                         QString::number(kUsers),
                                         "-r",
                                         "100"} +
                             kSippBounds;
    CChildProcess &phones = Spawn(kSipp, args);

    // Answer every REGISTER from where it came, noting which server-side
    // socket each user arrived on.
    std::map<std::string, std::set<int>> portsByUser;
    std::set<int> ports;
    const QRegularExpression fromUser(R"(From: <sip:([^@]+)@)");
    QElapsedTimer clock;
    clock.start();
    while (phones.Running() && clock.elapsed() < kRunWait.count()) {
        const auto request = sipServer.Receive(milliseconds(20));
        if (!request)
            continue;
        const auto user = fromUser.match(QString::fromStdString(request->bytes));
        if (user.hasMatch())
            portsByUser[user.captured(1).toStdString()].insert(request->fromPort);
        ports.insert(request->fromPort);
        sipServer.Answer(*request, "200 OK");
    }
    ASSERT_TRUE(phones.WaitForExit(seconds(5)));
    EXPECT_EQ(SippCount(phones.Output(), "Successful call"), kUsers) << phones.Output().toStdString();
    EXPECT_EQ(portsByUser.size(), static_cast<size_t>(kUsers));
    EXPECT_EQ(ports.size(), static_cast<size_t>(kUsers));
    for (const auto &[user, userPorts] : portsByUser)
        EXPECT_EQ(userPorts.size(), 1u) << user << " arrived on more than one socket";
}

// Media counts that a tunnel client prints when it stops: packets towards the
// server and towards its phone; -1 each when the line is missing.
std::pair<int, int> ClientMedia(CChildProcess &client)
{
    client.Stop();
    const auto media =
        QRegularExpression(R"(media to server (\d+) packets \d+ bytes, to phone (\d+) packets)").match(client.Output());
    if (!media.hasMatch())
        return {-1, -1};
    return {media.captured(1).toInt(), media.captured(2).toInt()};
}

// Two users of one tunnel server call each other through Kamailio: each
// phone behind its own client, the caller's G.711 audio echoed back by the
// callee. Audio crosses both relays of the call in both directions: each
// client carries packets towards the server and towards its phone. With
// authentication, Kamailio challenges every REGISTER and the tunnel server
// runs with strict learning: only the registrar's 200 establishes a route.
class KamailioCallTest : public SipPeersTest {
protected:
    // SIPp's answer to a digest challenge for user, with the registrar's password.
    static QStringList Credentials(const QString &user, bool authenticated)
    {
        return authenticated ? QStringList{"-au", user, "-ap", "tunnel-secret"} : QStringList{};
    }

    // serverExtra: more options for the tunnel server. Returns the
    // registrar's port (0 when the call could not be set up).
    int TwoTunnelUsersCall(bool authenticated, const QStringList &serverExtra = {})
    {
        QFile::link(kAudio, Path("g711a.pcap"));
        EXPECT_TRUE(QDir(dir.path()).mkdir("kamailio"));
        const int registrarPort = CTestLoop::FreeUdpPort();
        CChildProcess &registrar = Spawn(
            kKamailio, QStringList{"-f", kScenarios + "kamailio.cfg", "-A", "KAMPORT=" + QString::number(registrarPort),
                                   "-DD", "-E", "-Y", Path("kamailio"), "-P", Path("kamailio/kamailio.pid")} +
                           (authenticated ? QStringList{"-A", "WITH_AUTH"} : QStringList{}));
        EXPECT_TRUE(registrar.WaitForOutput("Listening on", kStartWait)) << registrar.Output().toStdString();

        // Each phone has a tunnel client of its own, as each user would.
        listenPort = StartServer(registrarPort, true,
                                 (authenticated ? QStringList{"--strict-learning"} : QStringList{}) + serverExtra);
        const QString registerScenario = authenticated ? "uac_register_auth.xml" : "uac_register.xml";
        CChildProcess *callerClient = nullptr;
        CChildProcess *calleeClient = nullptr;
        const int callerClientPort = StartClient(listenPort, &callerClient);
        const int calleeClientPort = StartClient(listenPort, &calleeClient);
        EXPECT_NE(callerClientPort, 0);
        EXPECT_NE(calleeClientPort, 0);
        if (callerClientPort == 0 || calleeClientPort == 0)
            return 0;
        WriteFile("caller.csv", "SEQUENTIAL\ncaller;\n");
        WriteFile("callee.csv", "SEQUENTIAL\ncallee;\n");

        // The callee registers, then answers on the same port: its client sends
        // what comes from the server to the port that last sent it SIP.
        const int calleePort = CTestLoop::FreeUdpPort();
        CChildProcess &calleeRegister =
            RunPhone(registerScenario, calleeClientPort, calleePort,
                     QStringList{"-inf", Path("callee.csv"), "-m", "1"} + Credentials("callee", authenticated));
        EXPECT_EQ(calleeRegister.ExitCode(), 0) << calleeRegister.Output().toStdString();
        CChildProcess &callee =
            Spawn(kSipp, QStringList{"-sn", "uas", "-i", "127.0.0.1", "-p", QString::number(calleePort), "-mp",
                                     QString::number(CTestLoop::FreeUdpPortRange(4)), "-rtp_echo", "-m", "1"} +
                             kSippBounds);

        const int callerPort = CTestLoop::FreeUdpPort();
        CChildProcess &callerRegister =
            RunPhone(registerScenario, callerClientPort, callerPort,
                     QStringList{"-inf", Path("caller.csv"), "-m", "1"} + Credentials("caller", authenticated));
        EXPECT_EQ(callerRegister.ExitCode(), 0) << callerRegister.Output().toStdString();

        CChildProcess &caller = RunPhone("uac_call.xml", callerClientPort, callerPort,
                                         {"-mp", QString::number(CTestLoop::FreeUdpPortRange(4)), "-m", "1"});
        EXPECT_EQ(caller.ExitCode(), 0) << caller.Output().toStdString();
        EXPECT_EQ(SippCount(caller.Output(), "Successful call"), 1);
        // The answering phone took the call and its BYE, and ends by itself. Now
        // and then SIPp lingers after printing its final counts; those decide.
        const bool calleeEnded = callee.WaitForExit(seconds(10));
        if (!calleeEnded)
            callee.Stop();
        const QString calleeOutput = callee.Output();
        EXPECT_EQ(SippCount(calleeOutput, "Successful call"), 1) << calleeOutput.toStdString();
        EXPECT_EQ(SippCount(calleeOutput, "Failed call"), 0) << calleeOutput.toStdString();
        if (calleeEnded) {
            EXPECT_EQ(callee.ExitCode(), 0) << calleeOutput.toStdString();
        }
        EXPECT_TRUE(registrar.Running()) << registrar.Output().toStdString();

        // The caller's audio went client A -> relay A -> relay B -> client B ->
        // callee, and its echo the whole way back.
        const auto [callerToServer, callerToPhone] = ClientMedia(*callerClient);
        const auto [calleeToServer, calleeToPhone] = ClientMedia(*calleeClient);
        EXPECT_GT(callerToServer, 0) << callerClient->Output().toStdString();
        EXPECT_GT(calleeToPhone, 0) << calleeClient->Output().toStdString();
        EXPECT_GT(calleeToServer, 0) << calleeClient->Output().toStdString();
        EXPECT_GT(callerToPhone, 0) << callerClient->Output().toStdString();
        return registrarPort;
    }

    void SetUp() override
    {
        SipPeersTest::SetUp();
        if (IsSkipped())
            return;
        if (!QFileInfo(kKamailio).isExecutable())
            GTEST_SKIP() << "Kamailio is not installed";
        if (!QFileInfo(kAudio).isReadable())
            GTEST_SKIP() << "SIPp's sample audio is not installed";
    }

    int listenPort = 0;
};

TEST_F(KamailioCallTest, KamailioConnectsTwoTunnelUsersWithAudioBothWays)
{
    TwoTunnelUsersCall(false);
}

// Registration by digest (401, then 200) with strict learning on: the users'
// routes are established by the registrar's 200, calls reach them, and the
// locked relay legs still carry the audio both ways.
TEST_F(KamailioCallTest, StrictLearningWithADigestRegistrarCarriesCallsWithAudio)
{
    TwoTunnelUsersCall(true);
}

// The same call with HEP capture on, towards a collector in this test that
// decodes every datagram: each SIP message of both sides is there with the
// addresses and ports it travelled between (a message from a user, then its
// copy to the registrar; one from the registrar, then its copy to the user),
// all with the capture id; at the server's clean stop each relay's quality
// report follows, with the call's Call-ID as correlation id.
TEST_F(KamailioCallTest, HepCaptureShowsBothSidesOfARegistrationAndACallAndTheirQuality)
{
    CTestUdpSocket collector;
    // Everything waits in the kernel until the end: room for a few hundred.
    const int room = 4 * 1024 * 1024;
    setsockopt(collector.Fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const int registrarPort =
        TwoTunnelUsersCall(false, {"--hep", "127.0.0.1:" + QString::number(collector.Port()), "--hep-id", "9"});
    ASSERT_NE(registrarPort, 0);
    ASSERT_NE(server, nullptr);
    server->Stop();

    std::vector<CHepMessage> sip;
    std::vector<CHepMessage> reports;
    while (const auto datagram = collector.TryReceiveRaw()) {
        auto message = CHepMessage::Decode(datagram->bytes);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->captureId, 9u);
        EXPECT_EQ(message->family, 2);
        EXPECT_EQ(message->protocol, 17);
        EXPECT_EQ(message->sourceIp, CTestUdpSocket::LoopbackIp());
        EXPECT_EQ(message->destinationIp, CTestUdpSocket::LoopbackIp());
        EXPECT_FALSE(message->authKey.has_value());
        (message->protocolType == 5 ? reports : sip).push_back(*message);
        EXPECT_TRUE(message->protocolType == 1 || message->protocolType == 5) << message->protocolType;
    }

    // Each side in the order the server saw it.
    const auto firstLine = [](const std::string &text) { return text.substr(0, text.find("\r\n")); };
    std::vector<const CHepMessage *> fromUser, toServer, fromServer, toUser;
    std::set<int> userPorts, serverSidePorts;
    for (const CHepMessage &m : sip) {
        if (m.destinationPort == listenPort) {
            fromUser.push_back(&m);
            userPorts.insert(m.sourcePort);
        } else if (m.sourcePort == listenPort) {
            toUser.push_back(&m);
            userPorts.insert(m.destinationPort);
        } else if (m.destinationPort == registrarPort) {
            toServer.push_back(&m);
            serverSidePorts.insert(m.sourcePort);
        } else if (m.sourcePort == registrarPort) {
            fromServer.push_back(&m);
            serverSidePorts.insert(m.destinationPort);
        } else {
            ADD_FAILURE() << "a capture between " << m.sourcePort << " and " << m.destinationPort << ": "
                          << firstLine(m.payload);
        }
        EXPECT_EQ(m.correlationId.value_or(""), m.payload.substr(m.payload.find("Call-ID: ") + 9,
                                                                 m.payload.find("\r\n", m.payload.find("Call-ID: ")) -
                                                                     m.payload.find("Call-ID: ") - 9));
    }
    // Two tunnel clients, two users' sockets.
    EXPECT_EQ(userPorts.size(), 2u);
    EXPECT_EQ(serverSidePorts.size(), 2u);
    ASSERT_EQ(fromUser.size(), toServer.size());
    ASSERT_EQ(fromServer.size(), toUser.size());
    std::set<std::string> userMethods, serverMethods;
    std::string callId;
    for (size_t i = 0; i < fromUser.size(); ++i) {
        if (fromUser[i]->payload.find("application/sdp") == std::string::npos) {
            EXPECT_EQ(fromUser[i]->payload, toServer[i]->payload);
        }
        EXPECT_EQ(firstLine(fromUser[i]->payload), firstLine(toServer[i]->payload));
        EXPECT_EQ(fromUser[i]->correlationId, toServer[i]->correlationId);
        userMethods.insert(firstLine(fromUser[i]->payload).substr(0, firstLine(fromUser[i]->payload).find(' ')));
        if (fromUser[i]->payload.starts_with("INVITE "))
            callId = fromUser[i]->correlationId.value_or("");
    }
    for (size_t i = 0; i < fromServer.size(); ++i) {
        // Only an SDP is rewritten on the way.
        if (fromServer[i]->payload.find("application/sdp") == std::string::npos) {
            EXPECT_EQ(fromServer[i]->payload, toUser[i]->payload);
        }
        EXPECT_EQ(firstLine(fromServer[i]->payload), firstLine(toUser[i]->payload));
        serverMethods.insert(firstLine(fromServer[i]->payload).substr(0, firstLine(fromServer[i]->payload).find(' ')));
    }
    EXPECT_EQ(userMethods, (std::set<std::string>{"REGISTER", "INVITE", "ACK", "BYE", "SIP/2.0"}));
    EXPECT_EQ(serverMethods, (std::set<std::string>{"SIP/2.0", "INVITE", "ACK", "BYE"}));

    // Both relays of the call (one per tunnel user) report when its BYE is answered.
    ASSERT_FALSE(callId.empty());
    ASSERT_EQ(reports.size(), 2u);
    for (const CHepMessage &report : reports) {
        EXPECT_EQ(report.correlationId, callId);
        EXPECT_TRUE(CJsonCheck::IsOneValue(report.payload)) << report.payload;
        EXPECT_NE(report.payload.find("\"reason\":\"bye\""), std::string::npos) << report.payload;
        EXPECT_EQ(report.payload.find("\"packets\":0,"), std::string::npos) << report.payload;
    }
}

} // namespace
