// The forwarding paths' media step: which messages get a relay (only those
// whose SDP yields an audio address and port), that a call keeps one relay in
// both directions, and that what cannot be rewritten goes on unchanged.
#include "routing/RouterFixture.h"

#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"

namespace {

// A body of the given text under a Content-Length that counts it.
std::string WithBody(const std::string &body, const std::string &type = "application/sdp")
{
    // Content-Length is the body's size in bytes (5 for "hello"), and the blank line ends the
    // headers before the body.
    return "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Sdp(const std::string &address, int port)
{
    // One audio section of static type 0, with both the o= and c= lines carrying the given
    // address.
    return "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP 0\r\n";
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ForwardingFixture : public RouterFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the user socket and route are added on top of it.
        RouterFixture::SetUp();
        user = std::make_unique<CTestTunnelUser>(listenPort);
        // The route sends alice's traffic to the loopback address and this socket's port, so
        // ToAlice can read what the router forwards.
        Routes().UpdateRoute("alice", CTestUdpSocket::LoopbackIp(), static_cast<unsigned>(user->Port()));
    }

    // What the server receives when alice sends text.
    std::string FromAlice(const std::string &text)
    {
        Router().OnDataFromUser(text.c_str(), CTestUdpSocket::LoopbackIp(), user->Port());
        // If nothing arrives, an empty datagram stands in, so the expectations fail instead of the
        // test throwing.
        return server.Receive().value_or(CTestUdpSocket::Datagram{}).bytes;
    }
    // What alice receives when the server sends text.
    std::string ToAlice(const std::string &text)
    {
        Router().OnDataFromServer(text.c_str(), CTestUdpSocket::LoopbackIp(), server.Port());
        return user->Receive().value_or("");
    }

    std::unique_ptr<CTestTunnelUser> user;
};

TEST_F(ForwardingFixture, CallKeepsOneRelayAcrossBothDirectionsAndReInvites)
{
    // Counts the relays that already exist; the last checks expect exactly one more after the
    // INVITE, the 200 OK and the re-INVITE.
    const size_t before = engine->mediaList->GetCount();
    const std::string invite = Message("INVITE sip:bob@example.net SIP/2.0", "<sip:alice@x>", "<sip:bob@x>", "call-1",
                                       "Contact: <sip:alice@10.0.0.5:5060>\r\n" + WithBody(Sdp("10.0.0.5", 4000)));
    const std::string atServer = FromAlice(invite);
    // Relays are keyed by Call-ID and user name.
    CSessionMedia *relay = engine->mediaList->FindMedia({"call-1", "alice"});
    ASSERT_NE(relay, nullptr);
    ASSERT_NE(relay->relayPort, 0);
    // The rewritten m= line carries the relay's port in place of the user's 4000 and keeps the
    // payload list "RTP/AVP 0".
    const std::string relayAudio = "m=audio " + std::to_string(relay->relayPort) + " RTP/AVP 0";

    // Headers travel as sent; the user's own connection address is kept.
    EXPECT_EQ(atServer.substr(0, atServer.find("Content-Length")), invite.substr(0, invite.find("Content-Length")));
    // Toward the server only the port changes; the c= line still names the user's 10.0.0.5.
    EXPECT_TRUE(Contains(atServer, "c=IN IP4 10.0.0.5\r\n"));
    EXPECT_TRUE(Contains(atServer, relayAudio)) << atServer;

    const std::string ok =
        Message("SIP/2.0 200 OK", "<sip:alice@x>", "<sip:bob@x>;tag=2", "call-1", WithBody(Sdp("10.0.0.9", 5000)));
    const std::string atUser = ToAlice(ok);
    EXPECT_TRUE(Contains(atUser, "c=IN IP4 127.0.0.1\r\n")) << atUser;
    EXPECT_TRUE(Contains(atUser, relayAudio)) << atUser;

    const std::string reInvite = Message("INVITE sip:bob@example.net SIP/2.0", "<sip:alice@x>", "<sip:bob@x>", "call-1",
                                         WithBody(Sdp("10.0.0.5", 4002)));
    // The re-INVITE's new port 4002 still shows up as the same relay port.
    EXPECT_TRUE(Contains(FromAlice(reInvite), relayAudio));
    EXPECT_EQ(engine->mediaList->GetCount(), before + 1);
    EXPECT_EQ(engine->mediaList->FindMedia({"call-1", "alice"}), relay);
}

TEST_F(ForwardingFixture, WhatCannotBeRewrittenGoesOnUnchanged)
{
    struct Case {
        const char *name;
        std::string tail;
        bool getsRelay;
    };
    // The last case sends an SDP whose c= line has a double blank. It gets a relay but leaves the
    // message byte for byte as it was.
    const std::vector<Case> cases = {
        {"empty body never touches the relays", "Content-Length: 0\r\n\r\n", false},
        {"spaced zero length is still zero", "content-length :  0\r\n\r\n", false},
        {"text body gets no relay", WithBody("hello", "text/plain"), false},
        {"no Content-Length header at all", "\r\n", false},
        {"SDP without audio", WithBody("v=0\r\nc=IN IP4 10.0.0.5\r\nm=video 4000 RTP/AVP 31\r\n"), false},
        {"audio SDP with two blanks, read but not rewritten",
         WithBody("v=0\r\nc=IN  IP4 10.0.0.5\r\nm=audio 4000 RTP/AVP 0\r\n"), true},
    };
    int call = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Call-ID per case stops a relay made by an earlier case from satisfying
        // FindMedia.
        const std::string callID = "plain-" + std::to_string(++call);
        const std::string message =
            Message("MESSAGE sip:bob@example.net SIP/2.0", "<sip:alice@x>", "<sip:bob@x>", callID, c.tail);
        // Every case, including the one that gets a relay, must reach the server exactly as sent.
        EXPECT_EQ(FromAlice(message), message);
        EXPECT_EQ(engine->mediaList->FindMedia({callID, "alice"}) != nullptr, c.getsRelay);

        // The answer carries the same tail back, and it too must reach alice unchanged.
        const std::string answer = Message("SIP/2.0 202 Accepted", "<sip:alice@x>", "<sip:bob@x>", callID, c.tail);
        EXPECT_EQ(ToAlice(answer), answer);
    }
}

} // namespace
