/*
 * Turns a listed message into a five-line text and back, and builds the wording shown for it.
 * listed_identity writes message ID, received, size, subject and sender in that order, and
 * read_listed_identity expects the same order and field count. listed_sender and listed_name
 * produce display text and take no part in that round trip.
 */
#include "quillmere/contracts/provider/listed_message.hpp"

#include <array>
#include <charconv>

#include "quillmere/contracts/support/char_classes.hpp"

namespace quillmere::contracts::provider {

namespace {

constexpr std::size_t kFields = 5;

void append_field(std::string& out, std::string_view value) {
    const auto first = value.find_first_not_of(" \t\r\n");
    const auto last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return;
    // Inner line breaks become spaces because a newline separates the fields: a subject of "a\nb"
    // is written as "a b", and the text keeps exactly four newlines.
    for (char c : value.substr(first, last - first + 1))
        out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
}

}  // namespace

std::string listed_identity(const ListedMessage& message) {
    std::string out;
    append_field(out, message.message_id);
    out += '\n';
    append_field(out, message.received);
    out += '\n';
    out += std::to_string(message.size);
    out += '\n';
    append_field(out, message.subject);
    out += '\n';
    append_field(out, message.sender);
    return out;
}

std::optional<ListedMessage> read_listed_identity(std::string_view text) {
    std::array<std::string_view, kFields> fields;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kFields; ++i) {
        // The last field takes the rest of the text, so a missing separator is noticed for the
        // first four; a fifth newline is caught after the loop.
        const auto end = i + 1 < kFields ? text.find('\n', at) : text.size();
        if (end == std::string_view::npos)
            return std::nullopt;
        fields[i] = text.substr(at, end - at);
        at = end + 1;
    }
    if (fields[4].find('\n') != std::string_view::npos)
        return std::nullopt;
    ListedMessage message;
    const auto* size_end = fields[2].data() + fields[2].size();
    auto [ptr, ec] = std::from_chars(fields[2].data(), size_end, message.size);
    // The number must fill its field: "12x" stops at the x and is refused, as is a value too large
    // for size.
    if (ec != std::errc() || ptr != size_end || fields[2].empty())
        return std::nullopt;
    message.message_id = std::string(fields[0]);
    message.received = std::string(fields[1]);
    message.subject = std::string(fields[3]);
    message.sender = std::string(fields[4]);
    return message;
}

std::string listed_sender(std::string_view name, std::string_view address) {
    const std::string shown_name = support::shown_text(name);
    const std::string shown_address = support::shown_text(address);
    if (shown_name.empty())
        return shown_address;
    if (shown_address.empty())
        return shown_name;
    return shown_name + " <" + shown_address + ">";
}

std::string listed_name(const ListedMessage& message) {
    std::string name =
        message.subject.empty() ? std::string("(no subject)") : "\"" + message.subject + "\"";
    if (!message.sender.empty())
        name += ", from " + message.sender;
    if (!message.received.empty())
        name += ", received " + message.received;
    return name;
}

}  // namespace quillmere::contracts::provider
