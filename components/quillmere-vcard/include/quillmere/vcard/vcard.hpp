#pragma once

// vCard 3.0 and 4.0 reading, and writing as 4.0. One card per text; a 3.0 card's lines are
// turned into their 4.0 form on reading, so everything written afterwards is 4.0.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/text_escape.hpp"

namespace quillmere::vcard {

using contracts::provider::ProviderError;

// Texts above this size are refused (TooLarge) before they are read.
inline constexpr std::size_t kMaxCardBytes = 4194304;

struct Labelled {
    // The TYPE parameter's value without surrounding double quotes; empty without TYPE.
    std::string label{};
    // Unescaped; for TEL also without a leading "tel:".
    std::string value{};

    friend bool operator==(const Labelled&, const Labelled&) = default;
};

struct VCard {
    // The UID value, or "urn:sha256:" and the hex digest of the card's unfolded lines.
    std::string uid{};
    // Never empty in a card that parse_card returns.
    std::string formatted_name{};
    std::string given_name{};
    std::string family_name{};
    std::string organization{};
    std::string title{};
    std::vector<Labelled> emails{};
    std::vector<Labelled> phones{};
    std::vector<Labelled> addresses{};
    std::string note{};
    // The content lines between BEGIN and END, unfolded, in card order, VERSION left out, in
    // their 4.0 form; a derived UID line is appended last.
    std::vector<std::string> lines{};

    friend bool operator==(const VCard&, const VCard&) = default;
};

// Reading (all failures are Protocol with a sentence, except TooLarge for oversized text).
// Text that is not UTF-8, and a control character other than tab inside a line (a carriage
// return that does not end one among them), are refused.
std::expected<VCard, ProviderError> parse_card(std::string_view text);
// HEAD and VALUE of a content line, split at the first ':' neither quoted nor escaped.
std::expected<std::pair<std::string_view, std::string_view>, ProviderError> split_value(
    std::string_view line);
// The upper-case property name of a HEAD, without group and parameters.
std::string property_name(std::string_view head);
std::string unescape_value(std::string_view raw);
std::vector<std::string> split_structured(std::string_view raw);
std::string strip_tel_scheme(std::string_view text);
// One 3.0 line in its 4.0 form.
std::expected<std::string, ProviderError> convert_photo(std::string_view line);
std::expected<std::vector<std::string>, ProviderError> upgrade_lines(
    const std::vector<std::string>& lines);

// Writing and editing.
enum class Editable : std::uint8_t { Fn, N, Org, Title, Note, Email, Tel, Adr };
inline constexpr std::size_t kEditableCount = 8;
// Indexed by Editable: whether that property changed.
using ChangedProperties = std::array<bool, kEditableCount>;

// Always 4.0, CRLF line ends, folded at 75 octets without splitting a UTF-8 sequence. The
// lines are the reader's, which holds no control characters.
std::string write_card(const VCard& card);
using contracts::support::escape_text;
std::expected<std::string, ProviderError> new_card(std::string_view uid, std::string_view name,
                                                   std::string_view email);
// The base card with the editable properties that differ in `updated` replaced by the updated
// card's lines; everything else of the base is kept as it is. A line of either card with a
// control character other than tab is refused.
std::expected<std::string, ProviderError> edit_card(const VCard& base, const VCard& updated);
bool keep_unchanged_line(std::string_view line, const ChangedProperties& changed);

}  // namespace quillmere::vcard
