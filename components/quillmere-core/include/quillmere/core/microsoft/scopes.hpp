#pragma once

// Tests over the scope names a Microsoft token answer granted (already cut into single names,
// the Graph resource prefix removed). Names compare byte for byte.

#include <span>
#include <string>
#include <string_view>

namespace quillmere::core::microsoft {

// Every required scope occurs among the granted ones (true for no required scopes).
bool scopes_all_listed(std::span<const std::string_view> required,
                       std::span<const std::string> granted);
// Some granted scope begins with "Mail." and is not exactly "Mail.Read".
bool has_mail_write_scope(std::span<const std::string> granted);

// Whether `scope` is among the granted names. The identity platform treats scope names
// without regard to letter case (its own answers write "mail.read"), so ASCII letters compare
// case-insensitively here, unlike the two byte-exact tests above.
bool scopes_contain(std::span<const std::string> granted, std::string_view scope);

}  // namespace quillmere::core::microsoft
