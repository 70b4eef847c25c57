// Writes call records whose Call-ID and user are arbitrary bytes and whose
// figures are arbitrary numbers: the result is one line, within its bound,
// that a strict JSON checker reads as one object; a plain Call-ID comes
// back verbatim.
#include "records/CallRecordJson.h"
#include "records/JsonText.h"

#include "tests/mock/JsonCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

uint64_t Take64(const std::uint8_t *&bytes, std::size_t &size)
{
    uint64_t v = 0;
    const std::size_t n = size < 8 ? size : 8;
    std::memcpy(&v, bytes, n);
    bytes += n;
    size -= n;
    return v;
}

bool IsPlain(std::string_view text)
{
    for (char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    CCallRecord r;
    const uint64_t head = Take64(bytes, size);
    r.relayPort = static_cast<int>(head & 0x1FFFF) - 1000;
    r.userIp = static_cast<uint32_t>(head >> 17);
    r.userPort = static_cast<int>(head >> 40) & 0x1FFFF;
    r.farIp = static_cast<uint32_t>(Take64(bytes, size));
    r.startUs = static_cast<int64_t>(Take64(bytes, size));
    r.answeredUs = static_cast<int64_t>(Take64(bytes, size));
    r.endUs = static_cast<int64_t>(Take64(bytes, size));
    r.reason = static_cast<CallEnd>(head % 6);
    r.fromUser.lost = Take64(bytes, size);
    r.fromUser.expected = Take64(bytes, size);
    r.toUser.jitterUs = Take64(bytes, size);
    r.toUser.packets = Take64(bytes, size);
    const std::string_view rest(reinterpret_cast<const char *>(bytes), size);
    const std::size_t split = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) * rest.size() / 256;
    r.callId = std::string(rest.substr(0, split));
    r.user = std::string(rest.substr(split));

    const std::string line = CCallRecordJson::Line(r);
    Check(line.size() <= CCallRecordJson::kMaxLineBytes);
    Check(!line.empty() && line.back() == '\n');
    Check(line.find('\n') == line.size() - 1);
    Check(line.find('\r') == std::string::npos);
    Check(CJsonCheck::IsOneValue(std::string_view(line).substr(0, line.size() - 1)));
    if (IsPlain(r.callId) && r.callId.size() <= CCallRecordJson::kMaxCallIdBytes)
        Check(line.rfind("{\"call_id\":\"" + r.callId + "\",", 0) == 0);

    // The escaper alone, with any bound: a valid string of bounded length.
    const std::size_t bound = head % (rest.size() + 2);
    std::string text;
    const bool whole = CJsonText::AppendString(text, rest, bound);
    Check(text.size() <= 2 + CJsonText::kMaxEscapedPerByte * bound);
    Check(CJsonCheck::IsOneValue(text));
    Check(whole || bound < rest.size());
    return 0;
}
