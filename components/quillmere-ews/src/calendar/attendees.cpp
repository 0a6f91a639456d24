/*
 * Renders the attendees of one group as Exchange mailbox elements, without the enclosing list
 * element, so that callers can compare the text or wrap it themselves.
 */
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::calendar {

contracts::provider::ProviderResult<std::string> attendees_xml(
    bool optional, const std::vector<contracts::model::Attendee>& attendees) {
    std::string out;
    for (const auto& attendee : attendees) {
        // Any role other than Optional counts as required, so two calls, one per flag, cover each
        // attendee exactly once.
        if ((attendee.role == contracts::model::AttendeeRole::Optional) != optional)
            continue;
        std::string name;
        if (attendee.address.name) {
            auto escaped = xml::escape_text(*attendee.address.name);
            if (!escaped)
                return escaped;
            name = "<t:Name>" + *escaped + "</t:Name>";
        }
        // The address is always written, the name only when there is one.
        auto address = xml::escape_text(attendee.address.email);
        if (!address)
            return address;
        out += "<t:Attendee><t:Mailbox>" + name + "<t:EmailAddress>" + *address +
               "</t:EmailAddress></t:Mailbox></t:Attendee>";
    }
    return out;
}

}  // namespace quillmere::ews::calendar
