// Splitting a message search text into full-text terms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::store::lib {

// The words of the text, split at Unicode white space, each with every double quote doubled
// and wrapped in double quotes, in text order. The caller trims the text first, uses no search
// condition when nothing is left, and joins the terms with " AND ".
std::vector<std::string> search_terms(std::string_view text);

}  // namespace quillmere::store::lib
