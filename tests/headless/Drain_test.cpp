// Drain (SIGUSR1) of the real program: a call that runs keeps its audio and
// its user, a new user and a new call's relay are refused, and the server
// exits 0 once the last call's BYE has passed, or at the drain timeout.
#include "HeadlessFixture.h"
#include "HttpProbe.h"

#include "mock/RoundTrip.h"
#include "mock/SampleSip.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>

namespace {

using samplesip::AudioSdp;
using samplesip::NumberedRtp;
using samplesip::WithBody;

// Takes the port number that follows the first "m=audio " in a message, so "m=audio 40000 RTP/AVP
// 0" gives 40000 because stoi stops at the space; a message without that line gives 0, which the
// callers read as failure.
int AudioPort(const std::string &message)
{
    const size_t audio = message.find("m=audio ");
    return audio == std::string::npos ? 0 : std::stoi(message.substr(audio + 8));
}

class DrainTest : public HeadlessTest {
protected:
    bool Start(const QStringList &extra = {})
    {
        // Fresh free ports on each start keep one test's sockets from meeting another's; the SIP
        // listen port is UDP and the metrics port is TCP.
        port_ = CTestLoop::FreeUdpPort();
        metricsPort_ = FreeTcpPort();
        QStringList args = {"--headless",
                            "--listen-ip",
                            "127.0.0.1",
                            "--listen-port",
                            QString::number(port_),
                            "--remote-ip",
                            "127.0.0.1",
                            "--remote-port",
                            QString::number(server_.Port()),
                            "--metrics",
                            "127.0.0.1:" + QString::number(metricsPort_)};
        // Extra flags go after the base ones, so a test adds options such as the drain timeout or
        // the worker count without repeating the addresses.
        args += extra;
        return StartRunning(args);
    }

    std::map<std::string, double> Metrics() const
    {
        const auto reply = HttpGet(metricsPort_, "/metrics");
        // With no HTTP reply the map is empty, and operator[] on it then yields 0, so the metric
        // checks fail instead of the test crashing.
        return reply ? Samples(reply->body) : std::map<std::string, double>{};
    }

    // alice's call to bob with a relay: returns the relay port, 0 on failure.
    int Call(const CTestTunnelUser &alice, const std::string &callID, const CTestUdpSocket &userMedia,
             const CTestUdpSocket &farMedia)
    {
        const std::string invite =
            WithBody(alice.MakeRequest("INVITE", "alice", "bob", callID, 1), AudioSdp("127.0.0.1", userMedia.Port()));
        if (!alice.Send(invite))
            return 0;
        const auto atServer = server_.Receive();
        if (!atServer)
            return 0;
        // The server sees the engine's relay port in the SDP in place of the user's media port,
        // which the first test checks with ASSERT_NE; that relay port is what the media sockets
        // send to.
        const int relayPort = AudioPort(atServer->bytes);
        // The answer carries the far leg's media port, so the relay learns where to send the
        // user's audio.
        server_.SendTo(atServer->fromPort, WithBody(CStandInSipServer::MakeResponse(atServer->bytes, "200 OK"),
                                                    AudioSdp("127.0.0.1", farMedia.Port())));
        // The relay port counts only once the 200 OK has come back to alice; otherwise the call is
        // taken as failed.
        return alice.Receive() ? relayPort : 0;
    }

    // One packet each way through the relay, both arriving whole.
    static ::testing::AssertionResult AudioBothWays(int relayPort, const CTestUdpSocket &userMedia,
                                                    const CTestUdpSocket &farMedia, int sequence)
    {
        const std::string up = NumberedRtp(sequence, 'u');
        const std::string down = NumberedRtp(sequence, 'd');
        // The user's side sends wrapped RTP and the far leg must see it plain; the reply goes out
        // plain and must come back wrapped. A distinct sequence number per call keeps a stale
        // packet from passing for a new one.
        userMedia.SendRaw(relayPort, CTestTunnelUser::WrapRTP(up));
        if (farMedia.ReceiveBytes() != up)
            return ::testing::AssertionFailure() << "packet " << sequence << " did not reach the far leg";
        farMedia.SendRaw(relayPort, down);
        const auto back = userMedia.ReceiveBytes();
        if (!back || CTestTunnelUser::OpenRTP(*back) != down)
            return ::testing::AssertionFailure() << "packet " << sequence << " did not reach the user";
        return ::testing::AssertionSuccess();
    }

    CStandInSipServer server_;
    int port_ = 0;
    int metricsPort_ = 0;
};

TEST_F(DrainTest, RunningCallKeepsItsAudioNewOnesAreRefusedAndTheLastByeEndsTheServer)
{
    ASSERT_TRUE(Start());
    CTestTunnelUser alice(port_);
    ASSERT_TRUE(RegisterRoundTrip(alice, server_, "alice", "drain-register"));
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    const int relayPort = Call(alice, "drain-call-1", userMedia, farMedia);
    ASSERT_GT(relayPort, 0);
    ASSERT_NE(relayPort, userMedia.Port());
    ASSERT_TRUE(AudioBothWays(relayPort, userMedia, farMedia, 1));

    kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
    // Waits for the program to log that it is draining before probing, so the refusals below
    // happen after the signal has taken effect.
    ASSERT_TRUE(WaitForError("draining")) << err_;

    // A new user is dropped and counted; nothing reaches the SIP server.
    CTestTunnelUser carol(port_);
    ASSERT_TRUE(carol.Send(carol.MakeRegister("carol", "drain-new-user")));
    EXPECT_FALSE(server_.Receive(std::chrono::milliseconds(300)));

    // A new call of a known user goes on without a relay: its SDP untouched.
    CTestUdpSocket secondMedia;
    const std::string invite = WithBody(alice.MakeRequest("INVITE", "alice", "dave", "drain-call-2", 1),
                                        AudioSdp("127.0.0.1", secondMedia.Port()));
    ASSERT_TRUE(alice.Send(invite));
    const auto atServer = server_.Receive();
    ASSERT_TRUE(atServer);
    // Equal bytes show that no relay rewrote the SDP of a call begun during the drain.
    EXPECT_EQ(atServer->bytes, invite);

    // The known user refreshes its registration, and the running call's audio
    // goes on both ways.
    ASSERT_TRUE(RegisterRoundTrip(alice, server_, "alice", "drain-register"));
    for (int sequence = 2; sequence < 12; ++sequence)
        ASSERT_TRUE(AudioBothWays(relayPort, userMedia, farMedia, sequence));
    std::map<std::string, double> figures = Metrics();
    // The two drops come from this drain: carol's REGISTER and the relay refused to the second
    // call, as the header describes; users and relays stay at one each because neither was
    // admitted.
    EXPECT_EQ(figures["sip_tunnel_dropped_total{reason=\"draining\"}"], 2);
    EXPECT_EQ(figures["sip_tunnel_relays"], 1);
    EXPECT_EQ(figures["sip_tunnel_users"], 1);
    EXPECT_EQ(process_.state(), QProcess::Running);

    // The BYE and its answer pass, then the server exits by itself.
    ASSERT_TRUE(alice.Send(alice.MakeRequest("BYE", "alice", "bob", "drain-call-1", 2)));
    const auto bye = server_.Receive();
    ASSERT_TRUE(bye);
    ASSERT_TRUE(server_.Answer(*bye, "200 OK"));
    ASSERT_TRUE(alice.Receive());
    // An exit code of 0 shows that the last BYE ended the drain by itself, with no timeout and no
    // kill.
    EXPECT_EQ(WaitForExit(), 0) << err_;
    EXPECT_NE(err_.find("drained: the last call has ended"), std::string::npos) << err_;
}

TEST_F(DrainTest, CallThatNeverEndsLetsTheServerGoAtTheDrainTimeout)
{
    ASSERT_TRUE(Start({"--drain-timeout", "2"}));
    CTestTunnelUser alice(port_);
    ASSERT_TRUE(RegisterRoundTrip(alice, server_, "alice", "timeout-register"));
    CTestUdpSocket userMedia;
    CTestUdpSocket farMedia;
    ASSERT_GT(Call(alice, "timeout-call", userMedia, farMedia), 0);
    const auto signalled = std::chrono::steady_clock::now();
    kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
    EXPECT_EQ(WaitForExit(), 0) << err_;
    // The call never ends, so the exit can only come from the two-second timeout, and the elapsed
    // time must be at least that long.
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_NE(err_.find("drain timeout: 1 calls still running"), std::string::npos) << err_;
}

TEST_F(DrainTest, WorkersDrainAndTheSupervisorExitsWithThem)
{
    ASSERT_TRUE(Start({"--workers", "2"}));
    // With two workers and no calls, the supervisor passes the drain on to them and exits once
    // they report that they have drained.
    kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
    EXPECT_EQ(WaitForExit(), 0) << err_;
    EXPECT_NE(err_.find("SIGUSR1: the workers drain"), std::string::npos) << err_;
    EXPECT_NE(err_.find("worker 1: drained"), std::string::npos) << err_;
}

} // namespace
