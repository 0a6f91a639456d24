#include "quillmere/core/microsoft/scopes.hpp"

#include <algorithm>

#include "quillmere/contracts/support/ascii.hpp"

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
    return std::any_of(granted.begin(), granted.end(), [&](const std::string& name) {
        return contracts::support::ascii_iequals(name, scope);
    });
}

}  // namespace quillmere::core::microsoft
