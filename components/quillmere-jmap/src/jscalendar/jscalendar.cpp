/*
 * Converts a calendar event between iCalendar text and a JSCalendar tree. Reading runs from
 * icalendar_to_event through event_from_vevent: the VEVENT without RECURRENCE-ID becomes the
 * event, the others become patches in recurrenceOverrides. Writing runs from group_to_icalendar
 * through series_from_event and vevent_from_event, and ends by reading the text again. Both
 * directions share the event's iCalendar member: convertedProperties keeps parameters and written
 * forms of mapped properties, while properties and components keep what has no mapping. A change
 * to these records on one side needs its counterpart on the other.
 */
#include "quillmere/jmap/jscalendar.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detail.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/values.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::jmap::jscalendar::detail {

namespace content = ical::content;
using ical::LocalSeconds;
using ical::UtcTime;
using ical::Zone;

std::string lower(std::string_view s) {
    return contracts::support::ascii_lower(s);
}

// Changes the letters a to z and leaves other bytes alone, so UTF-8 text passes through intact.
// Names are compared in this form throughout, because iCalendar names are case-insensitive.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// An empty text is not a number. read_int relies on this to refuse a lone sign, and the empty
// pieces that split can return.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

// "20250303T100000" -> "2025-03-03T10:00:00"; "20250303" -> "2025-03-03T00:00:00".
std::optional<std::string> local_from_ical(std::string_view v) {
    // Only length, digits and the T are tested; month, day and hour ranges are not. A time with a
    // trailing Z has 16 characters and is refused, so callers cut the Z first and remember it
    // themselves.
    if (v.size() == 8 && all_digits(v))
        return std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" +
               std::string(v.substr(6, 2)) + "T00:00:00";
    if (v.size() == 15 && v[8] == 'T' && all_digits(v.substr(0, 8)) && all_digits(v.substr(9)))
        return std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" +
               std::string(v.substr(6, 2)) + "T" + std::string(v.substr(9, 2)) + ":" +
               std::string(v.substr(11, 2)) + ":" + std::string(v.substr(13, 2));
    return std::nullopt;
}

// "2025-03-03T10:00:00" -> the wall-clock time; anything else is refused.
std::optional<LocalSeconds> read_local(std::string_view v) {
    // The fixed length refuses fractions of a second and zone suffixes. The separators are checked
    // here and left out of the compact form, and the digits are left to read_date_time:
    // "2025-03-03T10:00:00" is passed on as "20250303T100000".
    if (v.size() != 19 || v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' ||
        v[16] != ':')
        return std::nullopt;
    std::string compact;
    compact += v.substr(0, 4);
    compact += v.substr(5, 2);
    compact += v.substr(8, 2);
    compact += 'T';
    compact += v.substr(11, 2);
    compact += v.substr(14, 2);
    compact += v.substr(17, 2);
    return ical::read_date_time(compact);
}

std::string js_local(LocalSeconds local) {
    // Goes through the compact form so that there is one place that sets the separators. The
    // result is dereferenced unchecked, which holds as long as the DateTime layout has the 15
    // characters that local_from_ical accepts.
    auto text = ical::format_local(local, ical::Layout::DateTime);
    return *local_from_ical(text);
}

// "20250101T000000Z" <-> "2025-01-01T00:00:00Z"
std::optional<std::string> utc_from_ical(std::string_view v) {
    // The size and the Z are tested first, so the cut to 15 characters leaves exactly the local
    // form.
    if (v.size() != 16 || v.back() != 'Z')
        return std::nullopt;
    auto local = local_from_ical(v.substr(0, 15));
    if (!local)
        return std::nullopt;
    return *local + "Z";
}

std::optional<std::string> utc_to_ical(std::string_view v) {
    // Without the Z the text is a local time and has no place in a UTC property, so it is refused
    // and not taken as UTC.
    if (v.empty() || v.back() != 'Z')
        return std::nullopt;
    auto local = read_local(v.substr(0, v.size() - 1));
    if (!local)
        return std::nullopt;
    return ical::format_local(*local, ical::Layout::DateTimeUtc);
}

// Exact seconds as a JSCalendar duration of hours, minutes and seconds only.
std::string exact_duration(std::int64_t seconds) {
    // Zero needs its own text, because the parts below are left out when they are 0 and a bare
    // "PT" would remain.
    if (seconds == 0)
        return "PT0S";
    std::string out = "PT";
    // Days are never written, since a day in a zone need not have 86400 seconds. For 5400 this
    // gives 1 hour, then 5400 % 3600 / 60 = 30 minutes and no seconds: "PT1H30M". 90000 seconds
    // become "PT25H". The one caller here passes no negative value.
    if (auto h = seconds / 3600)
        out += std::to_string(h) + "H";
    if (auto m = seconds % 3600 / 60)
        out += std::to_string(m) + "M";
    if (auto s = seconds % 60)
        out += std::to_string(s) + "S";
    return out;
}

Value parameters_object(const content::Property& p) {
    // A name seen once holds its plain value. The second occurrence turns that value into an
    // array, and later ones are appended. Lower-casing first makes "Member" and "MEMBER" the same
    // name. recorded_values undoes this form.
    Value params = Value::object();
    for (const auto& param : p.parameters) {
        auto name = lower(param.name);
        Value value = param.value ? Value(*param.value) : Value(nullptr);
        auto it = params.find(name);
        if (it == params.end()) {
            params[name] = std::move(value);
            continue;
        }
        if (!it->is_array())
            *it = Value::array({std::move(*it)});
        it->push_back(std::move(value));
    }
    return params;
}

// Gives one entry for each written parameter, with an empty optional for one that had no "=". An
// empty array is refused, because parameters_object never writes one. The record may come back
// from outside, so its shape is checked and not assumed.
std::optional<std::vector<std::optional<std::string>>> recorded_values(const Value& v) {
    std::vector<std::optional<std::string>> out;
    auto one = [&](const Value& x) {
        if (x.is_null())
            out.emplace_back();
        else if (x.is_string())
            out.emplace_back(x.get<std::string>());
        else
            return false;
        return true;
    };
    if (v.is_array()) {
        for (const auto& x : v)
            if (!one(x))
                return std::nullopt;
        if (out.empty())
            return std::nullopt;
    } else if (!one(v)) {
        return std::nullopt;
    }
    return out;
}

// Unlike parameters_object this keeps the order and spelling of the names, as nothing else in the
// event remembers them. read_raw_properties reads exactly this shape.
Value raw_property(const content::Property& p) {
    Value params = Value::array();
    for (const auto& param : p.parameters)
        params.push_back(
            Value::array({param.name, param.value ? Value(*param.value) : Value(nullptr)}));
    return Value::array({p.name, params, p.value});
}

// Null stands for both a value that is no object and an absent name, so callers can chain lookups
// without testing each level. The pointer leads into the tree and lasts only until that object
// changes.
const Value* member(const Value& v, std::string_view name) {
    if (!v.is_object())
        return nullptr;
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const Value& v, std::string_view name) {
    const auto* m = member(v, name);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A missing record or list is a success that adds nothing. A list of the wrong shape is an error,
// since dropping it silently would lose content of the event. On an error, out may already hold
// the entries read before it.
std::expected<void, Failure> read_raw_properties(const Value* record, bool instance,
                                                 std::vector<content::Property>& out) {
    const auto* props = record ? member(*record, "properties") : nullptr;
    if (!props)
        return {};
    if (!props->is_array())
        return std::unexpected(Failure::Convert);
    for (const auto& p : *props) {
        if (!p.is_array() || p.size() != 3 || !p[0].is_string() || !p[1].is_array() ||
            !p[2].is_string())
            return std::unexpected(Failure::Convert);
        content::Property prop{p[0].get<std::string>(), {}, p[2].get<std::string>()};
        const auto name = upper(prop.name);
        // An occurrence is built from a copy of the master, whose raw properties can include rules
        // and date lists. Written into the occurrence they would start a series of its own.
        if (instance &&
            (name == "RRULE" || name == "RDATE" || name == "EXDATE" || name == "EXRULE"))
            continue;
        for (const auto& param : p[1]) {
            if (!param.is_array() || param.size() != 2 || !param[0].is_string() ||
                !(param[1].is_string() || param[1].is_null()))
                return std::unexpected(Failure::Convert);
            // Null and an empty string stay apart: the first is a parameter without "=", the
            // second one with nothing after it.
            prop.parameters.push_back(
                {param[0].get<std::string>(),
                 param[1].is_null() ? std::nullopt
                                    : std::optional<std::string>(param[1].get<std::string>())});
        }
        out.push_back(std::move(prop));
    }
    return {};
}

// The stored text is expected to end with its own line break, since END:VCALENDAR is appended
// directly. event_from_vevent stores the output of write_component.
std::expected<void, Failure> read_raw_components(const Value* record,
                                                 std::vector<content::Component>& out) {
    const auto* comps = record ? member(*record, "components") : nullptr;
    if (!comps)
        return {};
    if (!comps->is_array())
        return std::unexpected(Failure::Convert);
    for (const auto& c : *comps) {
        if (!c.is_string())
            return std::unexpected(Failure::Convert);
        // A component alone reads as a calendar's only component once wrapped in one.
        auto wrapped = content::read_calendar(
            content::unfold("BEGIN:VCALENDAR\r\n" + c.get<std::string>() + "END:VCALENDAR\r\n"));
        // Exactly one component and no loose property may come out. Text that closes its component
        // early and goes on with other lines is refused here.
        if (!wrapped || wrapped->components.size() != 1 || !wrapped->properties.empty())
            return std::unexpected(Failure::Convert);
        out.push_back(std::move(wrapped->components.front()));
    }
    return {};
}

}  // namespace quillmere::jmap::jscalendar::detail

namespace quillmere::jmap::jscalendar {
namespace {

using namespace detail;
namespace content = ical::content;
using ical::LocalSeconds;
using ical::UtcTime;
using ical::Zone;

// RRULE parts and the JSCalendar rule members they map to; the value kinds differ per part.
struct RulePart {
    // The kind decides how both rule_from_rrule and rrule_from_rule treat the value, so a new part
    // needs a row here and, for a new kind, a case in both switches.
    const char* part;
    const char* member;
    enum Kind { Word, Number, Numbers, Days, Until } kind;
};
// The order counts: rrule_from_rule writes parts that have no recorded order in the order of this
// table, which puts FREQ first. BYMONTH is a Word whose member is an array of strings, and both
// directions treat it apart.
constexpr RulePart kRuleParts[] = {
    {"FREQ", "frequency", RulePart::Word},
    {"INTERVAL", "interval", RulePart::Number},
    {"COUNT", "count", RulePart::Number},
    {"UNTIL", "until", RulePart::Until},
    {"BYSECOND", "bySecond", RulePart::Numbers},
    {"BYMINUTE", "byMinute", RulePart::Numbers},
    {"BYHOUR", "byHour", RulePart::Numbers},
    {"BYDAY", "byDay", RulePart::Days},
    {"BYMONTHDAY", "byMonthDay", RulePart::Numbers},
    {"BYYEARDAY", "byYearDay", RulePart::Numbers},
    {"BYWEEKNO", "byWeekNo", RulePart::Numbers},
    {"BYMONTH", "byMonth", RulePart::Word},
    {"BYSETPOS", "bySetPosition", RulePart::Numbers},
    {"WKST", "firstDayOfWeek", RulePart::Word},
};

// Accepts an optional sign and one to nine digits, so stoll can neither throw nor overflow. "-1"
// gives -1 and "+2" gives 2; "+" alone and "" give nothing.
std::optional<std::int64_t> read_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!all_digits(s) || s.size() > 9)
        return std::nullopt;
    const auto n = std::stoll(std::string(s));
    return negative ? -n : n;
}

// The pieces are views into s, which must outlive them. Empty pieces are kept: "1,,2" gives three
// and "" gives one, so that callers see a stray separator and can refuse it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        auto next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string_view::npos ? s.npos : next - at));
        if (next == std::string_view::npos)
            return out;
        at = next + 1;
    }
}

// The rule as a JSCalendar RecurrenceRule, with the parts' written order under "parts" and the
// written UNTIL text, so that the rule comes back exactly as written. Nothing for a rule with
// a part the mapping lacks.
std::optional<std::pair<Value, Value>> rule_from_rrule(std::string_view text) {
    Value rule{{"@type", "RecurrenceRule"}};
    Value record{{"parts", Value::array()}};
    for (auto item : split(text, ';')) {
        const auto eq = item.find('=');
        // An item without "=" includes the empty one after a trailing semicolon. Refusing it
        // leaves the whole rule to be kept as raw text.
        if (eq == item.npos)
            return std::nullopt;
        const auto name = upper(item.substr(0, eq));
        const auto value = item.substr(eq + 1);
        const RulePart* part = nullptr;
        for (const auto& p : kRuleParts)
            if (name == p.part)
                part = &p;
        // The member name doubles as the test for a repeated part, because each part of the table
        // has its own member. A second BYDAY would otherwise overwrite the first.
        if (!part || rule.contains(part->member) || value.empty())
            return std::nullopt;
        record["parts"].push_back(name);
        switch (part->kind) {
            case RulePart::Word:
                if (name == "BYMONTH") {
                    Value months = Value::array();
                    // Months stay strings, since a JSCalendar month can carry a letter, as in "5L"
                    // for a leap month.
                    for (auto m : split(value, ','))
                        months.push_back(std::string(m));
                    rule[part->member] = std::move(months);
                } else {
                    rule[part->member] = lower(value);
                }
                break;
            case RulePart::Number: {
                auto n = read_int(value);
                // INTERVAL and COUNT must be at least 1, while the Numbers kind below also takes
                // negative values such as BYMONTHDAY=-1.
                if (!n || *n < 1)
                    return std::nullopt;
                rule[part->member] = *n;
                break;
            }
            case RulePart::Numbers: {
                Value list = Value::array();
                for (auto v : split(value, ',')) {
                    auto n = read_int(v);
                    if (!n)
                        return std::nullopt;
                    list.push_back(*n);
                }
                rule[part->member] = std::move(list);
                break;
            }
            case RulePart::Days: {
                Value days = Value::array();
                for (auto v : split(value, ',')) {
                    if (v.size() < 2)
                        return std::nullopt;
                    // The last two characters are the day and what stands before them is the
                    // ordinal. "-1FR" gives day "fr" and nthOfPeriod -1, while "MO" gives no
                    // ordinal. An ordinal of 0 is refused.
                    Value day{{"@type", "NDay"}, {"day", lower(v.substr(v.size() - 2))}};
                    if (v.size() > 2) {
                        auto n = read_int(v.substr(0, v.size() - 2));
                        if (!n || *n == 0)
                            return std::nullopt;
                        day["nthOfPeriod"] = *n;
                    }
                    days.push_back(std::move(day));
                }
                rule[part->member] = std::move(days);
                break;
            }
            case RulePart::Until: {
                // The Z is cut off, so "20250301T090000Z" becomes "2025-03-01T09:00:00", still in
                // UTC. event_from_vevent later moves it to the zone of the start; this function
                // does not know that zone. The recorded text keeps the Z and makes that step
                // possible.
                const bool utc = value.size() == 16 && value.back() == 'Z';
                auto local = local_from_ical(utc ? value.substr(0, 15) : value);
                if (!local)
                    return std::nullopt;
                rule["until"] = *local;
                record["until"] = std::string(value);
                break;
            }
        }
    }
    if (!rule.contains("frequency"))
        return std::nullopt;
    return std::pair{std::move(rule), std::move(record)};
}

// Enumerated properties and the JSCalendar words of their values.
struct WordMap {
    // Fixed at three pairs. TRANSP has two words, and its third pair is empty, so both directions
    // test the first character of a word before they compare it. Without that test an empty value
    // would match the filler.
    const char* property;
    const char* member;
    std::pair<const char*, const char*> values[3];
};
constexpr WordMap kWordMaps[] = {
    {"STATUS",
     "status",
     {{"CONFIRMED", "confirmed"}, {"CANCELLED", "cancelled"}, {"TENTATIVE", "tentative"}}},
    {"TRANSP", "freeBusyStatus", {{"OPAQUE", "busy"}, {"TRANSPARENT", "free"}, {"", ""}}},
    {"CLASS",
     "privacy",
     {{"PUBLIC", "public"}, {"PRIVATE", "private"}, {"CONFIDENTIAL", "secret"}}},
};

// The recurrence id stays outside the tree because its override key depends on the master's zone,
// and the master may come later in the calendar than the occurrence.
struct EventFromIcal {
    Value event = Value::object();
    // The RECURRENCE-ID property, when the VEVENT has one.
    std::optional<content::Property> recurrence_id{};
};

// The zone a date-time value of the property is read in: its TZID, UTC for "Z", none for
// floating values and dates.
struct ValueZone {
    // At most one of the three is set, because value_zone looks for a TZID only when the value is
    // neither a date nor ends in Z. None set means a floating time.
    bool date = false;
    bool utc = false;
    std::optional<std::string> tzid{};
};

ValueZone value_zone(const content::Property& p) {
    ValueZone z;
    // The type follows from the length of the value, not from a VALUE parameter. Eight characters
    // are a date.
    z.date = p.value.size() == 8;
    z.utc = !z.date && !p.value.empty() && p.value.back() == 'Z';
    if (!z.date && !z.utc)
        // Parameter names are case-insensitive.
        for (const auto& param : p.parameters)
            if (param.value && upper(param.name) == "TZID") {
                z.tzid = std::string(content::strip_quotes(*param.value));
                break;
            }
    return z;
}

// A "Z" time and one with TZID=Etc/UTC give the same name here. The difference survives only in
// the "form" entry that the callers record.
std::optional<std::string> zone_name(const ValueZone& z) {
    if (z.utc)
        return std::string(kUtcZone);
    return z.tzid;
}

// Creates the enclosing objects on first use, so an event without mapped parameters gets no
// iCalendar member from here. An earlier entry for the same member is replaced.
void record(Value& event, const std::string& member, Value entry) {
    event["iCalendar"]["convertedProperties"][member] = std::move(entry);
}

// Properties a VEVENT holds at most once (UID exactly once): a second one would come back as
// unmapped content beside the first and make another event.
bool single_valued(const content::Component& vevent) {
    std::size_t uid = 0, start = 0, end = 0, rid = 0;
    for (const auto& p : vevent.properties) {
        const auto name = upper(p.name);
        uid += name == "UID";
        start += name == "DTSTART";
        // DTEND and DURATION share one counter, because either of them sets the length and a
        // VEVENT may have just one. A missing DTSTART passes here and is refused by
        // event_from_vevent.
        end += name == "DTEND" || name == "DURATION";
        rid += name == "RECURRENCE-ID";
    }
    return uid == 1 && start <= 1 && end <= 1 && rid <= 1;
}

// Components that are not events, at any depth: converting only the events would drop them.
bool holds_other_items(const content::Component& c) {
    // Alarms and time zones are not in the list and pass, but their children are still searched.
    for (const auto& child : c.components) {
        const auto name = upper(child.name);
        if (name == "VTODO" || name == "VJOURNAL" || name == "VFREEBUSY" ||
            name == "VAVAILABILITY" || holds_other_items(child))
            return true;
    }
    return false;
}

// The event's duration (and end zone) from its DTEND or DURATION: a DTEND of the start's value
// type, not before it; a date start lasts whole days.
std::expected<void, Failure> put_duration(Value& e, const content::Property& dtstart,
                                          const ValueZone& start_zone,
                                          const content::Property& end) {
    // The name is recorded so that end_property can tell a written DURATION from a DTEND, as the
    // event itself has just a duration for both.
    Value entry{{"name", lower(end.name)}, {"parameters", parameters_object(end)}};
    if (upper(end.name) == "DURATION") {
        std::string_view d = end.value;
        // A leading plus sign says nothing and is dropped. A negative duration then fails the test
        // for P, since an event cannot end before it starts.
        if (!d.empty() && d[0] == '+')
            d.remove_prefix(1);
        if (d.empty() || d[0] != 'P')
            return std::unexpected(Failure::Convert);
        e["duration"] = std::string(d);
    } else {
        const auto end_zone = value_zone(end);
        // Remembers that the end was written with TZID=Etc/UTC, so that it does not come back as a
        // "Z" time.
        if (end_zone.tzid == kUtcZone)
            entry["form"] = "tzid";
        if (end_zone.date != start_zone.date)
            return std::unexpected(Failure::Convert);
        // Floating values of both are read in UTC: their difference is the wall-clock one.
        const auto utc = ical::utc_zone();
        auto from = ical::transfer::parse_date_time(dtstart, utc);
        auto to = ical::transfer::parse_date_time(end, utc);
        if (!from || !to || *to < *from)
            return std::unexpected(Failure::Convert);
        // For dates, 20250303 to 20250305 is 172800 seconds and becomes "P2D". For times, 10:00 to
        // 11:30 in one zone is 5400 seconds and becomes "PT1H30M".
        const auto seconds = std::chrono::floor<std::chrono::seconds>(*to - *from).count();
        const auto whole = static_cast<std::int64_t>(seconds);
        if (start_zone.date) {
            if (whole % 86400 != 0)
                return std::unexpected(Failure::Convert);
            e["duration"] = "P" + std::to_string(whole / 86400) + "D";
        } else {
            e["duration"] = exact_duration(whole);
            auto end_name = zone_name(end_zone);
            // The zone is stored only when it differs from that of the start. When just one of the
            // two is floating, the length has no fixed meaning and the event is refused.
            if (end_name != zone_name(start_zone)) {
                if (!end_name || !zone_name(start_zone))
                    return std::unexpected(Failure::Convert);
                e["endTimeZone"] = *end_name;
            }
        }
    }
    record(e, "duration", std::move(entry));
    return {};
}

std::expected<EventFromIcal, Failure> event_from_vevent(const content::Component& vevent) {
    if (!single_valued(vevent))
        return std::unexpected(Failure::Convert);
    EventFromIcal out;
    Value& e = out.event;
    e["@type"] = "Event";
    Value raw = Value::array();
    // Holds a reference to the event and pointers to properties of the VEVENT, so both have to
    // stay in place until finish has run.
    MemberReader members(e);
    const content::Property* dtstart = nullptr;
    const content::Property* end = nullptr;
    // Keeps a later property from overwriting a member that an earlier one has set. The later one
    // goes on to the raw list and is not lost.
    auto seen = [&](std::string_view member) {
        return e.contains(std::string(member)) ||
               (member == "recurrenceId" && out.recurrence_id.has_value());
    };
    for (const auto& p : vevent.properties) {
        const auto name = upper(p.name);
        auto text_member = [&](const char* member) {
            if (seen(member))
                return false;
            // The member gets the unescaped text, and the parameters, such as a language, go to
            // the record. text_property puts the two together again.
            e[member] = content::decode_text(p.value);
            record(e, member, Value{{"parameters", parameters_object(p)}});
            return true;
        };
        auto utc_member = [&](const char* member) {
            auto v = utc_from_ical(p.value);
            // A value with parameters or of another form is not mapped, because the member has no
            // place for them. It stays in the raw list as written.
            if (seen(member) || !v || !p.parameters.empty())
                return false;
            e[member] = *v;
            return true;
        };
        bool mapped = false;
        if (name == "UID") {
            mapped = text_member("uid");
        } else if (name == "SUMMARY") {
            mapped = text_member("title");
        } else if (name == "DESCRIPTION") {
            mapped = text_member("description");
        } else if (name == "DTSTART" && !dtstart) {
            // Only remembered here. Properties come in any order, and the start and the length
            // need the zone, which is read after the loop.
            dtstart = &p;
            mapped = true;
        } else if ((name == "DTEND" || name == "DURATION") && !end) {
            end = &p;
            mapped = true;
        } else if (name == "RECURRENCE-ID" && !out.recurrence_id) {
            out.recurrence_id = p;
            record(e, "recurrenceId", Value{{"parameters", parameters_object(p)}});
            mapped = true;
        } else if (name == "SEQUENCE" && !seen("sequence") && p.parameters.empty() &&
                   all_digits(p.value) && p.value.size() < 10 &&
                   (p.value == "0" || p.value[0] != '0')) {
            // The digits are limited to nine, and a value such as "007" is left raw, because the
            // number would come back as "7".
            e["sequence"] = std::stoll(p.value);
            mapped = true;
        } else if (name == "RRULE" && !seen("recurrenceRules") && p.parameters.empty()) {
            // A rule that cannot be mapped is not an error: it stays unmapped and ends in the raw
            // list like any unknown property. A second RRULE takes the same way.
            if (auto rule = rule_from_rrule(p.value)) {
                e["recurrenceRules"] = Value::array({std::move(rule->first)});
                record(e, "recurrenceRules", std::move(rule->second));
                mapped = true;
            }
        } else if (name == "PRIORITY" && !seen("priority") && p.parameters.empty() &&
                   p.value.size() == 1 && all_digits(p.value)) {
            e["priority"] = p.value[0] - '0';
            mapped = true;
        } else if (name == "CREATED") {
            mapped = utc_member("created");
        } else if (name == "LAST-MODIFIED") {
            mapped = utc_member("updated");
        }
        // Runs after the chain above for the enumerated properties. An unknown word, or a property
        // with parameters, leaves mapped false, so the text is kept raw.
        for (const auto& w : kWordMaps)
            if (!mapped && name == w.property && !seen(w.member) && p.parameters.empty())
                for (const auto& [ical_word, js_word] : w.values)
                    if (*ical_word && p.value == ical_word) {
                        e[w.member] = js_word;
                        mapped = true;
                    }
        // The member reader is offered what is left, and only what it refuses as well is kept as
        // raw content.
        if (!mapped)
            mapped = members.take_property(p);
        if (!mapped)
            raw.push_back(raw_property(p));
    }
    if (!dtstart)
        return std::unexpected(Failure::Convert);

    const auto start_zone = value_zone(*dtstart);
    // A UTC start loses its Z here because local_from_ical refuses it; timeZone then says Etc/UTC.
    // "20250101T000000Z" becomes start "2025-01-01T00:00:00".
    auto start = local_from_ical(start_zone.utc ? std::string_view(dtstart->value).substr(0, 15)
                                                : std::string_view(dtstart->value));
    if (!start)
        return std::unexpected(Failure::Convert);
    e["start"] = *start;
    if (start_zone.date)
        e["showWithoutTime"] = true;
    if (auto zone = zone_name(start_zone))
        e["timeZone"] = *zone;
    // A UTC UNTIL is a wall-clock time of the series' zone in JSCalendar.
    if (e.contains("recurrenceRules") && start_zone.tzid)
        if (auto zone = ical::find_zone(*start_zone.tzid)) {
            const auto& written = e["iCalendar"]["convertedProperties"]["recurrenceRules"];
            // In a zone one hour ahead of UTC, "20250301T090000Z" becomes until
            // "2025-03-01T10:00:00". The recorded text stays as it was, and rrule_from_rule
            // compares against it. A start written with Z has no TZID and needs no step here, as
            // its wall clock is UTC already.
            if (written.contains("until") && written["until"].get<std::string>().back() == 'Z') {
                content::Property until{"UNTIL", {}, written["until"].get<std::string>()};
                auto instant = ical::transfer::parse_date_time(until, *zone);
                if (!instant)
                    return std::unexpected(Failure::Convert);
                e["recurrenceRules"][0]["until"] = js_local(zone->to_local(*instant));
            }
        }
    Value start_entry{{"parameters", parameters_object(*dtstart)}};
    // start_form reads this entry back and then writes TZID=Etc/UTC where it would otherwise write
    // a "Z" time.
    if (start_zone.tzid == kUtcZone)
        start_entry["form"] = "tzid";
    record(e, "start", std::move(start_entry));

    if (end)
        if (auto put = put_duration(e, *dtstart, start_zone, *end); !put)
            return std::unexpected(put.error());

    Value subs = Value::array();
    // Alarms that the reader does not take, and other child components, are kept as text that
    // read_raw_components can parse again.
    for (const auto& c : vevent.components)
        if (!members.take_alarm(c))
            subs.push_back(content::write_component(c));
    // Has to follow the last property and the last alarm, since the members are written out in one
    // go from what was gathered.
    members.finish();
    if (!raw.empty())
        e["iCalendar"]["properties"] = std::move(raw);
    if (!subs.empty())
        e["iCalendar"]["components"] = std::move(subs);
    return out;
}

// The override key: the recurrence id as a wall-clock time of the master's start zone.
std::optional<std::string> override_key(const Value& master, const content::Property& rid) {
    // Both sides of an override must arrive at the same text, so a recurrence id in UTC or another
    // zone is moved to the master's clock. With a master one hour ahead of UTC, "20250301T090000Z"
    // gives "2025-03-01T10:00:00".
    const auto z = value_zone(rid);
    const bool master_date = master.value("showWithoutTime", false);
    const auto* tz = master.contains("timeZone") && master["timeZone"].is_string()
                         ? master["timeZone"].get_ptr<const std::string*>()
                         : nullptr;
    std::string_view text = rid.value;
    if (z.utc)
        text = text.substr(0, 15);
    // An all-day master counts occurrences by date, so the time part is ignored: "20250301T090000"
    // gives "2025-03-01T00:00:00".
    if (master_date)
        return local_from_ical(text.substr(0, 8));
    // Without a zone, or with one that is not known, the digits themselves are the key and nothing
    // is converted.
    if (!tz)
        return local_from_ical(text);
    auto zone = ical::find_zone(*tz);
    if (!zone)
        return local_from_ical(text);
    auto instant = ical::transfer::parse_date_time(rid, *zone);
    if (!instant)
        return std::nullopt;
    return js_local(zone->to_local(*instant));
}

// Moves the EXDATE and RDATE properties whose every date is an occurrence time of the master's
// kind into the overrides, as excluded and as empty patches; the others stay as they were.
void map_occurrence_dates(Value& master, Value& overrides) {
    // Works on the raw list that event_from_vevent left, since EXDATE and RDATE have no mapping
    // there. It must run before the occurrences are added, because it fills the overrides first.
    if (!master.contains("iCalendar") || !master["iCalendar"].contains("properties"))
        return;
    const bool master_date = master.value("showWithoutTime", false);
    const bool floating = !master.contains("timeZone");
    Value kept = Value::array();
    std::set<std::string> taken;
    for (const auto& raw : master["iCalendar"]["properties"]) {
        const auto name = upper(raw[0].get<std::string>());
        const bool exdate = name == "EXDATE";
        std::vector<std::string> keys;
        bool ok = exdate || name == "RDATE";
        content::Property prop{name, {}, {}};
        for (const auto& param : raw[1]) {
            const auto pname = upper(param[0].get<std::string>());
            // An override has no room for parameters. Those that only describe the date are used
            // up in the conversion, and any other one keeps the whole property raw.
            const bool value_ok =
                param[1].is_string() &&
                (pname == "TZID" ||
                 (pname == "VALUE" && (param[1] == "DATE" || param[1] == "DATE-TIME")));
            ok = ok && value_ok;
            if (value_ok)
                prop.parameters.push_back({pname, param[1].get<std::string>()});
        }
        const auto value = raw[2].get<std::string>();
        // The first date that fails ends the loop, and the property then stays raw as a whole. A
        // trailing comma gives an empty last piece, which has no key and so has the same effect.
        for (std::size_t at = 0; ok && at <= value.size();) {
            auto comma = value.find(',', at);
            if (comma == std::string::npos)
                comma = value.size();
            prop.value = value.substr(at, comma - at);
            const auto z = value_zone(prop);
            // A date belongs to an all-day master and a time to a timed one. A floating master
            // also refuses values with a zone, as there is no clock to move them to.
            ok = z.date == master_date && (!floating || (!z.utc && !z.tzid));
            auto key = ok ? override_key(master, prop) : std::nullopt;
            // A date already used by an earlier property leaves this one raw, so no override is
            // set twice with different meanings.
            ok = key && !taken.contains(*key);
            if (ok)
                keys.push_back(*key);
            at = comma + 1;
        }
        if (!ok || keys.empty()) {
            kept.push_back(raw);
            continue;
        }
        // The keys are entered only after the whole property has passed. The insert also drops a
        // date that the same property repeats, which append_new needs, as it does not look the
        // name up.
        for (auto& k : keys)
            if (taken.insert(k).second)
                append_new(overrides, std::move(k),
                           exdate ? Value{{"excluded", true}} : Value::object());
    }
    // The list is replaced after the loop, because the loop reads from it. An empty list is
    // removed and not stored.
    if (kept.empty())
        master["iCalendar"].erase("properties");
    else
        master["iCalendar"]["properties"] = std::move(kept);
}

// An occurrence's patch applies to the master with the recurrence id `key` as its start, so
// `start` is in the patch exactly when the occurrence was moved.
Value make_patch(const Value& master, const Value& instance, const std::string& key) {
    // Members are compared and replaced whole, never by path. If the master has a title, a
    // location and a start, and the occurrence changes the title and lacks the location, the patch
    // holds the new title and null for the location.
    Value patch = Value::object();
    for (const auto& [k, v] : instance.items()) {
        if (k == "uid" || k == "@type")
            continue;
        if (k == "start") {
            // For key "2025-03-03T10:00:00" an equal start is left out, and a start of
            // "2025-03-03T11:00:00" is written.
            if (v != key)
                patch[k] = v;
            continue;
        }
        if (!master.contains(k) || master[k] != v)
            patch[k] = v;
    }
    // Null marks removal. A master with a mapped rule always yields null for recurrenceRules,
    // because occurrences with a rule are refused. series_from_event drops that entry through
    // series_member.
    for (const auto& [k, v] : master.items()) {
        if (k == "uid" || k == "@type" || k == "recurrenceOverrides")
            continue;
        if (!instance.contains(k))
            patch[k] = nullptr;
    }
    return patch;
}

// --- JSCalendar to iCalendar ---

const Value* converted(const Value& event, std::string_view name) {
    // Null when any level is missing or is no object, so events that never came from iCalendar
    // take the same path as events without a record.
    const auto* ical = member(event, "iCalendar");
    const auto* props = ical ? member(*ical, "convertedProperties") : nullptr;
    return props ? member(*props, name) : nullptr;
}

// Parameters recorded for a mapped property, less the ones the writer derives itself.
std::expected<std::vector<content::Parameter>, Failure> recorded_parameters(const Value& event,
                                                                            std::string_view name) {
    std::vector<content::Parameter> out;
    const auto* entry = converted(event, name);
    const auto* params = entry ? member(*entry, "parameters") : nullptr;
    if (!params)
        return out;
    if (!params->is_object())
        return std::unexpected(Failure::Convert);
    for (const auto& [k, v] : params->items()) {
        const auto lk = lower(k);
        // date_value works these two out from the event as it is now. A recorded copy could
        // contradict a changed zone and would stand beside the new parameter.
        if (lk == "tzid" || lk == "value")
            continue;
        auto values = recorded_values(v);
        if (!values)
            return std::unexpected(Failure::Convert);
        // A name with several recorded values becomes that many parameters again, in their order.
        for (auto& value : *values)
            out.push_back({upper(k), std::move(value)});
    }
    return out;
}

// How a date property is to be written. The date flag wins over the zone: date_value and
// to_instant both ignore the zone when it is set.
struct DateForm {
    bool date = false;
    // Empty for floating times.
    std::optional<std::string> zone{};
    // "Etc/UTC" written as a TZID parameter rather than as a "Z" time.
    bool utc_as_tzid = false;
};

bool is_utc_name(std::string_view zone) {
    return zone == "Etc/UTC" || zone == "UTC";
}

// Appends the TZID or VALUE parameter and returns the value text of the wall-clock time.
std::string date_value(const DateForm& form, LocalSeconds local,
                       std::vector<content::Parameter>& params) {
    if (form.date) {
        // The derived parameter goes in front of the recorded ones. For 10:00 on 3 March 2025 the
        // three forms are VALUE=DATE with "20250303", "20250303T100000Z" for Etc/UTC, and a TZID,
        // or none for floating, with "20250303T100000".
        params.insert(params.begin(), {"VALUE", std::string("DATE")});
        return ical::format_local(local, ical::Layout::Date);
    }
    if (form.zone && *form.zone == kUtcZone && !form.utc_as_tzid)
        return ical::format_local(local, ical::Layout::DateTimeUtc);
    if (form.zone)
        params.insert(params.begin(), {"TZID", *form.zone});
    return ical::format_local(local, ical::Layout::DateTime);
}

// The property name and the member name differ on purpose: DTEND takes its parameters from the
// record of "duration", where put_duration left them.
std::expected<content::Property, Failure> date_property(std::string name, const DateForm& form,
                                                        LocalSeconds local, const Value& event,
                                                        std::string_view member_name) {
    auto params = recorded_parameters(event, member_name);
    if (!params)
        return std::unexpected(params.error());
    content::Property p{std::move(name), std::move(*params), {}};
    p.value = date_value(form, local, p.parameters);
    return p;
}

DateForm start_form(const Value& event) {
    DateForm f;
    // Anything but a boolean or a string is treated as absent, so a null timeZone means a floating
    // event.
    if (const auto* b = member(event, "showWithoutTime"); b && b->is_boolean())
        f.date = b->get<bool>();
    if (const auto* z = string_member(event, "timeZone"))
        f.zone = *z;
    if (const auto* entry = converted(event, "start"))
        if (const auto* form = string_member(*entry, "form"))
            f.utc_as_tzid = *form == "tzid";
    return f;
}

std::expected<UtcTime, Failure> to_instant(const DateForm& form, LocalSeconds local) {
    // Floating times and dates are read as UTC. The instant is then no real point in time, but
    // sums and differences keep their wall-clock value. An unknown zone is an error that some
    // callers use to choose another form.
    if (!form.zone || form.date)
        return ical::utc_zone().to_utc(local);
    auto zone = ical::find_zone(is_utc_name(*form.zone) ? "UTC" : *form.zone);
    if (!zone)
        return std::unexpected(Failure::Convert);
    return zone->to_utc(local);
}

// "PT0S", "P0D", "PT0H0M" and the like.
bool is_zero_duration(std::string_view text) {
    if (text.size() < 3 || text.front() != 'P')
        return false;
    // At least one zero is required, so "PT" alone does not count. Any digit other than 0 ends the
    // test at once: "PT10M" fails at the 1.
    bool digit = false;
    for (char c : text.substr(1)) {
        if (c == '0')
            digit = true;
        else if (std::string_view("TWDHMS").find(c) == std::string_view::npos)
            return false;
    }
    return digit;
}

std::expected<content::Property, Failure> end_property(const Value& event, const DateForm& form,
                                                       LocalSeconds start,
                                                       const std::string& duration) {
    const auto* entry = converted(event, "duration");
    const auto* name = entry ? string_member(*entry, "name") : nullptr;
    DateForm end_form = form;
    // The start's way of writing UTC must not carry over to the end, which has a record of its
    // own.
    end_form.utc_as_tzid = false;
    if (const auto* f = entry ? string_member(*entry, "form") : nullptr)
        end_form.utc_as_tzid = *f == "tzid";
    if (const auto* z = string_member(event, "endTimeZone"))
        end_form.zone = *z;
    const auto start_instant = to_instant(form, start);
    const auto end_zone_ok = !end_form.zone || end_form.date ||
                             ical::find_zone(is_utc_name(*end_form.zone) ? "UTC" : *end_form.zone);
    // DURATION is written when the source had one, and also when a zone is unknown: an end time
    // cannot be worked out then, while the length still holds.
    if ((name && *name == "duration") || !start_instant || !end_zone_ok) {
        auto params = recorded_parameters(event, "duration");
        if (!params)
            return std::unexpected(params.error());
        return content::Property{"DURATION", std::move(*params), duration};
    }
    const auto utc = ical::utc_zone();
    auto length = ical::duration::parse_duration(duration, utc, form.date);
    if (!length)
        return std::unexpected(Failure::Convert);
    if (form.zone && !form.date)
        if (auto zone = ical::find_zone(is_utc_name(*form.zone) ? "UTC" : *form.zone))
            length->zone = *zone;
    auto end = ical::duration::add_event_length(*start_instant, ical::EventLength{*length});
    if (!end)
        return std::unexpected(Failure::Convert);
    LocalSeconds end_local = utc.to_local(*end);
    if (end_form.zone && !end_form.date)
        end_local =
            ical::find_zone(is_utc_name(*end_form.zone) ? "UTC" : *end_form.zone)->to_local(*end);
    return date_property("DTEND", end_form, end_local, event, "duration");
}

// The RRULE text of a rule: the recorded parts first in their written order, then the others;
// the written UNTIL text while the rule's "until" still says the same.
std::expected<std::string, Failure> rrule_from_rule(const Value& rule, const Value* record,
                                                    const DateForm& form) {
    if (!rule.is_object())
        return std::unexpected(Failure::Convert);
    std::vector<std::string> order;
    // Recorded parts come first, including ones that state a default, such as INTERVAL=1. A
    // default without a record is skipped below, so it does not appear in a rule that never had
    // it.
    if (const auto* parts = record ? member(*record, "parts") : nullptr; parts && parts->is_array())
        for (const auto& p : *parts)
            if (p.is_string())
                order.push_back(p.get<std::string>());
    for (const auto& p : kRuleParts)
        if (std::find(order.begin(), order.end(), p.part) == order.end()) {
            // Defaults the source did not write stay unwritten.
            const auto* v = member(rule, p.member);
            if (!v)
                continue;
            if (std::string_view(p.part) == "INTERVAL" && *v == 1)
                continue;
            if (std::string_view(p.part) == "WKST" && *v == "mo")
                continue;
            order.push_back(p.part);
        }
    std::string out;
    for (const auto& name : order) {
        const RulePart* part = nullptr;
        for (const auto& p : kRuleParts)
            if (name == p.part)
                part = &p;
        const auto* v = part ? member(rule, part->member) : nullptr;
        // A recorded part whose member has since been removed from the rule, or whose name is
        // unknown, is passed over.
        if (!v)
            continue;
        std::string text;
        switch (part->kind) {
            case RulePart::Word:
                if (v->is_string()) {
                    text = upper(v->get<std::string>());
                } else if (v->is_array()) {
                    for (const auto& m : *v) {
                        if (!m.is_string())
                            return std::unexpected(Failure::Convert);
                        text += (text.empty() ? "" : ",") + upper(m.get<std::string>());
                    }
                } else {
                    return std::unexpected(Failure::Convert);
                }
                break;
            case RulePart::Number:
                if (!v->is_number_integer())
                    return std::unexpected(Failure::Convert);
                text = std::to_string(v->get<std::int64_t>());
                break;
            case RulePart::Numbers:
                if (!v->is_array())
                    return std::unexpected(Failure::Convert);
                for (const auto& n : *v) {
                    if (!n.is_number_integer())
                        return std::unexpected(Failure::Convert);
                    text += (text.empty() ? "" : ",") + std::to_string(n.get<std::int64_t>());
                }
                break;
            case RulePart::Days:
                if (!v->is_array())
                    return std::unexpected(Failure::Convert);
                for (const auto& d : *v) {
                    const auto* day = string_member(d, "day");
                    if (!day)
                        return std::unexpected(Failure::Convert);
                    std::string one;
                    if (const auto* n = member(d, "nthOfPeriod"); n && n->is_number_integer())
                        one = std::to_string(n->get<std::int64_t>());
                    // Puts the ordinal back in front of the day: nthOfPeriod -1 with day "fr"
                    // gives "-1FR", and a day without an ordinal gives "MO". Ordinals of another
                    // type are ignored.
                    text += (text.empty() ? "" : ",") + one + upper(*day);
                }
                break;
            case RulePart::Until: {
                if (!v->is_string())
                    return std::unexpected(Failure::Convert);
                auto local = read_local(v->get<std::string>());
                if (!local)
                    return std::unexpected(Failure::Convert);
                if (const auto* written = record ? string_member(*record, "until") : nullptr) {
                    // Tests whether the rule still ends where the written text says. For
                    // "20250301T090000Z" and until "2025-03-01T10:00:00" one hour ahead of UTC,
                    // the instant is 09:00 in UTC, the texts match and the written one is used.
                    // Other forms are compared as local text, so a written date such as "20250401"
                    // also survives in a timed series.
                    const bool utc = written->size() == 16 && written->back() == 'Z';
                    std::optional<std::string> same;
                    if (utc && form.zone && !form.date) {
                        if (auto instant = to_instant(form, *local))
                            same = ical::format_utc(*instant);
                    } else if (local_from_ical(*written) == v->get<std::string>()) {
                        same = *written;
                    }
                    if (same == *written) {
                        text = *written;
                        // Leaves the switch, so the text is not worked out anew below.
                        break;
                    }
                }
                // With no usable record, the type follows the start: a date for an all-day event,
                // a local time for a floating one, and UTC for an event with a zone.
                if (form.date) {
                    text = ical::format_local(*local, ical::Layout::Date);
                } else if (!form.zone) {
                    text = ical::format_local(*local, ical::Layout::DateTime);
                } else {
                    auto instant = to_instant(form, *local);
                    if (!instant)
                        return std::unexpected(Failure::Convert);
                    text = ical::format_utc(*instant);
                }
                break;
            }
        }
        out += (out.empty() ? "" : ";") + name + "=" + text;
    }
    return out;
}

// The member is dereferenced without a test, so callers must have seen that it is a string.
// vevent_from_event checks uid, title and description first.
std::expected<content::Property, Failure> text_property(const Value& event, const char* member_name,
                                                        std::string name) {
    auto params = recorded_parameters(event, member_name);
    if (!params)
        return std::unexpected(params.error());
    return content::Property{std::move(name), std::move(*params),
                             encode_text(*string_member(event, member_name))};
}

std::expected<void, Failure> raw_properties(const Value& event, bool instance,
                                            std::vector<content::Property>& out) {
    return read_raw_properties(member(event, "iCalendar"), instance, out);
}

std::expected<void, Failure> raw_components(const Value& event, content::Component& vevent) {
    return read_raw_components(member(event, "iCalendar"), vevent.components);
}

// One VEVENT from an event object; `rid` is the override's recurrence id in the master's form.
std::expected<content::Component, Failure> vevent_from_event(
    const Value& event, const std::optional<content::Property>& rid) {
    content::Component v{"VEVENT", {}, {}};
    const auto* uid = string_member(event, "uid");
    // An event without a UID could not be matched again later, so it is refused and no UID is
    // invented.
    if (!uid || uid->empty())
        return std::unexpected(Failure::Convert);
    auto uid_prop = text_property(event, "uid", "UID");
    if (!uid_prop)
        return std::unexpected(uid_prop.error());
    v.properties.push_back(std::move(*uid_prop));

    // Read early, because the list decides whether a DTSTAMP has to be made, but appended only
    // after the mapped properties.
    std::vector<content::Property> raw;
    if (auto r = raw_properties(event, rid.has_value(), raw); !r)
        return std::unexpected(r.error());
    bool has_stamp = false;
    for (const auto& p : raw)
        has_stamp = has_stamp || upper(p.name) == "DTSTAMP";
    if (!has_stamp) {
        // Used when neither updated nor created can be converted. A fixed time and not the clock
        // makes the same event give the same text each time.
        std::string stamp = "19700101T000000Z";
        for (const char* m : {"updated", "created"})
            if (const auto* t = string_member(event, m))
                if (auto s = utc_to_ical(*t)) {
                    stamp = *s;
                    break;
                }
        v.properties.push_back({"DTSTAMP", {}, stamp});
    }
    if (rid)
        v.properties.push_back(*rid);

    const auto* start = string_member(event, "start");
    if (!start)
        return std::unexpected(Failure::Convert);
    const auto local = read_local(*start);
    if (!local)
        return std::unexpected(Failure::Convert);
    const auto form = start_form(event);
    auto dtstart = date_property("DTSTART", form, *local, event, "start");
    if (!dtstart)
        return std::unexpected(dtstart.error());
    v.properties.push_back(std::move(*dtstart));
    // A timed event of no length is written without an end: iCalendar has no zero DTEND or
    // DURATION, and a DTSTART alone means exactly that.
    const auto* duration = string_member(event, "duration");
    if (duration && !form.date && is_zero_duration(*duration))
        duration = nullptr;
    if (duration) {
        auto end = end_property(event, form, *local, *duration);
        if (!end)
            return std::unexpected(end.error());
        v.properties.push_back(std::move(*end));
    }
    for (auto [m, name] :
         {std::pair{"title", "SUMMARY"}, std::pair{"description", "DESCRIPTION"}}) {
        if (!string_member(event, m))
            continue;
        auto p = text_property(event, m, name);
        if (!p)
            return std::unexpected(p.error());
        v.properties.push_back(std::move(*p));
    }
    // An occurrence never gets a rule, even when its event object still has the copy from the
    // master.
    if (const auto* rules = member(event, "recurrenceRules"); rules && !rid) {
        if (!rules->is_array())
            return std::unexpected(Failure::Convert);
        for (std::size_t i = 0; i < rules->size(); ++i) {
            // Only the first rule has a record, since reading maps one RRULE and leaves further
            // ones raw.
            auto text = rrule_from_rule(
                (*rules)[i], i == 0 ? converted(event, "recurrenceRules") : nullptr, form);
            if (!text)
                return std::unexpected(text.error());
            v.properties.push_back({"RRULE", {}, std::move(*text)});
        }
    }
    for (const auto& w : kWordMaps)
        if (const auto* word = string_member(event, w.member)) {
            const char* written = nullptr;
            // The test of the first character skips the empty filler pair, so an empty word finds
            // no match and is refused like an unknown one.
            for (const auto& [ical_word, js_word] : w.values)
                if (*js_word && *word == js_word)
                    written = ical_word;
            if (!written)
                return std::unexpected(Failure::Convert);
            v.properties.push_back({w.property, {}, written});
        }
    if (const auto* pr = member(event, "priority"); pr && pr->is_number_integer()) {
        const auto n = pr->get<std::int64_t>();
        if (n < 0 || n > 9)
            return std::unexpected(Failure::Convert);
        v.properties.push_back({"PRIORITY", {}, std::to_string(n)});
    }
    if (const auto* seq = member(event, "sequence"); seq && seq->is_number_integer())
        v.properties.push_back({"SEQUENCE", {}, std::to_string(seq->get<std::int64_t>())});
    for (auto [m, name] : {std::pair{"created", "CREATED"}, std::pair{"updated", "LAST-MODIFIED"}})
        if (const auto* t = string_member(event, m))
            if (auto s = utc_to_ical(*t))
                v.properties.push_back({name, {}, *s});
    if (auto r = write_members(event, v.properties, v.components); !r)
        return std::unexpected(r.error());
    // Raw properties follow the mapped ones, so a property's place among the others can change
    // over a round trip.
    for (auto& p : raw)
        v.properties.push_back(std::move(p));
    if (auto r = raw_components(event, v); !r)
        return std::unexpected(r.error());
    return v;
}

// A key without a slash is a plain member. One with slashes is a path: "participants/a/name"
// becomes the pointer "/participants/a/name". Changes are made in place, so the target may be half
// patched after an error.
std::expected<void, Failure> apply_patch(Value& target, const Value& patch) {
    for (const auto& [k, v] : patch.items()) {
        if (k.find('/') == std::string::npos) {
            if (v.is_null())
                target.erase(k);
            else
                target[k] = v;
            continue;
        }
        try {
            Value::json_pointer ptr("/" + k);
            if (v.is_null()) {
                auto parent = ptr.parent_pointer();
                // Removing something that is not there is no error, and the test keeps the lookup
                // from creating the parent.
                if (target.contains(parent) && target[parent].is_object())
                    target[parent].erase(ptr.back());
            } else {
                // Levels missing on the way are created. A path that runs through a plain value
                // throws, and the catch below turns that into a conversion failure.
                target[ptr] = v;
            }
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(Failure::Convert);
        }
    }
    return {};
}

// Patch members that would change the series itself are not the override's to set.
bool series_member(std::string_view k) {
    return k == "uid" || k == "@type" || k == "recurrenceOverrides" || k == "recurrenceRules" ||
           k == "excludedRecurrenceRules" || k == "recurrenceId" || k == "recurrenceIdTimeZone";
}

std::expected<void, Failure> series_from_event(const Value& event,
                                               std::vector<content::Component>& out) {
    auto master = vevent_from_event(event, std::nullopt);
    if (!master)
        return std::unexpected(master.error());
    const auto* overrides = member(event, "recurrenceOverrides");
    std::vector<content::Component> instances;
    if (overrides && !overrides->is_null()) {
        if (!overrides->is_object())
            return std::unexpected(Failure::Convert);
        // Keys of the overrides are wall-clock times of the master, so its form writes EXDATE,
        // RDATE and RECURRENCE-ID, even for an occurrence that a patch moves to another zone.
        const auto form = start_form(event);
        // Each instance starts from the master without its overrides: copying the whole event
        // per override would make the work grow with their square.
        Value base = Value::object();
        for (const auto& [k, v] : event.items())
            if (k != "recurrenceOverrides")
                append_new(base, k, v);
        for (const auto& [key, patch] : overrides->items()) {
            const auto local = read_local(key);
            if (!local || !patch.is_object())
                return std::unexpected(Failure::Convert);
            // Exclusion is tested first, because other members of an excluded occurrence no longer
            // matter. Each date gets a property of its own on the master.
            if (const auto* ex = member(patch, "excluded");
                ex && ex->is_boolean() && ex->get<bool>()) {
                content::Property exdate{"EXDATE", {}, {}};
                exdate.value = date_value(form, *local, exdate.parameters);
                master->properties.push_back(std::move(exdate));
                continue;
            }
            // An empty patch changes nothing and so needs no VEVENT. An RDATE is enough to have
            // the occurrence in the series.
            if (patch.empty()) {
                content::Property rdate{"RDATE", {}, {}};
                rdate.value = date_value(form, *local, rdate.parameters);
                master->properties.push_back(std::move(rdate));
                continue;
            }
            Value instance = base;
            // The master's records of converted parameters describe the master's members: a
            // member the patch replaces whole keeps none of them, one it patches inside keeps
            // them (a server may patch one participant's status by path).
            if (instance.contains("iCalendar") && instance["iCalendar"].is_object() &&
                instance["iCalendar"].contains("convertedProperties") &&
                instance["iCalendar"]["convertedProperties"].is_object()) {
                auto& records = instance["iCalendar"]["convertedProperties"];
                // The names are collected first and erased afterwards, as erasing would upset the
                // running loop. This has to come before apply_patch: a patch can bring an
                // iCalendar member with the occurrence's own records, and those must not be
                // erased.
                std::vector<std::string> replaced;
                for (const auto& [k, v] : records.items())
                    for (const auto& [pk, pv] : patch.items())
                        if (k == pk || k.starts_with(pk + "/"))
                            replaced.push_back(k);
                for (const auto& k : replaced)
                    records.erase(k);
            }
            Value own = Value::object();
            for (const auto& [k, v] : patch.items())
                if (!series_member(k))
                    own[k] = v;
            // The occurrence starts at its recurrence id unless the patch moves it; its end
            // follows from the duration.
            instance["start"] = key;
            if (auto r = apply_patch(instance, own); !r)
                return std::unexpected(r.error());
            // A patch may set start to null. The occurrence then falls back to its recurrence id,
            // since a VEVENT needs a start.
            if (!member(instance, "start"))
                instance["start"] = key;
            auto rid = date_property("RECURRENCE-ID", form, *local, instance, "recurrenceId");
            if (!rid)
                return std::unexpected(rid.error());
            auto vevent = vevent_from_event(instance, *rid);
            if (!vevent)
                return std::unexpected(vevent.error());
            instances.push_back(std::move(*vevent));
        }
    }
    // The master goes out first and its occurrences follow. Nothing is added to out when an error
    // occurs, because the list is filled only after all overrides have passed.
    out.push_back(std::move(*master));
    for (auto& i : instances)
        out.push_back(std::move(i));
    return {};
}

// Compares names, values, parameters and order exactly, at each depth, with no allowance for case.
// Sizes are compared first, so the index loops stay within both lists.
bool same_tree(const content::Component& a, const content::Component& b) {
    if (a.name != b.name || a.properties.size() != b.properties.size() ||
        a.components.size() != b.components.size())
        return false;
    for (std::size_t i = 0; i < a.properties.size(); ++i) {
        const auto& p = a.properties[i];
        const auto& q = b.properties[i];
        if (p.name != q.name || p.value != q.value || p.parameters != q.parameters)
            return false;
    }
    for (std::size_t i = 0; i < a.components.size(); ++i)
        if (!same_tree(a.components[i], b.components[i]))
            return false;
    return true;
}

}  // namespace

std::expected<Value, Failure> read_group(std::string_view json) {
    // Checks just the outer shape: an object of type Group with a list of objects. What the
    // entries contain is left to group_to_icalendar, so bad JSON gives Read and an unfit event
    // gives Convert.
    auto value = contracts::json::parse_value(json);
    if (!value || !value->is_object())
        return std::unexpected(Failure::Read);
    const auto* type = string_member(*value, "@type");
    const auto* entries = member(*value, "entries");
    if (!type || *type != "Group" || !entries || !entries->is_array())
        return std::unexpected(Failure::Read);
    for (const auto& e : *entries)
        if (!e.is_object())
            return std::unexpected(Failure::Read);
    return std::move(*value);
}

std::expected<std::string, Failure> group_to_icalendar(const Value& group) {
    const auto* prod = string_member(group, "prodId");
    const auto* entries = member(group, "entries");
    // The group is checked again here, because the value may have been changed or built without
    // read_group.
    if (!prod || !entries || !entries->is_array())
        return std::unexpected(Failure::Convert);
    content::Component cal{"VCALENDAR", {}, {}};
    cal.properties.push_back({"VERSION", {}, "2.0"});
    cal.properties.push_back({"PRODID", {}, encode_text(*prod)});
    for (const auto& entry : *entries) {
        const auto* type = string_member(entry, "@type");
        // One entry of another type, such as a task, fails the whole group, so nothing is left out
        // unnoticed.
        if (!type || *type != "Event")
            return std::unexpected(Failure::Convert);
        if (auto r = series_from_event(entry, cal.components); !r)
            return std::unexpected(r.error());
    }
    auto text = content::write_component(cal);
    // Texts of the event are written as they came: a line break, a quote or a colon in the
    // wrong place would make other content lines than the event holds.
    auto back = content::read_calendar(content::unfold(text));
    // A line break inside a raw value, for example, would be read back as an extra property, and
    // the trees would differ.
    if (!back || !same_tree(*back, cal))
        return std::unexpected(Failure::Convert);
    return text;
}

std::expected<Value, Failure> icalendar_to_event(std::string_view text) {
    auto cal = content::read_calendar(content::unfold(text));
    if (!cal)
        return std::unexpected(Failure::Read);
    if (holds_other_items(*cal))
        return std::unexpected(Failure::Convert);
    std::optional<Value> master;
    std::vector<EventFromIcal> instances;
    for (const auto& c : cal->components) {
        // Components such as time zone definitions are passed over here; the conversion looks
        // zones up by name through find_zone.
        if (upper(c.name) != "VEVENT")
            continue;
        auto e = event_from_vevent(c);
        if (!e)
            return std::unexpected(e.error());
        if (e->recurrence_id) {
            // An occurrence cannot carry a rule of its own.
            if (e->event.contains("recurrenceRules"))
                return std::unexpected(Failure::Convert);
            instances.push_back(std::move(*e));
        } else if (master) {
            // Two VEVENTs without a recurrence id would be two events, and the result has room for
            // one.
            return std::unexpected(Failure::Convert);
        } else {
            master = std::move(e->event);
        }
    }
    if (!master)
        return std::unexpected(Failure::Convert);
    // The steps below have to wait until the loop is done, because keys and patches are worked out
    // against the finished master. map_occurrence_dates also changes its raw list, with which the
    // occurrences are then compared.
    Value overrides = Value::object();
    map_occurrence_dates(*master, overrides);
    std::set<std::string> keys;
    for (const auto& [k, v] : overrides.items())
        keys.insert(k);
    for (const auto& i : instances) {
        auto key = override_key(*master, *i.recurrence_id);
        // The set starts with the keys taken from EXDATE and RDATE, so an occurrence that is also
        // excluded or listed there is refused, and so are two occurrences with one key.
        if (!key || !keys.insert(*key).second)
            return std::unexpected(Failure::Convert);
        auto patch = make_patch(*master, i.event, *key);
        append_new(overrides, std::move(*key), std::move(patch));
    }
    if (!overrides.empty())
        (*master)["recurrenceOverrides"] = std::move(overrides);
    return std::move(*master);
}

// Uses the same lookup as the conversion, so the answer agrees with what that can resolve.
bool known_zone(std::string_view name) {
    return ical::find_zone(name).has_value();
}

}  // namespace quillmere::jmap::jscalendar
