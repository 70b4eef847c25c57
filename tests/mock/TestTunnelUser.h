// A test tunnel user on 127.0.0.1: wraps SIP in the tunnel envelope with the
// project's own CSipEnvelope (and RTP in CDataCryptRTP's), sends it to the server's Listen Port, and opens
// what comes back. Waits run the real Qt event loop until a deadline.
#pragma once

#include "mock/TestUdpSocket.h"

#include <string>
#include <string_view>

class CTestTunnelUser : public CTestUdpSocket {
public:
    // bindIp: the loopback address the user sends from.
    explicit CTestTunnelUser(int listenPort, const char *bindIp = "127.0.0.1")
        : CTestUdpSocket(bindIp), listenPort_(listenPort)
    {
    }

    int ListenPort() const { return listenPort_; }
    // Wraps text and sends it to the Listen Port.
    bool Send(std::string_view text) const;
    // The next datagram from the server, opened; the envelope's zero fill is
    // cut off at the first NUL. Nothing when none came in time or it did not
    // open (shorter than an envelope).
    std::optional<std::string> Receive(std::chrono::milliseconds wait = CTestLoop::kDefaultWait) const;

    static std::string Wrap(std::string_view text);
    // The opened text, or nothing for a datagram too short to be an envelope.
    static std::optional<std::string> Open(std::string_view envelope);
    // The same for the user's media: an RTP packet in the media envelope, and
    // the packet back out of one (nothing when it is not a media envelope).
    static std::string WrapRTP(std::string_view packet);
    static std::optional<std::string> OpenRTP(std::string_view envelope);

    // A REGISTER from user with Content-Length 0; its Via names this peer's port.
    std::string MakeRegister(std::string_view user, std::string_view callID, int cseq = 1) const;
    // A request of any method without a body, From and To naming the users.
    std::string MakeRequest(std::string_view method, std::string_view fromUser, std::string_view toUser,
                            std::string_view callID, int cseq = 1) const;

private:
    int listenPort_;
};
