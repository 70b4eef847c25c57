// The RTP clock rate of each payload type of a call, read from the rtpmap
// attributes of its SDP's first audio section, with the standard rates of the
// static payload types (RFC 3551) behind them and 8000 Hz for anything else.
//
//   m=audio <port> <proto> <fmt> ...
//   a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

class CStateReader;
class CStateWriter;

class CRtpClockRates {
public:
    static constexpr int kPayloadTypes = 128;
    static constexpr uint32_t kUnknownRate = 8000;   // Hz
    static constexpr uint32_t kMaxRate = 10'000'000; // Hz; a higher rate in an rtpmap is ignored

    // Every payload type at its static rate, or kUnknownRate.
    CRtpClockRates();

    // The rate RFC 3551 gives a static payload type, 0 for any other.
    static uint32_t StaticRate(int payloadType);
    // The rate of payloadType in sdp alone (Read, then Of).
    static uint32_t ForPayloadType(std::string_view sdp, int payloadType);

    // Starts from the static rates again, then takes every well-formed
    // rtpmap of the first "m=audio" section (up to the next "m=" line);
    // lines end in LF or CR LF; keywords match in any case. A malformed
    // rtpmap (payload type not 0..127, rate not 1..kMaxRate, no name) is
    // ignored; a later rtpmap of the same type wins. Reading stops at a NUL.
    void Read(std::string_view sdp);
    // Hz of payloadType (0..127); kUnknownRate for anything else.
    uint32_t Of(int payloadType) const;
    // Hz of an RTP packet's payload type (its second byte's low 7 bits);
    // kUnknownRate when it has no second byte.
    uint32_t OfPacket(const char *data, int length) const;

    // A reload: the rates that differ from a fresh table's, as a count and
    // (payload type, rate) pairs. ReadState leaves the table untouched and
    // returns false when they do not read or are out of bounds.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader);

private:
    std::array<uint32_t, kPayloadTypes> rates_{};
};
