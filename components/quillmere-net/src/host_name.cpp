/*
 * Checks the letter, digit and hyphen form of a dotted name, label by label, without looking it
 * up.
 */
#include "quillmere/net/host_name.hpp"

namespace quillmere::net {

bool is_valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty test rejects leading, doubled and trailing dots: for "a.b." the last start is
        // 4, the size, and substr yields an empty label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

}  // namespace quillmere::net
