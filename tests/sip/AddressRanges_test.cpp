// Strict address texts: canonical dotted quads and trusted-source lists.
#include "sip/AddressRanges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

std::optional<uint32_t> Quad(const char *text)
{
    uint32_t ip = 0;
    if (!CAddressRanges::ParseDottedQuad(text, ip))
        return std::nullopt;
    return ntohl(ip);
}

TEST(AddressRanges, OnlyCanonicalDottedQuadsAreAddresses)
{
    struct Case {
        const char *text;
        std::optional<uint32_t> host;
    };
    // Refused forms: a leading zero or a fourth digit in any octet, an octet above 255, three or
    // five parts, blanks or CR LF around the text, a sign, an empty part, a name, a hex prefix and
    // the empty text.
    const std::vector<Case> cases = {
        {"10.0.0.8", 0x0A000008},        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF}, {"10.0.0.08", std::nullopt},
        {"010.0.0.8", std::nullopt},     {"10.0.0.256", std::nullopt},
        {"10.0.0", std::nullopt},        {"10.0.0.8.9", std::nullopt},
        {"10.0.0.8 ", std::nullopt},     {" 10.0.0.8", std::nullopt},
        {"+1.2.3.4", std::nullopt},      {"1..2.3", std::nullopt},
        {"example.com", std::nullopt},   {"", std::nullopt},
        {"1.2.3.4\r\n", std::nullopt},   {"0x7f.0.0.1", std::nullopt},
        {"1000.1.1.1", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Quad(c.text), c.host);
    }
}

TEST(AddressRanges, ListsOfRanges)
{
    struct Case {
        const char *text;
        bool valid;
        std::vector<const char *> inside;
        std::vector<const char *> outside;
    };
    const std::vector<Case> cases = {
        {"", true, {}, {"127.0.0.1"}},
        {"192.0.2.0/24", true, {"192.0.2.0", "192.0.2.255"}, {"192.0.3.0"}},
        {" 10.1.2.3 , 172.16.0.0/12", true, {"10.1.2.3", "172.31.255.255"}, {"10.1.2.4", "172.32.0.0"}},
        {"0.0.0.0/0", true, {"1.2.3.4", "255.255.255.255"}, {}},
        {"192.0.2.77/24", true, {"192.0.2.1"}, {}}, // host bits are ignored
        {"192.0.2.0/33", false, {}, {}},
        {"192.0.2.0/", false, {}, {}},
        {"192.0.2.0/08", false, {}, {}},
        {"192.0.2.0/24,,10.0.0.1", false, {}, {}},
        {"sip.example.net", false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        CAddressRanges ranges;
        std::string error;
        // ASSERT, since probing Contains after a failed Parse would mean nothing.
        ASSERT_EQ(ranges.Parse(c.text, error), c.valid) << error;
        if (!c.valid) {
            // Every refusal must come with an error text.
            EXPECT_FALSE(error.empty());
            continue;
        }
        for (const char *ip : c.inside) {
            uint32_t address = 0;
            // The probe addresses go through the same parser, so Contains receives them in that
            // parser's byte order.
            ASSERT_TRUE(CAddressRanges::ParseDottedQuad(ip, address));
            EXPECT_TRUE(ranges.Contains(address)) << ip;
        }
        for (const char *ip : c.outside) {
            uint32_t address = 0;
            ASSERT_TRUE(CAddressRanges::ParseDottedQuad(ip, address));
            EXPECT_FALSE(ranges.Contains(address)) << ip;
        }
    }
}

} // namespace
