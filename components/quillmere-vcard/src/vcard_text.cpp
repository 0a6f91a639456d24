#include "vcard_text.hpp"

namespace quillmere::vcard::detail {

std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name) {
    std::size_t start = head.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = head.find(';', start + 1);
        const std::string_view part = head.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        if (part.size() > name.size() && part[name.size()] == '=' &&
            ascii_istarts_with(part, name)) {
            return part.substr(name.size() + 1);
        }
        start = next;
    }
    return std::nullopt;
}

std::string strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace quillmere::vcard::detail
