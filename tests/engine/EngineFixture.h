// An engine started on a free Listen Port in front of a stand-in SIP server,
// with the operator's messages recorded instead of shown.
#pragma once

#include "engine/DataCrypt.h"
#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "engine/SocketListenUDP.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "routing/ProcessSIP.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class EngineFixture : public ::testing::Test {
protected:
    static constexpr int kStartTries = 5;
    static constexpr std::chrono::milliseconds kQuiet{150}; // long enough for loopback

    void SetUp() override
    {
        SetOperatorMessageSink([this](const std::string &text, const std::string &caption, OperatorIcon) {
            messages.push_back(caption + ": " + text);
        });
        engine = std::make_unique<CMainObject>();
        ASSERT_TRUE(StartEngine());
    }

    void TearDown() override
    {
        engine.reset();
        SetOperatorMessageSink({});
    }

    // Another test may take the probed port in between, hence the retries.
    bool StartEngine()
    {
        for (int i = 0; i < kStartTries; ++i) {
            const int port = CTestLoop::FreeUdpPort();
            if (engine->Start("127.0.0.1", port, "127.0.0.1", server.Port()) == 1) {
                listenPort = port;
                messages.clear();
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<CTestTunnelUser> NewUser() const { return std::make_unique<CTestTunnelUser>(listenPort); }

    // Sends user's REGISTER and returns what the server got (empty bytes when nothing).
    CTestUdpSocket::Datagram Register(const CTestTunnelUser &user, const std::string &name, const std::string &callID)
    {
        EXPECT_TRUE(user.Send(user.MakeRegister(name, callID)));
        return server.Receive().value_or(CTestUdpSocket::Datagram{});
    }

    CStandInSipServer server;
    std::unique_ptr<CMainObject> engine;
    int listenPort = 0;
    std::vector<std::string> messages;
};
