// A source's keywords (Gmail labels, Outlook and Exchange categories, IMAP and JMAP keywords)
// as mail keywords the destination takes. Values only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// A name that already is a keyword of the destination's syntax, and not spelled like one of
// the keywords that stand for a flag there, is kept as it is. Any other name is written with
// every byte a keyword cannot hold (space and other bytes outside 0x21 to 0x7E, which covers
// non-ASCII letters in UTF-8, and ( ) { ] % * " \), every "&", and the leading "$" of a name
// spelled like a flag keyword ("$Seen", "$Junk", "$Forwarded", ...) as "&" and two hexadecimal
// digits of the byte: "Red category" is "Red&20category", "Privé" is "Priv&C3&A9", "$Junk"
// is "&24Junk". Reading each such "&XX" back as its byte gives the name again. Mapping a
// mapped name changes nothing. Absent when the mapped name would be empty or longer than 255
// bytes.
std::optional<std::string> destination_keyword(std::string_view name);

struct DestinationKeywords {
    std::vector<std::string> keywords;  // mapped, in source order
    std::vector<std::string> left_out;  // source names that no keyword can express
};

DestinationKeywords destination_keywords(const std::vector<std::string>& names);

}  // namespace quillmere::migration::engine
