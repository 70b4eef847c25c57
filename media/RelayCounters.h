// Where the relays count what they move, handed to them by their owner: the
// per-second byte counters that the engine turns into rates (32-bit figures
// that wrap) and the traffic totals. A null pointer counts nothing there.
#pragma once

#include "net/TrafficCounters.h"

#include <cstdint>

struct CRelayCounters {
    int32_t *bytesSent = nullptr;
    int32_t *bytesReceived = nullptr;
    CTrafficCounters *traffic = nullptr;
};
