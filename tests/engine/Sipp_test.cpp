// A real SIP peer behind the tunnel: SIPp plays the remote SIP server and
// answers a REGISTER and a call without media sent by a tunnel user.
#include "EngineFixture.h"
#include "mock/SippOutput.h"

#include <QProcess>

namespace {

constexpr const char *kSipp = "/usr/bin/sipp";
constexpr int kSippSeconds = 20;
constexpr std::chrono::milliseconds kReady{5000};

// True once something holds 127.0.0.1:port for UDP (SIPp is listening).
bool IsStatus(const std::optional<std::string> &text, const std::string &cseq)
{
    return text && text->starts_with("SIP/2.0 200 OK\r\n") && text->find("CSeq: " + cseq + "\r\n") != std::string::npos;
}

TEST_F(EngineFixture, SippServerAnswersRegisterAndACallThroughTheTunnel)
{
    if (access(kSipp, X_OK) != 0)
        GTEST_SKIP() << "SIPp is not installed";
    const int sippPort = CTestLoop::FreeUdpPort();
    QProcess sipp;
    sipp.setProgram(kSipp);
    sipp.setArguments({"-sf", QString(STS_SOURCE_DIR) + "/tests/engine/sipp/uas_register_call.xml", "-i", "127.0.0.1",
                       "-p", QString::number(sippPort), "-m", "2", "-nostdin", "-nd", "-skip_rlimit", "-timeout",
                       QString::number(kSippSeconds) + "s", "-timeout_error"});
    sipp.setProcessChannelMode(QProcess::MergedChannels);
    sipp.start();
    ASSERT_TRUE(sipp.waitForStarted());
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !CTestLoop::IsUdpPortFree(sippPort); }, kReady));
    ASSERT_EQ(engine->Start("127.0.0.1", listenPort, "127.0.0.1", sippPort), 1);

    CTestTunnelUser alice(listenPort);
    ASSERT_TRUE(alice.Send(alice.MakeRegister("alice", "sipp-reg")));
    EXPECT_TRUE(IsStatus(alice.Receive(), "1 REGISTER"));

    ASSERT_TRUE(alice.Send(alice.MakeRequest("INVITE", "alice", "bob", "sipp-call", 1)));
    const auto ok = alice.Receive();
    ASSERT_TRUE(IsStatus(ok, "1 INVITE"));
    ASSERT_TRUE(alice.Send(alice.MakeRequest("ACK", "alice", "bob", "sipp-call", 1)));
    ASSERT_TRUE(alice.Send(alice.MakeRequest("BYE", "alice", "bob", "sipp-call", 2)));
    EXPECT_TRUE(IsStatus(alice.Receive(), "2 BYE"));

    // SIPp ends by itself after its two calls, with exit status 0. Now and
    // then, on a loaded machine, it lingers after printing its final counts;
    // those counts then decide: both calls successful, none failed.
    const bool ended =
        CTestLoop::PumpUntil([&] { return sipp.waitForFinished(10); }, std::chrono::seconds(kSippSeconds + 5));
    if (!ended) {
        sipp.kill();
        sipp.waitForFinished();
    }
    const QString said = QString::fromLocal8Bit(sipp.readAll());
    EXPECT_EQ(SippCount(said, "Successful call"), 2) << said.toStdString();
    EXPECT_EQ(SippCount(said, "Failed call"), 0) << said.toStdString();
    if (ended) {
        EXPECT_EQ(sipp.exitCode(), 0) << said.toStdString();
    }
}

} // namespace
