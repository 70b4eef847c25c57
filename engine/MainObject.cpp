#include "engine/MainObject.h"

#include "engine/CallRecordFile.h"
#include "engine/DataCrypt.h"
#include "engine/OperatorMessage.h"
#include "engine/SocketListenUDP.h"
#include "engine/TaskWnd.h"
#include "media/RelayPorts.h"
#include "media/SessionMedia.h"
#include "media/SessionMediaList.h"
#include "net/BoundPorts.h"
#include "net/Dispatcher.h"
#include "net/HepSender.h"
#include "net/HostAddresses.h"
#include "net/LocalAddress.h"
#include "net/UdpSocket.h"
#include "records/CallRecordJson.h"
#include "records/HepEncoder.h"
#include "routing/ProcessSIP.h"
#include "routing/SocketUserNameUDP.h"
#include "routing/UserNameRouteData.h"
#include "routing/UserNameRouteList.h"
#include "sip/ParseSIP.h"
#include "sip/ResolveAddress.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

CMainObject *g_pMainObject = nullptr;
int32_t g_bytesSent = 0;
int32_t g_bytesReceived = 0;

namespace {

constexpr const char *kCaption = CMainObject::kMessageCaption;
constexpr const char *kNoPortText = "CSocketRTP::OpenSocket";
constexpr const char *kNoUserSocketText = "CSocketUserNameUDP::OpenSocket";
constexpr const char *kFailureCaption = "Quorvel Error";
constexpr int kFromUser = 1;
constexpr int kFromServer = 0;
constexpr int kUserRoutesPeriodMs = 7200000;
constexpr int kIdleMediaPeriodMs = 300000;
constexpr int kRatesPeriodMs = 1000;
constexpr int kStrictLearningPeriodMs = 1000;

constexpr std::size_t kMaxCorrelationId = 256; // bytes, as the router bounds a Call-ID

} // namespace

CMainObject::CMainObject()
{
    taskWnd = std::make_unique<CTaskWnd>();
    listenSocket = std::make_unique<CSocketListenUDP>();
    g_pMainObject = this;
    mediaList = std::make_unique<CSessionMediaList>(CRelayCounters{&g_bytesSent, &g_bytesReceived, &counters});
    callRecords = std::make_unique<CCallRecordFile>();
    mediaList->AddEndedHook([this](const CCallRecord &record) {
        callOutcomes.Observe(record);
        callRecords->Write(record);
        SendQualityReport(record);
    });
    // Which destinations are this host is known before the first relay
    // sends, and kept up to date by the kernel's announcements: a relay
    // asks it only when a leg moves, never the kernel per datagram.
    hostAddresses = std::make_unique<CHostAddresses>();
    hostAddresses->Watch();
    CRelayPolicy &policy = mediaList->Policy();
    policy.hostAddresses = hostAddresses.get();
    policy.ownPorts = &CBoundPorts::OfProcess();
}

CMainObject::~CMainObject()
{
    // Relays first: their sockets may still be relaying, their policy reads
    // the host's addresses, and each reports its end through the capture,
    // which goes after them.
    mediaList.reset();
    callRecords.reset();
    hep.reset();
    hostAddresses.reset();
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
    // The one-second timer that renews the allowance stopped with the engine.
    operatorToldThisSecond_ = false;
    listenIp = listenIpText;
    listenPort = listenPortNumber;
    remoteIp = remoteIpText;
    remotePort = remotePortNumber;

    crypt = std::make_unique<CDataCrypt>();
    router = std::make_unique<CProcessSIP>(*this);
    router->SetCounters(&counters);
    router->userRoutes->SetMaxRoutes(maxUsers);
    router->userRoutes->SetRefuseNew(draining_);
    router->SetStrictLearning(strictLearning);
    router->SetServerAddress(remoteIp, remotePort);
    router->userRoutes->SetTos(sipTos);
    mediaList->SetRelayIp(listenIp);
    mediaList->SetTos(mediaTos);
    // Relays send to loopback only when the server itself is reached there.
    CRelayPolicy &policy = mediaList->Policy();
    if (!CAddressRanges::ParseDottedQuad(listenIp, listenAddress))
        listenAddress = 0;
    policy.listenIp = listenAddress;
    policy.listenPort = listenPort & 0xFFFF;
    policy.allowLoopback = (ntohl(listenAddress) >> 24) == 127;
    policy.metricsPort = metricsPort;
    policy.serverIp = router->serverIp;
    policy.serverPort = static_cast<int>(router->serverPort & 0xFFFF);
    policy.strict = strictLearning;

    if (taskWnd->CreateTaskWnd() == 0) {
        StartFailed(StartStep::TaskWindow, errno);
        Stop();
        return 0;
    }
    if (listenSocket->OpenSocket(listenIp, listenPort, *taskWnd) == 0) {
        const int error = listenSocket->OpenError();
        Stop();
        StartFailed(StartStep::ListenSocket, error);
        return 0;
    }
    listenSocket->SetTos(sipTos);
    if (!OpenHep()) {
        Stop();
        return 0;
    }
    taskWnd->SetTaskTimer(kTimerUserRoutes, kUserRoutesPeriodMs);
    taskWnd->SetTaskTimer(kTimerIdleMedia, kIdleMediaPeriodMs);
    taskWnd->SetTaskTimer(kTimerRates, kRatesPeriodMs);
    if (strictLearning)
        taskWnd->SetTaskTimer(kTimerStrictLearning, kStrictLearningPeriodMs);
    return 1;
}

void CMainObject::StartFailed(StartStep step, int error)
{
    if (startFailureReport_) {
        startFailureReport_(step, error);
        return;
    }
    ShowOperatorMessage(step == StartStep::TaskWindow ? "Unable to create Task Wnd"
                                                      : "Listen IP or Listen Port is not valid",
                        kCaption, OperatorIcon::Warning);
}

void CMainObject::DiagnosticLogFailed(const std::string &file, int error)
{
    ++counters.diagnosticLogFailures;
    if (diagnosticLogError != 0)
        return;
    diagnosticLogError = error != 0 ? error : EIO;
    if (logFailureReport_) {
        logFailureReport_(file, diagnosticLogError);
        return;
    }
    ShowOperatorMessage(file + ": " + std::strerror(diagnosticLogError), kFailureCaption, OperatorIcon::None);
}

void CMainObject::ProbeDiagnosticLog()
{
    if (diagnostic == 0)
        return;
    const int fd = open(CDataCrypt::kLogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, CDataCrypt::kLogMode);
    if (fd < 0) {
        DiagnosticLogFailed(CDataCrypt::kLogFile, errno);
        return;
    }
    close(fd);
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

int CMainObject::OnCallEnded(std::function<void(const CCallRecord &)> hook)
{
    return mediaList->AddEndedHook(std::move(hook));
}

void CMainObject::ForgetCallEnded(int id)
{
    if (mediaList)
        mediaList->RemoveEndedHook(id);
}

void CMainObject::EndAllCalls()
{
    mediaList->RemoveAll(CallEnd::ServerStop);
    callRecords->Flush();
}

int CMainObject::SetMediaPorts(const std::string &range)
{
    int min = 0;
    int max = 0;
    if (!CRelayPorts::ParseRange(range, min, max) || !mediaList->Ports().SetRange(min, max)) {
        ShowOperatorMessage(CRelayPorts::DescribeBadRange(range), kCaption, OperatorIcon::Warning);
        return 0;
    }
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
        // The same second counts down the relays of ended calls and lets the
        // operator hear of the next failure.
        if (mediaList)
            mediaList->Tick();
        operatorToldThisSecond_ = false;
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

void CMainObject::Drain(uint64_t deadlineUs)
{
    if (draining_)
        return;
    draining_ = true;
    drainDeadlineUs_ = deadlineUs;
    if (router)
        router->userRoutes->SetRefuseNew(true);
}

std::size_t CMainObject::RunningCalls() const
{
    return mediaList ? mediaList->RunningCalls() : 0;
}

std::size_t CMainObject::RelayCount() const
{
    return mediaList ? mediaList->GetCount() : 0;
}

void CMainObject::SendToServer(std::string_view user, std::string_view callID, std::string_view text)
{
    std::string rewritten;
    const std::string_view output = ProcessMedia(kFromUser, callID, user, text, rewritten);
    if (router)
        router->ForwardToServer(user, output);
}

void CMainObject::SendToUser(std::string_view user, std::string_view callID, std::string_view text)
{
    std::string rewritten;
    const std::string_view output = ProcessMedia(kFromServer, callID, user, text, rewritten);
    if (router)
        router->ForwardToUser(user, output);
}

// Messages without a body (registrations, ACK, BYE, provisional responses)
// are the common case and never touch the relays: the Content-Length test
// comes first, and they go on as they came, uncopied. A relay serves one call
// of one tunnel user: the first message whose SDP yields an audio address and
// port creates it, in either direction, and every later one with a body for
// the same call and user reuses it. Other bodies (a text message, a presence
// document) pass untouched and cost no socket.
std::string_view CMainObject::ProcessMedia(int direction, std::string_view callID, std::string_view user,
                                           std::string_view text, std::string &rewritten)
{
    const CParseSIP rules;
    if (!mediaList)
        return text;
    NoteCallEnd(rules, callID, user, text);
    if (!rules.HasContent(text))
        return text;
    const CRelayKey key{std::string(callID), std::string(user)};
    CSessionMedia *relay = mediaList->FindMedia(key);
    if (!relay) {
        std::string address;
        int port = 0;
        if (!rules.ParseSDP(text, address, port))
            return text;
        // A draining server makes no relay: the new call goes on without
        // one, its SDP untouched, as beyond the bound.
        if (draining_) {
            counters.Drop(DropReason::Draining);
            return text;
        }
        // Each relay holds a socket: beyond the bound the call goes on
        // without one, its SDP untouched.
        if (mediaList->GetCount() >= maxRelays) {
            counters.Drop(DropReason::RelayBound);
            mediaList->NoteRefused(key);
            return text;
        }
        ++counters.callsStarted;
        relay = mediaList->AddMedia(key);
        // A relay without a port still rewrites and forwards (port 0
        // declines the stream); the failure is counted, the operator is
        // told, and the relay goes once this message is rewritten.
        if (!relay->IsOpen())
            TellOperatorOfFailure(kNoPortText);
    }
    // With strict learning the user leg hears only the user's established
    // route, whatever address a datagram or an SDP claims.
    if (strictLearning && router) {
        const CUserNameRouteData *route = router->userRoutes->FindRoute(user);
        relay->LockUserLeg(route != nullptr && route->established ? route->userIp : 0);
    }
    mediaList->ProcessSDP(*relay, direction, text, rewritten);
    // Kept, a relay without a socket would hold an entry (and count against
    // MaxRelays) until the silence sweep, and decline every later offer of
    // the call; gone, the call's next SDP tries for a port again.
    if (!relay->IsOpen())
        mediaList->RemoveMedia(key, CallEnd::RelayRefused);
    // Nothing written means the SDP could not be read: forward unchanged.
    if (rewritten.empty())
        return text;
    return rewritten;
}

// A BYE ends its call, in either direction; its 2xx answer confirms the end.
// The relay of the call and user stays 32 s after the 2xx (64 s after an
// unanswered BYE) for retransmissions, then goes and frees its port. Costs
// two byte compares for most messages: a 2xx's CSeq is read only for a 2xx.
void CMainObject::NoteCallEnd(const CParseSIP &rules, std::string_view callID, std::string_view user,
                              std::string_view text)
{
    constexpr std::string_view kBye = "BYE";
    if (rules.IsRequest(text)) {
        if (text.size() > kBye.size() && text.compare(0, kBye.size(), kBye) == 0 && text[kBye.size()] == ' ') {
            const CRelayKey key{std::string(callID), std::string(user)};
            // Once per relay: a retransmitted BYE finds it ending already.
            if (const CSessionMedia *relay = mediaList->FindMedia(key); relay != nullptr && relay->endsAt == 0)
                ++counters.callsEnded;
            mediaList->NoteBye(key);
        }
        return;
    }
    int code = 0;
    std::string method;
    if (!rules.GetStatusCode(text, code) || code < 200 || code > 299 || !rules.GetCSeqMethod(text, method))
        return;
    if (method == kBye)
        mediaList->NoteByeAnswered(CRelayKey(std::string(callID), std::string(user)));
    else if (method == "INVITE")
        mediaList->NoteAnswered(CRelayKey(std::string(callID), std::string(user)));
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

void CMainObject::SetHepCapture(const std::string &collector, uint32_t captureId, const std::string &authKey)
{
    hepCollector = collector;
    hepCaptureId = captureId;
    hepAuthKey = authKey;
}

bool CMainObject::OpenHep()
{
    hep.reset();
    serverSideAddress = 0;
    int error = 0;
    if (router && router->serverIp != 0)
        CLocalAddress::Towards(router->serverIp, remotePort, serverSideAddress, error);
    if (hepCollector.empty())
        return true;
    const std::size_t colon = hepCollector.rfind(':');
    int port = 0;
    uint32_t ip = 0;
    if (colon != std::string::npos) {
        const char *end = hepCollector.data() + hepCollector.size();
        const auto [next, ec] = std::from_chars(hepCollector.data() + colon + 1, end, port);
        if (ec == std::errc() && next == end && port >= 1 && port <= 65535)
            ip = ResolveAddress(hepCollector.substr(0, colon));
    }
    auto sender = std::make_unique<CHepSender>(counters);
    if (ip == 0 || !sender->Open(ip, port, hepCaptureId, hepAuthKey)) {
        ShowOperatorMessage("HEP collector " + hepCollector + " cannot be reached", kCaption, OperatorIcon::Warning);
        return false;
    }
    hep = std::move(sender);
    return true;
}

void CMainObject::SendQualityReport(const CCallRecord &record)
{
    if (!hep)
        return;
    std::string json;
    CCallRecordJson::AppendObject(json, record);
    CHepPacket packet;
    packet.sourceIp = listenAddress;
    packet.sourcePort = static_cast<uint16_t>(record.relayPort);
    packet.destinationIp = record.farIp;
    packet.destinationPort = static_cast<uint16_t>(record.farPort);
    packet.unixUs = record.endUs;
    packet.protocolType = CHepEncoder::kProtocolQualityJson;
    // Homer files a report beside the call's messages by this id; the JSON
    // holds a bounded, escaped copy, the chunk the Call-ID as it came.
    if (record.callId.size() <= kMaxCorrelationId)
        packet.correlationId = record.callId;
    packet.payload = json;
    hep->Send(packet);
}

void CMainObject::UserSocketFailed(int error)
{
    counters.Drop(DropReason::SocketFailure);
    if (CUdpSocket::IsDescriptorShortage(error))
        ++counters.descriptorFailures;
    TellOperatorOfFailure(kNoUserSocketText);
}

void CMainObject::TellOperatorOfFailure(const char *text)
{
    if (operatorToldThisSecond_)
        return;
    operatorToldThisSecond_ = true;
    ShowOperatorMessage(text, kFailureCaption, OperatorIcon::None);
}

void CMainObject::ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort)
{
    // A per-user socket that drains while the router closes it finds no
    // intake (reset() clears the pointer first) and drops what it read.
    if (crypt && router)
        crypt->ReceiveData(data, length, ip, port, localPort);
}

bool CMainObject::IsTrustedSource(uint32_t ip) const
{
    // An unresolved SIP server (address 0) trusts nobody by itself.
    return (router && router->serverIp != 0 && ip == router->serverIp) || trustedSources.Contains(ip);
}

void CMainObject::Pause(bool paused)
{
    CDispatcher::Instance().SetPaused(paused);
    if (paused) {
        taskWnd->DestroyTaskWnd();
        return;
    }
    if (!IsRunning() || taskWnd->CreateTaskWnd() == 0)
        return;
    taskWnd->SetTaskTimer(kTimerUserRoutes, kUserRoutesPeriodMs);
    taskWnd->SetTaskTimer(kTimerIdleMedia, kIdleMediaPeriodMs);
    taskWnd->SetTaskTimer(kTimerRates, kRatesPeriodMs);
    if (strictLearning)
        taskWnd->SetTaskTimer(kTimerStrictLearning, kStrictLearningPeriodMs);
}

namespace {

// EngineFigures record: rates | bytes this second both ways | the traffic
// counters in their declared order | the number of drop reasons | each.
void WriteFigures(CStateWriter &writer, const CMainObject &engine)
{
    const CTrafficCounters &c = engine.counters;
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::EngineFigures));
    for (const int64_t value :
         {int64_t{engine.outboundRate}, int64_t{engine.inboundRate}, int64_t{g_bytesSent}, int64_t{g_bytesReceived}})
        writer.Number(static_cast<uint64_t>(value));
    for (const uint64_t value :
         {c.sipFromUser, c.sipToServer, c.sipFromServer, c.sipToUser, c.mediaPacketsReceived, c.mediaPacketsSent,
          c.mediaBytesReceived, c.mediaBytesSent, c.relayPortFailures, c.descriptorFailures})
        writer.Number(value);
    writer.Number(CTrafficCounters::kDropReasons);
    for (const uint64_t value : c.dropped)
        writer.Number(value);
    // Counted later than the fields above (a blob of a build before ends
    // there): a count, then the counts.
    const std::array<uint64_t, 5> later{c.callsStarted, c.callsEnded, c.diagnosticLogFailures, c.hepMessages,
                                        c.hepDropped};
    writer.Number(later.size());
    for (const uint64_t value : later)
        writer.Number(value);
    writer.End();
}

bool ReadFigures(CStateReader &reader, CMainObject &engine)
{
    std::array<uint64_t, 14> n{};
    for (uint64_t &value : n)
        if (reader.Number(value) != CStateReader::Status::Ok)
            return false;
    uint64_t reasons = 0;
    if (reader.Number(reasons) != CStateReader::Status::Ok)
        return false;
    CTrafficCounters read = engine.counters;
    for (uint64_t i = 0; i < reasons; ++i) {
        uint64_t value = 0;
        if (reader.Number(value) != CStateReader::Status::Ok)
            return false;
        // A reason this build does not know is left out.
        if (i < CTrafficCounters::kDropReasons)
            read.dropped[i] = value;
    }
    StateFormat::FieldKind next{};
    if (reader.PeekKind(next)) {
        constexpr uint64_t kMaxLater = 64; // far more than any build counts: beyond is damage
        std::array<uint64_t, 5> later{read.callsStarted, read.callsEnded, read.diagnosticLogFailures, read.hepMessages,
                                      read.hepDropped};
        uint64_t count = 0;
        if (reader.Number(count) != CStateReader::Status::Ok || count > kMaxLater)
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t value = 0;
            if (reader.Number(value) != CStateReader::Status::Ok)
                return false;
            if (i < later.size())
                later[i] = value;
        }
        read.callsStarted = later[0];
        read.callsEnded = later[1];
        read.diagnosticLogFailures = later[2];
        read.hepMessages = later[3];
        read.hepDropped = later[4];
    }
    engine.outboundRate = static_cast<int>(n[0]);
    engine.inboundRate = static_cast<int>(n[1]);
    g_bytesSent = static_cast<int32_t>(n[2]);
    g_bytesReceived = static_cast<int32_t>(n[3]);
    read.sipFromUser = n[4];
    read.sipToServer = n[5];
    read.sipFromServer = n[6];
    read.sipToUser = n[7];
    read.mediaPacketsReceived = n[8];
    read.mediaPacketsSent = n[9];
    read.mediaBytesReceived = n[10];
    read.mediaBytesSent = n[11];
    read.relayPortFailures = n[12];
    read.descriptorFailures = n[13];
    engine.counters = read;
    return true;
}

} // namespace

void CMainObject::ExportState(CStateWriter &writer, std::vector<int> &fds) const
{
    WriteFigures(writer, *this);
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::ListenSocket));
    writer.Number(fds.size());
    if (writer.End())
        fds.push_back(listenSocket->Descriptor());
    if (router)
        router->Export(writer, fds);
    mediaList->Export(writer, fds);
    writer.Begin(static_cast<uint16_t>(StateFormat::Record::CallOutcomes));
    callOutcomes.WriteState(writer);
    writer.End();
    if (draining_) {
        writer.Begin(static_cast<uint16_t>(StateFormat::Record::Drain));
        writer.Number(drainDeadlineUs_);
        writer.End();
    }
    if (ownerState_)
        ownerState_(writer);
}

int CMainObject::ListenDescriptor(std::string_view blob, const std::vector<int> &fds, std::string &error)
{
    CStateReader reader;
    const CStateReader::Status opened = reader.Open(blob);
    if (opened != CStateReader::Status::Ok) {
        error = std::string(CStateReader::Describe(opened));
        if (opened == CStateReader::Status::UnknownVersion)
            error += " (version " + std::to_string(reader.Version()) + ", this build reads " +
                     std::to_string(StateFormat::kVersion) + ")";
        return -1;
    }
    uint16_t type = 0;
    CStateReader::Status status;
    while ((status = reader.Next(type)) == CStateReader::Status::Ok) {
        uint64_t index = 0;
        if (type != static_cast<uint16_t>(StateFormat::Record::ListenSocket))
            continue;
        if (reader.Number(index) != CStateReader::Status::Ok || index >= fds.size()) {
            error = "the Listen Port's record does not read";
            return -1;
        }
        return fds[index];
    }
    error = status == CStateReader::Status::End ? std::string("the blob has no Listen Port")
                                                : std::string(CStateReader::Describe(status));
    return -1;
}

bool CMainObject::ImportState(std::string_view blob, const std::vector<int> &fds, std::string &error)
{
    using Record = StateFormat::Record;
    CStateReader reader;
    if (reader.Open(blob) != CStateReader::Status::Ok || !router) {
        error = "the blob cannot be read";
        return false;
    }
    uint16_t type = 0;
    CStateReader::Status status;
    while ((status = reader.Next(type)) == CStateReader::Status::Ok) {
        bool ok = true;
        switch (static_cast<Record>(type)) {
        case Record::EngineFigures:
            ok = ReadFigures(reader, *this);
            if (!ok)
                error = "the engine's figures do not read";
            break;
        case Record::Route:
            ok = router->userRoutes->ImportRoute(reader, fds, error);
            break;
        case Record::Transaction:
            ok = router->ImportTransaction(reader, error);
            break;
        case Record::MediaClock:
            ok = mediaList->ImportClock(reader, error);
            break;
        case Record::Relay:
            ok = mediaList->ImportRelay(reader, fds, error);
            break;
        case Record::CallOutcomes:
            ok = callOutcomes.ReadState(reader);
            if (!ok)
                error = "the ended calls' outcomes do not read";
            break;
        case Record::Drain: {
            uint64_t deadlineUs = 0;
            ok = reader.Number(deadlineUs) == CStateReader::Status::Ok;
            if (ok)
                Drain(deadlineUs);
            else
                error = "the drain does not read";
            break;
        }
        case Record::ListenSocket:
        case Record::StatusHistory:
        case Record::EndedCalls:
        default:
            // The Listen Port was taken before the start, the owner's
            // records are its own; a record of a newer build that this one
            // does not know is skipped.
            break;
        }
        if (!ok)
            return false;
    }
    if (status != CStateReader::Status::End) {
        error = std::string(CStateReader::Describe(status));
        return false;
    }
    return true;
}
