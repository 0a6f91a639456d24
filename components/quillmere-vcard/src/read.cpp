/*
 * Turns the text of one card into a VCard, or fails at the first thing it cannot accept.
 * parse_card checks size, NUL and UTF-8 on the raw text, unfold makes whole content lines of it,
 * and one pass then fills the fields while copying the lines. For a 3.0 card the copied lines go
 * through upgrade_lines and convert_photo at the end, so the fields come from the text as received
 * and `lines` from its 4.0 form. The functions share no state but pass string views along, which
 * are valid only while the line they were cut from lives.
 */
#include <algorithm>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/vcard/vcard.hpp"
#include "vcard_text.hpp"

namespace quillmere::vcard {

namespace {

ProviderError fail(std::string_view text) {
    return ProviderError::protocol(text);
}

// Pieces at line feeds, trailing carriage returns removed, empty pieces skipped, folded
// continuations (one leading space or tab) joined to the line before.
std::expected<std::vector<std::string>, ProviderError> unfold(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `<=` lets a text that ends in a line feed yield one last empty piece, which is skipped
    // below; substr at exactly the end is still valid.
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view piece =
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // Has to run before the control check, or the carriage return of an ordinary CRLF line end
        // would be refused.
        while (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        // A carriage return inside a line is a line end to some readers: the copy would hold a
        // line this card does not have.
        if (contracts::support::has_line_control(piece))
            return std::unexpected(fail("vCard contains a control character"));
        // Skipping an empty piece leaves the line before it open: a continuation after a blank
        // line still joins that line.
        if (!piece.empty()) {
            if (piece.front() == ' ' || piece.front() == '\t') {
                if (lines.empty())
                    return std::unexpected(fail("Invalid folded vCard line"));
                // Only the first blank is the fold marker; further ones are content. "NOTE:ab"
                // followed by "  cd" gives "NOTE:ab cd".
                lines.back().append(piece.substr(1));
            } else {
                lines.emplace_back(piece);
            }
        }
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

// The card's identity without a UID: its unfolded lines, so that re-folding or other line
// ends at the source keep the same UID.
std::string derived_uid(const std::vector<std::string>& unfolded) {
    // parse_card passes the lines with BEGIN, VERSION and END, before any upgrade to 4.0. Any
    // change to this input or its separators gives every card without a UID a new identity.
    std::string joined;
    for (std::size_t i = 0; i < unfolded.size(); ++i) {
        if (i != 0)
            joined += "\r\n";
        joined += unfolded[i];
    }
    return "urn:sha256:" +
           contracts::support::hex_encode_digest(contracts::support::sha256(joined));
}

}  // namespace

// The escape test comes first, so a backslash also shields a quote or colon inside quotes.
// `ADR;LABEL="a:b":c` splits into `ADR;LABEL="a:b"` and `c`. A quote that is never closed hides
// the later colons, and the line fails. Both results are views into `line`.
std::expected<std::pair<std::string_view, std::string_view>, ProviderError> split_value(
    std::string_view line) {
    bool escaped = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ':' && !quoted) {
            return std::pair{line.substr(0, i), line.substr(i + 1)};
        }
    }
    return std::unexpected(fail("vCard property has no value separator"));
}

// Cuts at the first ';' before looking for the group, so a dot in a parameter is not taken for a
// group separator: "item1.email;X=a.b" gives "EMAIL".
std::string property_name(std::string_view head) {
    std::string_view name = head.substr(0, head.find(';'));
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        name.remove_prefix(dot + 1);
    }
    return detail::ascii_upper(name);
}

std::string unescape_value(std::string_view raw) {
    // Lenient with what other writers escape: "\:" reads as ":".
    return contracts::support::decode_text(raw, contracts::support::OtherEscape::Dropped);
}

// Splits the raw text and unescapes each component afterwards; the other way round, an escaped
// "\;" would look like a separator. "Doe;Jane" gives two parts and an empty text gives one empty
// part, so callers may read element 0 without a check.
std::vector<std::string> split_structured(std::string_view raw) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
            ++i;
        } else if (raw[i] == ';') {
            out.push_back(unescape_value(raw.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(unescape_value(raw.substr(std::min(start, raw.size()))));
    return out;
}

std::string strip_tel_scheme(std::string_view text) {
    while (text.starts_with("tel:"))
        text.remove_prefix(4);
    return std::string(text);
}

namespace {

// A media type's name part as registered names are made: a letter or digit first, then letters,
// digits and !#$&-^_.+, at most 127 characters.
bool media_name(std::string_view text) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The empty test has to stay ahead of front(), which is undefined on an empty view.
    if (text.empty() || text.size() > 127 || !alnum(text.front()))
        return false;
    return std::ranges::all_of(
        text, [&](char c) { return alnum(c) || std::string_view("!#$&-^_.+").contains(c); });
}

// `name` is compared with an upper-cased property name, so entries must be upper case. `fallback`
// is used when no TYPE item yields a media type.
struct BinaryProperty {
    std::string_view name;
    std::string_view family;  // the top-level type a bare 3.0 TYPE names
    std::string_view fallback;
};

constexpr BinaryProperty kBinaryProperties[] = {
    {"PHOTO", "image", "image/jpeg"},
    {"LOGO", "image", "image/jpeg"},
    {"SOUND", "audio", "audio/basic"},
    {"KEY", "application", "application/octet-stream"},
};

// One TYPE item as a media type, or nothing when it names none this property can hold.
std::optional<std::string> media_type_of(const BinaryProperty& property, std::string_view item) {
    // Lower case here makes the comparisons below independent of how the card spells its types.
    std::string type = detail::ascii_lower(detail::strip_quotes(item));
    // A full media type must match the property's family: PHOTO takes "image/png" but not
    // "audio/ogg", while the "application" family of KEY takes any top-level type. A second slash
    // fails, because media_name does not allow one in `sub`.
    if (const std::size_t slash = type.find('/'); slash != std::string::npos) {
        const std::string_view top = std::string_view(type).substr(0, slash);
        const std::string_view sub = std::string_view(type).substr(slash + 1);
        if (!media_name(top) || !media_name(sub) ||
            (property.family != "application" && top != property.family))
            return std::nullopt;
        return type;
    }
    if (!media_name(type))
        return std::nullopt;
    if (property.name == "KEY") {
        // The key kinds of 3.0 cards, as their media types.
        if (type == "x509")
            return "application/pkix-cert";
        if (type == "pgp")
            return "application/pgp-keys";
        // Other bare words on a KEY, such as "home", say nothing about its format, so the search
        // goes on to the next item.
        return std::nullopt;
    }
    // "jpg" is a common file suffix, but the registered media type is image/jpeg.
    if (type == "jpg")
        type = "jpeg";
    return std::string(property.family) + "/" + type;
}

// The first TYPE item of the line that is a usable media type, else the property's default.
std::string binary_media_type(const BinaryProperty& property, const detail::Head& head) {
    // TYPE may be repeated and may hold a comma list, so both levels are searched in card order.
    // KEY with TYPE=WORK,X509 passes over "WORK" and gives "application/pkix-cert". A list quoted
    // as a whole also works, since media_type_of strips the quote left on its first and last
    // items.
    for (const auto& parameter : head.parameters) {
        if (!detail::ascii_iequals(parameter.name, "TYPE"))
            continue;
        std::string_view list = parameter.value;
        while (true) {
            const std::size_t comma = list.find(',');
            if (auto type = media_type_of(property, list.substr(0, comma)))
                return *type;
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    return std::string(property.fallback);
}

// Returns the first match as a pointer into `head`, which must outlive it. convert_photo relies on
// it being the element's own address to recognise that parameter again.
const detail::HeadParameter* find_parameter(const detail::Head& head, std::string_view name) {
    for (const auto& parameter : head.parameters)
        if (detail::ascii_iequals(parameter.name, name))
            return &parameter;
    return nullptr;
}

// Accepts null, so a lookup that found nothing can be passed straight in.
bool parameter_is(const detail::HeadParameter* parameter, std::string_view value) {
    return parameter != nullptr &&
           detail::ascii_iequals(detail::strip_quotes(parameter->value), value);
}

}  // namespace

// Takes any line of a 3.0 card, not just photos, and returns those that need no change as they
// are. Encoded data moves into a data URI: "PHOTO;ENCODING=b;TYPE=PNG:AAAA" becomes
// "PHOTO:data:image/png;base64,AAAA".
std::expected<std::string, ProviderError> convert_photo(std::string_view line) {
    const auto split = split_value(line);
    if (!split)
        return std::unexpected(split.error());
    const auto [head_text, value] = *split;
    const detail::Head head = detail::read_head(head_text);
    const std::string name = detail::ascii_upper(head.name);
    const auto* encoding = find_parameter(head, "ENCODING");
    const auto* value_type = find_parameter(head, "VALUE");
    if (encoding != nullptr) {
        // A value given as a URI is no encoded data, whatever else the line says.
        if (parameter_is(value_type, "uri"))
            return std::string(line);
        // 3.0 writes the encoding as "b"; "base64" is the older spelling of the same thing.
        if (!parameter_is(encoding, "b") && !parameter_is(encoding, "base64"))
            return std::unexpected(fail("Unsupported vCard encoding"));
        const auto* property =
            std::ranges::find(kBinaryProperties, std::string_view(name), &BinaryProperty::name);
        if (property == std::end(kBinaryProperties)) {
            // An extension's value type is its own: the line travels as it stands.
            if (name.starts_with("X-"))
                return std::string(line);
            return std::unexpected(fail("Unsupported vCard encoding"));
        }
        // head.name is a view into head_text, so the pointer difference is the offset where the
        // name ends. Copying up to there keeps a group: "item1.PHOTO;ENCODING=b" starts as
        // "item1.PHOTO".
        std::string out(
            head_text.substr(0, head.name.data() + head.name.size() - head_text.data()));
        for (const auto& parameter : head.parameters) {
            // The data URI now states encoding, value type and media type, so these parameters go;
            // the others are copied exactly as written.
            if (&parameter == encoding || &parameter == value_type ||
                detail::ascii_iequals(parameter.name, "TYPE"))
                continue;
            out += ';';
            out += parameter.text;
        }
        return out + ":data:" + binary_media_type(*property, head) + ";base64," +
               std::string(value);
    }
    // Spells out that the number is plain text: "TEL;TYPE=home:123" becomes
    // "TEL;TYPE=home;VALUE=text:123". check_replaceable accepts exactly this VALUE, so the line
    // can still be edited.
    if (name == "TEL" && value_type == nullptr) {
        return std::string(head_text) + ";VALUE=text:" + std::string(value);
    }
    return std::string(line);
}

// Gives one line for each input line in the same order; the first line that cannot be converted
// fails the whole card.
std::expected<std::vector<std::string>, ProviderError> upgrade_lines(
    const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string& line : lines) {
        auto converted = convert_photo(line);
        if (!converted)
            return std::unexpected(converted.error());
        out.push_back(std::move(*converted));
    }
    return out;
}

std::expected<VCard, ProviderError> parse_card(std::string_view text) {
    if (text.size() > kMaxCardBytes)
        return std::unexpected(ProviderError::too_large(kMaxCardBytes));
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(fail("vCard contains a NUL byte"));
    }
    // Runs on the folded text, so a fold that cuts a multi-byte sequence in two makes the card
    // invalid.
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(fail("vCard text is not UTF-8"));
    auto unfolded = unfold(text);
    if (!unfolded)
        return std::unexpected(unfolded.error());
    const std::vector<std::string>& all = *unfolded;
    // The size test guards front() and back() against an empty list. The comparison is exact, so
    // "begin:vcard" is refused.
    if (all.size() < 2 || all.front() != "BEGIN:VCARD" || all.back() != "END:VCARD") {
        return std::unexpected(fail("Expected one complete VCARD"));
    }
    VCard card;
    std::optional<std::string> version;
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        const std::string& line = all[i];
        const auto split = split_value(line);
        if (!split)
            return std::unexpected(split.error());
        const auto [head, value] = *split;
        const std::string upper_name = property_name(head);
        const std::string_view name = upper_name;
        const auto label = detail::parameter_value(head, "TYPE");
        Labelled labelled{label ? detail::strip_quotes(*label) : std::string{}, {}};
        // N, FN, ORG, TITLE and NOTE hold one value each: a repeated property overwrites the
        // field, while all its lines stay in card.lines.
        if (name == "N") {
            const auto parts = split_structured(value);
            card.family_name = parts[0];
            card.given_name = parts.size() > 1 ? parts[1] : std::string{};
        } else if (name == "FN") {
            card.formatted_name = unescape_value(value);
        } else if (name == "UID") {
            if (!card.uid.empty())
                return std::unexpected(fail("Duplicate contact UID"));
            card.uid = unescape_value(value);
        } else if (name == "ORG") {
            card.organization = unescape_value(value);
        } else if (name == "TITLE") {
            card.title = unescape_value(value);
        } else if (name == "NOTE") {
            card.note = unescape_value(value);
        } else if (name == "EMAIL") {
            labelled.value = unescape_value(value);
            card.emails.push_back(std::move(labelled));
        } else if (name == "TEL") {
            labelled.value = strip_tel_scheme(unescape_value(value));
            card.phones.push_back(std::move(labelled));
        } else if (name == "ADR") {
            labelled.value = unescape_value(value);
            card.addresses.push_back(std::move(labelled));
        } else if (name == "VERSION") {
            // An optional rather than an empty string, so that a VERSION line without a value also
            // counts as seen.
            if (version)
                return std::unexpected(fail("Duplicate vCard version"));
            version = std::string(value);
            // Skips the push_back below, because write_card puts its own VERSION line at the top.
            continue;
        } else if (name == "BEGIN" || name == "END") {
            // Two cards in one text end up here: the first END and the second BEGIN lie between
            // the outer pair.
            return std::unexpected(fail("Nested or multiple vCards are not supported"));
        }
        card.lines.push_back(line);
    }
    // Checked after the loop, as VERSION may stand anywhere between BEGIN and END.
    if (!version || (*version != "3.0" && *version != "4.0")) {
        return std::unexpected(fail("Only vCard 3.0 and 4.0 are supported"));
    }
    if (card.formatted_name.empty()) {
        return std::unexpected(fail("Contact formatted name is required"));
    }
    if (card.uid.empty()) {
        card.uid = derived_uid(all);
        card.lines.push_back("UID:" + card.uid);
    }
    if (*version == "3.0") {
        auto upgraded = upgrade_lines(card.lines);
        if (!upgraded)
            return std::unexpected(upgraded.error());
        card.lines = std::move(*upgraded);
    }
    return card;
}

}  // namespace quillmere::vcard
