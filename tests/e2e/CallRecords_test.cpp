// A call's record from end to end: two SIPp phones, each behind its own
// tunnel client, call each other through the tunnel server and Kamailio on
// 127.0.0.1, while the test itself is both phones' audio: numbered RTP each
// way, every tenth packet of the caller's left out. The record file the
// server writes must tell it: 10 % lost from the caller, none the other way,
// the call's length, and the BYE as its end.
#include "ChildProcess.h"
#include "headless/HttpProbe.h"
#include "mock/SippOutput.h"
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const QString kSipp = "/usr/bin/sipp";
const QString kKamailio = "/usr/sbin/kamailio";
const QString kScenarios = STS_SOURCE_DIR "/tests/e2e/";
constexpr milliseconds kStartWait = seconds(15);
constexpr milliseconds kRunWait = seconds(60);
const QStringList kSippBounds = {"-recv_timeout", "10000", "-timeout", "50", "-timeout_error", "-nostdin"};

// The audio: kPackets each way, one every kPacketMs (3 s), within a call of
// kCallMs. The caller's packets whose sequence number ends in 5 are never
// sent: 15 of 150, exactly a tenth, and neither the first nor the last, so
// the receiving relay's expected count is all 150.
constexpr int kPackets = 150;
constexpr int kPacketMs = 20;
constexpr int kCallMs = 5000;
constexpr bool Skipped(int sequence)
{
    return sequence % 10 == 5;
}

// One G.711 A-law packet (payload type 8, 160 samples at 8000 Hz) of a
// stream: sequence and timestamp advance together, as a phone's do.
std::string RtpPacket(int sequence, uint32_t ssrc)
{
    constexpr int kHeader = 12;
    constexpr int kSamples = 160;
    std::string packet(kHeader + kSamples, '\xD5');
    const uint32_t timestamp = static_cast<uint32_t>(sequence) * kSamples;
    packet[0] = '\x80';
    packet[1] = 8;
    packet[2] = static_cast<char>(sequence >> 8);
    packet[3] = static_cast<char>(sequence);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
        packet[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return packet;
}

class CallRecordsE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kSipp).isExecutable())
            GTEST_SKIP() << "SIPp is not installed";
        if (!QFileInfo(kKamailio).isExecutable())
            GTEST_SKIP() << "Kamailio is not installed";
        ASSERT_TRUE(dir.isValid());
    }

    void TearDown() override
    {
        while (!children.empty())
            children.pop_back();
    }

    QString Path(const QString &name) const { return dir.filePath(name); }

    CChildProcess &Spawn(const QString &program, const QStringList &arguments)
    {
        children.push_back(std::make_unique<CChildProcess>(program, arguments, dir.path()));
        EXPECT_TRUE(children.back()->Start()) << program.toStdString();
        return *children.back();
    }

    // A tunnel client towards the server's Listen Port; its phone-side port.
    int StartClient(int listenPort)
    {
        CChildProcess &client = Spawn(STS_BINARY_DIR "/sip-tunnel-client",
                                      {"--server", "127.0.0.1:" + QString::number(listenPort), "--local-port", "0"});
        EXPECT_TRUE(client.WaitForOutput("tunnel server", kStartWait)) << client.Output().toStdString();
        const auto match = QRegularExpression(R"(phones on 127\.0\.0\.1:(\d+))").match(client.Output());
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    }

    // A SIPp phone of scenario towards the client at clientPort from phonePort.
    CChildProcess &Phone(const QString &scenario, int clientPort, int phonePort, const QStringList &extra)
    {
        return Spawn(kSipp, QStringList{"-sf", kScenarios + scenario, "127.0.0.1:" + QString::number(clientPort), "-i",
                                        "127.0.0.1", "-p", QString::number(phonePort)} +
                                extra + kSippBounds);
    }

    void Register(const QString &user, int clientPort, int phonePort)
    {
        QFile users(Path(user + ".csv"));
        ASSERT_TRUE(users.open(QIODevice::WriteOnly));
        users.write("SEQUENTIAL\n" + user.toUtf8() + ";\n");
        users.close();
        CChildProcess &phone = Phone("uac_register.xml", clientPort, phonePort, {"-inf", users.fileName(), "-m", "1"});
        ASSERT_TRUE(phone.WaitForExit(kRunWait));
        ASSERT_EQ(phone.ExitCode(), 0) << phone.Output().toStdString();
    }

    // GET /calls, parsed; an empty array when it does not answer JSON.
    QJsonArray LiveCalls() const
    {
        const auto answer = HttpGet(metricsPort, "/calls");
        if (!answer)
            return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).array();
    }

    // The port of user's leg ("127.0.0.1:PORT") of the live call of each
    // user, once both relays have learnt it from the SDP and the call was
    // answered: where each phone's audio goes (its tunnel client's media
    // port). Empty when that did not come in time.
    std::map<QString, int> AnsweredUserLegs(const QStringList &users) const
    {
        std::map<QString, int> legs;
        CTestLoop::PumpUntil(
            [&] {
                legs.clear();
                for (const QJsonValue &call : LiveCalls()) {
                    const QJsonObject record = call.toObject();
                    const QString leg = record["user_leg"].toString();
                    if (record["answered"].isString() && leg.startsWith("127.0.0.1:"))
                        legs[record["user"].toString()] = leg.mid(leg.indexOf(':') + 1).toInt();
                }
                return legs.size() == static_cast<size_t>(users.size());
            },
            kStartWait);
        if (legs.size() != static_cast<size_t>(users.size()))
            legs.clear();
        return legs;
    }

    // The records in the file once count have come, each line parsed on
    // its own; what came by the deadline otherwise.
    std::vector<QJsonObject> Records(int count) const
    {
        std::vector<QJsonObject> records;
        CTestLoop::PumpUntil(
            [&] {
                records.clear();
                QFile file(Path("records.jsonl"));
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                const QByteArray text = file.readAll();
                for (const QByteArray &line : text.split('\n')) {
                    if (line.isEmpty())
                        continue;
                    QJsonParseError error;
                    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
                    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
                    records.push_back(document.object());
                }
                return text.endsWith('\n') && records.size() >= static_cast<size_t>(count);
            },
            seconds(5));
        return records;
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<CChildProcess>> children;
    int metricsPort = 0;
};

TEST_F(CallRecordsE2eTest, RecordTellsEachDirectionsLossTheCallsLengthAndItsBye)
{
    EXPECT_TRUE(QDir(dir.path()).mkdir("kamailio"));
    const int registrarPort = CTestLoop::FreeUdpPort();
    CChildProcess &registrar =
        Spawn(kKamailio, {"-f", kScenarios + "kamailio.cfg", "-A", "KAMPORT=" + QString::number(registrarPort), "-DD",
                          "-E", "-Y", Path("kamailio"), "-P", Path("kamailio/kamailio.pid")});
    ASSERT_TRUE(registrar.WaitForOutput("Listening on", kStartWait)) << registrar.Output().toStdString();

    const int listenPort = CTestLoop::FreeUdpPort();
    metricsPort = FreeTcpPort();
    CChildProcess &server =
        Spawn(STS_BINARY_DIR "/sip-tunnel-server",
              {"--headless", "--listen-ip", "127.0.0.1", "--listen-port", QString::number(listenPort), "--remote-ip",
               "127.0.0.1", "--remote-port", QString::number(registrarPort), "--no-diagnostic", "--metrics",
               "127.0.0.1:" + QString::number(metricsPort), "--call-records", Path("records.jsonl")});
    ASSERT_TRUE(server.WaitForOutput("TUNNELING SERVER IS RUNNING.", kStartWait)) << server.Output().toStdString();

    const int callerClientPort = StartClient(listenPort);
    const int calleeClientPort = StartClient(listenPort);
    ASSERT_NE(callerClientPort, 0);
    ASSERT_NE(calleeClientPort, 0);

    // Each phone's SIP from its own port, its audio from the test's socket.
    CTestUdpSocket callerAudio;
    CTestUdpSocket calleeAudio;
    const int callerPort = CTestLoop::FreeUdpPort();
    const int calleePort = CTestLoop::FreeUdpPort();
    Register("callee", calleeClientPort, calleePort);
    Register("caller", callerClientPort, callerPort);
    CChildProcess &callee = Phone("records_uas.xml", calleeClientPort, calleePort,
                                  {"-key", "rtpport", QString::number(calleeAudio.Port()), "-mp",
                                   QString::number(CTestLoop::FreeUdpPortRange(4)), "-m", "1"});
    CChildProcess &caller =
        Phone("records_uac.xml", callerClientPort, callerPort,
              {"-key", "rtpport", QString::number(callerAudio.Port()), "-mp",
               QString::number(CTestLoop::FreeUdpPortRange(4)), "-d", QString::number(kCallMs), "-m", "1"});

    // The audio starts once the call is answered, to the tunnel clients'
    // media ports as the relays learnt them from the SDP.
    const std::map<QString, int> legs = AnsweredUserLegs({"caller", "callee"});
    ASSERT_EQ(legs.size(), 2u) << caller.Output().toStdString() << callee.Output().toStdString();
    // The call's length as the test sees it: from its answer to the
    // caller's end, which follows the BYE's answer.
    QElapsedTimer call;
    call.start();
    int heardByCaller = 0;
    int heardByCallee = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int sequence = 0; sequence < kPackets; ++sequence) {
        if (!Skipped(sequence))
            callerAudio.SendRaw(legs.at("caller"), RtpPacket(sequence, 0x11111111));
        calleeAudio.SendRaw(legs.at("callee"), RtpPacket(sequence, 0x22222222));
        CTestLoop::PumpUntil([] { return false; },
                             std::chrono::duration_cast<milliseconds>(start + milliseconds(kPacketMs * (sequence + 1)) -
                                                                      std::chrono::steady_clock::now()));
        while (callerAudio.TryReceiveRaw())
            ++heardByCaller;
        while (calleeAudio.TryReceiveRaw())
            ++heardByCallee;
    }
    ASSERT_TRUE(caller.WaitForExit(kRunWait));
    const double callSeconds = static_cast<double>(call.elapsed()) / 1000.0;
    EXPECT_EQ(caller.ExitCode(), 0) << caller.Output().toStdString();
    EXPECT_EQ(SippCount(caller.Output(), "Successful call"), 1) << caller.Output().toStdString();
    // The audio went through both relays of the call.
    CTestLoop::PumpFor(milliseconds(200));
    while (callerAudio.TryReceiveRaw())
        ++heardByCaller;
    while (calleeAudio.TryReceiveRaw())
        ++heardByCallee;
    EXPECT_EQ(heardByCallee, kPackets - kPackets / 10);
    EXPECT_EQ(heardByCaller, kPackets);

    // One record for each user's relay, both written at the BYE's answer.
    const std::vector<QJsonObject> records = Records(2);
    ASSERT_EQ(records.size(), 2u);
    std::map<QString, QJsonObject> byUser;
    for (const QJsonObject &record : records)
        byUser[record["user"].toString()] = record;
    ASSERT_EQ(byUser.count("caller"), 1u);
    ASSERT_EQ(byUser.count("callee"), 1u);
    EXPECT_FALSE(byUser["caller"]["call_id"].toString().isEmpty());
    EXPECT_EQ(byUser["caller"]["call_id"], byUser["callee"]["call_id"]);
    // The caller's relay: its user's audio lost a tenth, the callee's none.
    // The callee's relay sees the same two streams the other way round.
    const std::map<QString, std::pair<QString, QString>> lossyAndClean = {{"caller", {"from_user", "to_user"}},
                                                                          {"callee", {"to_user", "from_user"}}};
    for (const auto &[user, directions] : lossyAndClean) {
        SCOPED_TRACE(user.toStdString());
        const QJsonObject record = byUser[user];
        const QJsonObject lossy = record[directions.first].toObject();
        const QJsonObject clean = record[directions.second].toObject();
        EXPECT_EQ(record["reason"].toString(), "bye");
        EXPECT_NEAR(lossy["loss_ratio"].toDouble(-1), 0.10, 0.01) << QJsonDocument(record).toJson().toStdString();
        EXPECT_EQ(clean["loss_ratio"].toDouble(-1), 0.0) << QJsonDocument(record).toJson().toStdString();
        EXPECT_EQ(lossy["rtp"].toInt(), kPackets - kPackets / 10);
        EXPECT_EQ(clean["rtp"].toInt(), kPackets);
        EXPECT_EQ(lossy["clock_rate"].toInt(), 8000);
        EXPECT_NEAR(record["duration_s"].toDouble(-10), callSeconds, 1.0)
            << QJsonDocument(record).toJson().toStdString();
    }
    EXPECT_TRUE(callee.WaitForExit(seconds(10))) << callee.Output().toStdString();
    EXPECT_TRUE(server.Running()) << server.Output().toStdString();
}

} // namespace
