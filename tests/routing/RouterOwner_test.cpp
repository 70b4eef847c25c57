// The router on its own, with a fake owner in place of the engine: what it
// asks its owner for each message, and where its send steps point.
#include "mock/DescriptorCeiling.h"
#include "mock/FakeRouterOwner.h"
#include "mock/TestLoop.h"
#include "mock/TestUdpSocket.h"
#include "routing/ProcessSIP.h"
#include "routing/RouterFixture.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

const uint32_t kLoopback = CTestUdpSocket::LoopbackIp();
constexpr int kUserPort = 40002;

class RouterAlone : public ::testing::Test {
protected:
    void SetUp() override { router.SetServerAddress("127.0.0.1", 5099); }

    CFakeRouterOwner owner;
    CProcessSIP router{owner};
};

TEST_F(RouterAlone, EachMessageAsksTheOwnerForItsPath)
{
    struct Case {
        const char *name;
        bool fromUser;
        std::string text;
        const char *expectedCall; // nullptr: the router asks nothing
        const char *user;
    };
    const std::string alice = "<sip:Alice@example.net>";
    const std::string bob = "<sip:bob@example.net>";
    const std::vector<Case> cases = {
        {"user request goes to the server under its From user", true,
         Message("REGISTER sip:x SIP/2.0", alice, alice, "r1"), "SendToServer", "Alice"},
        {"user response goes under its To user", true, Message("SIP/2.0 200 OK", bob, alice, "r2"), "SendToServer",
         "Alice"},
        {"server request goes to its To user", false, Message("INVITE sip:alice SIP/2.0", bob, alice, "r3"),
         "SendToUser", "Alice"},
        {"server response goes to its From user", false, Message("SIP/2.0 200 OK", alice, bob, "r4"), "SendToUser",
         "Alice"},
        {"no Call-ID: nothing", true, Message("REGISTER sip:x SIP/2.0", alice, alice, ""), nullptr, ""},
        {"server response without a From user: nothing", false, Message("SIP/2.0 200 OK", "", bob, "r5"), nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner.calls.clear();
        if (c.fromUser)
            router.OnDataFromUser(c.text.c_str(), kLoopback, kUserPort);
        else
            router.OnDataFromServer(c.text.c_str(), kLoopback, 5099);
        if (c.expectedCall == nullptr) {
            EXPECT_TRUE(owner.calls.empty());
            continue;
        }
        ASSERT_EQ(owner.calls.size(), 1u);
        EXPECT_EQ(owner.calls[0].what, c.expectedCall);
        EXPECT_EQ(owner.calls[0].user, c.user);
        EXPECT_EQ(owner.calls[0].text, c.text);
    }
    // Only the user's request made a route, under the lower-cased name.
    const CUserNameRouteData *route = router.userRoutes->FindRoute("alice");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->userName, "alice");
    EXPECT_EQ(route->userPort, static_cast<uint32_t>(kUserPort));
    EXPECT_EQ(router.userRoutes->GetCount(), 1);
}

TEST_F(RouterAlone, SendStepsPointAtTheRouteAndTheServer)
{
    router.ForwardToServer("alice", "lost");
    router.ForwardToUser("alice", "lost");
    EXPECT_TRUE(owner.calls.empty()) << "no route, no send step";

    router.userRoutes->UpdateRoute("alice", kLoopback, kUserPort);
    router.ForwardToServer("ALICE", "to server");
    router.ForwardToUser("alice", "to user");
    ASSERT_EQ(owner.calls.size(), 2u);
    EXPECT_EQ(owner.calls[0].what, "DataToServer");
    EXPECT_EQ(owner.calls[0].ip, kLoopback);
    EXPECT_EQ(owner.calls[0].port, 5099);
    EXPECT_EQ(owner.calls[0].socketPort, router.userRoutes->GetUserSocket("alice")->LocalPort());
    EXPECT_EQ(owner.calls[1].what, "DataToUser");
    EXPECT_EQ(owner.calls[1].port, kUserPort);
    EXPECT_EQ(owner.calls[1].text, "to user");
}

TEST_F(RouterAlone, WhatArrivesOnAUsersSocketGoesToTheOwnersIntake)
{
    router.userRoutes->UpdateRoute("alice", kLoopback, kUserPort);
    const int socketPort = router.userRoutes->GetUserSocket("alice")->LocalPort();
    CTestUdpSocket server;
    ASSERT_TRUE(server.SendRaw(socketPort, "SIP/2.0 200 OK\r\n"));
    ASSERT_TRUE(CTestLoop::PumpUntil([&] { return !owner.calls.empty(); }));
    EXPECT_EQ(owner.calls[0].what, "ReceiveData");
    EXPECT_EQ(owner.calls[0].text, "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(owner.calls[0].port, server.Port());
}

// Out of descriptors, a new user's request is dropped and the owner told
// why; a known user's requests go on, and so does the new user's once a
// descriptor is free again: no route was left behind without a socket.
TEST_F(RouterAlone, NewUserWithoutASocketIsDroppedAndRetriedLater)
{
    const std::string alice = "<sip:alice@example.net>";
    const std::string carol = "<sip:carol@example.net>";
    router.OnDataFromUser(Message("REGISTER sip:x SIP/2.0", alice, alice, "r1").c_str(), kLoopback, kUserPort);
    owner.calls.clear();

    CDescriptorCeiling ceiling;
    ASSERT_TRUE(ceiling.IsLowered());
    router.OnDataFromUser(Message("REGISTER sip:x SIP/2.0", carol, carol, "r2").c_str(), kLoopback, kUserPort);
    router.OnDataFromUser(Message("REGISTER sip:x SIP/2.0", alice, alice, "r3").c_str(), kLoopback, kUserPort + 2);
    ceiling.Lift();
    ASSERT_EQ(owner.calls.size(), 2u);
    EXPECT_EQ(owner.calls[0].what, "UserSocketFailed");
    EXPECT_EQ(owner.calls[0].port, EMFILE);
    EXPECT_EQ(router.userRoutes->FindRoute("carol"), nullptr);
    EXPECT_EQ(owner.calls[1].what, "SendToServer");
    EXPECT_EQ(owner.calls[1].user, "alice");
    EXPECT_EQ(router.userRoutes->FindRoute("alice")->userPort, static_cast<uint32_t>(kUserPort + 2));

    owner.calls.clear();
    router.OnDataFromUser(Message("REGISTER sip:x SIP/2.0", carol, carol, "r4").c_str(), kLoopback, kUserPort);
    ASSERT_EQ(owner.calls.size(), 1u);
    EXPECT_EQ(owner.calls[0].what, "SendToServer");
    ASSERT_NE(router.userRoutes->GetUserSocket("carol"), nullptr);
    EXPECT_TRUE(router.userRoutes->GetUserSocket("carol")->IsOpen());
}

// Hands a message for a user straight to the router's send step, as the
// engine does after its media step, so the fake sees where it would go.
class CForwardingOwner : public CFakeRouterOwner {
public:
    void SendToUser(std::string_view user, std::string_view callID, std::string_view text) override
    {
        CFakeRouterOwner::SendToUser(user, callID, text);
        router->ForwardToUser(user, text);
    }

    CProcessSIP *router = nullptr;
};

// With strict learning an answer goes to the sender of the very request it
// answers: two requests share a Call-ID and CSeq, bob's forwarded while the
// transactions were full (so unremembered), then alice's, remembered. Each
// answer names its own asker in From and finds its own way; a name differing
// only in case is the same asker.
TEST(RouterStrict, AnAnswerGoesToTheSenderOfThatVeryRequest)
{
    CForwardingOwner owner;
    CProcessSIP router(owner);
    owner.router = &router;
    router.SetServerAddress("127.0.0.1", 5099);
    router.SetStrictLearning(true);
    const std::string alice = "<sip:alice@example.net>";
    const std::string bob = "<sip:bob@example.net>";
    const std::string server = "<sip:server@example.net>";

    router.SetMaxTransactionBytes(0);
    router.OnDataFromUser(Message("OPTIONS sip:x SIP/2.0", bob, server, "k").c_str(), kLoopback, kUserPort + 1);
    router.SetMaxTransactionBytes(CProcessSIP::kMaxTransactionBytes);
    router.OnDataFromUser(Message("OPTIONS sip:x SIP/2.0", alice, server, "k").c_str(), kLoopback, kUserPort);
    router.OnDataFromUser(Message("OPTIONS sip:x SIP/2.0", "<sip:ALICE@example.net>", server, "k").c_str(), kLoopback,
                          kUserPort);
    EXPECT_EQ(router.PendingTransactions(), 1u);
    std::size_t forwarded = 0;
    for (const auto &call : owner.calls)
        forwarded += call.what == "SendToServer" ? 1 : 0;
    EXPECT_EQ(forwarded, 3u) << "a retransmission is no clash";

    for (const auto &[answerFrom, port] : {std::pair{bob, kUserPort + 1}, std::pair{alice, kUserPort}}) {
        SCOPED_TRACE(answerFrom);
        owner.calls.clear();
        router.OnDataFromServer(Message("SIP/2.0 200 OK", answerFrom, server, "k").c_str(), kLoopback, 5099);
        ASSERT_FALSE(owner.calls.empty());
        EXPECT_EQ(owner.calls.back().what, "DataToUser");
        EXPECT_EQ(owner.calls.back().port, port);
    }
}

} // namespace
