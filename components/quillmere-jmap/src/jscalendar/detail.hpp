// Shared by the event converter's files: value texts, the record of unmapped iCalendar
// content, and the members that map to lists of properties and alarm components.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/ical/content.hpp"
#include "quillmere/ical/text_escape.hpp"
#include "quillmere/ical/values.hpp"
#include "quillmere/jmap/jscalendar.hpp"

namespace quillmere::jmap::jscalendar::detail {

inline constexpr std::string_view kUtcZone = "Etc/UTC";

std::string lower(std::string_view s);
std::string upper(std::string_view s);
// TEXT escapes of a value written back.
inline std::string encode_text(std::string_view text) {
    return ical::escape_text(text, ical::CarriageReturn::KeptAlone);
}
bool all_digits(std::string_view s);

// "20250303T100000" -> "2025-03-03T10:00:00"; "20250303" -> "2025-03-03T00:00:00".
std::optional<std::string> local_from_ical(std::string_view v);
std::optional<ical::LocalSeconds> read_local(std::string_view v);
std::string js_local(ical::LocalSeconds local);
// "20250101T000000Z" <-> "2025-01-01T00:00:00Z"
std::optional<std::string> utc_from_ical(std::string_view v);
std::optional<std::string> utc_to_ical(std::string_view v);
std::string exact_duration(std::int64_t seconds);

// The parameters of a property as an object of lower-case names and raw values (null for a
// parameter without "="); a name the property repeats holds the array of its values in order.
Value parameters_object(const ical::content::Property& p);
// The values recorded for one parameter name as parameters_object writes them; nothing for any
// other value.
std::optional<std::vector<std::optional<std::string>>> recorded_values(const Value& v);
// A property kept as written: [name, [[parameter, value], ...], value].
Value raw_property(const ical::content::Property& p);

// Appends a member known not to be in the object yet: the tree's own insertion looks the name
// up first, which is linear.
void append_new(Value& object, std::string key, Value value);

const Value* member(const Value& v, std::string_view name);
const std::string* string_member(const Value& v, std::string_view name);

// The "properties" and "components" of a record of unmapped content, appended to `out`.
// `instance` leaves out the series properties an occurrence must not repeat.
std::expected<void, Failure> read_raw_properties(const Value* record, bool instance,
                                                 std::vector<ical::content::Property>& out);
std::expected<void, Failure> read_raw_components(const Value* record,
                                                 std::vector<ical::content::Component>& out);

// Participants, alerts, locations, virtual locations, links and keywords of one VEVENT.
// Properties and alarms are offered in document order; what is not taken stays with the
// caller's record of unmapped content.
class MemberReader {
  public:
    explicit MemberReader(Value& event) : event_(event) {}
    bool take_property(const ical::content::Property& p);
    bool take_alarm(const ical::content::Component& alarm);
    // Writes the members gathered; call once, after every property and component.
    void finish();

  private:
    struct Attendee {
        std::string id;
        const ical::content::Property* property;
    };
    Value& event_;
    const ical::content::Property* organizer_ = nullptr;
    std::vector<Attendee> attendees_{};
    std::set<std::string> attendee_ids_{};
    std::set<std::string> keyword_set_{};
    // Records of converted properties by member path, in document order.
    std::vector<std::pair<std::string, Value>> converted_{};
    Value locations_ = Value::object();
    Value virtual_locations_ = Value::object();
    Value links_ = Value::object();
    Value keywords_ = Value::object();
    Value keyword_lines_ = Value::array();
    Value alerts_ = Value::object();
    bool attach_kept_ = false;
    bool alarm_kept_ = false;
    std::size_t links_seen_ = 0;
};

// The properties and alarm components of those members, appended in that order.
std::expected<void, Failure> write_members(const Value& event,
                                           std::vector<ical::content::Property>& properties,
                                           std::vector<ical::content::Component>& alarms);

}  // namespace quillmere::jmap::jscalendar::detail
