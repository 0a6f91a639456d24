/*
 * Translates between Windows and IANA zone names and maps embedded VTIMEZONE definitions onto
 * known zones. matches_european_rule compares one STANDARD or DAYLIGHT part with a rule entry,
 * largely as text, and turns down nested components, recurrence dates and unfamiliar rule parts.
 * check_european_rule_year later uses the resulting map to replace TZID parameters throughout a
 * component tree, after checking the years of the dates that a European rule governs.
 */
#include "quillmere/ical/embedded_zones.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "embedded_zone_table.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ical::embedded_zones {

// An unknown name comes back as the caller's own view, so the result is then valid no longer than
// the argument's text.
std::string_view iana_zone_for_windows(std::string_view name) {
    // Asked for every TZID read, so the tables are indexed once; the first pair of a name wins,
    // as a scan in table order would find it.
    static const auto index = [] {
        std::unordered_map<std::string_view, std::string_view> out;
        for (const auto& p : detail::kZonePairs)
            out.emplace(p.windows, p.iana);
        for (const auto& p : detail::kExtraWindowsToIana)
            out.emplace(p.windows, p.iana);
        return out;
    }();
    const auto found = index.find(name);
    return found == index.end() ? name : found->second;
}

// The main table is searched before the extras, so its first entry for a name decides. An
// unmatched name gives nullopt, unlike the opposite lookup, which returns its input.
std::optional<std::string_view> windows_zone_for_iana(std::string_view name) {
    for (const auto& p : detail::kZonePairs) {
        if (p.iana == name)
            return p.windows;
    }
    for (const auto& p : detail::kExtraIanaToWindows) {
        if (p.iana == name)
            return p.windows;
    }
    return std::nullopt;
}

namespace {

std::size_t count(const content::Component& c, std::string_view name) {
    return static_cast<std::size_t>(
        std::ranges::count_if(c.properties, [&](const auto& p) { return p.name == name; }));
}

std::string_view value_of(const content::Component& c, std::string_view name) {
    const auto* p = c.property(name);
    return p ? std::string_view(p->value) : std::string_view();
}

// The parts are views into text, and there is at least one: "a;b;" gives "a", "b" and an empty
// part, and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A piece begins with a year: four digits, or "+" and three digits.
std::optional<int> leading_year(std::string_view piece) {
    if (piece.size() < 4)
        return std::nullopt;
    // A "+" moves the start to index 1 but the end stays at 4, so "+1996" reads 199, while
    // "19961027T030000" reads 1996.
    std::size_t from = piece[0] == '+' ? 1 : 0;
    int year = 0;
    for (std::size_t i = from; i < 4; ++i) {
        if (piece[i] < '0' || piece[i] > '9')
            return std::nullopt;
        year = year * 10 + (piece[i] - '0');
    }
    return year;
}

}  // namespace

bool matches_european_rule(const content::Component& observance, Observance which,
                           const EuropeanRule& rule) {
    const bool standard = which == Observance::Standard;
    // An observance moves the clock from the other offset to its own, so TZOFFSETTO must equal own
    // and TZOFFSETFROM must equal other.
    const std::string_view own = standard ? rule.standard_offset : rule.daylight_offset;
    const std::string_view other = standard ? rule.daylight_offset : rule.standard_offset;
    const std::string_view begins = standard ? rule.standard_begins : rule.daylight_begins;

    const std::string_view dtstart = value_of(observance, "DTSTART");
    if (!std::ranges::all_of(dtstart, [](char c) { return static_cast<unsigned char>(c) < 128; }))
        return false;
    const auto local = read_date_time(dtstart);
    // A DTSTART in 1996 or earlier is accepted. For "19961027T030000" the year is "1996" and
    // substr(9) is "030000", the text after the T.
    if (!local || dtstart.substr(0, 4) > "1996" || dtstart.substr(9) != begins)
        return false;
    if (!observance.components.empty())
        return false;
    if (value_of(observance, "TZOFFSETFROM") != other || value_of(observance, "TZOFFSETTO") != own)
        return false;
    for (std::string_view name : {"DTSTART", "TZOFFSETFROM", "TZOFFSETTO", "RRULE"}) {
        if (count(observance, name) != 1)
            return false;
    }
    for (std::string_view name : {"RDATE", "EXDATE", "EXRULE"}) {
        if (count(observance, name) != 0)
            return false;
    }
    // The order of the rule parts is free, but an unknown key, a repeated key or a part without
    // "=" fails the match. "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU" fits the standard side; the same
    // text with a trailing ";" does not.
    std::map<std::string_view, std::string_view> parts;
    for (std::string_view part : split(value_of(observance, "RRULE"), ';')) {
        const auto eq = part.find('=');
        if (eq == std::string_view::npos)
            return false;
        const auto key = part.substr(0, eq);
        if (key != "FREQ" && key != "BYDAY" && key != "BYMONTH" && key != "INTERVAL")
            return false;
        if (!parts.emplace(key, part.substr(eq + 1)).second)
            return false;
    }
    const auto get = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = parts.find(key);
        if (it == parts.end())
            return std::nullopt;
        return it->second;
    };
    // A missing key gives nullopt, which differs from any text, so FREQ, BYDAY and BYMONTH are
    // required.
    if (get("FREQ") != "YEARLY" || get("BYDAY") != "-1SU")
        return false;
    if (get("BYMONTH") != (standard ? "10" : "3"))
        return false;
    const auto interval = get("INTERVAL");
    return !interval || *interval == "1";
}

std::expected<void, ProviderError> check_european_rule_year(content::Component& component,
                                                            const EmbeddedZoneMap& zones) {
    for (auto& property : component.properties) {
        for (auto& param : property.parameters) {
            if (param.name != "TZID" || !param.value)
                continue;
            const auto it = zones.find(content::strip_quotes(*param.value));
            if (it == zones.end() || it->second.kind == EntryKind::Unsupported)
                continue;
            if (it->second.kind == EntryKind::BuiltInRule) {
                // A property such as EXDATE may list several dates, and each must start with a
                // year the rule covers. UTC equivalents skip this check.
                for (std::string_view piece : split(property.value, ',')) {
                    const auto year = leading_year(piece);
                    if (!year || *year < it->second.first_year)
                        return std::unexpected(
                            ProviderError::unsupported("Embedded European timezone before 1996"));
                }
            }
            // Writes the known zone's name over the calendar's own TZID, so that later find_zone
            // calls look up that name instead.
            param.value = it->second.zone_name;
        }
    }
    // Nested components, such as alarms, are rewritten with the same map.
    for (auto& sub : component.components) {
        if (auto r = check_european_rule_year(sub, zones); !r)
            return r;
    }
    return {};
}

}  // namespace quillmere::ical::embedded_zones
