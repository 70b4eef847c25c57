// JSON values written onto the end of a string: strings from the network
// escaped and bounded, whole numbers, fixed-point decimals and UTC times.
// Never locale-dependent (the program runs under a Qt application, which
// sets the C locale from the environment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CJsonText {
public:
    // Output bytes per input byte at most ("\u001f", "\ufffd").
    static constexpr std::size_t kMaxEscapedPerByte = 6;

    // Appends text as a quoted JSON string, reading at most maxInput bytes of
    // it (cut before a character that would cross the bound). Valid UTF-8 is
    // kept as it is; each byte that does not start a valid, shortest-form
    // sequence of a scalar value becomes \ufffd, so the output is always
    // valid UTF-8. '"' and '\' are escaped, controls (0x00-0x1F and 0x7F)
    // become \b \f \n \r \t or \u00XX: the string never breaks a line.
    // At most 2 + kMaxEscapedPerByte * maxInput bytes are appended. Returns
    // false when text was cut.
    static bool AppendString(std::string &out, std::string_view text, std::size_t maxInput);
    static void AppendUnsigned(std::string &out, uint64_t value);
    // value / 10^decimals with exactly `decimals` digits after the point
    // (decimals 1 to 9): AppendFixed(out, 12345, 3) gives 12.345.
    static void AppendFixed(std::string &out, uint64_t value, int decimals);
    // A Unix time in microseconds as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC,
    // milliseconds, the proleptic Gregorian calendar), quoted.
    static void AppendUtcTime(std::string &out, int64_t unixUs);
};
