#pragma once

#include <string>

#include "fixture_files.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::ical::test_support {

using contracts::provider::ProviderError;
using quillmere::test_support::read_file;

inline std::string fixture(const std::string& name) {
    return read_file(std::string(QUILLMERE_ICAL_FIXTURE_DIR) + "/" + name);
}

// "Protocol: text", "Unsupported: feature", "TooLarge: n" or the kind's name, for tables that
// name the expected refusal in one column.
inline std::string describe(const ProviderError& e) {
    if (const auto* p = e.get_if<ProviderError::Protocol>())
        return "Protocol: " + p->text;
    if (const auto* u = e.get_if<ProviderError::Unsupported>())
        return "Unsupported: " + u->feature;
    if (const auto* t = e.get_if<ProviderError::TooLarge>())
        return "TooLarge: " + std::to_string(t->limit);
    return std::string(contracts::provider::kind_name(e.kind()));
}

inline contracts::json::UtcTime at(const char* rfc3339) {
    return *contracts::json::parse_rfc3339(rfc3339);
}

// CRLF-ended lines around one component of a calendar.
inline std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

}  // namespace quillmere::ical::test_support
