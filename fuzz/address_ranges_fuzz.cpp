// Reads any text as a canonical dotted quad and as a trusted-source list: a
// quad that parses prints back to exactly the same text, and a list that
// parses prints to a canonical list that parses to the same ranges.
#include "sip/AddressRanges.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(bytes), size);

    uint32_t ip = 0;
    if (CAddressRanges::ParseDottedQuad(text, ip)) {
        const uint32_t host = ntohl(ip);
        const std::string printed = std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
                                    std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
        if (printed != text)
            std::abort();
    }

    CAddressRanges ranges;
    std::string error;
    if (!ranges.Parse(text, error)) {
        if (error.empty() || !ranges.IsEmpty())
            std::abort();
        return 0;
    }
    CAddressRanges again;
    if (!again.Parse(ranges.ToString(), error) || again.ToString() != ranges.ToString())
        std::abort();
    if (ranges.IsEmpty() != (ranges.ToString().empty()))
        std::abort();
    if (!ranges.IsEmpty() && !ranges.Contains(ip) && ranges.ToString() == "0.0.0.0/0")
        std::abort();
    return 0;
}
