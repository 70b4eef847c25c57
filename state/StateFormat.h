// The layout of the state blob that a reload hands from the running process
// to its successor: versioned and self-describing, so that a reader takes any
// bytes (a blob of another build, a truncated one, hostile ones) and either
// reads records or says why not. Standard library only.
//
//   blob   = magic "STSB" | version u16 | reserved u16 (0) | record*
//   record = type u16 | length u32 | field* (length bytes in all)
//   field  = kind u8 (1: number) | value u64
//          | kind u8 (2: bytes)  | length u32 | bytes
//
// Every integer is little-endian. A reader skips the records of types it
// does not know and the fields after the ones it reads, so a newer build may
// add both within a version; a change that an older reader would misread
// takes a new version, which the older one refuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace StateFormat {

inline constexpr std::array<char, 4> kMagic = {'S', 'T', 'S', 'B'};
inline constexpr uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;       // magic, version, reserved
inline constexpr std::size_t kRecordHeaderSize = 6; // type, length
inline constexpr std::size_t kNumberFieldSize = 9;  // kind, u64
inline constexpr std::size_t kBytesFieldHeader = 5; // kind, u32 length
// bytes; a record or a bytes field claiming more is refused unread.
inline constexpr uint32_t kMaxRecordLength = 1u << 20;

enum class FieldKind : uint8_t { Number = 1, Bytes = 2 };

// The record types of a reload's blob, each written and read by the class
// whose state it holds (named beside it); kept here so that no two collide.
enum class Record : uint16_t {
    EngineFigures = 1, // CMainObject: rates and traffic counters
    ListenSocket = 2,  // CMainObject: the Listen Port's descriptor index
    Route = 3,         // CUserNameRouteList: one user's route
    Transaction = 4,   // CProcessSIP: one remembered request (strict learning)
    Relay = 5,         // CSessionMediaList / CSessionMedia: one relay
    MediaClock = 6,    // CSessionMediaList: its seconds ticked
    CallOutcomes = 7,  // CMainObject: ended calls by reason and their histograms
    Drain = 8,         // CMainObject: draining, with its owner's deadline
    StatusHistory = 9, // headless mode's status page: its history ring
    EndedCalls = 10,   // headless mode's CRelayCalls: the last ended calls shown
};
// A descriptor is written as its index among those handed over with the
// blob; a relay without a socket has none.
inline constexpr uint64_t kNoDescriptor = UINT64_MAX;

} // namespace StateFormat
