// Line normalisation of vCard and iCalendar texts for content comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::migration::verify {

// Splits at LF (a CR before it goes too), unfolds continuation lines (leading space or tab),
// drops the properties a server rewrites on its own (REV, PRODID, DTSTAMP, CREATED, SEQUENCE,
// LAST-MODIFIED; exact case) and sorts the rest in byte order. Two resources with the same
// content lines in any order, folding and line-end style give equal lists.
std::vector<std::string> normalize_lines(std::string_view text);

}  // namespace quillmere::migration::verify
