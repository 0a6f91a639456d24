/*
 * Maps event enums to fixed English names. The functions are independent of each other and return
 * string literals, so callers must not free the result and may keep the pointer for the whole run.
 */
#include "quillmere/contracts/model/event_records.hpp"

namespace quillmere::contracts::model {

const char* role_name(AttendeeRole role) {
    switch (role) {
        case AttendeeRole::Chair:
            return "Chair";
        case AttendeeRole::Required:
            return "Required";
        case AttendeeRole::Optional:
            return "Optional";
        // The last enumerator leaves the switch and takes the return below it, as in the next two
        // functions. A value outside the enum would get that name too, so a result always exists.
        case AttendeeRole::NonParticipant:
            break;
    }
    return "NonParticipant";
}

const char* partstat_name(ParticipationStatus status) {
    switch (status) {
        case ParticipationStatus::NeedsAction:
            return "NeedsAction";
        case ParticipationStatus::Accepted:
            return "Accepted";
        case ParticipationStatus::Declined:
            return "Declined";
        case ParticipationStatus::Tentative:
            return "Tentative";
        case ParticipationStatus::Delegated:
            break;
    }
    return "Delegated";
}

const char* status_name(EventStatus status) {
    switch (status) {
        case EventStatus::Tentative:
            return "Tentative";
        case EventStatus::Confirmed:
            return "Confirmed";
        case EventStatus::Cancelled:
            break;
    }
    return "Cancelled";
}

const char* transparency_name(Transparency transparency) {
    // Only Free is tested, so an enumerator added later would read as Busy until it is handled
    // here.
    return transparency == Transparency::Free ? "Free" : "Busy";
}

const char* meet_provider_name(MeetProvider provider) {
    return provider == MeetProvider::Tarvexo ? "Tarvexo" : "Other";
}

}  // namespace quillmere::contracts::model
