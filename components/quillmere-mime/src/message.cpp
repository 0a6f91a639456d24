/*
 * Builds the summary record of a message from its raw bytes. parse_message has ParsedMessage do
 * one structural parse, then reads the top-level header fields from it and fetches body and
 * attachment data by part index. read_identity_fields skips that parse: it cuts three fields out
 * of the header bytes and passes them to the same decoding helpers, so that both paths agree on
 * id, subject and senders. The JSON functions at the end stand apart and format values that are
 * already built.
 */
#include "quillmere/mime/message.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "gmime_support.hpp"
#include "parsed.hpp"
#include "quillmere/contracts/model/mail_codecs.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "text.hpp"

namespace quillmere::mime {

namespace {

using contracts::model::Address;
using detail::ParsedMessage;

constexpr std::size_t kSnippetLength = 200;

GMimeObject* root_object(const ParsedMessage& m) {
    return GMIME_OBJECT(m.message());
}

std::string header_text(const ParsedMessage& m, const char* name) {
    return detail::decode_header_text(m.options(),
                                      ParsedMessage::last_header(root_object(m), name));
}

// Groups are replaced by their members, so one mailbox followed by a group of two gives three
// addresses, and the group's own name is dropped. The depth starts at 0; groups nested more than
// two deep are left out, which bounds the recursion.
void flatten_addresses(InternetAddressList* list, std::vector<Address>& out, int depth) {
    if (list == nullptr || depth > 2)
        return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            flatten_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out,
                              depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(a))
            continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr == nullptr || *addr == '\0')
            continue;
        Address out_address{.email = detail::valid_utf8_copy(addr)};
        const char* name = internet_address_get_name(a);
        if (name != nullptr && *name != '\0')
            out_address.name = detail::valid_utf8_copy(name);
        out.push_back(std::move(out_address));
    }
}

std::vector<Address> addresses_of(GMimeParserOptions* options, const char* raw) {
    std::vector<Address> out;
    if (raw == nullptr)
        return out;
    detail::GPtr<InternetAddressList> list(internet_address_list_parse(options, raw));
    flatten_addresses(list.get(), out, 0);
    return out;
}

std::vector<Address> address_list(const ParsedMessage& m, const char* name) {
    return addresses_of(m.options(), ParsedMessage::last_header(root_object(m), name));
}

std::optional<contracts::model::Timestamp> sent_at(const ParsedMessage& m) {
    const char* raw = ParsedMessage::last_header(root_object(m), "Date");
    if (raw == nullptr)
        return std::nullopt;
    detail::DateTimePtr date(g_mime_utils_header_decode_date(raw));
    if (!date)
        return std::nullopt;
    const gint64 seconds = g_date_time_to_unix(date.get());
    using Ns = std::chrono::nanoseconds;
    // With 64-bit nanoseconds the bounds are plus and minus 9223372036 seconds, in the years 2262
    // and 1677. Dates at or beyond them are treated as missing, which keeps the conversion to
    // nanoseconds from overflowing.
    constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(Ns::max()).count();
    constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(Ns::min()).count();
    if (seconds >= kMax || seconds <= kMin)
        return std::nullopt;
    return contracts::model::Timestamp(std::chrono::seconds(seconds));
}

// Keeps the order of the field. The ids belong to refs, so each is copied while refs is alive.
std::vector<std::string> message_ids(const ParsedMessage& m, const char* name) {
    std::vector<std::string> out;
    const char* raw = ParsedMessage::last_header(root_object(m), name);
    if (raw == nullptr)
        return out;
    detail::ReferencesPtr refs(g_mime_references_parse(m.options(), raw));
    if (refs) {
        const int n = g_mime_references_length(refs.get());
        for (int i = 0; i < n; ++i) {
            out.push_back(detail::valid_utf8_copy(g_mime_references_get_message_id(refs.get(), i)));
        }
    }
    return out;
}

// Tries GMime's message-id reading first. A value it rejects is kept as decoded header text, so a
// malformed id can still name its message; an absent or empty one gives nothing.
std::optional<std::string> message_id_of(GMimeParserOptions* options, const char* raw) {
    if (raw == nullptr)
        return std::nullopt;
    detail::GString id(g_mime_utils_decode_message_id(raw));
    if (id)
        return detail::valid_utf8_copy(id.get());
    std::string text = detail::decode_header_text(options, raw);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> message_id(const ParsedMessage& m) {
    return message_id_of(m.options(), ParsedMessage::last_header(root_object(m), "Message-ID"));
}

// The raw value of each field of a header section that `wanted` names (ASCII case ignored),
// the last one of a name winning, as GMime keeps it: what follows the colon, folds included,
// the line end of the field's last line left out. The section ends at its first empty line or
// at the first line that is neither a field nor a fold.
template <std::size_t N>
std::array<std::optional<std::string>, N> raw_fields(
    std::span<const std::uint8_t> raw, const std::array<std::string_view, N>& wanted) {
    std::array<std::optional<std::string>, N> found;
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    const auto line_end = [&](std::size_t at) {
        const auto end = text.find('\n', at);
        return end == std::string_view::npos ? text.size() : end + 1;
    };
    const auto content = [&](std::size_t from, std::size_t to) {
        if (to > from && text[to - 1] == '\n')
            --to;
        if (to > from && text[to - 1] == '\r')
            --to;
        return to;
    };
    std::size_t at = 0;
    while (at < text.size() && detail::starts_with_header_field(raw.subspan(at))) {
        // The loop condition has to guarantee a colon in this field, because the name and the
        // value are both cut at it.
        const std::size_t colon = text.find(':', at);
        std::string_view name = text.substr(at, colon - at);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        // A line that starts with a blank or tab continues the field. "Subject: a" followed by "
        // b" yields both lines with the break still between them, left for the decoding helpers to
        // deal with.
        std::size_t end = line_end(at);
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t'))
            end = line_end(end);
        for (std::size_t i = 0; i < N; ++i) {
            if (detail::ascii_iequals(name, wanted[i]))
                found[i] = std::string(text.substr(colon + 1, content(colon + 1, end) - colon - 1));
        }
        at = end;
    }
    return found;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends and compares in ASCII lower case. Any other word, such as
// "urgent", gives Normal.
Importance importance(const ParsedMessage& m) {
    const std::string text = header_text(m, "Importance");
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const auto seq = contracts::support::decode_utf8_at(text, begin);
        if (!seq || !is_unicode_space(seq->code_point))
            break;
        begin += seq->length;
    }
    // Trailing white space: step back over continuation bytes to each sequence start.
    while (end > begin) {
        // An ideographic space, bytes E3 80 80, is found by stepping back over two continuation
        // bytes to E3; decoding from the last byte would fail.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto seq = contracts::support::decode_utf8_at(text, start);
        if (!seq || !is_unicode_space(seq->code_point))
            break;
        end = start;
    }
    const std::string value =
        detail::ascii_lower(std::string_view(text).substr(begin, end - begin));
    if (value == "low")
        return Importance::Low;
    if (value == "high")
        return Importance::High;
    return Importance::Normal;
}

// Counts 200 code points rather than bytes, so a multi-byte character is not cut in half. A byte
// that does not decode counts as one and moves on by one, which keeps the loop advancing.
std::string snippet_of(std::string_view body) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < kSnippetLength && i < body.size(); ++n) {
        const auto seq = contracts::support::decode_utf8_at(body, i);
        i += seq ? seq->length : 1;
    }
    return std::string(body.substr(0, i));
}

contracts::model::AttachmentMeta describe(const ParsedMessage& m, std::size_t index) {
    const detail::Part& part = m.parts()[index];
    contracts::model::AttachmentMeta meta;
    // read_part_number turns this decimal text back into a part number, so it must stay the
    // position in parts().
    meta.part_id = std::to_string(index);
    meta.mime_type = m.attachment_mime_type(index);
    meta.filename = m.attachment_filename(index);
    // The size is that of the content extract_part would hand out. A multipart has none; an
    // attached message is measured by its byte range; the rest is decoded first, so a binary part
    // of 20 unpadded base64 characters counts as 15 bytes.
    switch (part.kind) {
        case detail::BodyKind::Multipart:
            meta.size = 0;
            break;
        case detail::BodyKind::Message:
            meta.size = part.nested_span ? part.nested_span->second - part.nested_span->first : 0;
            break;
        default:
            meta.size = m.content(index).size();
            break;
    }
    meta.content_id = m.content_id(index);
    return meta;
}

}  // namespace

std::expected<MessageSummary, ProviderError> parse_message(
    std::span<const std::uint8_t> raw, contracts::identity::RemoteRef folder,
    const contracts::model::MessageMeta& meta) {
    const auto parsed = ParsedMessage::parse(raw);
    if (!parsed)
        return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
    const ParsedMessage& m = *parsed;

    // Members are initialised in the written order, so the copy into remote happens before folder
    // is moved from. The other way round, remote would copy a moved-from value.
    MessageSummary s{.header = {.remote = folder, .folder = std::move(folder)}};
    // Only the first text-body entry is read; when it is neither plain text nor HTML, body_text
    // stays empty.
    if (!m.text_body().empty()) {
        const std::size_t first = m.text_body().front();
        const auto kind = m.parts()[first].kind;
        if (kind == detail::BodyKind::Text) {
            s.body_text = m.text(first);
        } else if (kind == detail::BodyKind::Html) {
            s.body_text = detail::html_to_text(m.text(first));
        }
    }
    for (const std::size_t index : m.html_body()) {
        if (m.parts()[index].kind == detail::BodyKind::Html) {
            s.body_html = m.text(index);
            break;
        }
    }
    auto& h = s.header;
    for (const std::size_t index : m.attachments())
        h.attachments.push_back(describe(m, index));
    s.importance = importance(m);
    h.importance = static_cast<std::uint8_t>(s.importance);
    s.read_receipt = !header_text(m, "Disposition-Notification-To").empty();
    const std::string delivery = header_text(m, "X-Quillmere-Delivery-Receipt");
    s.delivery_receipt = delivery.size() == 4 && detail::ascii_iequals(delivery, "true");
    h.message_id = message_id(m);
    h.sent_at = sent_at(m);
    h.from = address_list(m, "From");
    h.to = address_list(m, "To");
    h.cc = address_list(m, "Cc");
    h.bcc = address_list(m, "Bcc");
    h.reply_to = address_list(m, "Reply-To");
    h.subject = header_text(m, "Subject");
    // Needs body_text, so it comes after the body has been chosen.
    h.snippet = snippet_of(s.body_text);
    h.keywords = {meta.keywords.begin(), meta.keywords.end()};
    h.flags = meta.flags;
    h.received_at = meta.received_at;
    h.size = raw.size();
    h.has_attachments = !h.attachments.empty();
    // Covers the raw bytes alone, so a change of folder or flags leaves the fingerprint as it was.
    s.fingerprint = contracts::support::sha256(raw);
    // When the field names several ids, the last one is taken.
    if (auto ids = message_ids(m, "In-Reply-To"); !ids.empty())
        s.in_reply_to = ids.back();
    s.references = message_ids(m, "References");
    return s;
}

std::optional<IdentityFields> read_identity_fields(std::span<const std::uint8_t> header) {
    // This path does not go through ParsedMessage, so it initialises GMime itself.
    detail::ensure_gmime();
    if (!detail::starts_with_header_field(header))
        return std::nullopt;
    constexpr std::array<std::string_view, 3> kNames = {"Message-ID", "Subject", "From"};
    const auto fields = raw_fields(header, kNames);
    // The pointers reach into `fields`, which must stay alive until the last decode; an absent
    // field gives null. The indexes used below follow the order of kNames.
    const auto raw = [&](std::size_t i) { return fields[i] ? fields[i]->c_str() : nullptr; };
    const auto options = detail::reading_options();
    IdentityFields out;
    out.message_id = message_id_of(options.get(), raw(0));
    out.subject = detail::decode_header_text(options.get(), raw(1));
    out.from = addresses_of(options.get(), raw(2));
    return out;
}

// Stops at the attachment list the parse built; describe, which decodes content to measure it, is
// not called.
std::expected<std::size_t, ProviderError> count_attachments(std::span<const std::uint8_t> raw) {
    const auto parsed = ParsedMessage::parse(raw);
    if (!parsed)
        return std::unexpected(ProviderError::protocol("Not a valid MIME message"));
    return parsed->attachments().size();
}

// The writer fills a string passed to it, so each call starts from an empty one.
std::string string_list_to_json(std::span<const std::string> values) {
    std::string out;
    contracts::model::write_string_array(out, values);
    return out;
}

std::string addresses_to_json(std::span<const contracts::model::Address> values) {
    std::string out;
    contracts::model::write_address_array(out, values);
    return out;
}

std::string attachments_to_json(std::span<const contracts::model::AttachmentMeta> values) {
    std::string out;
    contracts::model::write_attachment_array(out, values);
    return out;
}

}  // namespace quillmere::mime
