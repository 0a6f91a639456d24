#include "vcard_text.hpp"

namespace quillmere::vcard::detail {

namespace {
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = upper(c);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upper(text[i]) != upper(prefix[i]))
            return false;
    }
    return true;
}

std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name) {
    std::size_t start = head.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = head.find(';', start + 1);
        const std::string_view part = head.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        if (part.size() > name.size() && part[name.size()] == '=' &&
            ascii_starts_with_nocase(part, name)) {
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
