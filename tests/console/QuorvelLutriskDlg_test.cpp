// The main dialog driven as the operator drives it: typed fields, clicks and
// keys, against a real engine on loopback.
#include "ConsoleFixture.h"

#include "mock/RoundTrip.h"
#include "mock/TestTunnelUser.h"
#include "mock/TestUdpSocket.h"
#include "settings/RegSettings.h"

#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QPushButton>

#include <arpa/inet.h>

#include <cstdint>

namespace {

using Dlg = CQuorvelLutriskDlg;

struct Stored {
    std::string listenIp;
    uint32_t listenPort = 0;
    std::string remoteIp;
    uint32_t remotePort = 0;
    int diagnostic = -1;
    int found = 0; // how many of the five could be read
};

Stored ReadStored()
{
    const CRegSettings settings;
    Stored s;
    s.found += settings.ReadString("ListenIP", s.listenIp);
    s.found += settings.ReadDword("ListenPort", s.listenPort);
    s.found += settings.ReadString("RemoteIP", s.remoteIp);
    s.found += settings.ReadDword("RemotePort", s.remotePort);
    s.found += settings.ReadBool("Diagnostic", s.diagnostic);
    return s;
}

QByteArray ReadLog()
{
    QFile log(QStringLiteral("TunnelServerLog.txt"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

TEST_F(ConsoleFixture, FirstRunShowsDefaultsAndTheEngineStopped)
{
    Open();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Dremsal SIP Tunneling Server - v5.4"));
    EXPECT_EQ(Text(Dlg::kIdListenIP), QString());
    EXPECT_EQ(Text(Dlg::kIdListenPort), QStringLiteral("8891"));
    EXPECT_EQ(Text(Dlg::kIdRemoteIP), QString());
    EXPECT_EQ(Text(Dlg::kIdRemotePort), QStringLiteral("5060"));
    EXPECT_FALSE(Button(Dlg::kIdDiagnostic)->isChecked());
    EXPECT_EQ(Text(Dlg::kIdStatus), QStringLiteral("TUNNELING SERVER IS NOT RUNNING."));
    EXPECT_EQ(Text(Dlg::kIdOutboundRate), QStringLiteral("0"));
    EXPECT_EQ(Text(Dlg::kIdInboundRate), QStringLiteral("0"));
    ASSERT_NE(dlg->MainObject(), nullptr);
    EXPECT_FALSE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(dlg->MainObject()->diagnostic, 0);
    EXPECT_FALSE(dlg->IsRateTimerActive());
    EXPECT_TRUE(messages.empty());
    // Opening the dialog reads the store but writes nothing to it.
    EXPECT_EQ(ReadStored().found, 0);
}

TEST_F(ConsoleFixture, ControlsKeepTheirTextsOrderAndSpace)
{
    Open();
    EXPECT_EQ(Text(Dlg::kIdStartServer), QStringLiteral("Start Server"));
    EXPECT_EQ(Text(Dlg::kIdStopServer), QStringLiteral("Stop Server"));
    EXPECT_EQ(Text(Dlg::kIdDiagnostic), QStringLiteral("Diagnostic Log "));
    EXPECT_EQ(Text(Dlg::kIdStrictLearning), QStringLiteral("Strict Learning"));
    for (int id : {Dlg::kIdStartServer, Dlg::kIdStopServer}) {
        auto *b = qobject_cast<QPushButton *>(dlg->Control(id));
        EXPECT_FALSE(b->isDefault() || b->autoDefault()) << id;
    }
    EXPECT_EQ(Label(Dlg::kIdStatus)->font().weight(), QFont::Bold);
    EXPECT_TRUE(Label(Dlg::kIdStatus)->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());
    EXPECT_FALSE(dlg->windowIcon().isNull());

    // Tab walks the template order and comes back round.
    const std::vector<int> tabOrder = {Dlg::kIdListenIP,    Dlg::kIdListenPort,     Dlg::kIdRemoteIP,
                                       Dlg::kIdRemotePort,  Dlg::kIdStrictLearning, Dlg::kIdDiagnostic,
                                       Dlg::kIdStartServer, Dlg::kIdStopServer};
    QWidget *w = dlg->Control(Dlg::kIdListenIP);
    for (size_t i = 1; i <= tabOrder.size(); ++i) {
        do
            w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || w == dlg.get());
        EXPECT_EQ(w, dlg->Control(tabOrder[i % tabOrder.size()])) << "after control " << i;
    }

    // Nothing is cut off or covered: every text fits its control, no two
    // controls overlap and all lie inside the client area.
    const QRect client = dlg->rect();
    const auto children = dlg->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *c : children) {
        SCOPED_TRACE(c->metaObject()->className());
        EXPECT_TRUE(client.contains(c->geometry()));
        if (auto *l = qobject_cast<QLabel *>(c)) {
            SCOPED_TRACE(l->text().toStdString());
            EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width());
            EXPECT_LE(QFontMetrics(l->font()).height(), l->height());
        } else {
            // The style's size hints add focus margins the template has no
            // room for; a line of text, framed for fields and buttons, is
            // what must fit.
            constexpr int kFramePx = 2;
            const int frame = qobject_cast<QCheckBox *>(c) ? 0 : 2 * kFramePx;
            EXPECT_LE(QFontMetrics(c->font()).height() + frame, c->height());
            if (qobject_cast<QAbstractButton *>(c)) {
                EXPECT_LE(c->sizeHint().width(), c->width());
            }
        }
        for (QWidget *other : children) {
            if (other != c) {
                EXPECT_FALSE(c->geometry().intersects(other->geometry()));
            }
        }
    }
}

TEST_F(ConsoleFixture, StoredSettingsFillTheFieldsAndSwitchTheLog)
{
    const CRegSettings settings;
    settings.WriteString("ListenIP", "10.0.0.7");
    settings.WriteDword("ListenPort", 7000);
    settings.WriteString("RemoteIP", "sip.example.net");
    settings.WriteDword("RemotePort", 5080);
    settings.WriteBool("Diagnostic", 1);
    Open();
    EXPECT_EQ(Text(Dlg::kIdListenIP), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(Text(Dlg::kIdListenPort), QStringLiteral("7000"));
    EXPECT_EQ(Text(Dlg::kIdRemoteIP), QStringLiteral("sip.example.net"));
    EXPECT_EQ(Text(Dlg::kIdRemotePort), QStringLiteral("5080"));
    EXPECT_TRUE(Button(Dlg::kIdDiagnostic)->isChecked());
    // The checkbox says the log is on, so it is, before any click.
    EXPECT_EQ(dlg->MainObject()->diagnostic, 1);
}

TEST_F(ConsoleFixture, StartRunsTheTunnelAndStoresTheFields)
{
    Open();
    Click(Dlg::kIdDiagnostic);
    ASSERT_TRUE(StartOnFreePort(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(dlg->MainObject()->IsRunning());
    EXPECT_TRUE(dlg->IsRateTimerActive());
    EXPECT_TRUE(messages.empty());

    const Stored s = ReadStored();
    EXPECT_EQ(s.found, 5);
    EXPECT_EQ(s.listenIp, "127.0.0.1");
    EXPECT_EQ(s.listenPort, static_cast<uint32_t>(listenPort));
    EXPECT_EQ(s.remoteIp, "127.0.0.1");
    EXPECT_EQ(s.remotePort, static_cast<uint32_t>(server.Port()));
    EXPECT_EQ(s.diagnostic, 1);

    CTestTunnelUser user(listenPort);
    EXPECT_TRUE(RegisterRoundTrip(user, server, "alice", "console-1@host"));

    // A second click restarts on the same fields: the tunnel still works.
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextRunning));
    EXPECT_TRUE(RegisterRoundTrip(user, server, "alice", "console-2@host"));
}

TEST_F(ConsoleFixture, FailedStartStoresNothingAndNeverClaimsToRun)
{
    Open();
    const CTestUdpSocket holder; // takes the port the operator asks for
    Type(Dlg::kIdListenPort, QString::number(holder.Port()));
    Type(Dlg::kIdRemoteIP, QStringLiteral("127.0.0.1"));
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(messages, std::vector<std::string>{kPortNotValid});
    EXPECT_EQ(warnings, std::vector<bool>{true});
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
    EXPECT_FALSE(dlg->IsRateTimerActive());
    EXPECT_EQ(ReadStored().found, 0);

    // A failed restart after a good start: the engine has stopped, and so
    // must the status and the rate timer. The good start's settings remain.
    ASSERT_TRUE(StartOnFreePort());
    Type(Dlg::kIdListenPort, QString::number(holder.Port()));
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(messages, std::vector<std::string>{kPortNotValid});
    EXPECT_FALSE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
    EXPECT_FALSE(dlg->IsRateTimerActive());
    EXPECT_EQ(ReadStored().listenPort, static_cast<uint32_t>(listenPort));
}

// The settings without a field are read from the store at every start and
// pass the checks of headless mode; a refused one fails the start.
TEST_F(ConsoleFixture, SettingsWithoutFieldsAreCheckedAndAppliedAtEveryStart)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    EXPECT_EQ(dlg->MainObject()->maxUsers, 100000u);
    // MaxRelays "auto": as many as the default range has even ports.
    EXPECT_EQ(dlg->MainObject()->maxRelays, 32255u);

    CRegSettings().WriteDword("MaxUsers", 7);
    CRegSettings().WriteString("TrustedSources", "192.0.2.0/24");
    CRegSettings().WriteString("MediaPorts", "20000-20010");
    Click(Dlg::kIdStartServer);
    EXPECT_TRUE(messages.empty()) << messages.front();
    ASSERT_TRUE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(dlg->MainObject()->maxUsers, 7u);
    EXPECT_EQ(dlg->MainObject()->maxRelays, 6u);
    EXPECT_TRUE(dlg->MainObject()->IsTrustedSource(htonl(0xC0000207)));

    // An explicit bound above the range's ports is lowered, with a warning.
    CRegSettings().WriteDword("MaxRelays", 50);
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(messages, std::vector<std::string>{"Quorvel SIP Server SDK: MaxRelays 50 is more than the 6 even ports "
                                                 "of MediaPorts 20000-20010: lowered to 6"});
    EXPECT_TRUE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(dlg->MainObject()->maxRelays, 6u);

    messages.clear();
    CRegSettings().WriteDword("MaxUsers", 0);
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(messages, std::vector<std::string>{
                            "Quorvel SIP Server SDK: MaxUsers: \"0\" is not a whole number from 1 to 10000000"});
    EXPECT_FALSE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
}

// The relay port range has no field; a bad one in the settings fails the
// start with the reason, as a bad field does.
TEST_F(ConsoleFixture, BadMediaPortsSettingFailsTheStart)
{
    CRegSettings().WriteString("MediaPorts", "65534-1024");
    Open();
    Type(Dlg::kIdListenPort, QString::number(CTestLoop::FreeUdpPort()));
    Click(Dlg::kIdStartServer);
    ASSERT_EQ(messages.size(), 1u);
    // The same check and words as on the command line and in a config file.
    EXPECT_EQ(messages[0], "Quorvel SIP Server SDK: MediaPorts: \"65534-1024\" is not a range MIN-MAX of ports from "
                           "1024 to 65535 that holds an even port");
    EXPECT_FALSE(dlg->MainObject()->IsRunning());
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
    EXPECT_EQ(ReadStored().found, 0);
}

// A port field that does not read stops the reading there: the fields from
// it on keep what the previous start used, and that field gets the focus.
TEST_F(ConsoleFixture, PortThatIsNoIntegerKeepsItAndTheFieldsAfterIt)
{
    struct Case {
        const char *name;
        QString listenPort; // "" keeps the running port
        QString remotePort;
        int focus;          // 0: no message
        bool newIps;        // the typed IPs were read
        int remotePortSeen; // -1: the previous one
    };
    const Case cases[] = {
        {"listen port with letters", "12ab", "5070", Dlg::kIdListenPort, false, -1},
        {"listen port empty", " ", "5070", Dlg::kIdListenPort, false, -1},
        {"remote port hexadecimal", "", "0x10", Dlg::kIdRemotePort, true, -1},
        {"remote port two numbers", "", "50 60", Dlg::kIdRemotePort, true, -1},
        {"blanks and sign are fine", "", "  +5071 ", 0, true, 5071},
        {"too large saturates", "", "99999999999999999999", 0, true, 2147483647},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartOnFreePort());
        const int previousRemotePort = server.Port();
        Type(Dlg::kIdListenIP, QStringLiteral("127.0.0.2"));
        Type(Dlg::kIdRemoteIP, QStringLiteral("127.0.0.3"));
        if (!c.listenPort.isEmpty())
            Type(Dlg::kIdListenPort, c.listenPort);
        Type(Dlg::kIdRemotePort, c.remotePort);
        Click(Dlg::kIdStartServer);

        const CMainObject &engine = *dlg->MainObject();
        if (c.focus != 0) {
            EXPECT_EQ(messages, std::vector<std::string>{kEnterInteger});
            EXPECT_EQ(dlg->focusWidget(), dlg->Control(c.focus));
        } else {
            EXPECT_TRUE(messages.empty());
        }
        EXPECT_EQ(engine.listenPort, listenPort);
        EXPECT_EQ(engine.listenIp, c.newIps ? "127.0.0.2" : "127.0.0.1");
        EXPECT_EQ(engine.remoteIp, c.newIps ? "127.0.0.3" : "127.0.0.1");
        EXPECT_EQ(engine.remotePort, c.remotePortSeen < 0 ? previousRemotePort : c.remotePortSeen);
        // The field still shows what the operator typed.
        EXPECT_EQ(Text(Dlg::kIdRemotePort), c.remotePort);
        messages.clear();
    }
}

TEST_F(ConsoleFixture, CheckboxDrivesTheLogAndIsStoredAtOnce)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    CTestTunnelUser user(listenPort);

    Click(Dlg::kIdDiagnostic);
    EXPECT_EQ(dlg->MainObject()->diagnostic, 1);
    EXPECT_EQ(ReadStored().diagnostic, 1);
    ASSERT_TRUE(user.Send(user.MakeRegister("bob", "log-1")));
    ASSERT_TRUE(server.Receive());
    const QByteArray logged = ReadLog();
    EXPECT_TRUE(logged.contains("\r\nData From User:\r\nREGISTER "));
    EXPECT_TRUE(logged.contains("\r\nData To Server:\r\nREGISTER "));

    Click(Dlg::kIdDiagnostic);
    EXPECT_EQ(dlg->MainObject()->diagnostic, 0);
    EXPECT_EQ(ReadStored().diagnostic, 0);
    ASSERT_TRUE(user.Send(user.MakeRegister("bob", "log-2")));
    ASSERT_TRUE(server.Receive());
    EXPECT_EQ(ReadLog(), logged);

    // Stopped, with a port field the operator broke: the message comes, yet
    // the switch and the store still follow the box the operator sees.
    Click(Dlg::kIdStopServer);
    Type(Dlg::kIdListenPort, QStringLiteral("x"));
    Click(Dlg::kIdDiagnostic);
    EXPECT_EQ(messages, std::vector<std::string>{kEnterInteger});
    EXPECT_TRUE(Button(Dlg::kIdDiagnostic)->isChecked());
    EXPECT_EQ(dlg->MainObject()->diagnostic, 1);
    EXPECT_EQ(ReadStored().diagnostic, 1);
}

TEST_F(ConsoleFixture, RateLabelsFollowTheEngineWhileRunningAndFreezeAfterStop)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    g_bytesSent = 17280;
    g_bytesReceived = -5; // shown as a signed number
    dlg->MainObject()->OnTimer(CMainObject::kTimerRates);
    dlg->OnTimer(Dlg::kRateTimer);
    EXPECT_EQ(Text(Dlg::kIdOutboundRate), QStringLiteral("17280"));
    EXPECT_EQ(Text(Dlg::kIdInboundRate), QStringLiteral("-5"));

    // The real one-second timers carry new counts to the labels by themselves.
    // The counts are refilled while waiting: the two timers may tick in
    // either order, and a second engine tick before the dialog's would
    // otherwise show 0.
    EXPECT_TRUE(CTestLoop::PumpUntil(
        [&] {
            g_bytesSent = 321;
            g_bytesReceived = 654;
            return Text(Dlg::kIdOutboundRate) == QStringLiteral("321") &&
                   Text(Dlg::kIdInboundRate) == QStringLiteral("654");
        },
        std::chrono::milliseconds(3500)));

    Click(Dlg::kIdStopServer);
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
    EXPECT_FALSE(dlg->IsRateTimerActive());
    EXPECT_FALSE(dlg->MainObject()->IsRunning());
    g_bytesSent = 999;
    dlg->MainObject()->OnTimer(CMainObject::kTimerRates);
    CTestLoop::PumpFor(std::chrono::milliseconds(1300));
    EXPECT_EQ(Text(Dlg::kIdOutboundRate), QStringLiteral("321"));
    // Other timer ids leave the labels alone.
    dlg->OnTimer(CMainObject::kTimerRates);
    EXPECT_EQ(Text(Dlg::kIdOutboundRate), QStringLiteral("321"));

    // Stop on a stopped server only sets the status again.
    Click(Dlg::kIdStopServer);
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
    EXPECT_TRUE(messages.empty());
}

TEST_F(ConsoleFixture, StopFreesTheListenPort)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    Click(Dlg::kIdStopServer);
    CTestTunnelUser user(listenPort);
    ASSERT_TRUE(user.Send(user.MakeRegister("carol", "stopped-1")));
    EXPECT_FALSE(server.Receive(std::chrono::milliseconds(200)));
    // Start again on the same fields.
    Click(Dlg::kIdStartServer);
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextRunning));
    ASSERT_TRUE(user.Send(user.MakeRegister("carol", "started-2")));
    EXPECT_TRUE(server.Receive());
}

// Enter and Esc close the dialog; the engine goes with the window.
TEST_F(ConsoleFixture, KeysCloseTheDialog)
{
    struct Case {
        const char *name;
        Qt::Key key;
        int focus;
        QString listenPort;
        bool closes;
        int result;
    };
    const Case cases[] = {
        {"Esc", Qt::Key_Escape, Dlg::kIdListenIP, "8891", true, QDialog::Rejected},
        {"Esc ignores a bad port", Qt::Key_Escape, Dlg::kIdListenIP, "bad", true, QDialog::Rejected},
        {"Enter in a field", Qt::Key_Return, Dlg::kIdRemoteIP, "8891", true, QDialog::Accepted},
        {"keypad Enter on the checkbox", Qt::Key_Enter, Dlg::kIdDiagnostic, "8891", true, QDialog::Accepted},
        {"Enter with a bad port stays", Qt::Key_Return, Dlg::kIdRemoteIP, "88.91", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        Open();
        Type(Dlg::kIdListenPort, c.listenPort);
        dlg->Control(c.focus)->setFocus();
        const Qt::KeyboardModifiers mods = c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QTest::keyClick(dlg->Control(c.focus), c.key, mods);
        EXPECT_EQ(dlg->isVisible(), !c.closes);
        if (c.closes) {
            EXPECT_EQ(dlg->result(), c.result);
        }
        EXPECT_EQ(messages.size(), c.closes ? 0u : 1u);
    }
}

TEST_F(ConsoleFixture, EnterOnAFocusedButtonPressesIt)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    dlg->Control(Dlg::kIdStopServer)->setFocus();
    QTest::keyClick(dlg->Control(Dlg::kIdStopServer), Qt::Key_Return);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(Text(Dlg::kIdStatus), QLatin1String(Dlg::kTextNotRunning));
}

TEST_F(ConsoleFixture, ClosingARunningDialogReleasesTheEngine)
{
    Open();
    ASSERT_TRUE(StartOnFreePort());
    QTest::keyClick(dlg->Control(Dlg::kIdListenIP), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    dlg.reset();
    // Nothing of the engine holds the Listen Port any more.
    EXPECT_TRUE(CTestLoop::IsUdpPortFree(listenPort));
}

} // namespace
