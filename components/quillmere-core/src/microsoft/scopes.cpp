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

}  // namespace quillmere::core::microsoft
