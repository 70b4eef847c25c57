// A plain UDP stand-in for the remote SIP server on 127.0.0.1: records what the
// tunnel sends it and answers from its one port, so tests see exact bytes.
#pragma once

#include "mock/TestUdpSocket.h"

#include <string>
#include <string_view>

class CStandInSipServer : public CTestUdpSocket {
public:
    // The next datagram the tunnel sent (from a per-user socket), plain.
    std::optional<Datagram> Receive(std::chrono::milliseconds wait = CTestLoop::kDefaultWait) const
    {
        return ReceiveRaw(wait);
    }
    // Sends text plain to port (a per-user socket, or the Listen Port).
    bool SendTo(int port, std::string_view text) const { return SendRaw(port, text); }
    // Answers a request with the given status ("200 OK"), back to where it came from.
    bool Answer(const Datagram &request, std::string_view status) const;

    // A response to request: status line, then its Via, From, To, Call-ID and
    // CSeq lines as they stand, and "Content-Length: 0".
    static std::string MakeResponse(std::string_view request, std::string_view status);
};
