// The two forwarding paths: the media step, then the router's send step.
// Both run on the engine's thread and tolerate an engine that is stopping
// (no cipher object or router): the message is then dropped.
#include "crypt/DataCrypt.h"
#include "engine/MainObject.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"

namespace {
constexpr int kFromUser = 1;
constexpr int kFromServer = 0;
} // namespace

void CMainObject::SendToServer(const std::string &user, const std::string &callID, const std::string &text)
{
    std::string output;
    ProcessMedia(kFromUser, callID, text, output);
    if (router)
        router->ForwardToServer(user, output);
}

void CMainObject::SendToUser(const std::string &user, const std::string &callID, const std::string &text)
{
    std::string output;
    ProcessMedia(kFromServer, callID, text, output);
    if (router)
        router->ForwardToUser(user, output);
}

// Messages without a body (registrations, ACK, BYE, provisional responses)
// are the common case and never touch the relays: the Content-Length test
// comes first. The first message with a body in either direction of a call
// creates its relay; every later one of the same Call-ID reuses it.
void CMainObject::ProcessMedia(int direction, const std::string &callID, const std::string &text, std::string &output)
{
    const CParseSIP rules;
    if (!rules.HasContent(text) || !mediaList) {
        output = text;
        return;
    }
    CSessionMedia *relay = mediaList->FindMedia(callID);
    if (!relay) {
        mediaList->AddMedia(callID)->OpenSocket();
        // A relay without a port still rewrites and forwards; the operator
        // has been told, and the idle sweep removes it in time. Telling the
        // operator runs a modal loop in which the sweep may already have
        // destroyed the new relay, so it is looked up again.
        relay = mediaList->FindMedia(callID);
        if (!relay) {
            output = text;
            return;
        }
    }
    relay->ProcessSDP(direction, text, output);
    // Nothing written means the SDP could not be read: forward unchanged.
    if (output.empty())
        output = text;
}

void CProcessSIP::ForwardToServer(const std::string &user, const std::string &text)
{
    if (!userRoutes || g_pMainObject == nullptr || !g_pMainObject->crypt)
        return;
    CSocketUserNameUDP *socket = userRoutes->GetUserSocket(user);
    if (socket == nullptr)
        return;
    g_pMainObject->crypt->DataToServer(*socket, text, serverIp, static_cast<int>(serverPort));
}

void CProcessSIP::ForwardToUser(const std::string &user, const std::string &text)
{
    if (!userRoutes || g_pMainObject == nullptr || !g_pMainObject->crypt)
        return;
    uint32_t ip = 0;
    unsigned port = 0;
    if (!userRoutes->GetUserAddress(user, ip, port))
        return;
    g_pMainObject->crypt->DataToUser(text, ip, static_cast<int>(port));
}
