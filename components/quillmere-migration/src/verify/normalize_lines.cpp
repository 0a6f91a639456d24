#include "quillmere/migration/verify/normalize_lines.hpp"

#include <algorithm>
#include <array>

namespace quillmere::migration::verify {
namespace {

constexpr std::array<std::string_view, 6> kVolatileProperties = {
    "REV", "PRODID", "DTSTAMP", "CREATED", "SEQUENCE", "LAST-MODIFIED"};

std::string_view property_name(std::string_view entry) {
    return entry.substr(0, entry.find_first_of(":;"));
}

bool is_volatile(std::string_view entry) {
    auto name = property_name(entry);
    return std::find(kVolatileProperties.begin(), kVolatileProperties.end(), name) !=
           kVolatileProperties.end();
}

}  // namespace

std::vector<std::string> normalize_lines(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto next = end == std::string_view::npos ? text.size() : end + 1;
        auto line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        start = next;

        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A continuation with nothing before it has no entry to join and is dropped.
            if (!entries.empty())
                entries.back().append(line.substr(1));
            continue;
        }
        entries.emplace_back(line);
    }

    std::erase_if(entries, [](const std::string& entry) { return is_volatile(entry); });
    std::stable_sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace quillmere::migration::verify
