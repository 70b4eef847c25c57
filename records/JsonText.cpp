// JSON escaping with UTF-8 validation; numbers and times without the C library.
#include "records/JsonText.h"

#include <array>
#include <charconv>

namespace {

constexpr std::string_view kReplacement = "\\ufffd";
constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence that starts text[pos], or 0 when
// that byte does not start one (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::size_t SequenceLength(std::string_view text, std::size_t pos)
{
    // Indexes from pos. byte(0) is always in range; the higher bytes are read only after the size
    // check below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The second byte's range narrows for four leads. E0 needs A0..BF (no overlong 3-byte forms),
    // ED needs 80..9F (no surrogates), F0 needs 90..BF (no overlong 4-byte forms) and F4 needs
    // 80..8F (nothing above U+10FFFF).
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 could only encode ASCII in overlong form, so 2-byte leads start at C2. Bytes
    // 80..BF and F5..FF never start a sequence and return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so its lead byte gets one replacement.
    if (text.size() - pos < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void AppendEscapedAscii(std::string &out, unsigned char c)
{
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
        return;
    }
    out += static_cast<char>(c);
}

void AppendTwoDigits(std::string &out, int64_t value)
{
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

} // namespace

bool CJsonText::AppendString(std::string &out, std::string_view text, std::size_t maxInput)
{
    out += '"';
    // Only the first maxInput bytes are looked at. A text of 0 bytes gives "" and returns true.
    const std::size_t bound = text.size() < maxInput ? text.size() : maxInput;
    std::size_t pos = 0;
    while (pos < bound) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            AppendEscapedAscii(out, c);
            ++pos;
            continue;
        }
        const std::size_t length = SequenceLength(text, pos);
        if (length == 0) {
            out += kReplacement;
            ++pos;
            continue;
        }
        // A valid sequence that would cross the bound is dropped whole rather than split, which
        // keeps the output valid UTF-8.
        if (pos + length > bound)
            break;
        out.append(text.substr(pos, length));
        pos += length;
    }
    out += '"';
    // False whenever reading stopped short of the text's end, whether at the bound or before a
    // sequence that crossed it.
    return pos == text.size();
}

void CJsonText::AppendUnsigned(std::string &out, uint64_t value)
{
    std::array<char, 24> digits{};
    // 24 chars hold the 20 digits of the largest uint64, so to_chars always succeeds here.
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
}

void CJsonText::AppendFixed(std::string &out, uint64_t value, int decimals)
{
    // Clamping keeps 10^decimals well inside uint64 and the fraction within the 9-char buffer.
    if (decimals < 1)
        decimals = 1;
    if (decimals > 9)
        decimals = 9;
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    AppendUnsigned(out, value / scale);
    out += '.';
    uint64_t fraction = value % scale;
    std::array<char, 9> digits{};
    // The fraction's digits are filled from the right, so leading zeros are kept: 12005 at 3
    // decimals gives 12 and then 005.
    for (int i = decimals - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out.append(digits.data(), static_cast<std::size_t>(decimals));
}

// Days to a civil date after H. Hinnant's "chrono-compatible low-level date
// algorithms" (days_from_civil's inverse), valid for every int64 input here.
void CJsonText::AppendUtcTime(std::string &out, int64_t unixUs)
{
    constexpr int64_t kUsPerDay = 86'400'000'000;
    int64_t days = unixUs / kUsPerDay;
    int64_t inDay = unixUs % kUsPerDay;
    // Division truncates toward zero, so a negative time leaves a negative remainder. Stepping
    // back one day brings inDay into 0..one day; -1 us becomes day -1 at 23:59:59.999.
    if (inDay < 0) {
        inDay += kUsPerDay;
        --days;
    }
    // Counts days from 0000-03-01, 719468 days before 1970-01-01, so each leap day falls at the
    // end of a year. An era is one 400-year cycle of 146097 days, and the era is floored for
    // negative z.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so mp 10 and 11 are January and February. These belong to the
    // next civil year, hence the +1 below.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    out += '"';
    if (year < 0) {
        out += '-';
        AppendUnsigned(out, static_cast<uint64_t>(-year));
    } else {
        // Years below 1000 are padded to four digits: 987 gives 0987.
        if (year < 1000)
            out += year < 10 ? "000" : year < 100 ? "00" : "0";
        AppendUnsigned(out, static_cast<uint64_t>(year));
    }
    out += '-';
    AppendTwoDigits(out, month);
    out += '-';
    AppendTwoDigits(out, day);
    out += 'T';
    const int64_t seconds = inDay / 1'000'000;
    AppendTwoDigits(out, seconds / 3600);
    out += ':';
    AppendTwoDigits(out, seconds / 60 % 60);
    out += ':';
    AppendTwoDigits(out, seconds % 60);
    out += '.';
    // Milliseconds are truncated, not rounded, and always written as three digits.
    const int64_t ms = inDay / 1000 % 1000;
    out += static_cast<char>('0' + ms / 100);
    AppendTwoDigits(out, ms % 100);
    out += "Z\"";
}
