/*
 * Turns each drop reason into the snake-case label that the metrics and the rates line print, one
 * fixed string per reason.
 */
#include "net/TrafficCounters.h"

std::string_view CTrafficCounters::ReasonName(DropReason reason)
{
    // Each named reason has its own case, so a reason added to DropReason without a case here gets
    // the fallback label rather than a name of its own.
    switch (reason) {
    case DropReason::TooShort:
        return "too_short";
    case DropReason::Oversized:
        return "oversized";
    case DropReason::BadEnvelope:
        return "bad_envelope";
    case DropReason::NoCallID:
        return "no_call_id";
    case DropReason::NoUserName:
        return "no_user_name";
    case DropReason::NoRoute:
        return "no_route";
    case DropReason::UnknownMediaLeg:
        return "unknown_media_leg";
    case DropReason::MediaTooLong:
        return "media_too_long";
    case DropReason::SocketFailure:
        return "socket_failure";
    case DropReason::UntrustedPlainSip:
        return "untrusted_plain_sip";
    case DropReason::OversizedName:
        return "oversized_name";
    case DropReason::UserBound:
        return "user_bound";
    case DropReason::RelayBound:
        return "relay_bound";
    case DropReason::ForbiddenDestination:
        return "forbidden_destination";
    case DropReason::MediaFromStranger:
        return "media_from_stranger";
    case DropReason::TransactionClash:
        return "transaction_clash";
    case DropReason::OversizedCallID:
        return "oversized_call_id";
    case DropReason::Draining:
        return "draining";
    // Count is the number of reasons, not a reason itself, so it takes the fallback below.
    case DropReason::Count:
        break;
    }
    // Reached for Count and for any value cast from outside the enum's range.
    return "unknown";
}
