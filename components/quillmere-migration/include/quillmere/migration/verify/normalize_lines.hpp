// Line normalisation of vCard and iCalendar texts for content comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillmere/migration/model.hpp"

namespace quillmere::migration::verify {

// Splits at LF (a CR before it goes too), unfolds continuation lines (leading space or tab),
// drops the properties a server rewrites on its own (REV, PRODID, DTSTAMP, CREATED, SEQUENCE,
// LAST-MODIFIED; exact case) and sorts the rest in byte order. Two resources with the same
// content lines in any order, folding and line-end style give equal lists.
std::vector<std::string> normalize_lines(std::string_view text);

// The lines of normalize_lines in the form a server may not change, sorted: a property without
// a value is left out, names and parameter names are upper case, parameter values unquoted,
// repeated parameters joined into one list and the parameters in name order. For contacts also
// what vCard 3.0 and 4.0 write differently for the same data: the VERSION line, TYPE values in
// any case and order, "TYPE=pref" for "PREF=1", "tel:" and "VALUE=uri" on TEL, "VALUE=text",
// dates with or without dashes, base64 media as a data: URI and GEO as a geo: URI.
std::vector<std::string> comparable_lines(model::DataKind kind, std::string_view text);

}  // namespace quillmere::migration::verify
