/*
 * Declares the name-pair tables, with one struct for both directions, that the Windows and IANA
 * zone lookups read in order.
 */
#pragma once

#include <array>
#include <string_view>

namespace quillmere::ical::embedded_zones::detail {

struct ZonePair {
    std::string_view windows;
    std::string_view iana;
};

extern const std::array<ZonePair, 139> kZonePairs;
extern const std::array<ZonePair, 18> kExtraIanaToWindows;
extern const std::array<ZonePair, 2> kExtraWindowsToIana;

}  // namespace quillmere::ical::embedded_zones::detail
