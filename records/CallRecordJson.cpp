// The call record's JSON line.
#include "records/CallRecordJson.h"

#include "records/JsonText.h"

namespace {

void AppendKey(std::string &out, std::string_view key)
{
    out += '"';
    out += key;
    out += "\":";
}

// Writes the key, the decimal value and a comma. Every member ends in a comma so the next key can
// follow; the members that close an object are written by hand without one.
void AppendField(std::string &out, std::string_view key, uint64_t value)
{
    AppendKey(out, key);
    CJsonText::AppendUnsigned(out, value);
    out += ',';
}

// microseconds as milliseconds with 3 decimals
void AppendMs(std::string &out, std::string_view key, uint64_t us)
{
    AppendKey(out, key);
    // Three decimals turn microseconds into milliseconds: 1250 us is written 1.250.
    CJsonText::AppendFixed(out, us, 3);
    out += ',';
}

// "a.b.c.d:port" for a learnt leg (ip in network order), else null.
void AppendLeg(std::string &out, std::string_view key, uint32_t ip, int port)
{
    AppendKey(out, key);
    // A leg counts as learnt only with a nonzero ip and a port in 1..65535. Otherwise the key is
    // still written, as null, so every line has the same keys.
    if (ip == 0 || port <= 0 || port > 65535) {
        out += "null,";
        return;
    }
    // The ip is in network order, so its bytes in memory are already in dotted-quad order whatever
    // the host's byte order: the bytes 192,0,2,10 give 192.0.2.10.
    const auto *b = reinterpret_cast<const unsigned char *>(&ip);
    out += '"';
    for (int i = 0; i < 4; ++i) {
        CJsonText::AppendUnsigned(out, b[i]);
        // A dot after each of the first three bytes, then a colon after the fourth, before the
        // port.
        out += i < 3 ? '.' : ':';
    }
    CJsonText::AppendUnsigned(out, static_cast<uint64_t>(port));
    out += "\",";
}

void AppendTime(std::string &out, std::string_view key, int64_t unixUs)
{
    AppendKey(out, key);
    if (unixUs <= 0)
        out += "null";
    else
        CJsonText::AppendUtcTime(out, unixUs);
    out += ',';
}

} // namespace

std::string CCallRecordJson::Line(const CCallRecord &record)
{
    std::string out;
    // Reserving the bound up front lets the appends below run without reallocating.
    out.reserve(kMaxLineBytes);
    AppendObject(out, record);
    out += '\n';
    return out;
}

void CCallRecordJson::AppendObject(std::string &out, const CCallRecord &record)
{
    out += '{';
    AppendKey(out, "call_id");
    // whole stays true only if neither string was cut.
    bool whole = CJsonText::AppendString(out, record.callId, kMaxCallIdBytes);
    out += ',';
    AppendKey(out, "user");
    // AppendString comes before the && so the user is still written when the Call-ID was already
    // cut.
    whole = CJsonText::AppendString(out, record.user, kMaxUserBytes) && whole;
    out += ',';
    // A port outside 1..65535 is written as 0, the same as no port at all.
    AppendField(out, "relay_port", record.relayPort > 0 && record.relayPort <= 65535 ? record.relayPort : 0);
    AppendLeg(out, "user_leg", record.userIp, record.userPort);
    AppendLeg(out, "far_leg", record.farIp, record.farPort);
    AppendTime(out, "start", record.startUs);
    AppendTime(out, "answered", record.answeredUs);
    const bool ended = record.reason != CallEnd::Running;
    // For a running call end is written as null, but endUs, the snapshot time, still feeds
    // duration_s below.
    AppendTime(out, "end", ended ? record.endUs : 0);
    AppendKey(out, "reason");
    if (ended) {
        out += '"';
        out += CCallRecord::ReasonName(record.reason);
        out += "\",";
    } else {
        out += "null,";
    }
    // A duration needs an answer and an end after it. Answered at 1,000,000 us and ended at
    // 13,345,000 us gives 12,345,000 us, divided to 12345 ms and written as 12.345.
    const bool answered = record.answeredUs > 0 && record.endUs > record.answeredUs;
    AppendKey(out, "duration_s");
    CJsonText::AppendFixed(out, answered ? static_cast<uint64_t>(record.endUs - record.answeredUs) / 1000 : 0, 3);
    out += ',';
    AppendKey(out, "from_user");
    AppendFigures(out, record.fromUser);
    out += ',';
    AppendKey(out, "to_user");
    AppendFigures(out, record.toUser);
    out += ",\"truncated\":";
    out += whole ? "false" : "true";
    out += '}';
}

void CCallRecordJson::AppendFigures(std::string &out, const CRtpFigures &f)
{
    out += '{';
    AppendField(out, "packets", f.packets);
    AppendField(out, "bytes", f.bytes);
    AppendField(out, "rtp", f.rtp);
    AppendField(out, "rtcp", f.rtcp);
    AppendField(out, "other", f.other);
    AppendField(out, "expected", f.expected);
    AppendField(out, "received", f.received);
    AppendField(out, "lost", f.lost);
    AppendKey(out, "loss_ratio");
    // The value with six decimals: 100000 is written 0.100000.
    CJsonText::AppendFixed(out, f.LossPpm(), 6);
    out += ',';
    AppendField(out, "duplicates", f.duplicates);
    AppendField(out, "late", f.late);
    AppendMs(out, "jitter_ms", f.jitterUs);
    AppendMs(out, "jitter_max_ms", f.jitterMaxUs);
    AppendMs(out, "longest_gap_ms", f.longestGapUs);
    AppendField(out, "ssrc_changes", f.ssrcChanges);
    AppendField(out, "clock_rate", f.clockRate);
    AppendKey(out, "dropped");
    out += '{';
    // One member per drop reason, in enum order, with a comma before every member but the first.
    // The two closing braces end both dropped and the figures object.
    for (std::size_t i = 0; i < CRelayDrops::kReasons; ++i) {
        const auto reason = static_cast<RelayDrop>(i);
        if (i > 0)
            out += ',';
        AppendKey(out, CRelayDrops::Name(reason));
        CJsonText::AppendUnsigned(out, f.drops.Count(reason));
    }
    out += "}}";
}
