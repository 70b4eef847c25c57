// The tunnel engine: the one object that holds the running service. It owns
// the task window (timers), the listening socket, the tunnel data object, the
// SIP router and the media relay table, and runs the two forwarding paths
// (media step, then the router's send step). The router reaches it through
// the CRouterOwner interface it was given; the relays know nothing of it.
// Created by the console (or headless mode), engine thread only.
#pragma once

#include "net/TrafficCounters.h"
#include "records/CallOutcomes.h"
#include "routing/RouterOwner.h"
#include "sip/AddressRanges.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CTaskWnd;
class CSocketListenUDP;
class CDataCrypt;
class CProcessSIP;
class CSessionMediaList;
class CCallRecordFile;
class CHostAddresses;
class CParseSIP;
class CStateWriter;
class CHepSender;
class CSessionMedia;
struct CRelayKey;
enum class CallEnd;
struct CCallRecord;

class CMainObject : public CRouterOwner {
public:
    static constexpr int kTimerUserRoutes = 104;     // every 7 200 000 ms
    static constexpr int kTimerIdleMedia = 105;      // every 300 000 ms
    static constexpr int kTimerRates = 106;          // every 1 000 ms; also ends the relays of ended calls
    static constexpr int kTimerStrictLearning = 107; // every 1 000 ms, with strict learning only

    // The caption of the engine's messages about its start.
    static constexpr const char *kMessageCaption = "Quorvel SIP Server SDK";

    CMainObject();
    virtual ~CMainObject();
    CMainObject(const CMainObject &) = delete;
    CMainObject &operator=(const CMainObject &) = delete;

    // Where a start failed, and the system's errno for it (0 when it gave none).
    enum class StartStep { TaskWindow, ListenSocket };
    using StartFailureReport = std::function<void(StartStep step, int error)>;
    // What the engine says when a diagnostic record cannot be written: the
    // log's file name (relative to the working directory) and errno.
    using LogFailureReport = std::function<void(const std::string &file, int error)>;

    // 1 when the service runs; 0 after a failure the operator has been shown
    // (through the start failure report when one is set, else the console's
    // message).
    int Start(const std::string &listenIp, int listenPort, const std::string &remoteIp, int remotePort);
    // Replaces the console's start messages (a front end with words of its
    // own); an empty report restores them.
    void SetStartFailureReport(StartFailureReport report) { startFailureReport_ = std::move(report); }
    // Replaces the console's message about a diagnostic log that cannot be
    // opened; an empty report restores it.
    void SetLogFailureReport(LogFailureReport report) { logFailureReport_ = std::move(report); }
    // A record could not be written because the log would not open: counted,
    // reported once, and no record is tried again until ReopenDiagnosticLog.
    void DiagnosticLogFailed(const std::string &file, int error);
    // Writing is tried again with the next record (SIGHUP).
    void ReopenDiagnosticLog() { diagnosticLogError = 0; }
    // With the log switched on, opens it once (creating it) so that a log
    // that cannot be written is reported at once, not with the first record.
    void ProbeDiagnosticLog();
    // Always 1. Media relays are left running.
    int Stop();
    // The relay port range "MIN-MAX" for relays opened from now on (the
    // setting "MediaPorts"): 1, or 0 after telling the operator, with the
    // range unchanged, when the text is not a valid range.
    int SetMediaPorts(const std::string &range);
    void OnTimer(int id);
    void OnListenReceive();
    int GetOutboundRate() const { return outboundRate; }
    int GetInboundRate() const { return inboundRate; }
    void SetDiagnostic(int on) { diagnostic = on; }
    // Besides the SIP server itself, who may send plain SIP; in force from
    // the next start.
    void SetTrustedSources(const CAddressRanges &ranges) { trustedSources = ranges; }
    // Strict learning (routes move only on the SIP server's proof); in force
    // from the next start.
    void SetStrictLearning(bool on) { strictLearning = on; }
    // At most this many user routes; in force from the next start.
    void SetMaxUsers(std::size_t count) { maxUsers = count; }
    // At most this many media relays; beyond, a message's SDP passes untouched.
    void SetMaxRelays(std::size_t count) { maxRelays = count; }
    // The port (host order, 0: none) on which this process serves metrics,
    // which no relay sends to; in force from the next start.
    void SetMetricsPort(int port) { metricsPort = port & 0xFFFF; }
    // HEP v3 capture of every SIP message taken or sent, and of each relay's
    // quality when it ends, to collector "HOST:PORT" (empty: none) with the
    // capture agent id and authentication key (empty: none). In force from
    // the next start; the start fails, told, when HOST does not resolve.
    void SetHepCapture(const std::string &collector, uint32_t captureId, const std::string &authKey);
    // The IP TOS byte of the signalling sockets (the Listen Port and the
    // per-user sockets) and of the relays, from the next start (relays: those
    // opened from then on); -1 leaves the system's.
    void SetSipTos(int tos) { sipTos = tos; }
    void SetMediaTos(int tos) { mediaTos = tos; }
    // True when plain SIP from ip (network order) is the SIP server's own or
    // comes from a trusted range.
    bool IsTrustedSource(uint32_t ip) const;
    bool IsRunning() const { return crypt != nullptr; }
    // Drain, for taking a server out of a fleet: from now on no new route
    // (a new user's request is dropped) and no new relay (a new call's SDP
    // passes untouched), both counted as draining; known users and the
    // relays of running calls go on being served. Lasts for the engine's
    // life, across a stop and start, and is handed over by a reload (an
    // operator's decision that a reload does not undo). deadlineUs: when
    // the owner ends the drain, on the system's monotonic clock in
    // microseconds (0: never); the engine only keeps it for the next
    // process. A second call changes nothing.
    void Drain(uint64_t deadlineUs = 0);
    bool IsDraining() const { return draining_; }
    uint64_t DrainDeadlineUs() const { return drainDeadlineUs_; }
    // Relays whose call has not ended (no BYE passed).
    std::size_t RunningCalls() const;

    // A reload, for headless mode. Pause(true): no socket is read and no
    // engine timer runs (datagrams wait in the kernel queues); Pause(false)
    // takes up where it left. While running, ExportState writes the whole
    // state (figures, the Listen Port, routes, remembered requests, relays
    // with their records so far, the ended calls' outcomes, a drain) with
    // every descriptor appended to fds, in the order the blob names them,
    // then the owner's own records (SetOwnerState).
    void Pause(bool paused);
    void ExportState(CStateWriter &writer, std::vector<int> &fds) const;
    // What the engine's owner hands over besides the engine (headless mode:
    // the status page's history, the ended calls it shows): whole records
    // of the owner's types, written at the end of ExportState. The owner
    // reads them from the blob itself; ImportState skips them.
    void SetOwnerState(std::function<void(CStateWriter &)> write) { ownerState_ = std::move(write); }
    // After Start on the handed Listen Port (see UseSharedSocket): takes the
    // blob's routes, requests, relays, figures, outcomes and drain, adopting
    // the descriptors it names from fds. False with error saying why (a blob
    // of an unknown version, a damaged record, a socket that cannot be
    // watched); what was taken until then stays. The Listen Port's index is
    // read by ListenDescriptor beforehand.
    bool ImportState(std::string_view blob, const std::vector<int> &fds, std::string &error);
    // The Listen Port's descriptor in a blob: fds[index], or -1 with error set.
    static int ListenDescriptor(std::string_view blob, const std::vector<int> &fds, std::string &error);
    // Live user routes (0 while stopped) and live media relays.
    std::size_t UserCount() const;
    std::size_t RelayCount() const;

    // Forwarding paths: media step, then the router's send step.
    void SendToServer(std::string_view user, std::string_view callID, std::string_view text) override;
    void SendToUser(std::string_view user, std::string_view callID, std::string_view text) override;
    // The send steps and the intake of the running tunnel data object; while
    // the engine stops (no tunnel data object or router) they drop.
    void DataToServer(CSocketUserNameUDP &userSocket, std::string_view text, uint32_t ip, int port) override;
    void DataToUser(std::string_view text, uint32_t ip, int port) override;
    void ReceiveData(const char *data, int length, uint32_t ip, int port, int localPort) override;
    // Counted, and the operator told (at most one message a second).
    void UserSocketFailed(int error) override;
    // direction 1: from a user, 0: from the SIP server; user is the name the
    // router routed the message by. Returns the text to forward: text itself,
    // or the rewrite, which it keeps in rewritten.
    std::string_view ProcessMedia(int direction, std::string_view callID, std::string_view user, std::string_view text,
                                  std::string &rewritten);

    // The final record of every relay (and of every call refused one) goes
    // to hook too, on the engine thread, after the metrics and the record
    // file had it: the capture export and the status page listen here.
    // Returns the number that ForgetCallEnded takes.
    int OnCallEnded(std::function<void(const CCallRecord &)> hook);
    void ForgetCallEnded(int id);
    // A clean stop: every live relay ends with reason server_stop, its
    // record written (what the file takes now).
    void EndAllCalls();

    int diagnostic = 0;
    // The record file ("CallRecords"; off while its path is empty).
    std::unique_ptr<CCallRecordFile> callRecords;
    // How the ended calls fared, for the metrics.
    CCallOutcomes callOutcomes;
    // The errno of the diagnostic log's last failed opening; 0 while it
    // opens (records are then written).
    int diagnosticLogError = 0;
    std::unique_ptr<CSessionMediaList> mediaList;
    // The host's addresses, which the relays' policy reads.
    std::unique_ptr<CHostAddresses> hostAddresses;
    std::unique_ptr<CTaskWnd> taskWnd;
    std::unique_ptr<CSocketListenUDP> listenSocket;
    // Null while stopped. reset() clears the pointer before deleting, so a
    // datagram drained during teardown finds null and is dropped.
    std::unique_ptr<CDataCrypt> crypt;
    std::unique_ptr<CProcessSIP> router;
    std::string remoteIp;
    int remotePort = 0;
    std::string listenIp;
    int listenPort = 0;
    int outboundRate = 0;
    int inboundRate = 0;
    // Every count of the traffic since the engine was made; start and stop
    // leave it alone.
    CTrafficCounters counters;
    CAddressRanges trustedSources;
    std::size_t maxUsers = 100000;
    std::size_t maxRelays = 100000;
    bool strictLearning = false;
    int metricsPort = 0;
    std::string hepCollector; // "HOST:PORT", empty: no capture
    uint32_t hepCaptureId = 0;
    std::string hepAuthKey;
    int sipTos = -1;
    int mediaTos = -1;
    // Open while capture is on: from a start with a collector until the
    // next start or the engine's end (relays that outlive a stop still
    // report when they end), so it is made before and goes after the relays.
    std::unique_ptr<CHepSender> hep;
    // Addresses the capture names (network order, 0 when not known): the
    // Listen IP, and this host's address towards the SIP server, which the
    // per-user sockets send from.
    uint32_t listenAddress = 0;
    uint32_t serverSideAddress = 0;

private:
    // Opens the capture towards hepCollector: false after telling the operator.
    bool OpenHep();
    // A call's final record as a HEP report of type 5 (the record's JSON
    // object, correlation id the Call-ID) when capture is on.
    void SendQualityReport(const CCallRecord &record);

    // Shows a message of a failure that may repeat with every new call or
    // user (out of descriptors, a full port range): at most one a second, so
    // that neither the console nor the log is flooded.
    void TellOperatorOfFailure(const char *text);
    bool operatorToldThisSecond_ = false;
    bool draining_ = false;
    uint64_t drainDeadlineUs_ = 0;
    std::function<void(CStateWriter &)> ownerState_;
    // Tells of a failed start: the report, or the console's message.
    void StartFailed(StartStep step, int error);
    StartFailureReport startFailureReport_;
    LogFailureReport logFailureReport_;

    // Tells the relay table about a BYE or a BYE's 2xx passing for the call
    // and user.
    void NoteCallEnd(const CParseSIP &rules, std::string_view callID, std::string_view user, std::string_view text);
};

// The one engine; set by its constructor and never cleared.
extern CMainObject *g_pMainObject;
// Media bytes handed to send / received by relay sockets since the last
// one-second tick (32-bit, as the rates are).
extern int32_t g_bytesSent;
extern int32_t g_bytesReceived;
