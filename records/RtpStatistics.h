// Statistics of one direction of a media relay, fed every datagram it
// relays: counts by kind, RTP loss, duplicates and late packets by sequence
// number, interarrival jitter, the longest gap and SSRC changes. No
// allocation, no system call, a few dozen instructions per datagram: it runs
// on the relay's path for every packet and never changes what is relayed.
//
// RTP header (RFC 3550 5.1), all big-endian:
//   byte 0     V(2) P(1) X(1) CC(4)       V must be 2
//   byte 1     M(1) PT(7)                 192..223 here is RTCP (RFC 5761 4)
//   bytes 2-3  sequence number
//   bytes 4-7  timestamp, in units of the payload type's clock rate
//   bytes 8-11 SSRC
//   then CC x 4 bytes of CSRC
#pragma once

#include "records/RelayDrops.h"
#include "records/RtpFigures.h"

#include <cstdint>

class CStateReader;
class CStateWriter;

class CRtpStatistics {
public:
    static constexpr uint32_t kDefaultClockRate = 8000;   // Hz, when the SDP says nothing
    static constexpr uint32_t kMaxClockRate = 10'000'000; // Hz; a higher (or 0) rate means the default
    static constexpr int kRtpHeader = 12;                 // bytes before the CSRC list
    static constexpr int kRtcpHeader = 8;                 // header and sender SSRC
    // RFC 3550 A.1: a source is valid after 2 packets in sequence; a jump
    // forward of up to 2999 is loss, one back of up to 100 is reordering,
    // anything else is a restart once two packets in sequence confirm it.
    static constexpr int kMinSequential = 2;
    static constexpr uint32_t kMaxDropout = 3000;
    static constexpr uint32_t kMaxMisorder = 100;

    enum class Kind { Rtp, Rtcp, Other };
    // What a datagram is: RTCP when version 2, the second byte in 192..223
    // and at least 8 bytes; RTP when version 2, not RTCP, and at least 12
    // bytes plus its CSRC list; anything else is Other.
    static Kind Classify(const char *data, int length);

    // Counts one relayed datagram (length >= 0 bytes, data readable for
    // length bytes). arrivalUs: its arrival on a monotonic clock in
    // microseconds (any origin; a time earlier than the previous one counts
    // as no time passed). clockRate: Hz of its payload type (see
    // CRtpClockRates); 0 or above kMaxClockRate means kDefaultClockRate.
    void Add(const char *data, int length, uint64_t arrivalUs, uint32_t clockRate);
    // A datagram of this direction was not relayed.
    void Drop(RelayDrop reason) { drops_.Bump(reason); }

    // The figures so far (a copy; the statistics go on).
    CRtpFigures Figures() const;

    // A reload: the whole state (counts, drops, sequence, jitter and gap
    // state) as one count of numbers and the numbers, so that statistics
    // read back go on exactly as these would. Arrival times are on the
    // system's monotonic clock, which a reload's next process shares.
    // ReadState takes the numbers it knows and skips any more a newer build
    // wrote; it leaves these statistics untouched and returns false when
    // they are fewer, do not read or are out of bounds.
    void WriteState(CStateWriter &writer) const;
    bool ReadState(CStateReader &reader);

private:
    enum class Step { Probation, Accepted, Restarted, Duplicate, Rejected };
    Step Sequence(uint16_t seq);
    void BeginSource(uint16_t seq);
    void InitSequence(uint16_t seq);
    void FoldSegment();
    void Jitter(uint32_t timestamp, uint64_t arrivalUs, uint32_t clockRate);
    uint64_t ExtendedMax() const { return cycles_ + maxSeq_; }
    bool Seen(uint32_t behind) const;
    void Mark(uint32_t behind);
    void Advance(uint32_t by);
    static uint64_t JitterUs(uint64_t jitter16, uint32_t clockRate);

    // Counts of every datagram.
    uint64_t packets_ = 0, bytes_ = 0, rtp_ = 0, rtcp_ = 0, other_ = 0;
    CRelayDrops drops_;

    // The current source and its sequence state (RFC 3550 A.1 names).
    bool haveSource_ = false;
    uint32_t ssrc_ = 0;
    int probation_ = 0; // > 0 while the source is not valid yet
    uint16_t maxSeq_ = 0;
    uint16_t baseSeq_ = 0;
    uint32_t badSeq_ = 0; // 65536 + 1: none
    uint64_t cycles_ = 0; // wraps x 65536
    uint64_t segmentReceived_ = 0;
    // Sequence numbers seen among the 128 up to maxSeq_: bit k of the pair
    // is maxSeq_ - k. Tells duplicates from late packets within kMaxMisorder.
    uint64_t seenLow_ = 0, seenHigh_ = 0;

    // Sums of the segments that ended (a restart or another SSRC).
    uint64_t doneExpected_ = 0, doneReceived_ = 0;
    uint64_t duplicates_ = 0, late_ = 0, ssrcChanges_ = 0;

    // Jitter (RFC 3550 A.8) in timestamp units x 16, as the RFC keeps it.
    bool haveTransit_ = false;
    uint64_t lastArrivalUs_ = 0;
    uint32_t lastTimestamp_ = 0;
    uint32_t clockRate_ = 0;
    uint64_t jitter16_ = 0;
    uint64_t jitterMax16_ = 0;     // highest since the clock rate last changed
    uint64_t jitterMaxDoneUs_ = 0; // highest before that

    bool haveRtp_ = false;
    uint64_t lastRtpUs_ = 0;
    uint64_t longestGapUs_ = 0;
};
