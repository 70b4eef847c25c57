// Reads any text as SDP for clock rates: every payload type gets a rate in
// 1..kMaxRate, a text without any rtpmap keeps the static rates, and the
// one-type shortcut agrees with the table.
#include "records/RtpClockRates.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool MentionsRtpmap(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower.find("rtpmap") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(bytes), size);
    CRtpClockRates rates;
    rates.Read(text);
    const bool mentions = MentionsRtpmap(text);
    for (int pt = -1; pt <= CRtpClockRates::kPayloadTypes; ++pt) {
        const uint32_t rate = rates.Of(pt);
        Check(rate >= 1 && rate <= CRtpClockRates::kMaxRate);
        if (!mentions || pt < 0 || pt >= CRtpClockRates::kPayloadTypes) {
            const uint32_t fixed = CRtpClockRates::StaticRate(pt);
            Check(rate == (fixed != 0 ? fixed : CRtpClockRates::kUnknownRate));
        }
    }
    const int pt = size > 0 ? bytes[0] & 0x7F : 0;
    Check(CRtpClockRates::ForPayloadType(text, pt) == rates.Of(pt));
    return 0;
}
