// The RTP envelope: layout, sizes, the relay's test for the magic, and the
// length field's bounds when opening.
#include "crypt/DataCryptRTP.h"

#include "CryptTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace crypt_test;

constexpr int kHead = 28;

std::vector<char> Wrap(const std::vector<char> &packet)
{
    std::vector<char> envelope(
        static_cast<std::size_t>(CBlowfish::GetOutputLength(static_cast<int>(packet.size()) + kHead)));
    int length = -1;
    CDataCryptRTP().EncryptData(packet.data(), static_cast<int>(packet.size()), envelope.data(), length);
    EXPECT_EQ(length, static_cast<int>(envelope.size()));
    return envelope;
}

// Opens into a buffer of exactly the documented room (the datagram's length)
// filled with a marker, so bytes written past the count show.
std::vector<char> Open(const std::vector<char> &datagram, int &count)
{
    std::vector<char> out(datagram.size(), '#');
    count = -1;
    CDataCryptRTP().DecryptData(datagram.data(), static_cast<int>(datagram.size()), out.data(), count);
    EXPECT_TRUE(std::all_of(out.begin() + std::max(count, 0), out.end(), [](char b) { return b == '#'; }));
    return out;
}

// An envelope sealed by hand: any prefix, the magic, a length field that need
// not match the packet bytes that follow.
std::vector<char> Handmade(std::int32_t field, const std::vector<char> &packet)
{
    std::vector<char> plain = Pattern(kPrefix, 99);
    for (unsigned char b : {0x03, 0x17, 0x43, 0x21})
        plain.push_back(static_cast<char>(b));
    const auto v = static_cast<std::uint32_t>(field);
    for (int i = 0; i < 4; ++i)
        plain.push_back(static_cast<char>(v >> (8 * i)));
    plain.insert(plain.end(), packet.begin(), packet.end());
    plain.resize(static_cast<std::size_t>(CBlowfish::GetOutputLength(static_cast<int>(plain.size()))), 0);
    return SealWhole(plain);
}

TEST(RtpEnvelope, WrapsToPrefixMagicLengthPacketAndFill)
{
    struct Case {
        int packet;
        int envelope;
    };
    const std::vector<Case> cases = {{0, 32},  {3, 32},    {4, 32},    {5, 40},
                                     {33, 64}, {172, 200}, {600, 632}, {CDataCryptRTP::kMaxPacket, 64000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packet);
        const auto packet = Pattern(c.packet);
        const std::time_t before = std::time(nullptr);
        const auto envelope = Wrap(packet);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(static_cast<int>(envelope.size()), c.envelope);

        const auto plain = OpenWhole(envelope);
        const Prefix prefix = PrefixOf(plain);
        EXPECT_TRUE(prefix == PrefixForSecond(before) || prefix == PrefixForSecond(after));
        const std::vector<char> magicAndLength(plain.begin() + 20, plain.begin() + 28);
        const auto n = static_cast<std::uint32_t>(c.packet);
        EXPECT_EQ(magicAndLength, (std::vector<char>{0x03, 0x17, 0x43, 0x21, static_cast<char>(n & 0xFF),
                                                     static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16), 0}));
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), plain.begin() + kHead));
        EXPECT_TRUE(std::all_of(plain.begin() + kHead + c.packet, plain.end(), [](char b) { return b == 0; }));

        // The relay's road: the test says enveloped, the opening gives the
        // packet back whole, however long.
        EXPECT_EQ(CDataCryptRTP().IsEncrypted(envelope.data(), static_cast<int>(envelope.size())), 1);
        int count = 0;
        const auto opened = Open(envelope, count);
        ASSERT_EQ(count, c.packet);
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), opened.begin()));
    }
}

TEST(RtpEnvelope, PacketTooLongOrNegativeIsNotWrapped)
{
    const auto packet = Pattern(CDataCryptRTP::kMaxPacket + 1);
    for (int length : {CDataCryptRTP::kMaxPacket + 1, -1, INT_MIN}) {
        SCOPED_TRACE(length);
        std::vector<char> out(16, 'x');
        int outLength = -1;
        CDataCryptRTP().EncryptData(packet.data(), length, out.data(), outLength);
        EXPECT_EQ(outLength, 0);
        EXPECT_EQ(out, std::vector<char>(16, 'x'));
    }
}

TEST(RtpEnvelope, SameSecondGivesSamePrefix)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const auto first = OpenWhole(Wrap(Pattern(172, 1)));
        const auto second = OpenWhole(Wrap(Pattern(40, 2)));
        if (std::time(nullptr) != before)
            continue;
        EXPECT_EQ(PrefixOf(first), PrefixOf(second));
        return;
    }
    FAIL() << "the clock never held still for one second";
}

TEST(RtpEnvelope, OnlyTheMagicBlockDecidesTheTest)
{
    CDataCryptRTP rtp;
    auto plainRtp = Pattern(172);
    plainRtp[0] = static_cast<char>(0x80); // version 2 header, as the far side sends
    EXPECT_EQ(rtp.IsEncrypted(plainRtp.data(), 172), 0);

    // Same layout under another key: no magic.
    auto otherKey = std::make_unique<CBlowfish>();
    const unsigned char key[] = "another key entirely";
    otherKey->Initialize(key, 20);
    const auto plain = OpenWhole(Wrap(Pattern(172)));
    std::vector<char> foreign(plain.size());
    otherKey->Encode(reinterpret_cast<const unsigned char *>(plain.data()),
                     reinterpret_cast<unsigned char *>(foreign.data()), static_cast<int>(plain.size()));
    EXPECT_EQ(rtp.IsEncrypted(foreign.data(), static_cast<int>(foreign.size())), 0);

    // Garbage around an intact magic block (bytes 16 to 23) still tests 1: nothing else is read.
    const auto envelope = Wrap(Pattern(172));
    auto mixed = Pattern(200, 5);
    std::copy(envelope.begin() + 16, envelope.begin() + 24, mixed.begin() + 16);
    EXPECT_EQ(rtp.IsEncrypted(mixed.data(), 200), 1);
    std::vector<char> exactly24(envelope.begin(), envelope.begin() + 24);
    EXPECT_EQ(rtp.IsEncrypted(exactly24.data(), 24), 1);
}

TEST(RtpEnvelope, LengthsThatCannotHoldTheMagicTestZero)
{
    const auto envelope = Wrap(Pattern(172));
    for (int length : {-1, 0, 1, 7, 8, 16, 17, 23}) {
        SCOPED_TRACE(length);
        std::vector<char> cut(envelope.begin(), envelope.begin() + std::max(length, 0));
        EXPECT_EQ(CDataCryptRTP().IsEncrypted(cut.data(), length), 0);
    }
    const auto huge = Pattern(CDataCryptRTP::kWorkArea + 8);
    EXPECT_EQ(CDataCryptRTP().IsEncrypted(huge.data(), CDataCryptRTP::kWorkArea + 8), 0);
}

TEST(RtpEnvelope, OpeningYieldsTheFieldBoundedByWhatCame)
{
    struct Case {
        const char *name;
        std::int32_t field;
        int carried; // packet bytes in the datagram
        int expected;
    };
    const std::vector<Case> cases = {
        {"field matches", 172, 172, 172},
        {"no cap at 256", 300, 300, 300},
        {"exactly 256", 256, 256, 256},
        {"short field keeps the head of the packet", 7, 172, 7},
        {"count ends inside a later block", 13, 172, 13},
        {"field beyond the datagram", 100, 4, 4},
        {"huge field", INT_MAX, 172, 172},
        {"zero field", 0, 172, 0},
        {"negative field", -1, 172, 0},
        {"most negative field", INT_MIN, 172, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = Pattern(c.carried, 3);
        const auto datagram = Handmade(c.field, packet);
        int count = -1;
        const auto opened = Open(datagram, count);
        ASSERT_EQ(count, c.expected);
        EXPECT_TRUE(std::equal(opened.begin(), opened.begin() + count, packet.begin()));
    }
}

TEST(RtpEnvelope, OpensHostileLengthsWithinItsBuffers)
{
    // Exact-size buffers with a huge field: the count is bounded by what came
    // after the 28-byte head, and a short last block reads as zero-completed.
    for (int length : {0, 1, 7, 16, 17, 23, 24, 28, 29, 31, 33, 63999, 64000, 64001}) {
        SCOPED_TRACE(length);
        auto datagram = Pattern(length, 11);
        if (length >= 32) {
            const auto sealed = Handmade(INT_MAX, {});
            std::copy(sealed.begin(), sealed.begin() + 32, datagram.begin());
        }
        int count = -1;
        Open(datagram, count);
        EXPECT_GE(count, 0);
        EXPECT_LE(count, std::max(length - kHead, 0));
        if (length >= 32) {
            EXPECT_EQ(count, length - kHead);
        }
    }
}

// What the relay gets for a datagram: the result, the output length and the
// whole output buffer (the documented room, prefilled with a marker, and an
// output length prefilled with -7), so that untouched outputs compare too.
struct Relayed {
    int enveloped;
    int count;
    std::vector<char> out;
    bool operator==(const Relayed &) const = default;
};

Relayed TestThenDecrypt(const std::vector<char> &datagram)
{
    const CDataCryptRTP rtp;
    Relayed r{0, -7, std::vector<char>(datagram.size(), '#')};
    r.enveloped = rtp.IsEncrypted(datagram.data(), static_cast<int>(datagram.size()));
    if (r.enveloped == 1)
        rtp.DecryptData(datagram.data(), static_cast<int>(datagram.size()), r.out.data(), r.count);
    return r;
}

Relayed OpenOnce(const std::vector<char> &datagram)
{
    Relayed r{0, -7, std::vector<char>(datagram.size(), '#')};
    r.enveloped = CDataCryptRTP().Open(datagram.data(), static_cast<int>(datagram.size()), r.out.data(), r.count);
    return r;
}

std::vector<char> Cut(std::vector<char> datagram, int length)
{
    datagram.resize(static_cast<std::size_t>(length));
    return datagram;
}

TEST(RtpEnvelope, OpenIsTheTestThenTheOpening)
{
    auto plainRtp = Pattern(172);
    plainRtp[0] = static_cast<char>(0x80);
    const auto envelope = Wrap(Pattern(172));
    auto foreign = OpenWhole(envelope);
    auto otherKey = std::make_unique<CBlowfish>();
    const unsigned char key[] = "another key entirely";
    otherKey->Initialize(key, 20);
    otherKey->Encode(reinterpret_cast<const unsigned char *>(foreign.data()),
                     reinterpret_cast<unsigned char *>(foreign.data()), static_cast<int>(foreign.size()));
    auto magicOnly = Wrap(Pattern(172));
    std::fill(magicOnly.begin() + 24, magicOnly.end(), 'z');

    struct Case {
        const char *name;
        std::vector<char> datagram;
        int enveloped;
    };
    const std::vector<Case> cases = {
        {"envelope of an audio packet", envelope, 1},
        {"envelope of an empty packet", Wrap({}), 1},
        {"envelope within the first run", Wrap(Pattern(20)), 1},
        {"envelope of a long packet, no cap", Wrap(Pattern(600)), 1},
        {"largest envelope", Wrap(Pattern(CDataCryptRTP::kMaxPacket)), 1},
        {"plain RTP of the far side", plainRtp, 0},
        {"same layout under another key", foreign, 0},
        {"too short to hold the magic", Cut(envelope, 23), 0},
        {"magic and no length field", Cut(envelope, 24), 1},
        {"magic and head, no packet", Cut(envelope, 28), 1},
        {"last block cut short", Cut(envelope, 197), 1},
        {"magic block intact, the rest garbage", magicOnly, 1},
        {"field beyond the datagram", Handmade(100, Pattern(4)), 1},
        {"field ends inside the first run", Handmade(13, Pattern(172)), 1},
        {"field ends inside a later block", Handmade(101, Pattern(172)), 1},
        {"negative field", Handmade(-1, Pattern(172)), 1},
        {"most negative field", Handmade(INT_MIN, Pattern(172)), 1},
        {"huge field", Handmade(INT_MAX, Pattern(172)), 1},
        {"longer than the work area", Handmade(64000, Pattern(CDataCryptRTP::kWorkArea)), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Relayed expected = TestThenDecrypt(c.datagram);
        ASSERT_EQ(expected.enveloped, c.enveloped);
        EXPECT_TRUE(OpenOnce(c.datagram) == expected);
    }
}

TEST(RtpEnvelope, EveryLengthMatchesAWholeBufferCipher)
{
    // The openings split their work around the cipher's runs by length and by
    // the count the field gives; every length up to several runs, with counts
    // that end inside the first run, at its end, inside later blocks and at the
    // datagram's end, must give what a fresh cipher's whole-buffer Decode gives.
    for (int length = 0; length <= 400; ++length) {
        SCOPED_TRACE("packet of " + std::to_string(length));
        const auto packet = Pattern(length, length);
        const auto plain = OpenWhole(Wrap(packet));
        ASSERT_EQ(static_cast<int>(plain.size()), CBlowfish::GetOutputLength(length + kHead));
        ASSERT_TRUE(std::equal(packet.begin(), packet.end(), plain.begin() + kHead));
        ASSERT_TRUE(std::all_of(plain.begin() + kHead + length, plain.end(), [](char b) { return b == 0; }));
    }
    for (int length = kHead + 1; length <= 400; ++length) {
        const int carried = length - kHead;
        for (std::int32_t field : {carried, carried - 1, carried / 2, 53, 52, 51, 1}) {
            SCOPED_TRACE("datagram of " + std::to_string(length) + ", field " + std::to_string(field));
            const auto datagram = Cut(Handmade(field, Pattern(carried, length)), length);
            // A cut last block opens to other bytes, the field's among them
            // when the cut falls in its block: the count comes from the opening.
            const auto plain = OpenWhole(datagram);
            std::uint32_t opened = 0;
            for (int i = 0; i < 4; ++i)
                opened |= std::uint32_t{static_cast<unsigned char>(plain[24 + i])} << (8 * i);
            const int count = std::clamp(static_cast<std::int32_t>(opened), 0, carried);
            Relayed expected{1, count, std::vector<char>(datagram.size(), '#')};
            std::copy(plain.begin() + kHead, plain.begin() + kHead + count, expected.out.begin());
            ASSERT_TRUE(OpenOnce(datagram) == expected);
            ASSERT_TRUE(TestThenDecrypt(datagram) == expected);
        }
    }
}

} // namespace
