/*
 * Parses comma-separated lists of IPv4 addresses and CIDR ranges into host-order network and mask
 * pairs, and tests network-order addresses against them. Parse cuts the text at commas, reads each
 * item's address with ParseDottedQuad and its prefix with the same canonical-number rule, and
 * replaces the stored list only once every item has been read. Contains and ToString then read
 * that list.
 */
#include "sip/AddressRanges.h"

#include <arpa/inet.h>

namespace {

constexpr int kParts = 4;
constexpr int kMaxPart = 255;
constexpr int kMaxPrefix = 32;

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A decimal number without sign or leading zero, at most max.
bool ParseCanonicalNumber(std::string_view text, int max, int &value)
{
    // Four digits or more are refused before any arithmetic, so n stays below 1000; a lone "0"
    // passes but "08" does not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    if (n > max)
        return false;
    value = n;
    return true;
}

uint32_t MaskOf(int prefix)
{
    // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; for /24 the shift is 8,
    // giving 0xFFFFFF00.
    return prefix == 0 ? 0u : ~uint32_t{0} << (kMaxPrefix - prefix);
}

} // namespace

bool CAddressRanges::ParseDottedQuad(std::string_view text, uint32_t &ip)
{
    uint32_t host = 0;
    for (int part = 0; part < kParts; ++part) {
        // The fourth part takes the rest of the text, so a trailing blank or a fifth part makes it
        // fail the number check.
        const size_t dot = part < kParts - 1 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        int value = 0;
        if (!ParseCanonicalNumber(text.substr(0, dot), kMaxPart, value))
            return false;
        host = host << 8 | static_cast<uint32_t>(value);
        text.remove_prefix(part < kParts - 1 ? dot + 1 : dot);
    }
    ip = htonl(host);
    return true;
}

bool CAddressRanges::Parse(std::string_view text, std::string &error)
{
    std::vector<Range> parsed;
    // A trailing comma or blank tail ends the loop, while an empty item between two commas fails
    // as an address.
    while (!Trim(text).empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t slash = item.find('/');
        uint32_t ip = 0;
        int prefix = kMaxPrefix;
        if (!ParseDottedQuad(item.substr(0, slash), ip) ||
            (slash != std::string_view::npos && !ParseCanonicalNumber(item.substr(slash + 1), kMaxPrefix, prefix))) {
            error = "not an IPv4 address or CIDR range: \"" + std::string(item) + "\"";
            return false;
        }
        const uint32_t mask = MaskOf(prefix);
        parsed.push_back({ntohl(ip) & mask, mask, prefix});
        if (comma == std::string_view::npos)
            break;
    }
    ranges_ = std::move(parsed);
    return true;
}

bool CAddressRanges::Contains(uint32_t ip) const
{
    const uint32_t host = ntohl(ip);
    for (const Range &range : ranges_)
        if ((host & range.mask) == range.network)
            return true;
    return false;
}

std::string CAddressRanges::ToString() const
{
    std::string text;
    for (const Range &range : ranges_) {
        if (!text.empty())
            text += ',';
        const uint32_t n = range.network;
        text += std::to_string(n >> 24) + '.' + std::to_string((n >> 16) & 0xFF) + '.' +
                std::to_string((n >> 8) & 0xFF) + '.' + std::to_string(n & 0xFF) + '/' + std::to_string(range.prefix);
    }
    return text;
}
