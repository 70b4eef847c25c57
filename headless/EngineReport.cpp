#include "headless/EngineReport.h"

#include "engine/MainObject.h"

CEngineReport CEngineReport::Of(const CMainObject &engine)
{
    CEngineReport report;
    report.running = engine.IsRunning() ? 1 : 0;
    report.users = engine.UserCount();
    report.relays = engine.RelayCount();
    report.outboundRate = engine.GetOutboundRate();
    report.inboundRate = engine.GetInboundRate();
    report.counters = engine.counters;
    return report;
}

void CEngineReport::Add(const CEngineReport &other)
{
    running += other.running;
    users += other.users;
    relays += other.relays;
    outboundRate += other.outboundRate;
    inboundRate += other.inboundRate;
    AddCounters(other.counters);
}

void CEngineReport::AddCounters(const CTrafficCounters &other)
{
    counters.sipFromUser += other.sipFromUser;
    counters.sipToServer += other.sipToServer;
    counters.sipFromServer += other.sipFromServer;
    counters.sipToUser += other.sipToUser;
    counters.mediaPacketsReceived += other.mediaPacketsReceived;
    counters.mediaPacketsSent += other.mediaPacketsSent;
    counters.mediaBytesReceived += other.mediaBytesReceived;
    counters.mediaBytesSent += other.mediaBytesSent;
    counters.relaysOpened += other.relaysOpened;
    counters.relayPortFailures += other.relayPortFailures;
    for (std::size_t i = 0; i < CTrafficCounters::kDropReasons; ++i)
        counters.dropped[i] += other.dropped[i];
}

std::string CEngineReport::StatusLine() const
{
    return "users " + std::to_string(users) + ", relays " + std::to_string(relays) + ", outbound " +
           std::to_string(outboundRate) + " B/s, inbound " + std::to_string(inboundRate) + " B/s";
}
