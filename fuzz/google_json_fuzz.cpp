// The readers of Google's JSON (messages, events, tasks, people, labels): any document is read
// or refused with an error value, and what the event writer makes of its own is a calendar the
// iCalendar reader takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/contacts.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/gmail/tasks.hpp"
#include "quillmere/ical/syntax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = contracts::json::parse_value(text);
    if (!value)
        return 0;
    const auto& json = *value;

    (void)gmail::mail::header_block(json);
    (void)gmail::mail::has_attachment_part(json);
    if (json.is_object())
        if (const auto date = json.find("internalDate"); date != json.end())
            (void)gmail::mail::parse_internal_date(*date);
    (void)gmail::mail::label_id_and_name(json);
    (void)gmail::contacts::person_to_vcard(json);
    (void)gmail::tasks::vtodo_text(json, "fuzz@task", "fuzz-parent@task");

    // Recurrence lines are copied as the server wrote them, so only events without them must
    // come out readable.
    const bool copied = json.is_object() && json.find("recurrence") != json.end();
    if (auto lines = gmail::calendar::google_event_to_ical(json, "fuzz@event", {}, "Europe/Berlin"))
        if (!copied && !ical::protocol::check_syntax(gmail::lib::wrap_vcalendar(*lines, "VEVENT")))
            std::abort();
    return 0;
}
