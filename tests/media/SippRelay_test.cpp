// A real SIP peer behind the relay: SIPp answers a call from a test tunnel
// user with an audio SDP and echoes the RTP it gets; the user's enveloped
// RTP goes through the relay to SIPp plain and comes back wrapped.
#include "crypt/DataCryptRTP.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "mock/SampleSip.h"
#include "mock/SippOutput.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr const char *kSipp = "/usr/bin/sipp";
// Passed to SIPp as -timeout together with -timeout_error, so a call that stalls ends SIPp after
// this many seconds with an error instead of hanging the test.
constexpr int kSippSeconds = 20;
// Each try asks for a newly picked free port, and Start returning 1 marks success; a port taken
// between the pick and the bind costs only one try.
constexpr int kStartTries = 5;
// kReady bounds each wait for SIPp's sockets, a SIP reply or an echoed datagram; kQuit bounds the
// wait for SIPp to exit before it is killed.
constexpr std::chrono::milliseconds kReady{5000};
constexpr std::chrono::milliseconds kQuit{5000};

std::string Invite(const CTestTunnelUser &user, const std::string &callID, int mediaPort)
{
    return samplesip::WithBody(user.MakeRequest("INVITE", "alice", "bob", callID, 1),
                               samplesip::AudioSdp("127.0.0.1", mediaPort));
}

// Reads the number after the first "m=audio "; atoi stops at the following space, so "m=audio
// 40002 RTP/AVP 0" gives 40002, and a message without that text gives -1.
int AudioPort(const std::string &message)
{
    const size_t m = message.find("m=audio ");
    return m == std::string::npos ? -1 : std::atoi(message.c_str() + m + 8);
}

} // namespace

TEST(SippRelay, EchoedRtpComesBackThroughTheRelay)
{
    // Without an executable SIPp at that path the test is skipped rather than failed.
    if (access(kSipp, X_OK) != 0)
        GTEST_SKIP() << "SIPp is not installed";
    std::vector<std::string> messages;
    // Every operator message is collected, because the test ends by expecting none at all.
    SetOperatorMessageSink(
        [&](const std::string &text, const std::string &, OperatorIcon) { messages.push_back(text); });

    const int sippPort = CTestLoop::FreeUdpPort();
    const int echoPort = CTestLoop::FreeUdpPortRange(4);
    QProcess sipp;
    sipp.setProgram(kSipp);
    sipp.setArguments({"-sf", QString(STS_SOURCE_DIR) + "/tests/media/sipp_uas_rtp_echo.xml", "-i", "127.0.0.1", "-p",
                       QString::number(sippPort), "-mi", "127.0.0.1", "-mp", QString::number(echoPort), "-rtp_echo",
                       "-m", "1", "-nostdin", "-nd", "-skip_rlimit", "-timeout", QString::number(kSippSeconds) + "s",
                       "-timeout_error"});
    sipp.setProcessChannelMode(QProcess::MergedChannels);
    sipp.start();
    ASSERT_TRUE(sipp.waitForStarted());
    // The INVITE must not leave before SIPp has bound both its SIP port and its media port, or the
    // first datagrams would find nobody listening.
    ASSERT_TRUE(CTestLoop::PumpUntil(
        [&] { return !CTestLoop::IsUdpPortFree(sippPort) && !CTestLoop::IsUdpPortFree(echoPort); }, kReady));

    CMainObject engine;
    int listenPort = 0;
    for (int i = 0; i < kStartTries && listenPort == 0; ++i) {
        const int port = CTestLoop::FreeUdpPort();
        if (engine.Start("127.0.0.1", port, "127.0.0.1", sippPort) == 1)
            listenPort = port;
    }
    ASSERT_NE(listenPort, 0);

    CTestTunnelUser alice(listenPort);
    CTestUdpSocket media;
    const std::string callID = "sipp-media@alice";
    ASSERT_TRUE(alice.Send(Invite(alice, callID, media.Port())));
    const auto ok = alice.Receive(kReady);
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->starts_with("SIP/2.0 200 OK\r\n")) << *ok;
    // The port in the 200 OK's SDP is the relay's own, not SIPp's, so the enveloped RTP below goes
    // through the relay.
    const int relayPort = AudioPort(*ok);
    ASSERT_GT(relayPort, 0);
    EXPECT_NE(ok->find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);

    const CDataCryptRTP crypt;
    for (size_t length : {size_t{172}, size_t{600}}) {
        SCOPED_TRACE(length);
        std::string packet(length, '\x5A');
        // The first byte 0x80 gives the packet an RTP version 2 header; the other bytes are filler
        // that must come back unchanged.
        packet[0] = '\x80';
        ASSERT_TRUE(media.SendRaw(relayPort, CTestTunnelUser::WrapRTP(packet)));

        const auto echoed = media.ReceiveBytes(kReady);
        ASSERT_TRUE(echoed.has_value());
        // The echo must reach the user wrapped again, not as SIPp sent it plain.
        ASSERT_EQ(crypt.IsEncrypted(echoed->data(), static_cast<int>(echoed->size())), 1);
        EXPECT_EQ(CTestTunnelUser::OpenRTP(*echoed), packet);
    }

    ASSERT_TRUE(alice.Send(alice.MakeRequest("ACK", "alice", "bob", callID, 1)));
    ASSERT_TRUE(alice.Send(alice.MakeRequest("BYE", "alice", "bob", callID, 2)));
    const auto byeOk = alice.Receive(kReady);
    EXPECT_TRUE(byeOk && byeOk->starts_with("SIP/2.0 200 OK\r\n"));

    // SIPp ends by itself after its call, with exit status 0. Now and then,
    // on a loaded machine, it lingers after printing its final counts; those
    // counts then decide.
    const bool finished = CTestLoop::PumpUntil([&] { return sipp.state() == QProcess::NotRunning; }, kQuit);
    // If SIPp lingers, it is killed and its printed counts decide; its exit code is checked only
    // when it ended by itself.
    if (!finished) {
        sipp.kill();
        sipp.waitForFinished();
    }
    const QString said = QString::fromLocal8Bit(sipp.readAll());
    EXPECT_EQ(SippCount(said, "Successful call"), 1) << said.toStdString();
    EXPECT_EQ(SippCount(said, "Failed call"), 0) << said.toStdString();
    if (finished) {
        EXPECT_EQ(sipp.exitCode(), 0) << said.toStdString();
    }
    EXPECT_TRUE(messages.empty());
    // The sink captures the local vector by reference, so it is reset before that vector goes out
    // of scope.
    SetOperatorMessageSink({});
}
