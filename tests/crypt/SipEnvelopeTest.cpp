// The SIP envelope: its layout under a freshly keyed cipher, its sizes, the
// shared prefix within one second, and openings of any length.
#include "crypt/SipEnvelope.h"

#include "CryptTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace crypt_test;

std::vector<char> Wrap(const std::vector<char> &text)
{
    std::vector<char> envelope(
        static_cast<std::size_t>(CBlowfish::GetOutputLength(static_cast<int>(text.size()) + kPrefix)));
    int length = -1;
    CSipEnvelope().EncryptData(text.data(), static_cast<int>(text.size()), envelope.data(), length);
    EXPECT_EQ(length, static_cast<int>(envelope.size()));
    return envelope;
}

// Opens into a buffer of exactly the documented room.
std::vector<char> Open(const std::vector<char> &envelope)
{
    const int room = CBlowfish::GetOutputLength(static_cast<int>(envelope.size())) - kPrefix;
    std::vector<char> text(static_cast<std::size_t>(std::max(room, 0)));
    int length = -1;
    CSipEnvelope().DecryptData(envelope.data(), static_cast<int>(envelope.size()), text.data(), length);
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

TEST(SipEnvelope, WrapsToPrefixTextAndZeroFill)
{
    struct Case {
        int text;
        int envelope;
    };
    const std::vector<Case> cases = {{0, 24},    {1, 24},      {4, 24},
                                     {5, 32},    {12, 32},     {300, 320},
                                     {301, 328}, {1500, 1520}, {CSipEnvelope::kMaxText, 64000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto text = Pattern(c.text);
        const std::time_t before = std::time(nullptr);
        const auto envelope = Wrap(text);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(static_cast<int>(envelope.size()), c.envelope);

        // A fresh cipher keyed with the tunnel key must read the layout back.
        const auto plain = OpenWhole(envelope);
        const Prefix prefix = PrefixOf(plain);
        EXPECT_TRUE(prefix == PrefixForSecond(before) || prefix == PrefixForSecond(after));
        EXPECT_TRUE(std::equal(text.begin(), text.end(), plain.begin() + kPrefix));
        EXPECT_TRUE(std::all_of(plain.begin() + kPrefix + c.text, plain.end(), [](char b) { return b == 0; }));

        // Opening yields the text and its fill.
        const auto opened = Open(envelope);
        ASSERT_EQ(static_cast<int>(opened.size()), c.envelope - kPrefix);
        EXPECT_TRUE(std::equal(text.begin(), text.end(), opened.begin()));
        EXPECT_TRUE(std::all_of(opened.begin() + c.text, opened.end(), [](char b) { return b == 0; }));
    }
}

TEST(SipEnvelope, TextTooLongOrNegativeIsNotWrapped)
{
    const auto text = Pattern(CSipEnvelope::kMaxText + 1);
    for (int length : {CSipEnvelope::kMaxText + 1, -1, -20}) {
        SCOPED_TRACE(length);
        std::vector<char> out(16, 'x');
        int outLength = -1;
        CSipEnvelope().EncryptData(text.data(), length, out.data(), outLength);
        EXPECT_EQ(outLength, 0);
        EXPECT_EQ(out, std::vector<char>(16, 'x'));
    }
}

TEST(SipEnvelope, SameSecondGivesSamePrefix)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const auto first = OpenWhole(Wrap(Pattern(40, 1)));
        const auto second = OpenWhole(Wrap(Pattern(90, 2)));
        if (std::time(nullptr) != before)
            continue;
        EXPECT_EQ(PrefixOf(first), PrefixOf(second));
        return;
    }
    FAIL() << "the clock never held still for one second";
}

TEST(SipEnvelope, OpeningLengthsOutsideTheLimitsYieldsNothing)
{
    const auto datagram = Pattern(CSipEnvelope::kWorkArea + 1);
    for (int length : {-1, 0, 1, 7, 8, 16, CSipEnvelope::kWorkArea + 1}) {
        SCOPED_TRACE(length);
        std::vector<char> out(8, 'x');
        int outLength = -1;
        CSipEnvelope().DecryptData(datagram.data(), length, out.data(), outLength);
        EXPECT_EQ(outLength, 0);
        EXPECT_EQ(out, std::vector<char>(8, 'x'));
    }
}

TEST(SipEnvelope, OpensAnyLengthWithinItsBuffers)
{
    // Exact-size buffers: the sanitizer reports any access past either end.
    struct Case {
        int datagram;
        int opened;
    };
    const std::vector<Case> cases = {{17, 4},  {18, 4},  {23, 4},  {24, 4},        {25, 12},
                                     {31, 12}, {32, 12}, {33, 20}, {63999, 63980}, {64000, 63980}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(static_cast<int>(Open(Pattern(c.datagram, 7)).size()), c.opened);
    }
}

TEST(SipEnvelope, ShortLastBlockOpensAsIfZeroCompleted)
{
    // A 301-byte text gives 328 bytes; a datagram cut to 321 bytes opens as
    // whole blocks, the missing bytes of its last block taken as zero.
    const auto envelope = Wrap(Pattern(301));
    std::vector<char> cut(envelope.begin(), envelope.begin() + 321);
    std::vector<char> zeroCompleted = cut;
    zeroCompleted.resize(328, 0);
    const auto fromCut = Open(cut);
    EXPECT_EQ(fromCut.size(), 308u);
    EXPECT_EQ(fromCut, Open(zeroCompleted));
    const auto text = Pattern(301);
    EXPECT_TRUE(std::equal(text.begin(), text.begin() + 300, fromCut.begin()));
}

TEST(SipEnvelope, EveryLengthMatchesAWholeBufferCipher)
{
    // The cipher takes blocks in runs and the envelope splits its work around
    // them (a first run holding the prefix's end, whole runs, a tail of leftover
    // blocks), all by length: every length up to several runs must wrap and open
    // as one whole-buffer Encode or Decode by a fresh cipher would.
    for (int length = 0; length <= 400; ++length) {
        SCOPED_TRACE("text of " + std::to_string(length));
        const auto text = Pattern(length, length);
        const auto plain = OpenWhole(Wrap(text));
        ASSERT_EQ(static_cast<int>(plain.size()), CBlowfish::GetOutputLength(length + kPrefix));
        ASSERT_TRUE(std::equal(text.begin(), text.end(), plain.begin() + kPrefix));
        ASSERT_TRUE(std::all_of(plain.begin() + kPrefix + length, plain.end(), [](char b) { return b == 0; }));
    }
    for (int length = CSipEnvelope::kMinEnvelope; length <= 400; ++length) {
        SCOPED_TRACE("datagram of " + std::to_string(length));
        const auto datagram = Pattern(length, 3 * length);
        const auto plain = OpenWhole(datagram);
        ASSERT_EQ(Open(datagram), std::vector<char>(plain.begin() + kPrefix, plain.end()));
    }
}

} // namespace
