/*
 * Takes the head of a content line apart, either looking up a single parameter or splitting the
 * whole head into group, name and parameters. The views it returns point into the caller's text;
 * strip_quotes alone returns a copy.
 */
#include "vcard_text.hpp"

namespace quillmere::vcard::detail {

std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name) {
    std::size_t start = head.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = head.find(';', start + 1);
        const std::string_view part = head.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        // The length test makes the index valid. Requiring '=' right after the name keeps
        // "TYPEX=a" from matching TYPE. "TYPE=" gives an empty view, which is not the same as
        // nullopt.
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

Head read_head(std::string_view head) {
    Head out;
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    // Runs one step past the end to push the last piece too, so even an empty head yields one part
    // and front() below is valid.
    for (std::size_t i = 0; i <= head.size(); ++i) {
        if (i < head.size() && head[i] == '"')
            quoted = !quoted;
        if (i == head.size() || (head[i] == ';' && !quoted)) {
            parts.push_back(head.substr(start, i - start));
            start = i + 1;
        }
    }
    out.name = parts.front();
    if (const std::size_t dot = out.name.rfind('.'); dot != std::string_view::npos) {
        out.group = out.name.substr(0, dot);
        out.name.remove_prefix(dot + 1);
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const std::size_t equals = part.find('=');
        // A bare "HOME" is kept as a value without a name.
        if (equals == std::string_view::npos)
            out.parameters.push_back({{}, part, part});
        else
            out.parameters.push_back({part.substr(0, equals), part.substr(equals + 1), part});
    }
    return out;
}

}  // namespace quillmere::vcard::detail
