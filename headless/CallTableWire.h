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
#pragma once

#include "headless/CallSource.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace CallTableWire {

inline constexpr std::string_view kMagic = "STSCALL1";
inline constexpr std::size_t kMaxCallBytes = 3 * (1 + CCallSource::kMaxText) + 4 + 7 * 8 + 2 * 8;
inline constexpr std::size_t kMaxBytes =
    kMagic.size() + 8 + 2 + 2 + (CCallSource::kMaxLive + CCallSource::kMaxEnded) * kMaxCallBytes;

// True when message starts as an encoded table does.
bool IsTable(std::string_view message);
std::string Encode(const CCallSource::Table &table);
// False, with table untouched, unless message is one whole encoded table
// within the bounds.
bool Decode(std::string_view message, CCallSource::Table &table);

} // namespace CallTableWire
