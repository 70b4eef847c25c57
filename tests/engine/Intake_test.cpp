// The classification rule and the diagnostic log records of the intake and
// send steps.
#include "EngineFixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each row's expected value is 0 for data taken as plain SIP and 1 for data taken as encrypted.
// Plain means "SIP/2.0", in upper case, somewhere before the first CR LF, with no zero byte ahead
// of it. Empty input and all zeros also count as plain.
TEST(IsEncrypted, ClassifiesByTheFirstLine)
{
    struct Row {
        const char *name;
        std::string bytes;
        int expected;
    };
    const std::vector<Row> rows = {
        {"empty", "", 0},
        {"all zeros", std::string(12, '\0'), 0},
        {"request line", "REGISTER sip:a@b SIP/2.0\r\nCall-ID: x\r\n\r\n", 0},
        {"status line", "SIP/2.0 180 Ringing\r\n", 0},
        {"version anywhere in the first line", "xSIP/2.0y\r\n", 0},
        {"no CR LF at all", "REGISTER sip:a@b SIP/2.0", 1},
        {"only LF", "SIP/2.0 200 OK\nCall-ID: x\n", 1},
        {"empty first line", "\r\nSIP/2.0 200 OK\r\n", 1},
        {"lower case", "register sip:a@b sip/2.0\r\n", 1},
        {"version after the first line", "REGISTER sip:a@b\r\nSIP/2.0\r\n", 1},
        {"zero byte before the first CR LF", std::string("REGISTER \0 SIP/2.0\r\n", 20), 1},
        {"leading zero then data", std::string("\0SIP/2.0\r\n", 10), 1},
        {"binary", "\x01\x02\x03\x04\x05\x06", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CDataCrypt::IsEncrypted(row.bytes.data(), static_cast<int>(row.bytes.size())), row.expected);
    }
    // A negative length is expected to classify as plain, like the empty row.
    EXPECT_EQ(CDataCrypt::IsEncrypted("SIP/2.0\r\n", -1), 0);
    // Only length bytes count: the version cut off by the length is not seen.
    EXPECT_EQ(CDataCrypt::IsEncrypted("SIP/2.0\r\n", 5), 1);
}

// A missing file yields an empty string. The streambuf insertion then produces no characters, so
// Log() compares equal to "" when nothing was written.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs each test inside a fresh temporary directory: the log lies in the
// current directory.
class LogFixture : public EngineFixture {
protected:
    // The directory changes before the engine fixture starts, so the engine's log lands in the
    // temporary directory. TearDown stops the engine before restoring the directory, so late
    // records still land there.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        oldDir_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        EngineFixture::SetUp();
    }
    void TearDown() override
    {
        EngineFixture::TearDown();
        QDir::setCurrent(oldDir_);
    }
    static std::string Log() { return ReadFile("TunnelServerLog.txt"); }
    static bool LogExists() { return access("TunnelServerLog.txt", F_OK) == 0; }
    // A record is CR LF, the label, CR LF, then the text with no terminator. For example,
    // Record("Data From Server:", "") is "\r\nData From Server:\r\n".
    static std::string Record(const std::string &label, const std::string &text)
    {
        return "\r\n" + label + "\r\n" + text;
    }

    QTemporaryDir dir_;
    QString oldDir_;
};

// The four records must appear in the order the datagram travels: from user, to server, from
// server, to user. The file is created with mode 0644.
TEST_F(LogFixture, OneRoundTripWritesFourRecordsByteExact)
{
    engine->SetDiagnostic(1);
    CTestTunnelUser user(listenPort);
    const std::string reg = user.MakeRegister("kate", "log-1");
    const auto atServer = Register(user, "kate", "log-1");
    ASSERT_EQ(atServer.bytes, reg);
    const std::string ok = CStandInSipServer::MakeResponse(reg, "200 OK");
    ASSERT_TRUE(server.SendTo(atServer.fromPort, ok));
    ASSERT_TRUE(user.Receive());

    EXPECT_EQ(Log(), Record("Data From User:", reg) + Record("Data To Server:", reg) + Record("Data From Server:", ok) +
                         Record("Data To User:", ok));
    struct stat info {};
    ASSERT_EQ(stat("TunnelServerLog.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(LogFixture, SwitchOffWritesNothingAndTheSwitchIsReadPerRecord)
{
    CTestTunnelUser user(listenPort);
    const auto first = Register(user, "liam", "off-1");
    // With the switch off, the REGISTER still reaches the server, yet no log file is created.
    ASSERT_NE(first.fromPort, 0);
    EXPECT_FALSE(LogExists());

    engine->SetDiagnostic(1);
    Register(user, "liam", "on-1");
    const std::string logged = Log();
    EXPECT_NE(logged.find("on-1"), std::string::npos);
    engine->SetDiagnostic(0);
    Register(user, "liam", "off-2");
    // The file is byte-for-byte unchanged after switching off, so the switch is consulted for each
    // record, not once at start.
    EXPECT_EQ(Log(), logged);
}

TEST_F(LogFixture, DiscardedDatagramsLeaveNoRecordAndEmptyTextStillDoes)
{
    engine->SetDiagnostic(1);
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.SendRaw(listenPort, std::string(40, '\x7f')));  // opens to junk
    ASSERT_TRUE(user.SendRaw(listenPort, "\r\nSIP/2.0 200 OK\r\n")); // opened, fails the rule
    CTestLoop::PumpFor(kQuiet);
    // Neither discarded datagram creates the log file, not even empty.
    EXPECT_FALSE(LogExists());

    // All zeros: plain, an empty text from the server.
    ASSERT_TRUE(user.SendRaw(listenPort, std::string(20, '\0')));
    CTestLoop::PumpFor(kQuiet);
    EXPECT_EQ(Log(), Record("Data From Server:", ""));
}

// Lengths at the edges of the Listen Port's intake, seen through the log:
// 10 bytes and fewer never reach it, 11 do; 63999 fit, 64000 are lost.
TEST_F(LogFixture, ListenPortLengthLimits)
{
    engine->SetDiagnostic(1);
    CTestTunnelUser user(listenPort);
    // Builds a datagram of exactly length bytes that passes the plain rule. The 9-byte first line
    // "SIP/2.0\r\n" is padded with 'a', so length 10 is that line plus one 'a'.
    auto plain = [](size_t length) {
        std::string text = "SIP/2.0\r\n";
        text.resize(length, 'a');
        return text;
    };
    struct Row {
        size_t length;
        bool logged;
    };
    for (const Row row : {Row{10, false}, Row{11, true}, Row{63999, true}, Row{64000, false}}) {
        SCOPED_TRACE(row.length);
        // Removes the previous row's log so each row sees only its own record. For the first row
        // there is nothing to remove, and the failure is ignored.
        unlink("TunnelServerLog.txt");
        ASSERT_TRUE(user.SendRaw(listenPort, plain(row.length)));
        CTestLoop::PumpFor(kQuiet);
        // A logged datagram appears as a single "Data From Server:" record holding all its bytes.
        EXPECT_EQ(Log(), row.logged ? Record("Data From Server:", plain(row.length)) : "");
    }
}

TEST_F(LogFixture, UnwritableLogDirectoryLosesTheRecordOnly)
{
    engine->SetDiagnostic(1);
    // With a directory in the log file's place, the log cannot be opened. The test expects the
    // REGISTER and its answer still to pass through.
    ASSERT_EQ(mkdir("TunnelServerLog.txt", 0755), 0); // a directory cannot be opened for writing
    CTestTunnelUser user(listenPort);
    const auto reg = Register(user, "mia", "dir-1");
    ASSERT_NE(reg.fromPort, 0);
    ASSERT_TRUE(server.Answer(reg, "200 OK"));
    EXPECT_TRUE(user.Receive());
}

} // namespace
