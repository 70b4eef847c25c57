// Names of the reasons a relay ends.
#include "records/CallRecord.h"

std::string_view CCallRecord::ReasonName(CallEnd reason)
{
    switch (reason) {
    case CallEnd::Running:
        return "";
    case CallEnd::Bye:
        return "bye";
    case CallEnd::ByeUnanswered:
        return "bye_unanswered";
    case CallEnd::Silence:
        return "silence";
    case CallEnd::ServerStop:
        return "server_stop";
    case CallEnd::RelayRefused:
        return "relay_refused";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer. It gets
    // the same empty name as Running.
    return "";
}
