// Feeds the RTP statistics arbitrary datagram sequences and checks that their
// figures stay consistent: every datagram counted once by kind, bytes summed,
// never more received than expected, loss = expected - received, duplicates
// and late packets only among RTP, no gap longer than the time that passed.
//
// Input, repeated: one op byte, then
//   op bit 7 set:   (op & 63) raw bytes, a datagram as it is
//   op bit 7 clear: an RTP packet of source op & 3 at clock (op >> 2) & 3:
//                   seq (2 bytes), timestamp step (1 byte x 40),
//                   arrival step (1 byte x 997 us)
#include "records/RtpStatistics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    constexpr std::array<uint32_t, 4> kClocks = {8000, 48000, 0, 4'000'000'000u};
    CRtpStatistics stats;
    uint64_t packets = 0, totalBytes = 0, rtpSeen = 0;
    uint64_t now = 0, first = 0;
    uint32_t timestamp = 0;
    std::size_t pos = 0;
    while (pos < size) {
        const uint8_t op = bytes[pos++];
        if (op & 0x80) {
            const std::size_t length = op & 63;
            if (size - pos < length)
                break;
            const char *data = reinterpret_cast<const char *>(bytes + pos);
            if (CRtpStatistics::Classify(data, static_cast<int>(length)) == CRtpStatistics::Kind::Rtp)
                ++rtpSeen;
            stats.Add(data, static_cast<int>(length), now, kClocks[(op >> 2) & 3]);
            pos += length;
        } else {
            if (size - pos < 4)
                break;
            std::array<char, 20> packet{};
            packet[0] = static_cast<char>(0x80);
            packet[1] = static_cast<char>(op & 0x7F & ~0x40); // never the RTCP range
            packet[2] = static_cast<char>(bytes[pos]);
            packet[3] = static_cast<char>(bytes[pos + 1]);
            timestamp += bytes[pos + 2] * 40u;
            for (int i = 0; i < 4; ++i) {
                packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
                packet[8 + i] = static_cast<char>(op & 3);
            }
            now += bytes[pos + 3] * 997u;
            pos += 4;
            stats.Add(packet.data(), static_cast<int>(packet.size()), now, kClocks[(op >> 2) & 3]);
            ++rtpSeen;
            totalBytes += packet.size();
            ++packets;
            continue;
        }
        totalBytes += op & 63;
        ++packets;
    }
    const CRtpFigures f = stats.Figures();
    Check(f.packets == packets);
    Check(f.bytes == totalBytes);
    Check(f.rtp + f.rtcp + f.other == f.packets);
    Check(f.rtp == rtpSeen);
    Check(f.received <= f.expected);
    Check(f.lost == f.expected - f.received);
    Check(f.received + f.duplicates <= f.rtp);
    Check(f.duplicates + f.late <= f.rtp);
    Check(f.ssrcChanges == 0 || f.ssrcChanges < f.rtp);
    Check(f.longestGapUs <= now - first);
    Check(f.jitterUs <= f.jitterMaxUs);
    Check(f.LossPpm() <= 1'000'000);
    Check(f.rtp == 0 || (f.clockRate >= 1 && f.clockRate <= CRtpStatistics::kMaxClockRate));
    return 0;
}
