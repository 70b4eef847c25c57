// What the SIP router asks of whoever owns it: the two forwarding paths that a
// routed message takes, the two send steps at their ends, the intake for
// what arrives on a user's socket, and the news of a user socket that could
// not be opened. The engine implements it; tests implement
// it with a recording fake, so the router runs without an engine.
#pragma once

#include <cstdint>
#include <string_view>

class CSocketUserNameUDP;

// Texts are views into the message being handled, valid for the call only:
// nothing along the path copies a message that it does not change.
class CRouterOwner {
public:
    // A message routed to user (from a user / from the SIP server): the media
    // step, then the router's ForwardToServer / ForwardToUser.
    virtual void SendToServer(std::string_view user, std::string_view callID, std::string_view text) = 0;
    virtual void SendToUser(std::string_view user, std::string_view callID, std::string_view text) = 0;
    // The send steps: text plain from the user's socket to the SIP server at
    // ip:port, or wrapped from the Listen Port to the user at ip:port.
    virtual void DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port) = 0;
    virtual void DataToUser(std::string_view text, uint32_t ip, int port) = 0;
    // A datagram read from a user's socket at localPort (host order);
    // data[length] is a NUL byte.
    virtual void ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort) = 0;
    // A new user's socket could not be opened (error is the errno): the
    // request that needed it has been dropped.
    virtual void UserSocketFailed(int error) = 0;

protected:
    ~CRouterOwner() = default;
};
