// JSON strings from hostile bytes, fixed-point numbers and UTC times.
#include "records/JsonText.h"

#include "tests/mock/JsonCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(JsonText, StringsAreEscapedAndAlwaysValidUtf8)
{
    struct Case {
        const char *name;
        std::string in;
        std::size_t maxInput;
        std::string out;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"plain", "abc-123@host", 100, R"("abc-123@host")", true},
        {"empty", "", 100, R"("")", true},
        {"quote and backslash", R"(a"b\c)", 100, R"("a\"b\\c")", true},
        {"short escapes", "\b\f\n\r\t", 100, R"("\b\f\n\r\t")", true},
        {"other controls and DEL", std::string("\x01\x1f\x7f\0x", 5), 100, R"("\u0001\u001f\u007f\u0000x")", true},
        {"solidus stays", "a/b", 100, R"("a/b")", true},
        {"valid UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 100, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         true},
        {"U+10FFFF kept", "\xf4\x8f\xbf\xbf", 100, "\"\xf4\x8f\xbf\xbf\"", true},
        {"stray byte",
         "a\xff"
         "b",
         100, R"("a\ufffdb")", true},
        {"lone continuation", "\x80", 100, R"("\ufffd")", true},
        {"overlong slash", "\xc0\xaf", 100, R"("\ufffd\ufffd")", true},
        {"overlong three bytes", "\xe0\x80\xaf", 100, R"("\ufffd\ufffd\ufffd")", true},
        {"surrogate", "\xed\xa0\x80", 100, R"("\ufffd\ufffd\ufffd")", true},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 100, R"("\ufffd\ufffd\ufffd\ufffd")", true},
        {"cut sequence at the end", "x\xe2\x82", 100, R"("x\ufffd\ufffd")", true},
        {"sequence broken by ASCII", "\xe2\x82q", 100, R"("\ufffd\ufffdq")", true},
        {"bound", "abcdef", 3, R"("abc")", false},
        {"bound never splits a character", "a\xe2\x82\xac", 3, R"("a")", false},
        {"bound exactly at the end", "ab", 2, R"("ab")", true},
        {"invalid bytes count against the bound", "\xff\xff\xff", 2, R"("\ufffd\ufffd")", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts with "[" so it can later be closed into an array for the validity
        // check; substr(1) then gives exactly what AppendString appended.
        std::string out = "[";
        const bool whole = CJsonText::AppendString(out, c.in, c.maxInput);
        EXPECT_EQ(out.substr(1), c.out);
        EXPECT_EQ(whole, c.whole);
        // The bound counts the two quotes plus the worst expansion per input byte. For example,
        // maxInput 100 allows 2 + 100 * kMaxEscapedPerByte.
        EXPECT_LE(out.size() - 1, 2 + CJsonText::kMaxEscapedPerByte * c.maxInput);
        out += ']';
        EXPECT_TRUE(CJsonCheck::IsOneValue(out)) << out;
    }
}

TEST(JsonText, NumbersAndTimes)
{
    std::string out;
    CJsonText::AppendUnsigned(out, 0);
    out += ' ';
    // UINT64_MAX prints all 20 digits, with no sign and no exponent.
    CJsonText::AppendUnsigned(out, UINT64_MAX);
    out += ' ';
    // The value is an integer scaled by 10 to the given number of places: 12345 with 3 gives
    // 12.345, and 7 with 6 is zero-padded to 0.000007.
    CJsonText::AppendFixed(out, 12345, 3);
    out += ' ';
    CJsonText::AppendFixed(out, 7, 6);
    out += ' ';
    CJsonText::AppendFixed(out, 0, 3);
    EXPECT_EQ(out, "0 18446744073709551615 12.345 0.000007 0.000");

    struct Case {
        int64_t unixUs;
        const char *text;
    };
    // The cases cover the epoch, truncation to milliseconds, a leap day in 2000 and the last
    // instant of February 2100, which has no leap day. They also check that -1 us rounds down to
    // the previous millisecond, and that year 10000 prints with five digits.
    const std::vector<Case> times = {
        {0, R"("1970-01-01T00:00:00.000Z")"},
        {1'700'000'000'123'456, R"("2023-11-14T22:13:20.123Z")"},
        {951'782'400'000'000, R"("2000-02-29T00:00:00.000Z")"},
        {4'107'542'399'999'999, R"("2100-02-28T23:59:59.999Z")"},
        {-1, R"("1969-12-31T23:59:59.999Z")"},
        {253'402'300'800'000'000, R"("10000-01-01T00:00:00.000Z")"},
    };
    for (const Case &c : times) {
        SCOPED_TRACE(c.text);
        std::string time;
        CJsonText::AppendUtcTime(time, c.unixUs);
        EXPECT_EQ(time, c.text);
    }
}

} // namespace
