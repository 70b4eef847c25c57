// Address resolution: numeric conversion first, then a name lookup, 0 when neither works.
#include "sip/ResolveAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

// The four bytes of an address in network order, as they lie in memory.
std::string Bytes(uint32_t ip)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&ip);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

TEST(ResolveAddress, Cases)
{
    struct Case {
        const char *name;
        std::string text;
        std::string expected; // dotted bytes in network order
    };
    const std::vector<Case> cases = {
        {"dotted quad in network order", "10.1.2.3", "10.1.2.3"},
        {"host name", "localhost", "127.0.0.1"},
        // Reads like a failed numeric conversion, so the lookup decides.
        {"limited broadcast via the lookup", "255.255.255.255", "255.255.255.255"},
        {"unresolvable name", "no-such-host.invalid", "0.0.0.0"},
        {"empty text", "", "0.0.0.0"},
        {"out-of-range octet is a name, and no host", "300.1.2.3.invalid", "0.0.0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Bytes(ResolveAddress(c.text)), c.expected);
    }
}

} // namespace
