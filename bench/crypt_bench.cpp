// Cipher throughput and the relay's per-datagram cipher work, side by side
// with OpenSSL's Blowfish ECB as the yardstick.
#include "crypt/Blowfish.h"
#include "crypt/DataCryptRTP.h"
#include "crypt/SipEnvelope.h"
#include "crypt/TunnelCipher.h"

#define OPENSSL_SUPPRESS_DEPRECATED // BF_* is the deprecated low-level API, used here only for reference
#include <openssl/blowfish.h>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

constexpr int kBulk = 4096;       // bytes per bulk ECB pass
constexpr int kRtpPacket = 172;   // 12-byte header, 160 bytes of audio
constexpr int kRtpEnvelope = 200; // its envelope
constexpr int kSipText = 600;     // a typical SIP request
constexpr int kSipEnvelope = 480; // an envelope the size of a REGISTER
constexpr int kOpenSslBlock = 8;

std::vector<unsigned char> Filler(int length)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return bytes;
}

const BF_KEY &OpenSslKey()
{
    static const BF_KEY key = [] {
        BF_KEY k;
        BF_set_key(&k, static_cast<int>(TunnelCipher::kKey.size()), TunnelCipher::kKey.data());
        return k;
    }();
    return key;
}

void OpenSslEcb(const unsigned char *in, unsigned char *out, int length)
{
    const BF_KEY &key = OpenSslKey();
    for (int k = 0; k < length; k += kOpenSslBlock)
        BF_ecb_encrypt(in + k, out + k, &key, BF_ENCRYPT);
}

void BM_OpenSslEcb(benchmark::State &state)
{
    const int length = static_cast<int>(state.range(0));
    const auto in = Filler(length);
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        OpenSslEcb(in.data(), out.data(), length);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_OpenSslEcb)->Arg(kBulk)->Arg(kRtpEnvelope);

void BM_Encode(benchmark::State &state)
{
    const int length = static_cast<int>(state.range(0));
    const auto in = Filler(length);
    std::vector<unsigned char> out(in.size());
    const CBlowfish &cipher = TunnelCipher::Keyed();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.Encode(in.data(), out.data(), length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_Encode)->Arg(kBulk)->Arg(kRtpEnvelope);

void BM_Decode(benchmark::State &state)
{
    const int length = static_cast<int>(state.range(0));
    const auto in = Filler(length);
    std::vector<unsigned char> out(in.size());
    const CBlowfish &cipher = TunnelCipher::Keyed();
    for (auto _ : state) {
        cipher.Decode(in.data(), out.data(), length);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_Decode)->Arg(kBulk);

// What keying a fresh object per datagram would cost on top of the work.
void BM_KeySchedule(benchmark::State &state)
{
    CBlowfish cipher;
    for (auto _ : state) {
        cipher.Initialize(TunnelCipher::kKey.data(), static_cast<int>(TunnelCipher::kKey.size()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_KeySchedule);

// The relay's step for a datagram from the user: test, then open.
void BM_RtpTestAndOpen(benchmark::State &state)
{
    const auto packet = Filler(kRtpPacket);
    std::array<char, kRtpEnvelope> envelope{};
    int envelopeLength = 0;
    CDataCryptRTP().EncryptData(reinterpret_cast<const char *>(packet.data()), kRtpPacket, envelope.data(),
                                envelopeLength);
    std::array<char, kRtpEnvelope> out{};
    for (auto _ : state) {
        CDataCryptRTP rtp;
        int opened = 0;
        if (rtp.IsEncrypted(envelope.data(), envelopeLength))
            rtp.DecryptData(envelope.data(), envelopeLength, out.data(), opened);
        benchmark::DoNotOptimize(opened);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RtpTestAndOpen);

// The same step with one decryption.
void BM_RtpOpen(benchmark::State &state)
{
    const auto packet = Filler(kRtpPacket);
    std::array<char, kRtpEnvelope> envelope{};
    int envelopeLength = 0;
    CDataCryptRTP().EncryptData(reinterpret_cast<const char *>(packet.data()), kRtpPacket, envelope.data(),
                                envelopeLength);
    std::array<char, kRtpEnvelope> out{};
    for (auto _ : state) {
        int opened = 0;
        benchmark::DoNotOptimize(CDataCryptRTP().Open(envelope.data(), envelopeLength, out.data(), opened));
        benchmark::DoNotOptimize(opened);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RtpOpen);

// A plain packet from the far side is tested before it is wrapped: the test
// alone, and the relay's opening, which must find no envelope as cheaply.
void BM_RtpPlainTest(benchmark::State &state)
{
    const auto packet = Filler(kRtpPacket);
    const auto *data = reinterpret_cast<const char *>(packet.data());
    std::array<char, kRtpEnvelope> out{};
    for (auto _ : state) {
        int opened = 0;
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(CDataCryptRTP().IsEncrypted(data, kRtpPacket));
        else
            benchmark::DoNotOptimize(CDataCryptRTP().Open(data, kRtpPacket, out.data(), opened));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RtpPlainTest)->ArgName("open")->Arg(0)->Arg(1);

// The relay's step for a datagram from the far side: wrap it.
void BM_RtpWrap(benchmark::State &state)
{
    const auto packet = Filler(kRtpPacket);
    std::array<char, kRtpEnvelope> out{};
    for (auto _ : state) {
        int wrapped = 0;
        CDataCryptRTP().EncryptData(reinterpret_cast<const char *>(packet.data()), kRtpPacket, out.data(), wrapped);
        benchmark::DoNotOptimize(wrapped);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RtpWrap);

// The send step's wrap and the intake's opening of one SIP envelope; the
// argument is the text's length (460 bytes make a 480-byte envelope).
void BM_SipWrapAndOpen(benchmark::State &state)
{
    const int length = static_cast<int>(state.range(0));
    const auto text = Filler(length);
    const int envelopeRoom = CBlowfish::GetOutputLength(length + CSipEnvelope::kPrefix);
    std::vector<char> envelope(static_cast<std::size_t>(envelopeRoom));
    std::vector<char> opened(static_cast<std::size_t>(envelopeRoom - CSipEnvelope::kPrefix));
    for (auto _ : state) {
        CSipEnvelope crypt;
        int envelopeLength = 0;
        int openedLength = 0;
        crypt.EncryptData(reinterpret_cast<const char *>(text.data()), length, envelope.data(), envelopeLength);
        crypt.DecryptData(envelope.data(), envelopeLength, opened.data(), openedLength);
        benchmark::DoNotOptimize(openedLength);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_SipWrapAndOpen)->Arg(kSipEnvelope - CSipEnvelope::kPrefix)->Arg(kSipText);

// The intake's opening alone, of an envelope of the argument's size.
void BM_SipOpen(benchmark::State &state)
{
    const int length = static_cast<int>(state.range(0));
    const auto envelope = Filler(length);
    std::vector<char> opened(static_cast<std::size_t>(CBlowfish::GetOutputLength(length) - CSipEnvelope::kPrefix));
    for (auto _ : state) {
        int openedLength = 0;
        CSipEnvelope().DecryptData(reinterpret_cast<const char *>(envelope.data()), length, opened.data(),
                                   openedLength);
        benchmark::DoNotOptimize(openedLength);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_SipOpen)->Arg(kSipEnvelope);

} // namespace

BENCHMARK_MAIN();
