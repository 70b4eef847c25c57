// GoogleTest entry point for every test executable: the engine's sockets and
// timers need a Qt event loop on the test's one thread. The console's tests
// are built with STS_WIDGET_TESTS and get a widget application (offscreen);
// every other test runs on a QCoreApplication, as headless mode does.
#ifdef STS_WIDGET_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    // Keep the operator's real settings out of reach of every test.
    static QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
