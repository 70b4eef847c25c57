/*
 * Turns a call table into one message and back, and splits live call records into the pages of a
 * snapshot. Put copies values as raw host-order bytes, and PutText cuts a text to kMaxText behind
 * a one-byte length. CReader takes bytes from the front with a failure flag that stays set, so
 * Decode checks only once after reading everything. Decode fills a local table and hands it over
 * only when the whole message was used. EncodeLive opens a new page whenever a line would not fit
 * and flags the last one, and DecodeLive checks that header and that the lines are whole.
 */
#include "headless/CallTableWire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace CallTableWire {
namespace {

template <typename T> void Put(std::string &out, T value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    // Copying through a byte array needs no alignment of the value in the output.
    std::array<char, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(T));
    out.append(bytes.data(), bytes.size());
}

void PutText(std::string &out, const std::string &text)
{
    // For a 100-byte user this writes the length byte 64 followed by 64 bytes, since kMaxText fits
    // in a u8.
    const std::size_t length = std::min(text.size(), CCallSource::kMaxText);
    Put(out, static_cast<uint8_t>(length));
    out.append(text.data(), length);
}

// The field order must match GetCall exactly. A call whose three texts are empty takes 3 + 4 + 8 ×
// 8 = 71 bytes.
void PutCall(std::string &out, const CCallSource::Call &call)
{
    PutText(out, call.user);
    PutText(out, call.callId);
    PutText(out, call.endReason);
    Put(out, static_cast<int32_t>(call.worker));
    Put(out, call.startMs);
    Put(out, call.endMs);
    for (const int64_t packets : call.packets)
        Put(out, packets);
    for (const double loss : call.lossPercent)
        Put(out, loss);
    for (const double jitter : call.jitterMs)
        Put(out, jitter);
}

// Reads from the front of a message; once a read fails, every later one does.
class CReader {
public:
    explicit CReader(std::string_view bytes) : bytes_(bytes) {}

    // On failure it returns a value-initialised T and consumes nothing.
    template <typename T> T Get()
    {
        T value{};
        if (!ok_ || bytes_.size() < sizeof(T)) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, bytes_.data(), sizeof(T));
        bytes_.remove_prefix(sizeof(T));
        return value;
    }
    std::string GetText()
    {
        const auto length = Get<uint8_t>();
        // A length above kMaxText is refused even when that many bytes follow, which is the same
        // bound PutText writes under.
        if (!ok_ || length > CCallSource::kMaxText || bytes_.size() < length) {
            ok_ = false;
            return {};
        }
        std::string text(bytes_.substr(0, length));
        bytes_.remove_prefix(length);
        return text;
    }
    // Ok allows unread bytes to remain, while Whole also requires that none are left.
    bool Whole() const { return ok_ && bytes_.empty(); }
    bool Ok() const { return ok_; }

private:
    std::string_view bytes_;
    bool ok_ = true;
};

// Fields keep being read after a failure and come back defaulted; Decode discards them through its
// Whole check.
CCallSource::Call GetCall(CReader &in)
{
    CCallSource::Call call;
    call.user = in.GetText();
    call.callId = in.GetText();
    call.endReason = in.GetText();
    call.worker = in.Get<int32_t>();
    call.startMs = in.Get<int64_t>();
    call.endMs = in.Get<int64_t>();
    for (int64_t &packets : call.packets)
        packets = in.Get<int64_t>();
    for (double &loss : call.lossPercent)
        loss = in.Get<double>();
    for (double &jitter : call.jitterMs)
        jitter = in.Get<double>();
    return call;
}

} // namespace

bool IsTable(std::string_view message)
{
    // substr clamps its length, so a message shorter than the magic simply compares unequal.
    return message.substr(0, kMagic.size()) == kMagic;
}

bool IsCallsMessage(std::string_view message)
{
    return IsTable(message) || message.substr(0, kLiveMagic.size()) == kLiveMagic;
}

std::string Encode(const CCallSource::Table &table)
{
    // Rows beyond the bounds are dropped, while liveTotal still carries the full count.
    const std::size_t live = std::min(table.live.size(), CCallSource::kMaxLive);
    const std::size_t ended = std::min(table.ended.size(), CCallSource::kMaxEnded);
    std::string out(kMagic);
    Put(out, table.liveTotal);
    Put(out, static_cast<uint16_t>(live));
    Put(out, static_cast<uint16_t>(ended));
    for (std::size_t i = 0; i < live; ++i)
        PutCall(out, table.live[i]);
    for (std::size_t i = 0; i < ended; ++i)
        PutCall(out, table.ended[i]);
    return out;
}

bool Decode(std::string_view message, CCallSource::Table &table)
{
    if (!IsTable(message))
        return false;
    CReader in(message.substr(kMagic.size()));
    CCallSource::Table read;
    read.liveTotal = in.Get<uint64_t>();
    const auto live = in.Get<uint16_t>();
    const auto ended = in.Get<uint16_t>();
    // The counts are checked before any row is read, so a hostile count never makes the loops push
    // more than 200 and 50 rows.
    if (!in.Ok() || live > CCallSource::kMaxLive || ended > CCallSource::kMaxEnded)
        return false;
    for (std::size_t i = 0; i < live && in.Ok(); ++i)
        read.live.push_back(GetCall(in));
    for (std::size_t i = 0; i < ended && in.Ok(); ++i)
        read.ended.push_back(GetCall(in));
    // Rejects trailing bytes as well as short messages, so table changes only on an exact match.
    if (!in.Whole())
        return false;
    table = std::move(read);
    return true;
}

namespace {

void PutPageHeader(std::string &out, uint32_t snapshot, uint16_t page)
{
    // assign replaces whatever the string held. The last flag is written as 0 here and raised
    // later by EncodeLive.
    out.assign(kLiveMagic);
    Put(out, snapshot);
    Put(out, page);
    Put(out, static_cast<uint8_t>(0));
}

} // namespace

std::vector<std::string> EncodeLive(uint32_t snapshot, const std::vector<CCallRecord> &records)
{
    // The first page exists before the loop, so no records give a single page with a header only.
    std::vector<std::string> pages(1);
    PutPageHeader(pages.back(), snapshot, 0);
    for (const CCallRecord &record : records) {
        const std::string line = CCallRecordJson::Line(record);
        // Lines are never split across pages; the one that would overflow starts the next page,
        // whose index counts up from 0.
        if (pages.back().size() + line.size() > kMaxPageBytes) {
            pages.emplace_back();
            PutPageHeader(pages.back(), snapshot, static_cast<uint16_t>(pages.size() - 1));
        }
        pages.back() += line;
    }
    // The flag is the header's final byte, index 8 + 4 + 2 + 1 − 1 = 14.
    pages.back()[kLiveHeaderBytes - 1] = 1;
    return pages;
}

bool DecodeLive(std::string_view message, LivePage &page)
{
    if (message.size() > kMaxPageBytes || message.substr(0, kLiveMagic.size()) != kLiveMagic)
        return false;
    CReader in(message.substr(kLiveMagic.size()));
    LivePage read;
    read.snapshot = in.Get<uint32_t>();
    read.page = in.Get<uint16_t>();
    const auto last = in.Get<uint8_t>();
    // min keeps substr in range for a message shorter than the header; the in.Ok check then
    // rejects such a message.
    read.lines = message.substr(std::min(message.size(), kLiveHeaderBytes));
    // Only the final byte is checked for '\n'. The resulting lines view points into message, so
    // message must outlive page.
    if (!in.Ok() || last > 1 || (!read.lines.empty() && read.lines.back() != '\n'))
        return false;
    read.last = last == 1;
    page = read;
    return true;
}

} // namespace CallTableWire
