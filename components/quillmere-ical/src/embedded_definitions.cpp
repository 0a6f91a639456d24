/*
 * Lets events refer to time zones that a calendar defines itself in VTIMEZONE components.
 * read_components sorts each named definition that is not already a known zone into a built-in
 * European rule, a UTC equivalent or neither, and collects the results in one map. It then hands
 * every VEVENT with that map to check_european_rule_year, which rewrites TZID parameters in place.
 * Event reading relies on this having run first.
 */
#include <algorithm>
#include <set>

#include "quillmere/ical/embedded_zones.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ical::protocol {

namespace {

using embedded_zones::EmbeddedZone;
using embedded_zones::EntryKind;

// Accepts a definition whose local time equals UTC throughout: at most one STANDARD and one
// DAYLIGHT part, both offsets +0000, and no recurrence properties.
bool always_utc(const content::Component& vtimezone) {
    std::set<std::string_view> names;
    for (const auto& sub : vtimezone.components) {
        if (!names.insert(sub.name).second)
            return false;
    }
    for (const auto& sub : vtimezone.components) {
        if ((sub.name != "STANDARD" && sub.name != "DAYLIGHT") || !sub.components.empty())
            return false;
        const auto count = [&](std::string_view name) {
            return std::ranges::count_if(sub.properties,
                                         [&](const auto& p) { return p.name == name; });
        };
        const auto* dtstart = sub.property("DTSTART");
        if (!dtstart || !read_date_time(dtstart->value))
            return false;
        const auto* from = sub.property("TZOFFSETFROM");
        const auto* to = sub.property("TZOFFSETTO");
        if (!from || !to || from->value != "+0000" || to->value != "+0000")
            return false;
        // property yields a single entry, so a second DTSTART or offset with another value would
        // go unnoticed without these counts.
        if (count("DTSTART") != 1 || count("TZOFFSETFROM") != 1 || count("TZOFFSETTO") != 1)
            return false;
        for (std::string_view name : {"EXDATE", "EXRULE", "RRULE", "RDATE"}) {
            if (count(name) != 0)
                return false;
        }
    }
    return true;
}

EmbeddedZone classify(const content::Component& vtimezone) {
    EmbeddedZone entry;
    // An empty definition must leave here, because always_utc finds nothing to reject in it and
    // would return true.
    if (vtimezone.components.empty())
        return entry;
    if (vtimezone.components.size() == 2) {
        const content::Component* standard = nullptr;
        const content::Component* daylight = nullptr;
        for (const auto& sub : vtimezone.components) {
            if (sub.name == "STANDARD" && !standard)
                standard = &sub;
            if (sub.name == "DAYLIGHT" && !daylight)
                daylight = &sub;
        }
        for (const auto& rule : embedded_zones::kEuropeanRules) {
            if (standard && daylight &&
                embedded_zones::matches_european_rule(*standard,
                                                      embedded_zones::Observance::Standard, rule) &&
                embedded_zones::matches_european_rule(*daylight,
                                                      embedded_zones::Observance::Daylight, rule)) {
                entry.kind = EntryKind::BuiltInRule;
                entry.zone_name = std::string(rule.zone);
                return entry;
            }
        }
    }
    if (always_utc(vtimezone)) {
        entry.kind = EntryKind::UtcEquivalent;
        entry.zone_name = "Etc/UTC";
    }
    return entry;
}

}  // namespace

std::expected<void, ProviderError> read_components(std::vector<content::Component>& components) {
    embedded_zones::EmbeddedZoneMap zones;
    for (const auto& c : components) {
        if (c.name != "VTIMEZONE")
            continue;
        // TZID is a TEXT value: a writer may escape its commas, which a TZID parameter never
        // carries.
        const std::string tzid =
            content::decode_text(transfer::property_text(c.properties, "TZID"));
        if (tzid.empty())
            continue;
        // iana_zone_for_windows returns unknown names unchanged, so this one lookup covers Windows
        // and IANA names. Known zones skip the duplicate check below, and their embedded
        // definition is ignored.
        if (find_zone(embedded_zones::iana_zone_for_windows(tzid)))
            continue;
        if (!zones.emplace(tzid, classify(c)).second)
            return std::unexpected(ProviderError::protocol("Duplicate embedded calendar timezone"));
    }
    if (zones.empty())
        return {};
    // A second pass lets an event stand before the VTIMEZONE it names. On an error, earlier events
    // may already carry replaced TZIDs.
    for (auto& c : components) {
        if (c.name != "VEVENT")
            continue;
        if (auto r = embedded_zones::check_european_rule_year(c, zones); !r)
            return r;
    }
    return {};
}

}  // namespace quillmere::ical::protocol
