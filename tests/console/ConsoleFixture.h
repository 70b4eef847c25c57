// The main dialog on the offscreen platform, with its settings and the
// diagnostic log in temporary folders, operator messages recorded instead of
// shown, and a stand-in SIP server to start the engine against.
#pragma once

#include "console/QuorvelLutriskDlg.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class ConsoleFixture : public ::testing::Test {
protected:
    using Dlg = CQuorvelLutriskDlg;
    static constexpr int kStartTries = 5;
    static constexpr const char *kPortNotValid = "Quorvel SIP Server SDK: Listen IP or Listen Port is not valid";
    static constexpr const char *kEnterInteger = "sip-tunnel-server: Enter an integer.";

    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(work.isValid());
        // A fresh store per test: no settings left over from another test.
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, config.path());
        previousDir = QDir::currentPath();
        QDir::setCurrent(work.path());
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon icon) {
            messages.push_back(caption + ": " + text);
            warnings.push_back(icon == OperatorIcon::Warning);
        });
        g_bytesSent = 0;
        g_bytesReceived = 0;
    }

    void TearDown() override
    {
        dlg.reset();
        SetOperatorMessageSink({});
        QDir::setCurrent(previousDir);
    }

    Dlg &Open()
    {
        dlg = std::make_unique<Dlg>();
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        return *dlg;
    }

    QLineEdit *Edit(int id) const { return qobject_cast<QLineEdit *>(dlg->Control(id)); }
    QLabel *Label(int id) const { return qobject_cast<QLabel *>(dlg->Control(id)); }
    QAbstractButton *Button(int id) const { return qobject_cast<QAbstractButton *>(dlg->Control(id)); }
    QString Text(int id) const
    {
        if (auto *e = Edit(id))
            return e->text();
        if (auto *l = Label(id))
            return l->text();
        return Button(id)->text();
    }

    // Replaces the field's text as the operator would: select all, type.
    void Type(int id, const QString &text) const
    {
        QLineEdit *e = Edit(id);
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
    void Click(int id) const { QTest::mouseClick(Button(id), Qt::LeftButton); }

    // Fills the fields for the stand-in server and a free Listen Port, then
    // clicks "Start Server". Another process may take the probed port in
    // between, hence the retries.
    bool StartOnFreePort(const QString &listenIp = QStringLiteral("127.0.0.1"))
    {
        for (int i = 0; i < kStartTries; ++i) {
            const int port = CTestLoop::FreeUdpPort();
            Type(Dlg::kIdListenIP, listenIp);
            Type(Dlg::kIdListenPort, QString::number(port));
            Type(Dlg::kIdRemoteIP, QStringLiteral("127.0.0.1"));
            Type(Dlg::kIdRemotePort, QString::number(server.Port()));
            Click(Dlg::kIdStartServer);
            if (Text(Dlg::kIdStatus) == QLatin1String(Dlg::kTextRunning)) {
                listenPort = port;
                messages.clear();
                warnings.clear();
                return true;
            }
        }
        return false;
    }

    QTemporaryDir config;
    QTemporaryDir work;
    QString previousDir;
    CStandInSipServer server;
    std::unique_ptr<Dlg> dlg;
    int listenPort = 0;
    std::vector<std::string> messages;
    std::vector<bool> warnings;
};
