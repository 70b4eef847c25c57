#include "engine/MainObject.h"

#include "crypt/DataCrypt.h"
#include "engine/OperatorMessage.h"
#include "engine/SocketListenUDP.h"
#include "engine/TaskWnd.h"
#include "media/SessionMediaList.h"
#include "routing/ProcessSIP.h"
#include "routing/UserNameRouteList.h"

CMainObject *g_pMainObject = nullptr;
int32_t g_bytesSent = 0;
int32_t g_bytesReceived = 0;

namespace {

constexpr const char *kCaption = "Quorvel SIP Server SDK";
constexpr int kUserRoutesPeriodMs = 7200000;
constexpr int kIdleMediaPeriodMs = 300000;
constexpr int kRatesPeriodMs = 1000;

} // namespace

CMainObject::CMainObject()
{
    taskWnd = std::make_unique<CTaskWnd>();
    listenSocket = std::make_unique<CSocketListenUDP>();
    g_pMainObject = this;
    mediaList = std::make_unique<CSessionMediaList>();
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
    router = std::make_unique<CProcessSIP>();
    router->SetServerAddress(remoteIp, remotePort);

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
