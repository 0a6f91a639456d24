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
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view piece =
            text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        while (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        // A carriage return inside a line is a line end to some readers: the copy would hold a
        // line this card does not have.
        if (contracts::support::has_line_control(piece))
            return std::unexpected(fail("vCard contains a control character"));
        if (!piece.empty()) {
            if (piece.front() == ' ' || piece.front() == '\t') {
                if (lines.empty())
                    return std::unexpected(fail("Invalid folded vCard line"));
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

std::expected<std::string, ProviderError> convert_photo(std::string_view line) {
    const auto split = split_value(line);
    if (!split)
        return std::unexpected(split.error());
    const auto [head, value] = *split;
    const std::string name = property_name(head);
    const std::string upper = detail::ascii_upper(head);
    if (upper.contains("ENCODING=B") && (name == "LOGO" || name == "PHOTO" || name == "SOUND")) {
        const auto type = detail::parameter_value(head, "TYPE");
        const std::string subtype = detail::ascii_lower(type ? *type : "JPEG");
        const std::string media = (name == "SOUND" ? "audio/" : "image/") + subtype;
        return name + ":data:" + media + ";base64," + std::string(value);
    }
    if (upper.contains("ENCODING="))
        return std::unexpected(fail("Unsupported vCard encoding"));
    if (name == "TEL" && !upper.contains("VALUE=")) {
        return std::string(head) + ";VALUE=text:" + std::string(value);
    }
    return std::string(line);
}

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
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(fail("vCard text is not UTF-8"));
    auto unfolded = unfold(text);
    if (!unfolded)
        return std::unexpected(unfolded.error());
    const std::vector<std::string>& all = *unfolded;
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
            if (version)
                return std::unexpected(fail("Duplicate vCard version"));
            version = std::string(value);
            continue;
        } else if (name == "BEGIN" || name == "END") {
            return std::unexpected(fail("Nested or multiple vCards are not supported"));
        }
        card.lines.push_back(line);
    }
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
