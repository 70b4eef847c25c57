#include "routing/ProcessSIP.h"

#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"
#include "sip/ResolveAddress.h"

#include <string_view>

CProcessSIP::CProcessSIP(CRouterOwner &owner) : owner_(owner)
{
    // What a user's socket reads goes to the owner's intake.
    userRoutes = std::make_unique<CUserNameRouteList>([this](const char *data, int length, uint32_t ip, unsigned port) {
        owner_.ReceiveData(data, length, ip, static_cast<int>(port));
    });
    parser = std::make_unique<CParseSIP>();
}

CProcessSIP::~CProcessSIP()
{
    // Parser first, then the routes: closing the per-user sockets may hand
    // datagrams back to this router, which then finds neither and drops them.
    parser.reset();
    userRoutes.reset();
}

void CProcessSIP::SetServerAddress(const std::string &host, int port)
{
    serverIp = ResolveAddress(host);
    serverPort = static_cast<uint32_t>(port);
}

// A user names itself in the From header of its requests and in the To header
// of its responses. Only requests create or move the user's route, and the
// route is in place before the message goes on, so a new user's first request
// already leaves through its own socket.
void CProcessSIP::OnDataFromUser(const char *text, uint32_t ip, int port)
{
    if (text == nullptr || !parser || !userRoutes)
        return;
    const std::string_view message(text);
    std::string callID;
    if (!parser->GetCallID(message, callID))
        return;
    std::string user;
    if (parser->IsRequest(message)) {
        // Without a From user name the request still goes on, under the
        // empty name, and leaves only if a route exists for that name.
        int error = 0;
        if (parser->GetFromUserName(message, user) &&
            !userRoutes->UpdateRoute(user, ip, static_cast<unsigned>(port), &error)) {
            owner_.UserSocketFailed(error);
            return;
        }
    } else if (!parser->GetToUserName(message, user)) {
        return;
    }
    owner_.SendToServer(user, callID, std::string(message));
}

// Towards a user the SIP server names that user in the To header of a request
// and the From header of a response. The socket it arrived on plays no part,
// and no route is created or moved here.
void CProcessSIP::OnDataFromServer(const char *text, uint32_t, int)
{
    if (text == nullptr || !parser)
        return;
    const std::string_view message(text);
    std::string callID;
    if (!parser->GetCallID(message, callID))
        return;
    std::string user;
    const int found =
        parser->IsRequest(message) ? parser->GetToUserName(message, user) : parser->GetFromUserName(message, user);
    if (!found)
        return;
    owner_.SendToUser(user, callID, std::string(message));
}

void CProcessSIP::ExpireUserRoutes()
{
    if (userRoutes)
        userRoutes->ExpireRoutes();
}

void CProcessSIP::ForwardToServer(const std::string &user, const std::string &text)
{
    if (!userRoutes)
        return;
    CSocketUserNameUDP *socket = userRoutes->GetUserSocket(user);
    if (socket == nullptr)
        return;
    owner_.DataToServer(*socket, text, serverIp, static_cast<int>(serverPort));
}

void CProcessSIP::ForwardToUser(const std::string &user, const std::string &text)
{
    if (!userRoutes)
        return;
    uint32_t ip = 0;
    unsigned port = 0;
    if (!userRoutes->GetUserAddress(user, ip, port))
        return;
    owner_.DataToUser(text, ip, static_cast<int>(port));
}
