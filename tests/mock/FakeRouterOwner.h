// A router's owner that records what the router asks of it, so the router
// and its routes run without an engine.
#pragma once

#include "routing/RouterOwner.h"
#include "routing/SocketUserNameUDP.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CFakeRouterOwner : public CRouterOwner {
public:
    struct Call {
        std::string what; // "SendToServer", "SendToUser", "DataToServer", "DataToUser", "ReceiveData",
                          // "UserSocketFailed" (port holds the errno)
        std::string user;
        std::string callID;
        std::string text;
        uint32_t ip = 0;
        int port = 0;
        int socketPort = 0; // DataToServer, ReceiveData: the local port of the user's socket
    };

    void SendToServer(std::string_view user, std::string_view callID, std::string_view text) override
    {
        calls.push_back({"SendToServer", std::string(user), std::string(callID), std::string(text)});
    }
    void SendToUser(std::string_view user, std::string_view callID, std::string_view text) override
    {
        calls.push_back({"SendToUser", std::string(user), std::string(callID), std::string(text)});
    }
    void DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port) override
    {
        calls.push_back({"DataToServer", {}, {}, std::string(text), ip, port, userSocket.LocalPort()});
    }
    void DataToUser(std::string_view text, uint32_t ip, int port) override
    {
        calls.push_back({"DataToUser", {}, {}, std::string(text), ip, port});
    }
    void ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort) override
    {
        calls.push_back({"ReceiveData", {}, {}, std::string(data, static_cast<size_t>(length)), ip, port, localPort});
    }
    void UserSocketFailed(int error) override { calls.push_back({"UserSocketFailed", {}, {}, {}, 0, error}); }

    std::vector<Call> calls;
};
