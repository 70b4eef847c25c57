#include "console/QuorvelLutriskApp.h"

#include "console/HeadlessRunner.h"
#include "console/MessageBoxSink.h"
#include "console/QuorvelLutriskDlg.h"

#include <QApplication>

int CQuorvelLutriskApp::Main(int argc, char **argv)
{
    if (WantsHeadless(argc, argv))
        return RunHeadless(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(CQuorvelLutriskDlg::kAppName));
    // The engine's messages (a port that cannot be opened...) are modal boxes
    // from here on, not lines on stderr.
    CMessageBoxSink::Install();
    {
        CQuorvelLutriskDlg dlg;
        QApplication::setWindowIcon(dlg.windowIcon());
        dlg.exec();
        // The dialog, and with it the engine and all its sockets, goes here.
    }
    SetOperatorMessageSink({});
    return 0;
}
