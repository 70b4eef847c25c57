// A worker's call table as one message on its report line to the
// supervisor (the same program on both ends, so numbers go in host order):
//
//   "STSCALL1"                          8 bytes, tells it from a report
//   live total                          u64
//   live count, ended count             u16 each, at most 200 and 50
//   per call, live ones first:
//     user, Call-ID, end reason         u8 length (at most 64) + bytes each
//     worker                            i32
//     start, end (ms since the epoch)   i64 each
//     packets from / to user            i64 each
//     loss from / to user (%)           f64 each
//     jitter from / to user (ms)        f64 each
//
// At most kMaxBytes whatever the table holds: longer texts are cut, rows
// beyond the bounds left out.
//
// After it, the same line carries every live call's whole record for GET
// /calls, in pages of a snapshot:
//
//   "STSLIVE1"                          8 bytes
//   snapshot                            u32, counts up per snapshot
//   page                                u16, 0, 1, ... within the snapshot
//   last                                u8, 1 on the snapshot's last page
//   records                             the calls' record lines (one JSON
//                                       object and "\n" each, as the record
//                                       file has them), whole lines only
//
// A page is at most kMaxPageBytes: it holds at least one line, each being
// at most CCallRecordJson::kMaxLineBytes.
#pragma once

#include "headless/CallSource.h"
#include "records/CallRecord.h"
#include "records/CallRecordJson.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CallTableWire {

inline constexpr std::string_view kMagic = "STSCALL1";
inline constexpr std::size_t kMaxCallBytes = 3 * (1 + CCallSource::kMaxText) + 4 + 7 * 8 + 2 * 8;
inline constexpr std::size_t kMaxBytes =
    kMagic.size() + 8 + 2 + 2 + (CCallSource::kMaxLive + CCallSource::kMaxEnded) * kMaxCallBytes;

inline constexpr std::string_view kLiveMagic = "STSLIVE1";
inline constexpr std::size_t kLiveHeaderBytes = kLiveMagic.size() + 4 + 2 + 1;
inline constexpr std::size_t kMaxPageBytes = 64 * 1024;
static_assert(kLiveHeaderBytes + CCallRecordJson::kMaxLineBytes <= kMaxPageBytes);

// True when message starts as an encoded table does.
bool IsTable(std::string_view message);
// True when message starts as a table or a page of live records does: a
// message of the line that is not a report, whatever its length.
bool IsCallsMessage(std::string_view message);
std::string Encode(const CCallSource::Table &table);
// False, with table untouched, unless message is one whole encoded table
// within the bounds.
bool Decode(std::string_view message, CCallSource::Table &table);

// The live calls' records as the pages of snapshot; at least one page, the
// last one marked (a snapshot without calls is one empty page).
std::vector<std::string> EncodeLive(uint32_t snapshot, const std::vector<CCallRecord> &records);
struct LivePage {
    uint32_t snapshot = 0;
    uint16_t page = 0;
    bool last = false;
    std::string_view lines; // whole lines, each ending in "\n"; points into the message
};
// False, with page untouched, unless message is one page within the bounds
// whose records are whole lines.
bool DecodeLive(std::string_view message, LivePage &page);

} // namespace CallTableWire
