// A running engine on a free Listen Port in front of a stand-in SIP server,
// for the router and forwarding-path tests, with helpers to build messages and
// to show that nothing arrived without waiting out a timeout.
#pragma once

#include "engine/MainObject.h"
#include "engine/OperatorMessage.h"
#include "mock/StandInSipServer.h"
#include "mock/TestLoop.h"
#include "mock/TestTunnelUser.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

inline constexpr int kStartTries = 5;

// A SIP message with the given first line and headers; a header left empty is
// left out.
inline std::string Message(const std::string &firstLine, const std::string &from, const std::string &to,
                           const std::string &callID, const std::string &tail = "Content-Length: 0\r\n\r\n")
{
    std::string text = firstLine + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n";
    if (!from.empty())
        text += "From: " + from + ";tag=1\r\n";
    if (!to.empty())
        text += "To: " + to + "\r\n";
    if (!callID.empty())
        text += "Call-ID: " + callID + "\r\n";
    return text + "CSeq: 1 OPTIONS\r\n" + tail;
}

class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetOperatorMessageSink(
            [this](const std::string &text, const std::string &, OperatorIcon) { messages.push_back(text); });
        engine = std::make_unique<CMainObject>();
        ASSERT_TRUE(Start());
    }

    void TearDown() override
    {
        engine.reset();
        SetOperatorMessageSink({});
    }

    // A start discards the previous router, so every call begins with no routes.
    bool Start()
    {
        for (int i = 0; i < kStartTries; ++i) {
            listenPort = CTestLoop::FreeUdpPort();
            if (engine->Start("127.0.0.1", listenPort, "127.0.0.1", server.Port()) == 1)
                return true;
        }
        return false;
    }

    CProcessSIP &Router() { return *engine->router; }
    CUserNameRouteList &Routes() { return *engine->router->userRoutes; }
    int SocketPort(const std::string &name) { return Routes().GetUserSocket(name)->LocalPort(); }

    CStandInSipServer server;
    std::unique_ptr<CMainObject> engine;
    int listenPort = 0;
    std::vector<std::string> messages;
};

// Collects what peer received before a marker sent now from a fresh socket,
// so that "nothing came" needs no waiting out of a timeout.
inline std::vector<CTestUdpSocket::Datagram> ReceivedBeforeMarker(const CTestUdpSocket &peer)
{
    static const std::string kMarker = "--marker--";
    CTestUdpSocket marker;
    marker.SendRaw(peer.Port(), kMarker);
    std::vector<CTestUdpSocket::Datagram> before;
    while (auto got = peer.ReceiveRaw()) {
        if (got->bytes == kMarker)
            return before;
        before.push_back(*got);
    }
    ADD_FAILURE() << "marker never arrived";
    return before;
}
