// Reads and rewrites SDP in arbitrary bytes and checks both against a plain
// model of the rules: upper-cased copies searched with std::string::find.
// The first two input bytes choose the port written.
#include "sip/ParseSIP.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Both outputs start as this value, so when the parser and the model each return 0 without
// writing, the later compare still holds, while a write by only one side shows up as a difference.
const std::string kSentinel = "sentinel";
const std::string kAddress = "192.0.2.1";

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Raises only ASCII a to z, by 32; with dropSpaces it also removes every space, so "c=IN IP4" and
// "C=INIP4" become the same pattern.
std::string Upper(const std::string &text, bool dropSpaces)
{
    std::string copy;
    for (char b : text)
        if (!dropSpaces || b != ' ')
            copy.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
    return copy;
}

int ModelParse(const std::string &text, std::string &address, int &port)
{
    const std::string copy = Upper(text, true);
    const size_t s = copy.find("C=INIP4");
    if (s == std::string::npos)
        return 0;
    const size_t a = copy.find("M=AUDIO");
    if (a == std::string::npos)
        return 0;
    const size_t m = copy.find("C=INIP4", a);
    const size_t p = (m != std::string::npos ? m : s) + 7;
    const size_t e = copy.find("\r\n", p);
    if (e == std::string::npos)
        return 0;
    const size_t r = copy.find("RTP", a);
    if (r == std::string::npos)
        return 0;
    address = copy.substr(p, e - p);
    const std::string digits = copy.substr(a + 7, r - a - 7);
    // Digits that strtoll cannot read give 0, and a value out of long long range saturates there.
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    // Narrows to int by clamping, so "99999999999" reads as INT_MAX.
    port = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    return 1;
}

int ModelReplace(const std::string &text, const std::string &address, int port, std::string &output)
{
    std::string upper = Upper(text, false);
    const size_t s = upper.find("C=IN IP4 ");
    if (s == std::string::npos)
        return 0;
    const size_t a = upper.find("M=AUDIO ");
    if (a == std::string::npos)
        return 0;
    const size_t m = upper.find("C=IN IP4 ", a);
    const size_t p = m != std::string::npos ? m : s;
    // Searching the original text at an offset found in upper works because Upper without
    // dropSpaces keeps every byte in place.
    const size_t e = text.find("\r\n", p);
    if (e == std::string::npos)
        return 0;
    // Keeps "C=IN IP4 " as it was written (9 bytes) and swaps the rest of that line for the
    // address.
    output = text.substr(0, p + 9) + address + text.substr(e);

    upper = Upper(output, false);
    const size_t a2 = upper.find("M=AUDIO ");
    // The address rewrite can remove the only "M=AUDIO " when it stood later on the same line as
    // the connection prefix, so a2 is checked before it is searched from.
    const size_t r = a2 == std::string::npos ? a2 : upper.find("RTP", a2);
    if (r == std::string::npos)
        return 0;
    // For "m=audio 5004 RTP/AVP" and port 7078 this gives "m=audio 7078 RTP/AVP", keeping the
    // original case of the prefix.
    output = output.substr(0, a2 + 8) + std::to_string(port) + " " + output.substr(r);

    upper = Upper(output, false);
    const size_t v = upper.find("V=0");
    if (v == std::string::npos)
        return 0;
    const size_t c = upper.find("CONTENT-LENGTH:");
    if (c == std::string::npos)
        return 0;
    const size_t ce = output.find("\r\n", c);
    if (ce == std::string::npos)
        return 0;
    // The length is measured from "V=0" to the end of the output as it stands before this header
    // is rewritten.
    output = output.substr(0, c) + "Content-Length: " + std::to_string(output.size() - v) + output.substr(ce);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Big-endian, so the bytes 0x13 0x8C choose port 5004.
    const int port = (data[0] << 8) | data[1];
    const std::string_view input(reinterpret_cast<const char *>(data + 2), size - 2);
    // The parser gets the whole view, NULs included, while the model sees only the bytes before
    // the first NUL. The checks therefore hold only if the parser treats a NUL as the end of the
    // text.
    const std::string text(input.substr(0, input.find('\0')));
    const CParseSIP parser;

    std::string address = kSentinel, modelAddress = kSentinel;
    int readPort = -1, modelPort = -1;
    Check(parser.ParseSDP(input, address, readPort) == ModelParse(text, modelAddress, modelPort));
    Check(address == modelAddress && readPort == modelPort);

    std::string output = kSentinel, modelOutput = kSentinel;
    Check(parser.ReplaceSDP(input, kAddress, port, output) == ModelReplace(text, kAddress, port, modelOutput));
    Check(output == modelOutput);
    return 0;
}
