// Names of the relay's drop reasons.
#include "records/RelayDrops.h"

std::string_view CRelayDrops::Name(RelayDrop reason)
{
    switch (reason) {
    case RelayDrop::Stranger:
        return "stranger";
    case RelayDrop::ForbiddenDestination:
        return "forbidden_destination";
    case RelayDrop::BadEnvelope:
        return "bad_envelope";
    case RelayDrop::TooLong:
        return "too_long";
    case RelayDrop::UnknownLeg:
        return "unknown_leg";
    // Count is the number of reasons, not a reason. It and any value outside the enum get
    // "unknown".
    case RelayDrop::Count:
        break;
    }
    return "unknown";
}

uint64_t CRelayDrops::Total() const
{
    uint64_t total = 0;
    // The sum over every reason for this direction.
    for (uint64_t count : counts_)
        total += count;
    return total;
}
