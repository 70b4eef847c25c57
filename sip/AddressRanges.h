// IPv4 address texts as an operator or a peer may write them, read strictly:
// canonical dotted quads (four decimal parts 0 to 255, no leading zeros, no
// sign, nothing else) and lists of CIDR ranges "a.b.c.d/n,e.f.g.h". Nothing
// here looks a name up: what is not a canonical quad is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CAddressRanges {
public:
    // True with ip (network order) when text is exactly a canonical dotted
    // quad; false leaves ip untouched. "10.0.0.08", "1.2.3", " 1.2.3.4" and
    // "1.2.3.4 " are all refused.
    static bool ParseDottedQuad(std::string_view text, uint32_t &ip);

    // Reads "CIDR[,CIDR...]" (a bare address is a /32; blanks around items
    // are allowed; an empty text is an empty list). False, with error naming
    // the offending item and the list left as it was, on anything else.
    bool Parse(std::string_view text, std::string &error);
    // ip in network order.
    bool Contains(uint32_t ip) const;
    bool IsEmpty() const { return ranges_.empty(); }
    // The list as canonical text, "a.b.c.d/n,..." (for messages and metrics).
    std::string ToString() const;

private:
    struct Range {
        uint32_t network; // host order, host bits cleared
        uint32_t mask;    // host order
        int prefix;
    };
    std::vector<Range> ranges_;
};
