/*
 * Writes cards as 4.0 text and merges an edited card into its base. Output is built from a card's
 * `lines`, not from its fields; edit_card uses the fields just to find out which properties
 * changed, then takes the text from the lines of both cards. A caller must therefore keep the
 * fields and lines of an updated card in step. new_card goes through parse_card, so it meets the
 * same checks as a card that was read.
 */
#include <algorithm>
#include <map>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/vcard/vcard.hpp"
#include "vcard_text.hpp"

namespace quillmere::vcard {

namespace {

constexpr std::size_t kFoldOctets = 75;

ProviderError refuse(std::string_view text) {
    return ProviderError::protocol(text);
}

// The order must match Editable, because a position found here is used as an index into
// ChangedProperties.
constexpr std::array<std::string_view, kEditableCount> kEditableNames = {
    "FN", "N", "ORG", "TITLE", "NOTE", "EMAIL", "TEL", "ADR"};

std::optional<std::size_t> editable_index(std::string_view name) {
    const auto it = std::ranges::find(kEditableNames, name);
    if (it == kEditableNames.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - kEditableNames.begin());
}

// Never returns 0, so the loop in write_folded always moves on, even over invalid bytes.
std::size_t unit_length(std::string_view line, std::size_t i) {
    if (static_cast<unsigned char>(line[i]) < 0x80)
        return 1;
    const auto seq = contracts::support::decode_utf8_at(line, i);
    return seq ? seq->length : 1;
}

// Writes one line folded at 75 octets; a UTF-8 sequence moves whole to the next line, and a byte
// that starts no valid sequence counts as one octet.
void write_folded(std::string& out, std::string_view line) {
    // Most lines need no fold: the units of a line this short cannot pass the limit.
    if (line.size() <= kFoldOctets) {
        out.append(line);
        return;
    }
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t n = unit_length(line, i);
        // A carriage return just before a fold would read back as part of the line break.
        if (line[i] == '\r' && i + 1 < line.size())
            n += unit_length(line, i + 1);
        // The leading space of a continuation counts towards the limit, so later lines carry at
        // most 74 octets of content: 160 ASCII characters become 75, 74 and 11. With 74 octets
        // used, a two-octet character moves to the next line.
        if (count + n > kFoldOctets) {
            out += "\r\n ";
            count = 1;
        }
        out.append(line.substr(i, n));
        count += n;
        i += n;
    }
}

// Compares decoded fields, so a difference in escaping alone is no change. Emails, phones and
// addresses compare as whole lists with their labels: relabelling or reordering one entry marks
// the entire property as changed.
ChangedProperties changed_properties(const VCard& a, const VCard& b) {
    ChangedProperties changed{};
    const auto set = [&](Editable e, bool value) { changed[static_cast<std::size_t>(e)] = value; };
    set(Editable::Fn, a.formatted_name != b.formatted_name);
    set(Editable::N, a.given_name != b.given_name || a.family_name != b.family_name);
    set(Editable::Org, a.organization != b.organization);
    set(Editable::Title, a.title != b.title);
    set(Editable::Note, a.note != b.note);
    set(Editable::Email, a.emails != b.emails);
    set(Editable::Tel, a.phones != b.phones);
    set(Editable::Adr, a.addresses != b.addresses);
    return changed;
}

// A property outside the editable set is never changed: its base lines stay and those of the
// updated card are ignored.
bool is_changed(const ChangedProperties& changed, std::string_view name) {
    const auto index = editable_index(name);
    return index && changed[*index];
}

// A base line of a changed property must be one this editor can replace without losing data.
std::expected<void, ProviderError> check_replaceable(std::string_view head, std::string_view value,
                                                     std::string_view name) {
    const ProviderError unsupported =
        refuse("This property has unsupported parameters; preserve it unchanged");
    // A group such as "item1." can tie this line to others, and a replacement line would break
    // that link.
    if (head.contains('.'))
        return std::unexpected(unsupported);
    std::size_t start = head.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = head.find(';', start + 1);
        const std::string_view part = head.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
        const bool type = detail::ascii_istarts_with(part, "TYPE=");
        // Ten is the length of "VALUE=text", so longer values that merely start that way do not
        // pass.
        const bool text = part.size() == 10 && detail::ascii_istarts_with(part, "VALUE=text");
        if (part.size() < 5 || (!type && !text))
            return std::unexpected(unsupported);
        start = next;
    }
    const ProviderError detailed =
        refuse("This structured property requires a more detailed editor");
    if (name == "N") {
        const auto parts = split_structured(value);
        // Only family and given name have fields, so any later component must be empty:
        // "Doe;Jane;;;" passes and "Doe;Jane;;Dr.;" does not. The min keeps the start within range
        // when N has a single component.
        if (std::any_of(parts.begin() + std::min<std::size_t>(2, parts.size()), parts.end(),
                        [](const std::string& p) { return !p.empty(); })) {
            return std::unexpected(detailed);
        }
    }
    if (name == "ORG" && split_structured(value).size() > 1)
        return std::unexpected(detailed);
    return {};
}

}  // namespace

std::string write_card(const VCard& card) {
    // The fixed lines take 37 octets; each line adds its line end and three octets per expected
    // fold. This only saves reallocations, as the string still grows if the estimate falls short.
    std::size_t size = 40;
    for (const std::string& line : card.lines)
        size += line.size() + line.size() / kFoldOctets * 3 + 2;
    std::string out;
    out.reserve(size);
    out += "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    for (const std::string& line : card.lines) {
        write_folded(out, line);
        out += "\r\n";
    }
    out += "END:VCARD\r\n";
    return out;
}

std::expected<std::string, ProviderError> new_card(std::string_view uid, std::string_view name,
                                                   std::string_view email) {
    const std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + escape_text(uid) +
                             "\r\nFN:" + escape_text(name) + "\r\nEMAIL:" + escape_text(email) +
                             "\r\nEND:VCARD\r\n";
    // Reading the text back refuses an empty name or an oversized card here instead of writing it.
    auto card = parse_card(text);
    if (!card)
        return std::unexpected(card.error());
    return write_card(*card);
}

bool keep_unchanged_line(std::string_view line, const ChangedProperties& changed) {
    const auto split = split_value(line);
    // edit_card has already split every base line by the time it calls this, so there this branch
    // is not reached.
    if (!split)
        return false;
    return !is_changed(changed, property_name(split->first));
}

std::expected<std::string, ProviderError> edit_card(const VCard& base, const VCard& updated) {
    if (base.uid != updated.uid)
        return std::unexpected(refuse("Contact UID cannot change"));
    // The reader refuses them; a card made by other means must not pass them on either.
    for (const auto* card : {&base, &updated})
        for (const std::string& line : card->lines)
            if (contracts::support::has_line_control(line))
                return std::unexpected(refuse("vCard contains a control character"));
    const ChangedProperties changed = changed_properties(base, updated);
    // Tests all affected base lines before anything is built. Lines of unchanged properties skip
    // the test, so unusual parameters there do not block an edit elsewhere.
    for (const std::string& line : base.lines) {
        const auto split = split_value(line);
        if (!split)
            return std::unexpected(split.error());
        const std::string name = property_name(split->first);
        if (!is_changed(changed, name))
            continue;
        if (auto ok = check_replaceable(split->first, split->second, name); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Only `lines` gets filled, which is all that write_card reads.
    VCard result;
    for (const std::string& line : base.lines) {
        if (keep_unchanged_line(line, changed))
            result.lines.push_back(line);
    }
    // Replacements come after the kept lines: with TITLE changed, FN, TITLE, NOTE becomes FN,
    // NOTE, TITLE. A changed property without lines in the updated card disappears from the
    // result.
    for (const std::string& line : updated.lines) {
        const auto split = split_value(line);
        if (!split)
            return std::unexpected(split.error());
        if (is_changed(changed, property_name(split->first)))
            result.lines.push_back(line);
    }
    return write_card(result);
}

}  // namespace quillmere::vcard
