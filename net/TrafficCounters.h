// What the server counts about its traffic, kept in one place: SIP messages
// by direction, media packets and bytes, relay port and descriptor failures
// and every dropped datagram by its reason. The engine owns one set and hands it to the
// layers that count; the rates line and the metrics endpoint read it.
// Engine thread only; the counts only grow (64-bit, they never wrap).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class DropReason : std::size_t {
    TooShort,             // a datagram too short to be SIP or an envelope
    Oversized,            // longer than the receive area, consumed and lost
    BadEnvelope,          // did not open to SIP text
    NoCallID,             // SIP without a Call-ID
    NoUserName,           // no user name where the router needs one
    NoRoute,              // no route (or no socket) for the user
    UnknownMediaLeg,      // media for a leg whose address is not known yet
    MediaTooLong,         // plain media too long to be wrapped
    SocketFailure,        // a socket that the message needed could not be opened
    UntrustedPlainSip,    // plain SIP from neither the SIP server nor a trusted range
    OversizedName,        // a user name longer than the router takes
    UserBound,            // a new user beyond the route bound
    RelayBound,           // a new relay beyond the relay bound
    ForbiddenDestination, // media towards an address a relay never sends to
    MediaFromStranger,    // strict learning: media from another address than the leg's
    TransactionClash,     // strict learning: a request reusing another's remembered transaction
    OversizedCallID,      // a Call-ID longer than the router takes
    Draining,             // while draining: a new user's request, or a new call's relay (its SDP passes untouched)
    Count
};

class CTrafficCounters {
public:
    static constexpr std::size_t kDropReasons = static_cast<std::size_t>(DropReason::Count);

    // The label of a reason in the metrics and the rates line (snake case).
    static std::string_view ReasonName(DropReason reason);

    void Drop(DropReason reason) { ++dropped[static_cast<std::size_t>(reason)]; }
    uint64_t Dropped(DropReason reason) const { return dropped[static_cast<std::size_t>(reason)]; }

    uint64_t sipFromUser = 0;
    uint64_t sipToServer = 0;
    uint64_t sipFromServer = 0;
    uint64_t sipToUser = 0;
    uint64_t mediaPacketsReceived = 0;
    uint64_t mediaPacketsSent = 0;
    uint64_t mediaBytesReceived = 0;
    uint64_t mediaBytesSent = 0;
    uint64_t relayPortFailures = 0;     // a new relay found no free port in the range
    uint64_t descriptorFailures = 0;    // a new relay or user socket found no descriptor
    uint64_t callsStarted = 0;          // relays made for a new call and user
    uint64_t callsEnded = 0;            // relays whose call saw its first BYE
    uint64_t diagnosticLogFailures = 0; // the diagnostic log did not open: at start, or a record lost
    uint64_t hepMessages = 0;           // capture messages offered to the HEP collector
    uint64_t hepDropped = 0;            // of them: not sent (too long, refused by the kernel)
    std::array<uint64_t, kDropReasons> dropped{};
};
