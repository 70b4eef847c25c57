// What a record says about one relay of one call: who, where, when, why it
// ended and how the media fared each way. Filled by the relay's owner; the
// JSON line is CCallRecordJson's.
#pragma once

#include "records/RtpFigures.h"

#include <cstdint>
#include <string>
#include <string_view>

// Why a relay ended. Running: it has not (a live call's record so far).
enum class CallEnd {
    Running,
    Bye,           // a BYE and its 2xx answer passed
    ByeUnanswered, // a BYE passed and no 2xx to it before the relay went
    Silence,       // the idle sweep found no media for two passes
    ServerStop,    // the server stopped cleanly with the relay live
    RelayRefused,  // the call was refused a relay by the relay bound
};

struct CCallRecord {
    // The reason's name in records and metric labels (snake case, stable);
    // Running has none ("").
    static std::string_view ReasonName(CallEnd reason);

    std::string callId; // as the SIP message had it (hostile: escaped when written)
    std::string user;   // the tunnel user (likewise)
    int relayPort = 0;  // 0: the relay had no port (refused, or none free)
    // The legs' learnt media addresses: ip in network order, 0 while not learnt.
    uint32_t userIp = 0;
    int userPort = 0;
    uint32_t farIp = 0;
    int farPort = 0;
    // Unix times in microseconds; 0 when not (yet) seen. For a running call
    // endUs is the time of the snapshot and is not written as "end".
    int64_t startUs = 0;    // the SDP that made the relay
    int64_t answeredUs = 0; // the 2xx to the INVITE
    int64_t endUs = 0;
    CallEnd reason = CallEnd::Running;
    CRtpFigures fromUser; // user -> far side
    CRtpFigures toUser;   // far side -> user
};
