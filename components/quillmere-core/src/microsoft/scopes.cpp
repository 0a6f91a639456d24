#include "quillmere/core/microsoft/scopes.hpp"

#include <algorithm>

namespace quillmere::core::microsoft {

bool scopes_all_listed(std::span<const std::string_view> required,
                       std::span<const std::string> granted) {
    return std::all_of(required.begin(), required.end(), [&](std::string_view scope) {
        return std::find(granted.begin(), granted.end(), scope) != granted.end();
    });
}

bool has_mail_write_scope(std::span<const std::string> granted) {
    return std::any_of(granted.begin(), granted.end(), [](const std::string& scope) {
        return scope.starts_with("Mail.") && scope != "Mail.Read";
    });
}

bool scopes_contain(std::span<const std::string> granted, std::string_view scope) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::any_of(granted.begin(), granted.end(), [&](const std::string& name) {
        return name.size() == scope.size() &&
               std::equal(name.begin(), name.end(), scope.begin(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

}  // namespace quillmere::core::microsoft
