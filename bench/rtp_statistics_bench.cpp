// The cost per packet of the relay's RTP statistics (the clock rate looked up
// by payload type, then CRtpStatistics::Add), beside the relay's own
// per-packet work on the same packet: wrapping it into an envelope.
#include "crypt/DataCryptRTP.h"
#include "records/RtpClockRates.h"
#include "records/RtpStatistics.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRtpPacket = 172; // 12-byte header, 160 bytes of audio

std::array<char, kRtpPacket> Packet()
{
    std::array<char, kRtpPacket> p{};
    for (int i = 0; i < kRtpPacket; ++i)
        p[static_cast<std::size_t>(i)] = static_cast<char>(i * 37 + 11);
    p[0] = static_cast<char>(0x80);
    p[1] = 0; // PCMU
    p[8] = 0x12;
    return p;
}

void SetSequence(std::array<char, kRtpPacket> &p, uint16_t seq, uint32_t timestamp)
{
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i)
        p[static_cast<std::size_t>(4 + i)] = static_cast<char>(timestamp >> (24 - 8 * i));
}

// Offsets from the running sequence: mostly in order, with a loss, a
// duplicate and a swapped pair in every 16 packets.
std::vector<int> Disorder()
{
    std::vector<int> offsets;
    for (int block = 0; block < 64; ++block)
        for (int i = 0; i < 16; ++i)
            offsets.push_back(i == 3 ? 4 : i == 4 ? 3 : i == 9 ? 8 : i == 12 ? 13 : i);
    return offsets;
}

void BM_RtpStatistics(benchmark::State &state)
{
    const bool disorder = state.range(0) != 0;
    const std::vector<int> offsets = disorder ? Disorder() : std::vector<int>(1024, 0);
    CRtpClockRates rates;
    rates.Read("m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n");
    CRtpStatistics stats;
    std::array<char, kRtpPacket> p = Packet();
    uint32_t n = 0;
    uint64_t now = 0;
    for (auto _ : state) {
        const uint32_t i = n / 16 * 16 + static_cast<uint32_t>(disorder ? offsets[n % offsets.size()] : n % 16);
        SetSequence(p, static_cast<uint16_t>(i), i * 160);
        now += 20'000 + (n % 7) * 300;
        stats.Add(p.data(), kRtpPacket, now, rates.OfPacket(p.data(), kRtpPacket));
        ++n;
    }
    benchmark::DoNotOptimize(stats.Figures());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpStatistics)->ArgName("disorder")->Arg(0)->Arg(1);

// The peer: the relay wraps every packet from the far side.
void BM_RtpWrapPeer(benchmark::State &state)
{
    std::array<char, kRtpPacket> p = Packet();
    std::array<char, kRtpPacket + CDataCryptRTP::kHead + 8> out{};
    uint32_t n = 0;
    for (auto _ : state) {
        SetSequence(p, static_cast<uint16_t>(n), n * 160);
        int length = 0;
        CDataCryptRTP().EncryptData(p.data(), kRtpPacket, out.data(), length);
        benchmark::DoNotOptimize(out.data());
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpWrapPeer);

} // namespace

BENCHMARK_MAIN();
