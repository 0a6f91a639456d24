/*
 * Builds a message summary from the JSON that Gmail returns for a message. The header list is
 * written back as a MIME header block and run through the ordinary MIME parser, with the date,
 * flags and keywords handed in beside it. What such a block cannot tell, such as size, snippet,
 * thread and attachments, is then filled in from the JSON. A missing id, a bad date or a missing
 * size refuses the message.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/messages.hpp"

namespace quillmere::gmail::mail {

namespace {

std::unexpected<ProviderError> reader_refusal(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// Printable ASCII but for the colon.
bool is_field_name(std::string_view name) {
    return std::ranges::all_of(name, [](char c) { return c >= 33 && c <= 126 && c != ':'; });
}

// A header value as a summary shows it: a line break becomes a space (it must not end the
// field), every other control but tab goes (an ESC would reach the user's terminal or screen),
// C1 controls written in UTF-8 included.
std::string shown_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Plain char may be signed, and 0xC2 would then be negative and miss the comparisons
        // below.
        const auto b = static_cast<unsigned char>(value[i]);
        if (b == '\r' || b == '\n') {
            out.push_back(' ');
        } else if (b == 0xC2 && i + 1 < value.size() &&
                   static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
            ++i;
        } else if ((b >= 0x20 && b != 0x7F) || b == '\t') {
            out.push_back(value[i]);
        }
    }
    return out;
}

}  // namespace

// Reads decimal milliseconds since the epoch, given as a JSON string with an optional sign. A JSON
// number, an empty string, a lone sign, a value beyond 64 bits or one outside the calendar's years
// is refused.
ProviderResult<model::Timestamp> parse_internal_date(const Json& value) {
    if (!value.is_string())
        return reader_refusal(kInvalidReceivedDate);
    std::string_view text = value.get_ref<const std::string&>();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return reader_refusal(kInvalidReceivedDate);
    // Read as the negative count so that the smallest 64-bit value fits.
    std::int64_t millis = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Tests for overflow before it can happen. Division rounds toward zero, so with millis at
        // -922337203685477580 the digit 8 passes and gives exactly the minimum, while 9 makes the
        // bound -922337203685477579 and is refused.
        if (millis < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return reader_refusal(kInvalidReceivedDate);
        millis = millis * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
        if (millis == std::numeric_limits<std::int64_t>::min())
            return reader_refusal(kInvalidReceivedDate);
        millis = -millis;
    }
    using namespace std::chrono;
    // The calendar's years: std::chrono::year's range.
    constexpr auto first = sys_days(year::min() / January / 1);
    // One day past the last date, used as an exclusive bound, so that the whole of the last day is
    // accepted.
    constexpr auto last = sys_days(year::max() / December / 31) + days(1);
    if (millis < duration_cast<milliseconds>(first.time_since_epoch()).count() ||
        millis >= duration_cast<milliseconds>(last.time_since_epoch()).count())
        return reader_refusal(kInvalidReceivedDate);
    const sys_time<milliseconds> instant{milliseconds(millis)};
    return model::Timestamp(
        duration_cast<contracts::json::UtcNanoseconds>(instant.time_since_epoch()));
}

ProviderResult<std::string> header_block(const Json& message) {
    std::string block;
    // Stays empty if the payload or its header list is missing or of another type; the result is
    // then just the closing blank line, not an error.
    Json headers = Json::array();
    if (message.is_object()) {
        if (const auto payload = message.find("payload");
            payload != message.end() && payload->is_object()) {
            if (const auto list = payload->find("headers");
                list != payload->end() && list->is_array())
                headers = *list;
        }
    }
    for (const Json& header : headers) {
        auto name = lib::required_string_field(header, "name");
        if (!name)
            return reader_refusal(lib::kIncompleteResponse);
        std::string value = lib::string_field(header, "value");
        // Tested on the raw value, since shown_value would drop the NUL unnoticed. Unlike a bad
        // name, this refuses the whole message.
        if (value.find('\0') != std::string::npos)
            return reader_refusal(kInvalidHeader);
        // A name that is no field name would fold into the line before or break the block for
        // the whole message: that one header is left out.
        if (!is_field_name(*name))
            continue;
        block += *name;
        block += ": ";
        block += shown_value(value);
        block += "\r\n";
    }
    // The blank line ends the header section, so a single Subject gives `Subject: Hi\r\n\r\n`, a
    // message with an empty body.
    block += "\r\n";
    return block;
}

// Searches the tree of parts depth first and stops at the first one with a filename. The part
// passed in counts too, so a message that is itself a single file is recognised.
bool has_attachment_part(const Json& part) {
    if (!part.is_object())
        return false;
    if (!lib::string_field(part, "filename").empty())
        return true;
    const auto parts = part.find("parts");
    if (parts == part.end() || !parts->is_array())
        return false;
    return std::ranges::any_of(*parts,
                               [](const Json& child) { return has_attachment_part(child); });
}

ProviderTask<mime::MessageSummary> parse_message_resource(const GmailProvider& provider,
                                                          Json message, RemoteRef folder) {
    auto id = lib::required_string_field(message, "id");
    if (!id)
        co_return reader_refusal(lib::kIncompleteResponse);
    const auto date = message.find("internalDate");
    // A missing date becomes a JSON null, which parse_internal_date refuses as it does any other
    // non-string.
    auto received = parse_internal_date(date == message.end() ? Json() : *date);
    if (!received)
        co_return std::unexpected(std::move(received.error()));
    auto block = header_block(message);
    if (!block)
        co_return std::unexpected(std::move(block.error()));

    model::MessageMeta meta;
    meta.received_at = *received;
    {
        // The inner scope ends the life of `table` before the parsing below. Labels the table does
        // not know are left out of the keywords.
        auto table = co_await provider.label_table().read();
        if (!table)
            co_return std::unexpected(std::move(table.error()));
        for (const Json& label : lib::array_field(message, "labelIds")) {
            if (!label.is_string())
                continue;
            const std::string& label_id = label.get_ref<const std::string&>();
            if (!label_id.starts_with("Label_"))
                continue;
            if (const auto named = table->labels().find(label_id); named != table->labels().end())
                meta.keywords.push_back(named->second);
        }
    }
    meta.flags = flags_from_labels(message);
    // Both flags are looked up among the label names collected above, so the keywords must be
    // filled first, and flags_from_labels must run before these two overwrite its result.
    meta.flags.answered = std::ranges::find(meta.keywords, kAnsweredLabel) != meta.keywords.end();
    meta.flags.forwarded = std::ranges::find(meta.keywords, kForwardedLabel) != meta.keywords.end();

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block->data());
    auto summary = mime::parse_message(std::span(bytes, block->size()), std::move(folder), meta);
    if (!summary)
        co_return std::unexpected(std::move(summary.error()));
    summary->header.remote = lib::make_remote_ref(provider, *id);
    summary->header.thread_id = lib::string_field(message, "threadId");
    const auto size = message.find("sizeEstimate");
    // The JSON library keeps signed and unsigned integers apart, so both are accepted, but a
    // negative, fractional or missing size is refused. The parsed block holds headers only and
    // could not supply the real size.
    if (size == message.end() || !size->is_number_integer() ||
        (!size->is_number_unsigned() && size->get<std::int64_t>() < 0))
        co_return reader_refusal(kMissingSizeEstimate);
    summary->header.size = size->is_number_unsigned()
                               ? size->get<std::uint64_t>()
                               : static_cast<std::uint64_t>(size->get<std::int64_t>());
    summary->header.snippet = lib::string_field(message, "snippet");
    const auto payload = message.find("payload");
    summary->header.has_attachments = payload != message.end() && has_attachment_part(*payload);
    co_return std::move(*summary);
}

}  // namespace quillmere::gmail::mail
