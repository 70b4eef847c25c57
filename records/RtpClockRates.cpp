// rtpmap attributes read line by line from the first audio section.
#include "records/RtpClockRates.h"

#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <cstddef>

namespace {

constexpr std::string_view kAudio = "m=audio";
constexpr std::string_view kMedia = "m=";
constexpr std::string_view kRtpmap = "a=rtpmap:";

// Only the line is lowered, so word must already be lowercase, as all three constants are.
bool StartsNoCase(std::string_view line, std::string_view word)
{
    if (line.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Decimal digits at pos, at most max in value; advances pos. False when
// there is no digit or the value exceeds max.
bool ReadNumber(std::string_view text, size_t &pos, uint32_t max, uint32_t &value)
{
    const size_t start = pos;
    uint64_t v = 0;
    // Checking against max at each digit stops long digit runs early, keeping v far from uint64
    // overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[pos] - '0');
        if (v > max)
            return false;
        ++pos;
    }
    if (pos == start)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// "<pt> <name>/<rate>[/<channels>]" after "a=rtpmap:". The name is at least
// one character up to the slash, with no blank in it.
bool ReadRtpmap(std::string_view value, uint32_t &payloadType, uint32_t &rate)
{
    size_t pos = 0;
    uint32_t pt = 0;
    // Only 0..kPayloadTypes-1 is accepted, so the payload type can index rates_ directly.
    if (!ReadNumber(value, pos, CRtpClockRates::kPayloadTypes - 1, pt))
        return false;
    // At least one blank must follow the payload type: "96PCMU/8000" is refused.
    if (pos >= value.size() || !IsBlank(value[pos]))
        return false;
    while (pos < value.size() && IsBlank(value[pos]))
        ++pos;
    const size_t name = pos;
    while (pos < value.size() && value[pos] != '/' && !IsBlank(value[pos]))
        ++pos;
    // The encoding name must be nonempty and ended by a slash; a blank before the slash refuses
    // the line.
    if (pos == name || pos >= value.size() || value[pos] != '/')
        return false;
    ++pos;
    uint32_t r = 0;
    if (!ReadNumber(value, pos, CRtpClockRates::kMaxRate, r) || r == 0)
        return false;
    // The rate must end the value or be followed by a slash or a blank. "96 opus/48000/2" gives 96
    // and 48000, while "96 x/8000k" is refused.
    if (pos < value.size() && value[pos] != '/' && !IsBlank(value[pos]))
        return false;
    payloadType = pt;
    rate = r;
    return true;
}

} // namespace

CRtpClockRates::CRtpClockRates()
{
    // Payload types without a static rate start as kUnknownRate.
    for (int pt = 0; pt < kPayloadTypes; ++pt) {
        const uint32_t rate = StaticRate(pt);
        rates_[static_cast<size_t>(pt)] = rate != 0 ? rate : kUnknownRate;
    }
}

// RFC 3551 tables 4 and 5.
uint32_t CRtpClockRates::StaticRate(int payloadType)
{
    switch (payloadType) {
    case 0:  // PCMU
    case 3:  // GSM
    case 4:  // G723
    case 5:  // DVI4
    case 7:  // LPC
    case 8:  // PCMA
    case 9:  // G722 (its RTP clock is 8000 although it samples at 16000)
    case 12: // QCELP
    case 13: // CN
    case 15: // G728
    case 18: // G729
        return 8000;
    case 6: // DVI4
        return 16000;
    case 10: // L16 stereo
    case 11: // L16 mono
        return 44100;
    case 16: // DVI4
        return 11025;
    case 17: // DVI4
        return 22050;
    case 14: // MPA
    case 25: // CelB
    case 26: // JPEG
    case 28: // nv
    case 31: // H261
    case 32: // MPV
    case 33: // MP2T
    case 34: // H263
        return 90000;
    default:
        return 0;
    }
}

uint32_t CRtpClockRates::ForPayloadType(std::string_view sdp, int payloadType)
{
    CRtpClockRates rates;
    // Read resets the object itself, so these rates come from the static table and this SDP alone.
    rates.Read(sdp);
    return rates.Of(payloadType);
}

void CRtpClockRates::Read(std::string_view sdp)
{
    *this = CRtpClockRates();
    const size_t nul = sdp.find('\0');
    // Anything after a NUL byte is ignored.
    if (nul != std::string_view::npos)
        sdp = sdp.substr(0, nul);
    bool inAudio = false;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string_view::npos)
            end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        // On a last line with no newline, pos becomes size() + 1, which still ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Any m= line after the first audio section ends the reading. "m=audio" must be followed
        // by a blank or nothing, so "m=audiox" starts no audio section.
        if (StartsNoCase(line, kMedia)) {
            if (inAudio)
                return;
            inAudio = StartsNoCase(line, kAudio) && (line.size() == kAudio.size() || IsBlank(line[kAudio.size()]));
            continue;
        }
        uint32_t payloadType = 0;
        uint32_t rate = 0;
        // A later rtpmap for the same payload type overwrites an earlier one, including a static
        // rate.
        if (inAudio && StartsNoCase(line, kRtpmap) && ReadRtpmap(line.substr(kRtpmap.size()), payloadType, rate))
            rates_[payloadType] = rate;
    }
}

uint32_t CRtpClockRates::Of(int payloadType) const
{
    // Payload types out of range get kUnknownRate rather than an index.
    if (payloadType < 0 || payloadType >= kPayloadTypes)
        return kUnknownRate;
    return rates_[static_cast<size_t>(payloadType)];
}

uint32_t CRtpClockRates::OfPacket(const char *data, int length) const
{
    if (data == nullptr || length < 2)
        return kUnknownRate;
    // In an RTP header the second byte holds the marker bit on top and the payload type in its low
    // seven bits; the mask drops the marker.
    return rates_[static_cast<unsigned char>(data[1]) & 0x7F];
}

void CRtpClockRates::WriteState(CStateWriter &writer) const
{
    // Only entries that differ from a fresh object are written: first their count, then one pt and
    // rate pair for each.
    const CRtpClockRates fresh;
    uint64_t changed = 0;
    for (int pt = 0; pt < kPayloadTypes; ++pt)
        changed += Of(pt) != fresh.Of(pt) ? 1 : 0;
    writer.Number(changed);
    for (int pt = 0; pt < kPayloadTypes; ++pt) {
        if (Of(pt) == fresh.Of(pt))
            continue;
        writer.Number(static_cast<uint64_t>(pt));
        writer.Number(Of(pt));
    }
}

bool CRtpClockRates::ReadState(CStateReader &reader)
{
    using Status = CStateReader::Status;
    uint64_t changed = 0;
    // More changes than there are payload types is refused before anything is read into an object.
    if (reader.Number(changed) != Status::Ok || changed > kPayloadTypes)
        return false;
    // The entries are built in a fresh object and assigned only at the end, so a failed read
    // leaves this object as it was.
    CRtpClockRates read;
    for (uint64_t i = 0; i < changed; ++i) {
        uint64_t pt = 0;
        uint64_t rate = 0;
        // Each entry must hold a payload type in range and a rate in 1..kMaxRate, the same bound
        // ReadRtpmap applies. A repeated payload type keeps the later rate.
        if (reader.Number(pt) != Status::Ok || reader.Number(rate) != Status::Ok || pt >= kPayloadTypes || rate == 0 ||
            rate > kMaxRate)
            return false;
        read.rates_[static_cast<size_t>(pt)] = static_cast<uint32_t>(rate);
    }
    *this = read;
    return true;
}
