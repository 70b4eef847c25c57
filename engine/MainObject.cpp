#include "engine/MainObject.h"

#include "engine/DataCrypt.h"
#include "engine/OperatorMessage.h"
#include "engine/SocketListenUDP.h"
#include "engine/TaskWnd.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"

CMainObject *g_pMainObject = nullptr;
int32_t g_bytesSent = 0;
int32_t g_bytesReceived = 0;

namespace {

constexpr const char *kCaption = "Quorvel SIP Server SDK";
constexpr const char *kNoPortText = "CSocketRTP::OpenSocket";
constexpr const char *kNoPortCaption = "Quorvel Error";
constexpr int kFromUser = 1;
constexpr int kFromServer = 0;
constexpr int kUserRoutesPeriodMs = 7200000;
constexpr int kIdleMediaPeriodMs = 300000;
constexpr int kRatesPeriodMs = 1000;
constexpr int kStrictLearningPeriodMs = 1000;

} // namespace

CMainObject::CMainObject()
{
    taskWnd = std::make_unique<CTaskWnd>();
    listenSocket = std::make_unique<CSocketListenUDP>();
    g_pMainObject = this;
    mediaList = std::make_unique<CSessionMediaList>(CRelayCounters{&g_bytesSent, &g_bytesReceived, &counters});
}

CMainObject::~CMainObject()
{
    // Relays first: their sockets may still be relaying.
    mediaList.reset();
    taskWnd.reset();
    listenSocket.reset();
    // reset() nulls before deleting: a per-user socket that drains while the
    // router closes it finds no intake and drops what it read.
    crypt.reset();
    router.reset();
    if (g_pMainObject == this)
        g_pMainObject = nullptr;
}

int CMainObject::Start(const std::string &listenIpText, int listenPortNumber, const std::string &remoteIpText,
                       int remotePortNumber)
{
    Stop();
    listenIp = listenIpText;
    listenPort = listenPortNumber;
    remoteIp = remoteIpText;
    remotePort = remotePortNumber;

    crypt = std::make_unique<CDataCrypt>();
    router = std::make_unique<CProcessSIP>(*this);
    router->SetCounters(&counters);
    router->userRoutes->SetMaxRoutes(maxUsers);
    router->SetStrictLearning(strictLearning);
    router->SetServerAddress(remoteIp, remotePort);
    mediaList->SetRelayIp(listenIp);

    if (taskWnd->CreateTaskWnd() == 0) {
        ShowOperatorMessage("Unable to create Task Wnd", kCaption, OperatorIcon::Warning);
        Stop();
        return 0;
    }
    if (listenSocket->OpenSocket(listenIp, listenPort, *taskWnd) == 0) {
        Stop();
        ShowOperatorMessage("Listen IP or Listen Port is not valid", kCaption, OperatorIcon::Warning);
        return 0;
    }
    taskWnd->SetTaskTimer(kTimerUserRoutes, kUserRoutesPeriodMs);
    taskWnd->SetTaskTimer(kTimerIdleMedia, kIdleMediaPeriodMs);
    taskWnd->SetTaskTimer(kTimerRates, kRatesPeriodMs);
    if (strictLearning)
        taskWnd->SetTaskTimer(kTimerStrictLearning, kStrictLearningPeriodMs);
    return 1;
}

int CMainObject::Stop()
{
    // Registration and timers go first, so nothing is delivered to the
    // socket or the router while they are released.
    taskWnd->DestroyTaskWnd();
    listenSocket->CloseSocket();
    crypt.reset();
    router.reset();
    return 1;
}

void CMainObject::OnTimer(int id)
{
    switch (id) {
    case kTimerRates:
        outboundRate = g_bytesSent;
        inboundRate = g_bytesReceived;
        g_bytesSent = 0;
        g_bytesReceived = 0;
        break;
    case kTimerUserRoutes:
        if (router)
            router->ExpireUserRoutes();
        break;
    case kTimerStrictLearning:
        if (router)
            router->ExpireStrictLearning();
        break;
    case kTimerIdleMedia:
        if (mediaList)
            mediaList->RemoveIdleMedia();
        break;
    default:
        break;
    }
}

void CMainObject::OnListenReceive()
{
    if (listenSocket)
        listenSocket->OnReceive();
}

std::size_t CMainObject::UserCount() const
{
    return router && router->userRoutes ? static_cast<std::size_t>(router->userRoutes->GetCount()) : 0;
}

std::size_t CMainObject::RelayCount() const
{
    return mediaList ? mediaList->GetCount() : 0;
}

void CMainObject::SendToServer(std::string_view user, std::string_view callID, std::string_view text)
{
    std::string rewritten;
    const std::string_view output = ProcessMedia(kFromUser, callID, text, rewritten);
    if (router)
        router->ForwardToServer(user, output);
}

void CMainObject::SendToUser(std::string_view user, std::string_view callID, std::string_view text)
{
    std::string rewritten;
    const std::string_view output = ProcessMedia(kFromServer, callID, text, rewritten);
    if (router)
        router->ForwardToUser(user, output);
}

// Messages without a body (registrations, ACK, BYE, provisional responses)
// are the common case and never touch the relays: the Content-Length test
// comes first, and they go on as they came, uncopied. The first message with
// a body in either direction of a call creates its relay; every later one of
// the same Call-ID reuses it.
std::string_view CMainObject::ProcessMedia(int direction, std::string_view callIDText, std::string_view text,
                                           std::string &rewritten)
{
    const CParseSIP rules;
    if (!rules.HasContent(text) || !mediaList)
        return text;
    const std::string callID(callIDText);
    CSessionMedia *relay = mediaList->FindMedia(callID);
    if (!relay) {
        // Each relay holds a socket: beyond the bound the call goes on
        // without one, its SDP untouched.
        if (mediaList->GetCount() >= maxRelays) {
            counters.Drop(DropReason::RelayBound);
            return text;
        }
        if (mediaList->AddMedia(callID)->OpenSocket() == 0) {
            ++counters.relayPortFailures;
            // A relay without a port still rewrites and forwards; the operator
            // is told, and the idle sweep removes it in time. Telling the
            // operator may run a modal loop in which the sweep destroys the
            // new relay, so it is looked up again below.
            ShowOperatorMessage(kNoPortText, kNoPortCaption, OperatorIcon::None);
        }
        relay = mediaList->FindMedia(callID);
        if (!relay)
            return text;
    }
    relay->ProcessSDP(direction, text, rewritten);
    // Nothing written means the SDP could not be read: forward unchanged.
    if (rewritten.empty())
        return text;
    return rewritten;
}

void CMainObject::DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port)
{
    if (crypt)
        crypt->DataToServer(userSocket, text, ip, port);
}

void CMainObject::DataToUser(std::string_view text, uint32_t ip, int port)
{
    if (crypt)
        crypt->DataToUser(text, ip, port);
}

void CMainObject::ReceiveData(const char *data, int length, uint32_t ip, int port)
{
    // A per-user socket that drains while the router closes it finds no
    // intake (reset() clears the pointer first) and drops what it read.
    if (crypt && router)
        crypt->ReceiveData(data, length, ip, port);
}

bool CMainObject::IsTrustedSource(uint32_t ip) const
{
    // An unresolved SIP server (address 0) trusts nobody by itself.
    return (router && router->serverIp != 0 && ip == router->serverIp) || trustedSources.Contains(ip);
}
