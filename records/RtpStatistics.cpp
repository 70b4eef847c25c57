// RTP statistics per RFC 3550 A.1, A.3 and A.8, with duplicates told apart.
#include "records/RtpStatistics.h"

#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <array>
#include <cstddef>

namespace {

constexpr uint32_t kSeqMod = 65536;
constexpr uint32_t kNoBadSeq = kSeqMod + 1; // never equal to a sequence number
constexpr uint64_t kMicro = 1'000'000;
constexpr uint8_t kFirstRtcpType = 192; // RFC 5761 4: RTCP packet types 192..223
constexpr uint8_t kLastRtcpType = 223;

uint32_t Load32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A duration in microseconds as timestamp units of clockRate Hz, modulo 2^32
// as RFC 3550 keeps arrival times; exact for any duration (no overflow).
uint32_t ToTimestampUnits(uint64_t us, uint32_t clockRate)
{
    return static_cast<uint32_t>((us / kMicro) * clockRate + (us % kMicro) * clockRate / kMicro);
}

} // namespace

CRtpStatistics::Kind CRtpStatistics::Classify(const char *data, int length)
{
    if (data == nullptr || length < kRtcpHeader)
        return Kind::Other;
    const auto *b = reinterpret_cast<const unsigned char *>(data);
    if ((b[0] >> 6) != 2)
        return Kind::Other;
    if (b[1] >= kFirstRtcpType && b[1] <= kLastRtcpType)
        return Kind::Rtcp;
    if (length >= kRtpHeader + 4 * (b[0] & 0x0F))
        return Kind::Rtp;
    return Kind::Other;
}

void CRtpStatistics::Add(const char *data, int length, uint64_t arrivalUs, uint32_t clockRate)
{
    if (length < 0)
        return;
    ++packets_;
    bytes_ += static_cast<uint64_t>(length);
    switch (Classify(data, length)) {
    case Kind::Rtcp:
        ++rtcp_;
        return;
    case Kind::Other:
        ++other_;
        return;
    case Kind::Rtp:
        break;
    }
    ++rtp_;
    const auto *b = reinterpret_cast<const unsigned char *>(data);
    const auto seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    const uint32_t timestamp = Load32(b + 4);
    const uint32_t ssrc = Load32(b + 8);

    if (haveRtp_ && arrivalUs > lastRtpUs_ && arrivalUs - lastRtpUs_ > longestGapUs_)
        longestGapUs_ = arrivalUs - lastRtpUs_;
    if (!haveRtp_ || arrivalUs > lastRtpUs_)
        lastRtpUs_ = arrivalUs;
    haveRtp_ = true;

    if (!haveSource_) {
        haveSource_ = true;
        ssrc_ = ssrc;
        BeginSource(seq);
    } else if (ssrc != ssrc_) {
        ++ssrcChanges_;
        FoldSegment();
        ssrc_ = ssrc;
        BeginSource(seq);
        haveTransit_ = false;
    }
    const Step step = Sequence(seq);
    if (step == Step::Duplicate || step == Step::Rejected)
        return;
    if (step == Step::Restarted)
        haveTransit_ = false;
    Jitter(timestamp, arrivalUs, clockRate == 0 || clockRate > kMaxClockRate ? kDefaultClockRate : clockRate);
}

// RFC 3550 A.1 update_seq, with the wrap of max_seq + 1 done in 16 bits, a
// duplicate (seen among the last 128) not received twice, and a late packet
// from before the segment's base not received (it was never expected).
CRtpStatistics::Step CRtpStatistics::Sequence(uint16_t seq)
{
    if (probation_ > 0) {
        if (seq == static_cast<uint16_t>(maxSeq_ + 1)) {
            --probation_;
            maxSeq_ = seq;
            if (probation_ == 0) {
                InitSequence(seq);
                segmentReceived_ = 1;
                return Step::Accepted;
            }
        } else {
            probation_ = kMinSequential - 1;
            maxSeq_ = seq;
        }
        return Step::Probation;
    }
    const uint32_t udelta = static_cast<uint16_t>(seq - maxSeq_);
    if (udelta == 0) {
        ++duplicates_;
        return Step::Duplicate;
    }
    if (udelta < kMaxDropout) {
        if (seq < maxSeq_)
            cycles_ += kSeqMod;
        maxSeq_ = seq;
        Advance(udelta);
        ++segmentReceived_;
        return Step::Accepted;
    }
    if (udelta <= kSeqMod - kMaxMisorder) {
        if (seq != badSeq_) {
            badSeq_ = (seq + 1u) & (kSeqMod - 1);
            return Step::Rejected;
        }
        // Two packets in sequence after a big jump: the sender restarted.
        FoldSegment();
        InitSequence(seq);
        segmentReceived_ = 1;
        return Step::Restarted;
    }
    const uint32_t behind = kSeqMod - udelta; // 1..kMaxMisorder
    if (Seen(behind)) {
        ++duplicates_;
        return Step::Duplicate;
    }
    Mark(behind);
    ++late_;
    if (ExtendedMax() >= uint64_t{baseSeq_} + behind)
        ++segmentReceived_;
    return Step::Accepted;
}

// RFC 3550 A.1: a new source starts on probation, its first packet not yet received.
void CRtpStatistics::BeginSource(uint16_t seq)
{
    InitSequence(seq);
    maxSeq_ = static_cast<uint16_t>(seq - 1);
    probation_ = kMinSequential;
    segmentReceived_ = 0;
}

void CRtpStatistics::InitSequence(uint16_t seq)
{
    baseSeq_ = seq;
    maxSeq_ = seq;
    badSeq_ = kNoBadSeq;
    cycles_ = 0;
    probation_ = 0;
    segmentReceived_ = 0;
    seenLow_ = 1;
    seenHigh_ = 0;
}

// Adds the current segment's expected and received to the sums (nothing
// while the source is on probation: it expected nothing yet).
void CRtpStatistics::FoldSegment()
{
    if (!haveSource_ || probation_ > 0)
        return;
    doneExpected_ += ExtendedMax() - baseSeq_ + 1;
    doneReceived_ += segmentReceived_;
    segmentReceived_ = 0;
    probation_ = kMinSequential;
}

bool CRtpStatistics::Seen(uint32_t behind) const
{
    return behind < 64 ? ((seenLow_ >> behind) & 1) != 0 : ((seenHigh_ >> (behind - 64)) & 1) != 0;
}

void CRtpStatistics::Mark(uint32_t behind)
{
    if (behind < 64)
        seenLow_ |= uint64_t{1} << behind;
    else
        seenHigh_ |= uint64_t{1} << (behind - 64);
}

void CRtpStatistics::Advance(uint32_t by)
{
    if (by >= 128) {
        seenHigh_ = 0;
        seenLow_ = 0;
    } else if (by >= 64) {
        seenHigh_ = seenLow_ << (by - 64);
        seenLow_ = 0;
    } else {
        seenHigh_ = (seenHigh_ << by) | (seenLow_ >> (64 - by));
        seenLow_ <<= by;
    }
    seenLow_ |= 1;
}

// RFC 3550 A.8: D = (Rj - Ri) - (Sj - Si) between consecutive packets in
// arrival order, J += (|D| - J) / 16, kept x 16 in integers as the RFC does.
// A change of clock rate rescales J and starts the differences afresh.
void CRtpStatistics::Jitter(uint32_t timestamp, uint64_t arrivalUs, uint32_t clockRate)
{
    if (clockRate != clockRate_) {
        if (clockRate_ != 0) {
            const uint64_t maxUs = JitterUs(jitterMax16_, clockRate_);
            if (maxUs > jitterMaxDoneUs_)
                jitterMaxDoneUs_ = maxUs;
            jitter16_ = jitter16_ * clockRate / clockRate_;
        }
        jitterMax16_ = jitter16_;
        clockRate_ = clockRate;
        haveTransit_ = false;
    }
    if (haveTransit_) {
        const uint64_t elapsedUs = arrivalUs > lastArrivalUs_ ? arrivalUs - lastArrivalUs_ : 0;
        const uint32_t arrivalDelta = ToTimestampUnits(elapsedUs, clockRate);
        const auto d = static_cast<int32_t>(arrivalDelta - (timestamp - lastTimestamp_));
        const uint32_t magnitude = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
        jitter16_ = jitter16_ + magnitude - ((jitter16_ + 8) >> 4);
        if (jitter16_ > jitterMax16_)
            jitterMax16_ = jitter16_;
    }
    haveTransit_ = true;
    if (arrivalUs > lastArrivalUs_)
        lastArrivalUs_ = arrivalUs;
    lastTimestamp_ = timestamp;
}

uint64_t CRtpStatistics::JitterUs(uint64_t jitter16, uint32_t clockRate)
{
    return clockRate == 0 ? 0 : jitter16 * kMicro / (uint64_t{16} * clockRate);
}

CRtpFigures CRtpStatistics::Figures() const
{
    CRtpFigures f;
    f.packets = packets_;
    f.bytes = bytes_;
    f.rtp = rtp_;
    f.rtcp = rtcp_;
    f.other = other_;
    f.expected = doneExpected_;
    f.received = doneReceived_;
    if (haveSource_ && probation_ == 0) {
        f.expected += ExtendedMax() - baseSeq_ + 1;
        f.received += segmentReceived_;
    }
    f.lost = f.expected > f.received ? f.expected - f.received : 0;
    f.duplicates = duplicates_;
    f.late = late_;
    f.ssrcChanges = ssrcChanges_;
    f.jitterUs = JitterUs(jitter16_, clockRate_);
    f.jitterMaxUs = JitterUs(jitterMax16_, clockRate_);
    if (jitterMaxDoneUs_ > f.jitterMaxUs)
        f.jitterMaxUs = jitterMaxDoneUs_;
    f.longestGapUs = longestGapUs_;
    f.clockRate = clockRate_;
    f.drops = drops_;
    return f;
}

// count | packets bytes rtp rtcp other | have source, ssrc, probation, max
// seq, base seq, bad seq, cycles, segment received, seen low, seen high |
// done expected, done received, duplicates, late, SSRC changes | have
// transit, last arrival, last timestamp, clock rate, jitter x 16, its
// highest x 16, highest before (us) | have RTP, last RTP arrival, longest gap
// | count | drops by reason
namespace {
constexpr std::size_t kStateNumbers = 30;
// Far more than any build's drop reasons: a count beyond is damage.
constexpr uint64_t kMaxDropReasons = 64;
} // namespace

void CRtpStatistics::WriteState(CStateWriter &writer) const
{
    const std::array<uint64_t, kStateNumbers> numbers{packets_,
                                                      bytes_,
                                                      rtp_,
                                                      rtcp_,
                                                      other_,
                                                      haveSource_ ? 1u : 0u,
                                                      ssrc_,
                                                      static_cast<uint64_t>(probation_),
                                                      maxSeq_,
                                                      baseSeq_,
                                                      badSeq_,
                                                      cycles_,
                                                      segmentReceived_,
                                                      seenLow_,
                                                      seenHigh_,
                                                      doneExpected_,
                                                      doneReceived_,
                                                      duplicates_,
                                                      late_,
                                                      ssrcChanges_,
                                                      haveTransit_ ? 1u : 0u,
                                                      lastArrivalUs_,
                                                      lastTimestamp_,
                                                      clockRate_,
                                                      jitter16_,
                                                      jitterMax16_,
                                                      jitterMaxDoneUs_,
                                                      haveRtp_ ? 1u : 0u,
                                                      lastRtpUs_,
                                                      longestGapUs_};
    writer.Number(numbers.size());
    for (const uint64_t value : numbers)
        writer.Number(value);
    writer.Number(CRelayDrops::kReasons);
    for (std::size_t i = 0; i < CRelayDrops::kReasons; ++i)
        writer.Number(drops_.Count(static_cast<RelayDrop>(i)));
}

bool CRtpStatistics::ReadState(CStateReader &reader)
{
    using Status = CStateReader::Status;
    uint64_t count = 0;
    if (reader.Number(count) != Status::Ok || count < kStateNumbers)
        return false;
    std::array<uint64_t, kStateNumbers> n{};
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        if (reader.Number(value) != Status::Ok)
            return false;
        if (i < kStateNumbers)
            n[i] = value;
    }
    uint64_t reasons = 0;
    if (reader.Number(reasons) != Status::Ok || reasons > kMaxDropReasons)
        return false;
    CRelayDrops drops;
    for (uint64_t i = 0; i < reasons; ++i) {
        uint64_t value = 0;
        if (reader.Number(value) != Status::Ok)
            return false;
        // A reason this build does not know is left out.
        if (i < CRelayDrops::kReasons)
            drops.Set(static_cast<RelayDrop>(i), value);
    }
    // What the relay step relies on: flags, sequence numbers in 16 bits (a
    // bad one in 17), whole wraps, probation within its start, a rate that
    // Add could have taken.
    const bool flags = n[5] <= 1 && n[20] <= 1 && n[27] <= 1;
    const bool sequence = n[6] <= UINT32_MAX && n[7] <= kMinSequential && n[8] <= UINT16_MAX && n[9] <= UINT16_MAX &&
                          n[10] <= kNoBadSeq && n[11] % kSeqMod == 0;
    const bool jitter = n[22] <= UINT32_MAX && n[23] <= kMaxClockRate;
    if (!flags || !sequence || !jitter)
        return false;
    packets_ = n[0];
    bytes_ = n[1];
    rtp_ = n[2];
    rtcp_ = n[3];
    other_ = n[4];
    haveSource_ = n[5] != 0;
    ssrc_ = static_cast<uint32_t>(n[6]);
    probation_ = static_cast<int>(n[7]);
    maxSeq_ = static_cast<uint16_t>(n[8]);
    baseSeq_ = static_cast<uint16_t>(n[9]);
    badSeq_ = static_cast<uint32_t>(n[10]);
    cycles_ = n[11];
    segmentReceived_ = n[12];
    seenLow_ = n[13];
    seenHigh_ = n[14];
    doneExpected_ = n[15];
    doneReceived_ = n[16];
    duplicates_ = n[17];
    late_ = n[18];
    ssrcChanges_ = n[19];
    haveTransit_ = n[20] != 0;
    lastArrivalUs_ = n[21];
    lastTimestamp_ = static_cast<uint32_t>(n[22]);
    clockRate_ = static_cast<uint32_t>(n[23]);
    jitter16_ = n[24];
    jitterMax16_ = n[25];
    jitterMaxDoneUs_ = n[26];
    haveRtp_ = n[27] != 0;
    lastRtpUs_ = n[28];
    longestGapUs_ = n[29];
    drops_ = drops;
    return true;
}
