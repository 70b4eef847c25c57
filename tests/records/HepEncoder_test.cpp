// HEP v3 messages against bytes decoded by hand.
#include "records/HepEncoder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks CHepEncoder::Encode against HEP3 messages written out in hex. Each message starts with
// "HEP3" and a 16-bit total length, followed by chunks. Every chunk is a 16-bit vendor, a 16-bit
// type and a 16-bit length that counts its own 6-byte header, then the value, all big-endian.
// Options builds one SIP packet whose 114 bytes are spelled out chunk by chunk, and the other
// tests change parts of it. Encode returns the number of bytes written, or 0 when the buffer is
// null or too small, or when the message would exceed the length field.
std::string Hex(const char *data, int length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < length; ++i) {
        // The byte is cast to unsigned char so that values above 0x7f do not turn negative before
        // the shift and the mask.
        const auto b = static_cast<unsigned char>(data[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

CHepPacket Options()
{
    CHepPacket p;
    p.sourceIp = inet_addr("192.0.2.1");
    p.destinationIp = inet_addr("198.51.100.2");
    p.sourcePort = 5060;
    p.destinationPort = 5080;
    p.unixUs = 1'700'000'000'123'456;
    p.protocolType = CHepEncoder::kProtocolSip;
    p.captureId = 2001;
    p.authKey = "pw";
    p.payload = "OPTIONS";
    return p;
}

TEST(HepEncoder, GoldenBytesOfOneMessage)
{
    // The buffer is filled with 0x7e so that any byte written past the reported length can be
    // seen.
    std::vector<char> out(200, '\x7e');
    // 114 = the 6-byte header plus chunks of 7+7+10+10+8+8+10+10+7+10+8+13 bytes; the last is 6 +
    // 7 for "OPTIONS".
    ASSERT_EQ(CHepEncoder::Encode(Options(), out.data(), static_cast<int>(out.size())), 114);
    const std::string expected = "4845503300"
                                 "72" // "HEP3", 114 bytes in all
                                 "0000000100070"
                                 "2" // family: IPv4
                                 "000000020007"
                                 "11" // protocol: UDP
                                 "00000003000a"
                                 "c0000201" // 192.0.2.1
                                 "00000004000a"
                                 "c6336402" // 198.51.100.2
                                 "000000070008"
                                 "13c4" // 5060
                                 "000000080008"
                                 "13d8" // 5080
                                 "00000009000a"
                                 "6553f100" // 1700000000 s
                                 "0000000a000a"
                                 "0001e240" // 123456 us
                                 "0000000b0007"
                                 "01" // SIP
                                 "0000000c000a"
                                 "000007d1" // capture id 2001
                                 "0000000e0008"
                                 "7077" // auth key "pw"
                                 "0000000f000d"
                                 "4f5054494f4e53"; // "OPTIONS"
    EXPECT_EQ(Hex(out.data(), 114), expected);
    EXPECT_EQ(out[114], '\x7e'); // nothing beyond
}

TEST(HepEncoder, CorrelationIdBeforeThePayloadAndNoAuthKeyWhenUnset)
{
    CHepPacket p = Options();
    p.authKey = {};
    p.correlationId = "c1";
    p.protocolType = CHepEncoder::kProtocolQualityJson;
    p.payload = "{}";
    std::vector<char> out(200);
    const int length = CHepEncoder::Encode(p, out.data(), static_cast<int>(out.size()));
    // The assert only passes when kFixedChunks equals the 87 bytes up to and including the capture
    // id (70 through the microseconds, plus 7 and 10). So the total is 6+87+8+8 = 109, with the
    // correlation and payload chunks at 8 bytes each.
    ASSERT_EQ(length, 6 + CHepEncoder::kFixedChunks + 8 + 8);
    // The 6-byte header and the 70 bytes of family, protocol, address, port and time chunks are
    // skipped; their layout does not change here.
    const std::string tail = Hex(out.data() + 6 + 70, length - 6 - 70);
    // The correlation chunk (type 0x0011) comes before the payload chunk (0x000f), and no 0x000e
    // chunk appears because the auth key is empty.
    EXPECT_EQ(tail, "0000000b0007"
                    "05"
                    "0000000c000a"
                    "000007d1"
                    "000000110008"
                    "6331"
                    "0000000f0008"
                    "7b7d");
}

TEST(HepEncoder, WritesNothingWhenItDoesNotFit)
{
    const CHepPacket p = Options();
    std::vector<char> out(200, '\x7e');
    // 113 is one byte short of the 114 needed. Neither the short buffer nor the null one may be
    // touched, and the check below confirms the sentinel fill survives.
    EXPECT_EQ(CHepEncoder::Encode(p, out.data(), 113), 0);
    EXPECT_EQ(CHepEncoder::Encode(p, nullptr, 200), 0);
    EXPECT_EQ(out, std::vector<char>(200, '\x7e'));

    // the length field's bound: 65535 fits exactly, one more does not
    std::string payload(CHepEncoder::kMaxMessage - 114 + 7, 'x');
    CHepPacket big = p;
    big.payload = payload;
    std::vector<char> room(70000);
    // Options is 114 bytes with a 7-byte payload, so a payload of kMaxMessage - 107 bytes makes
    // the message exactly kMaxMessage long, and the return value shows that to be 65535.
    EXPECT_EQ(CHepEncoder::Encode(big, room.data(), static_cast<int>(room.size())), 65535);
    // The total-length field at offsets 4 and 5 holds 0xffff in big-endian order.
    EXPECT_EQ(static_cast<unsigned char>(room[4]), 0xff);
    EXPECT_EQ(static_cast<unsigned char>(room[5]), 0xff);
    payload += 'x';
    big.payload = payload;
    // One byte more cannot be expressed in 16 bits, so nothing is encoded.
    EXPECT_EQ(CHepEncoder::Encode(big, room.data(), static_cast<int>(room.size())), 0);
}

TEST(HepEncoder, TimesBefore1970AreZero)
{
    CHepPacket p = Options();
    // A time before 1970 is written as 0 seconds and 0 microseconds rather than wrapping into a
    // huge unsigned value.
    p.unixUs = -5;
    std::vector<char> out(200);
    ASSERT_GT(CHepEncoder::Encode(p, out.data(), 200), 0);
    // Offset 6+50 is the seconds chunk: the header plus chunks of 7, 7, 10, 10, 8 and 8 bytes. The
    // 20 bytes read cover both time chunks.
    EXPECT_EQ(Hex(out.data() + 6 + 50, 20), "00000009000a00000000"
                                            "0000000a000a00000000");
}

} // namespace
