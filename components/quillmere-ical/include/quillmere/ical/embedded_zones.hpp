// The zone knowledge the system carries itself: the Windows <-> IANA zone name table, and the
// two European daylight-saving rules against which a calendar's own VTIMEZONE definitions are
// recognised when their TZID names no zone of the database.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ical/content.hpp"

namespace quillmere::ical::embedded_zones {

using contracts::provider::ProviderError;

// The IANA name for a Windows zone name (byte for byte, case included); any other text comes
// back unchanged.
std::string_view iana_zone_for_windows(std::string_view name);
// The Windows name for an IANA zone name, or nothing.
std::optional<std::string_view> windows_zone_for_iana(std::string_view name);

struct EuropeanRule {
    std::string_view zone;
    std::string_view standard_offset;
    std::string_view daylight_offset;
    std::string_view standard_begins;
    std::string_view daylight_begins;
};

// Tried in this order.
inline constexpr std::array<EuropeanRule, 2> kEuropeanRules = {{
    {"Europe/Berlin", "+0100", "+0200", "030000", "020000"},
    {"Europe/London", "+0000", "+0100", "020000", "010000"},
}};

enum class Observance : std::uint8_t { Standard, Daylight };

// Whether one STANDARD or DAYLIGHT component is exactly that observance of the rule; anything
// it cannot read answers no.
bool matches_european_rule(const content::Component& observance, Observance which,
                           const EuropeanRule& rule);

enum class EntryKind : std::uint8_t { UtcEquivalent, BuiltInRule, Unsupported };

struct EmbeddedZone {
    EntryKind kind = EntryKind::Unsupported;
    // The first year for which the entry is trusted.
    int first_year = 1996;
    // "Etc/UTC", or the rule's zone; empty for an unsupported entry.
    std::string zone_name{};
};

// Keyed by the VTIMEZONE's TZID text, byte for byte.
using EmbeddedZoneMap = std::map<std::string, EmbeddedZone, std::less<>>;

// Points the TZID parameters of the component (and, depth first, its sub-components) that name
// a UTC-equivalent or built-in rule entry at the entry's zone. Every value of a property in a
// built-in rule zone must lie in the entry's first year or later, else Unsupported "Embedded
// European timezone before 1996"; rewrites made before the failure stay.
std::expected<void, ProviderError> check_european_rule_year(content::Component& component,
                                                            const EmbeddedZoneMap& zones);

}  // namespace quillmere::ical::embedded_zones
