// HEP v3 messages, written chunk by chunk into the caller's buffer.
#include "records/HepEncoder.h"

#include <cstring>

namespace {

constexpr uint16_t kVendorGeneric = 0;
constexpr uint16_t kFamily = 0x0001;
constexpr uint16_t kProtocol = 0x0002;
constexpr uint16_t kSourceIPv4 = 0x0003;
constexpr uint16_t kDestinationIPv4 = 0x0004;
constexpr uint16_t kSourcePort = 0x0007;
constexpr uint16_t kDestinationPort = 0x0008;
constexpr uint16_t kSeconds = 0x0009;
constexpr uint16_t kMicroseconds = 0x000a;
constexpr uint16_t kProtocolType = 0x000b;
constexpr uint16_t kCaptureId = 0x000c;
constexpr uint16_t kAuthKey = 0x000e;
constexpr uint16_t kPayload = 0x000f;
constexpr uint16_t kCorrelationId = 0x0011;
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kUdp = 17;

// Chunk lengths: head plus a value of 1, 2 or 4 bytes.
constexpr int k8 = CHepEncoder::kChunkHead + 1;
constexpr int k16 = CHepEncoder::kChunkHead + 2;
constexpr int k32 = CHepEncoder::kChunkHead + 4;
// Three 1-byte chunks (family, protocol, protocol type) at 7 bytes each, two 2-byte chunks (the
// ports) at 8, and five 4-byte chunks (two addresses, seconds, microseconds, capture id) at 10
// give 21 + 16 + 50 = 87.
static_assert(CHepEncoder::kFixedChunks == 3 * k8 + 2 * k16 + 5 * k32);

// Writes forward from out with no bound of its own. Encode checks Length against the capacity
// first, so every byte written here must also be counted in Length.
class CWriter {
public:
    explicit CWriter(char *out) : p_(reinterpret_cast<unsigned char *>(out)) {}
    void U8(uint8_t v) { *p_++ = v; }
    // Big-endian: the high byte goes first, so 0x1234 goes out as 0x12 0x34.
    void U16(uint16_t v)
    {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void Bytes(const void *data, std::size_t size)
    {
        // An empty string_view may carry a null data pointer, which memcpy must not be given even
        // for zero bytes.
        if (size > 0)
            std::memcpy(p_, data, size);
        p_ += size;
    }
    void Head(uint16_t type, std::size_t valueSize)
    {
        U16(kVendorGeneric);
        U16(type);
        // A chunk's length counts its 6 head bytes: a 1-byte value gives 7. The cast cannot lose
        // bits once the whole message has passed the kMaxMessage check.
        U16(static_cast<uint16_t>(CHepEncoder::kChunkHead + valueSize));
    }
    void Chunk8(uint16_t type, uint8_t v)
    {
        Head(type, 1);
        U8(v);
    }
    void Chunk16(uint16_t type, uint16_t v)
    {
        Head(type, 2);
        U16(v);
    }
    void Chunk32(uint16_t type, uint32_t v)
    {
        Head(type, 4);
        U32(v);
    }
    // An address already in network order goes out byte for byte.
    void ChunkAddress(uint16_t type, uint32_t networkOrder)
    {
        Head(type, 4);
        Bytes(&networkOrder, 4);
    }
    void ChunkText(uint16_t type, std::string_view text)
    {
        Head(type, text.size());
        Bytes(text.data(), text.size());
    }

private:
    unsigned char *p_;
};

int64_t Optional(std::string_view text)
{
    // An empty text adds no bytes, matching Encode, which leaves out that chunk.
    return text.empty() ? 0 : CHepEncoder::kChunkHead + static_cast<int64_t>(text.size());
}

} // namespace

int64_t CHepEncoder::Length(const CHepPacket &packet)
{
    // The payload chunk is always counted, even when the payload is empty: an empty packet with no
    // optional texts gives 6 + 87 + 6 = 99.
    return kHeader + kFixedChunks + Optional(packet.authKey) + Optional(packet.correlationId) + kChunkHead +
           static_cast<int64_t>(packet.payload.size());
}

int CHepEncoder::Encode(const CHepPacket &packet, char *out, int capacity)
{
    const int64_t length = Length(packet);
    // Checked in 64 bits before anything is written, so neither the uint16 length field nor the
    // buffer can overflow.
    if (out == nullptr || length > kMaxMessage || length > capacity)
        return 0;
    // Times before 1970 become 0, so neither part below is negative. For example, 1,500,000 us
    // gives 1 second and 500000 microseconds.
    const int64_t unixUs = packet.unixUs > 0 ? packet.unixUs : 0;
    CWriter w(out);
    w.Bytes("HEP3", 4);
    w.U16(static_cast<uint16_t>(length));
    w.Chunk8(kFamily, kAfInet);
    w.Chunk8(kProtocol, kUdp);
    w.ChunkAddress(kSourceIPv4, packet.sourceIp);
    w.ChunkAddress(kDestinationIPv4, packet.destinationIp);
    w.Chunk16(kSourcePort, packet.sourcePort);
    w.Chunk16(kDestinationPort, packet.destinationPort);
    w.Chunk32(kSeconds, static_cast<uint32_t>(unixUs / 1'000'000));
    w.Chunk32(kMicroseconds, static_cast<uint32_t>(unixUs % 1'000'000));
    w.Chunk8(kProtocolType, packet.protocolType);
    w.Chunk32(kCaptureId, packet.captureId);
    if (!packet.authKey.empty())
        w.ChunkText(kAuthKey, packet.authKey);
    if (!packet.correlationId.empty())
        w.ChunkText(kCorrelationId, packet.correlationId);
    w.ChunkText(kPayload, packet.payload);
    return static_cast<int>(length);
}
