#include "console/QuorvelLutriskApp.h"

#include "console/MessageBoxSink.h"
#include "console/QuorvelLutriskDlg.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {
// Without a display Qt would abort with its own platform-plugin message; an
// operator on a server wants to hear about headless mode instead.
bool HasDisplay()
{
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}
} // namespace

int CQuorvelLutriskApp::Main(int argc, char **argv)
{
    if (!HasDisplay()) {
        std::fprintf(stderr, "sip-tunnel-server: no display found; run with --headless on a server "
                             "without one (see --help)\n");
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(CQuorvelLutriskDlg::kAppName));
    // The engine's messages (a port that cannot be opened...) are boxes from
    // here on, not lines on stderr; showing one never waits for the operator.
    CMessageBoxSink::Install();
    {
        CQuorvelLutriskDlg dlg;
        QApplication::setWindowIcon(dlg.windowIcon());
        dlg.exec();
        // The dialog, and with it the engine and all its sockets, goes here.
    }
    CMessageBoxSink::CloseAll();
    SetOperatorMessageSink({});
    return 0;
}
