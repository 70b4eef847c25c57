// A router's owner that records what the router asks of it, so the router
// and its routes run without an engine.
#pragma once

#include "routing/RouterOwner.h"
#include "routing/SocketUserNameUDP.h"

#include <cstdint>
#include <string>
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
        int socketPort = 0; // DataToServer: the local port of the user's socket
    };

    void SendToServer(const std::string &user, const std::string &callID, const std::string &text) override
    {
        calls.push_back({"SendToServer", user, callID, text});
    }
    void SendToUser(const std::string &user, const std::string &callID, const std::string &text) override
    {
        calls.push_back({"SendToUser", user, callID, text});
    }
    void DataToServer(CSocketUserNameUDP &userSocket, const std::string &text, uint32_t ip, int port) override
    {
        calls.push_back({"DataToServer", {}, {}, text, ip, port, userSocket.LocalPort()});
    }
    void DataToUser(const std::string &text, uint32_t ip, int port) override
    {
        calls.push_back({"DataToUser", {}, {}, text, ip, port});
    }
    void ReceiveData(const char *data, int length, uint32_t ip, int port) override
    {
        calls.push_back({"ReceiveData", {}, {}, std::string(data, static_cast<size_t>(length)), ip, port});
    }
    void UserSocketFailed(int error) override { calls.push_back({"UserSocketFailed", {}, {}, {}, 0, error}); }

    std::vector<Call> calls;
};
