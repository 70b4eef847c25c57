// Not a test: renders the main dialog, stopped and running, to PNG files for
// the documentation. Runs only when STS_SCREENSHOT_DIR names the folder to
// write to (tools/screenshot_dialog.sh sets it and starts an X server).
#include "ConsoleFixture.h"

#include <QPixmap>

#include <cstdlib>

namespace {

constexpr int kPreferredListenPort = 8891;
constexpr int kShownOutbound = 17280; // bytes/s of one G.711 call each way
constexpr int kShownInbound = 17120;

class ScreenshotTool : public ConsoleFixture {};

TEST_F(ScreenshotTool, WritesStoppedAndRunningDialog)
{
    const char *dir = std::getenv("STS_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0')
        GTEST_SKIP() << "set STS_SCREENSHOT_DIR to write the screenshots";
    const QString out = QString::fromLocal8Bit(dir);

    Open();
    dlg->activateWindow();
    (void)QTest::qWaitForWindowActive(dlg.get());
    QTest::qWait(200); // let the window system draw once
    ASSERT_TRUE(dlg->grab().save(out + QStringLiteral("/console-stopped.png")));

    // Documentation addresses; only the Listen Port is really opened.
    Type(Dlg::kIdListenIP, QStringLiteral("203.0.113.5"));
    Type(Dlg::kIdRemoteIP, QStringLiteral("198.51.100.20"));
    Type(Dlg::kIdRemotePort, QStringLiteral("5060"));
    bool running = false;
    for (int i = 0; i < kStartTries && !running; ++i) {
        const int port = i == 0 ? kPreferredListenPort : CTestLoop::FreeUdpPort();
        Type(Dlg::kIdListenPort, QString::number(port));
        Click(Dlg::kIdStartServer);
        running = Text(Dlg::kIdStatus) == QLatin1String(Dlg::kTextRunning);
    }
    ASSERT_TRUE(running);
    g_bytesSent = kShownOutbound;
    g_bytesReceived = kShownInbound;
    dlg->MainObject()->OnTimer(CMainObject::kTimerRates);
    dlg->OnTimer(Dlg::kRateTimer);
    dlg->Control(Dlg::kIdListenIP)->setFocus();
    QTest::qWait(200);
    ASSERT_TRUE(dlg->grab().save(out + QStringLiteral("/console-running.png")));
}

} // namespace
