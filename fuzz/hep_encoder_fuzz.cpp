// Encodes HEP v3 messages of arbitrary strings into buffers of arbitrary
// size and reads them back: either nothing is written (too long) or the
// header's length is the result, the chunks tile the message exactly and the
// payload chunk carries the payload.
#include "records/HepEncoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// Reads a big-endian 16-bit field, high byte first: the bytes 0x01 0x02 give 258.
unsigned Load16(const unsigned char *p)
{
    return (unsigned{p[0]} << 8) | p[1];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    // Four control bytes are needed: two for the capacity and two for where the strings split.
    if (size < 4)
        return 0;
    // The first two bytes, big-endian, doubled, so the capacity is even and between 0 and 131070:
    // bytes 0x00 0x40 give 128.
    const int capacity = (bytes[0] << 8 | bytes[1]) * 2;
    const std::string_view rest(reinterpret_cast<const char *>(bytes + 4), size - 4);
    // The rest is cut in three at fractions bytes[2]/256 and bytes[3]/256: with 100 bytes,
    // bytes[2]=128 and bytes[3]=64, a is 50 and b is 50+50*64/256=62, so the key gets 50 bytes,
    // the Call-ID 12 and the payload 38.
    const std::size_t a = rest.size() * bytes[2] / 256;
    const std::size_t b = a + (rest.size() - a) * bytes[3] / 256;
    CHepPacket p;
    p.authKey = rest.substr(0, a);
    p.correlationId = rest.substr(a, b - a);
    p.payload = rest.substr(b);
    // Short inputs give negative times: size 4 gives 4000012-5000000 = -999988.
    p.unixUs = static_cast<int64_t>(size) * 1'000'003 - 5'000'000;

    // One guard byte past the capacity, also 0xA5, catches a write beyond the buffer.
    std::vector<unsigned char> out(static_cast<std::size_t>(capacity) + 1, 0xA5);
    const int length = CHepEncoder::Encode(p, reinterpret_cast<char *>(out.data()), capacity);
    if (length == 0) {
        // Zero is allowed only when the message cannot fit or is over the encoder's maximum, and
        // then every byte, the guard included, must still be 0xA5.
        Check(CHepEncoder::Length(p) > capacity || CHepEncoder::Length(p) > CHepEncoder::kMaxMessage);
        for (unsigned char c : out)
            Check(c == 0xA5);
        return 0;
    }
    Check(length == CHepEncoder::Length(p) && length <= capacity && out[static_cast<std::size_t>(length)] == 0xA5);
    Check(std::memcmp(out.data(), "HEP3", 4) == 0 && Load16(out.data() + 4) == static_cast<unsigned>(length));
    std::size_t pos = CHepEncoder::kHeader;
    bool payloadSeen = false;
    while (pos < static_cast<std::size_t>(length)) {
        // Each chunk head must fit in what is left before reading its fields.
        Check(static_cast<std::size_t>(length) - pos >= CHepEncoder::kChunkHead);
        const unsigned type = Load16(out.data() + pos + 2);
        const unsigned chunk = Load16(out.data() + pos + 4);
        // The first field of each chunk head must be zero, and a chunk can neither be shorter than
        // its head nor run past the message.
        Check(Load16(out.data() + pos) == 0 && chunk >= CHepEncoder::kChunkHead &&
              pos + chunk <= static_cast<std::size_t>(length));
        if (type == 0x000f) {
            Check(chunk - CHepEncoder::kChunkHead == p.payload.size());
            // An empty payload is not compared, since the view's data pointer may be null.
            Check(p.payload.empty() || std::memcmp(out.data() + pos + 6, p.payload.data(), p.payload.size()) == 0);
            payloadSeen = true;
        }
        pos += chunk;
    }
    // Landing exactly on the length proves the chunks tile the message with no gap or overhang.
    Check(pos == static_cast<std::size_t>(length) && payloadSeen);
    return 0;
}
