/*
 * Fills an engine report from one engine together with its process's send queue and socket
 * counters, and sums reports. Add sums every figure, including the running, users, relays, rate
 * and send-method values. AddTotals sums only the cumulative ones: the traffic and io counters,
 * the call outcomes and the record-file counts. The static asserts tie the counter structs' sizes
 * to the fields summed here, so a new field fails the build until it is summed.
 */
#include "headless/EngineReport.h"

#include "engine/CallRecordFile.h"
#include "engine/MainObject.h"
#include "net/Dispatcher.h"
#include "net/UdpSocket.h"

namespace {

// Every counter is a uint64_t, so a sum can go over them as an array; a
// counter added to CTrafficCounters changes its size and stops the build
// here until it is summed too (as the one before was not: descriptor
// failures never reached a worker's supervisor).
constexpr std::size_t kTrafficFields = 15 + CTrafficCounters::kDropReasons;
static_assert(sizeof(CTrafficCounters) == kTrafficFields * sizeof(uint64_t), "a traffic counter is not summed");
// The four io fields are summed one by one in AddTotals, so a fifth field fails this assert.
static_assert(sizeof(CIoCounters) == 4 * sizeof(uint64_t), "an io counter is not summed");

// Sums the 15 named counters one by one and then the dropped array by index.
void AddCounters(CTrafficCounters &to, const CTrafficCounters &from)
{
    to.sipFromUser += from.sipFromUser;
    to.sipToServer += from.sipToServer;
    to.sipFromServer += from.sipFromServer;
    to.sipToUser += from.sipToUser;
    to.mediaPacketsReceived += from.mediaPacketsReceived;
    to.mediaPacketsSent += from.mediaPacketsSent;
    to.mediaBytesReceived += from.mediaBytesReceived;
    to.mediaBytesSent += from.mediaBytesSent;
    to.relayPortFailures += from.relayPortFailures;
    to.descriptorFailures += from.descriptorFailures;
    to.callsStarted += from.callsStarted;
    to.callsEnded += from.callsEnded;
    to.diagnosticLogFailures += from.diagnosticLogFailures;
    to.hepMessages += from.hepMessages;
    to.hepDropped += from.hepDropped;
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
        to.dropped[i] += from.dropped[i];
}

} // namespace

CEngineReport CEngineReport::Of(const CMainObject &engine)
{
    CEngineReport report;
    // Storing running as 0 or 1 means a sum of reports counts the engines that run.
    report.running = engine.IsRunning() ? 1 : 0;
    report.users = engine.UserCount();
    report.relays = engine.RelayCount();
    report.outboundRate = engine.GetOutboundRate();
    report.inboundRate = engine.GetInboundRate();
    report.counters = engine.counters;
    // The dispatcher's send queue and the UDP socket counts belong to the process rather than the
    // engine. In a worker they are that worker's own, which is why each worker reports them.
    const CSendQueue &sends = CDispatcher::Instance().Sends();
    // A single 1 at the current method's index; kSendMethods is asserted in the header to cover
    // every method.
    report.sendMethods[static_cast<std::size_t>(sends.GetMethod())] = 1;
    report.io.sendCalls = sends.SendCalls();
    report.io.datagramsSent = sends.DatagramsSent();
    report.io.receiveCalls = CUdpSocket::ReceiveCalls();
    report.io.datagramsReceived = CUdpSocket::DatagramsReceived();
    report.calls = engine.callOutcomes;
    report.callRecordsWritten = engine.callRecords->Written();
    // A record counts as lost whether the queue dropped it or a write failed.
    report.callRecordsLost = engine.callRecords->Lost() + engine.callRecords->WriteErrors();
    return report;
}

// Sums the per-engine values, then passes the cumulative ones on to AddTotals.
void CEngineReport::Add(const CEngineReport &other)
{
    running += other.running;
    users += other.users;
    relays += other.relays;
    outboundRate += other.outboundRate;
    inboundRate += other.inboundRate;
    for (std::size_t i = 0; i < kSendMethods; ++i)
        sendMethods[i] += other.sendMethods[i];
    AddTotals(other);
}

// Leaves the users, relays, rates, running and send-method values alone, so a worker that has
// ended adds only its totals.
void CEngineReport::AddTotals(const CEngineReport &other)
{
    AddCounters(counters, other.counters);
    io.sendCalls += other.io.sendCalls;
    io.datagramsSent += other.io.datagramsSent;
    io.receiveCalls += other.io.receiveCalls;
    io.datagramsReceived += other.io.datagramsReceived;
    calls.Add(other.calls);
    callRecordsWritten += other.callRecordsWritten;
    callRecordsLost += other.callRecordsLost;
}

// The rates are signed 64-bit values written with std::to_string.
std::string CEngineReport::StatusLine() const
{
    return "users " + std::to_string(users) + ", relays " + std::to_string(relays) + ", outbound " +
           std::to_string(outboundRate) + " B/s, inbound " + std::to_string(inboundRate) + " B/s";
}
