#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::mime::detail {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8_copy(std::string_view bytes);

// Bytes in the named charset as UTF-8: the charset when iconv knows it and the bytes convert,
// otherwise the bytes themselves when they are UTF-8, otherwise windows-1252.
std::string charset_to_utf8(std::string_view bytes, const char* charset);
// The same, answering the bytes themselves when they are UTF-8 already: a large body is not
// held twice.
std::string charset_to_utf8(std::string&& bytes, const char* charset);

// A header value, unfolded, encoded words decoded, 8-bit text through the fallback charsets.
std::string decode_header_text(GMimeParserOptions* options, const char* raw);

// Linear HTML to plain text: tags dropped, script and style content dropped, entities decoded,
// block ends and <br> as line breaks.
std::string html_to_text(std::string_view html);

using contracts::support::ascii_iequals;
using contracts::support::ascii_lower;

}  // namespace quillmere::mime::detail
