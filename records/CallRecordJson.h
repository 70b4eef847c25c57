// A call record as one JSON object on one line, bounded in size whatever the
// network put into its strings. The same object serves the record file, the
// live calls page and the quality report sent to a capture server.
//
// {"call_id":"...","user":"...","relay_port":40000,
//  "user_leg":"192.0.2.10:4000"|null,"far_leg":"198.51.100.7:5004"|null,
//  "start":"2026-12-13T09:06:29.123Z"|null,"answered":...|null,"end":...|null,
//  "reason":"bye"|null,"duration_s":12.345,
//  "from_user":{figures},"to_user":{figures},"truncated":false}
//
// figures: {"packets":N,"bytes":N,"rtp":N,"rtcp":N,"other":N,"expected":N,
//  "received":N,"lost":N,"loss_ratio":0.100000,"duplicates":N,"late":N,
//  "jitter_ms":1.250,"jitter_max_ms":2.500,"longest_gap_ms":20.000,
//  "ssrc_changes":N,"clock_rate":8000,
//  "dropped":{"stranger":N,"forbidden_destination":N,"bad_envelope":N,"too_long":N,"unknown_leg":N}}
//
// duration_s runs from the answer to the end (to the snapshot while the call
// runs), 0 when the call was never answered. "truncated" is true when the
// Call-ID or the user was longer than its bound and cut.
#pragma once

#include "records/CallRecord.h"

#include <cstddef>
#include <string>

class CCallRecordJson {
public:
    static constexpr std::size_t kMaxCallIdBytes = 1024; // of the Call-ID read; the rest is cut
    static constexpr std::size_t kMaxUserBytes = 256;
    // The longest line Line can make, newline included.
    static constexpr std::size_t kMaxLineBytes = 12 * 1024;

    // The record as one line of JSON ending in "\n" (no other newline in it).
    static std::string Line(const CCallRecord &record);
    // The object alone, no newline, appended to out.
    static void AppendObject(std::string &out, const CCallRecord &record);
    // One direction's figures as a JSON object, appended to out.
    static void AppendFigures(std::string &out, const CRtpFigures &figures);
};
