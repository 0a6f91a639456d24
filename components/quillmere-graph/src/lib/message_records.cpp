/*
 * Reads message JSON from the service into typed records, then flattens those into the header that
 * callers outside this library take. The small helpers at the top look up one member each and
 * decide whether a missing or wrongly typed value is an error or simply absent. read_message
 * builds on them and is strict about identity, folder, time and flags, but lenient about text such
 * as the subject. listed_identity_of is a separate, tolerant path that derives an identity from
 * whatever fields an element has.
 */
#include "quillmere/graph/message_records.hpp"

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph::lib {
namespace {

using contracts::json::Value;

const Value* member(const Value& object, std::string_view name) {
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Value& object, std::string_view name) {
    // A member of the wrong type, null included, counts as absent; callers that need the value
    // must turn nullopt into an error themselves.
    const Value* found = member(object, name);
    if (found == nullptr || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Takes the pointer that member() returns, so a missing member arrives as null and is an error
// like a malformed time.
cp::ProviderResult<model::Timestamp> timestamp(const Value* value) {
    if (value == nullptr || !value->is_string())
        return std::unexpected(invalid_response_error());
    auto parsed = contracts::json::parse_rfc3339(value->get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(invalid_response_error());
    return *parsed;
}

// Writes out only on success, which lets read_message pass fields of the record directly and bail
// out on false.
bool required_bool(const Value& object, std::string_view name, bool& out) {
    const Value* found = member(object, name);
    if (found == nullptr || !found->is_boolean())
        return false;
    out = found->get<bool>();
    return true;
}

// Strips every leading and trailing angle bracket, in either direction: "<<abc>" becomes "abc",
// and "<>" becomes empty. Brackets inside the text stay.
std::string_view trim_brackets(std::string_view text) {
    while (!text.empty() && (text.front() == '<' || text.front() == '>'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '<' || text.back() == '>'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

cp::ProviderResult<model::Address> read_email_address(const Value& value) {
    if (!value.is_object())
        return std::unexpected(invalid_response_error());
    const Value* email = member(value, "emailAddress");
    if (email == nullptr || !email->is_object())
        return std::unexpected(invalid_response_error());
    auto address = string_member(*email, "address");
    // The address is mandatory and must not be empty, while a missing display name is kept as
    // nullopt.
    if (!address || address->empty())
        return std::unexpected(invalid_response_error());
    return model::Address{string_member(*email, "name"), std::move(*address)};
}

// Accepts the three shapes a recipient member can have: absent or null gives an empty list, a
// single object gives one entry, and an array gives one entry per element in order. One bad
// element fails the whole list, so no recipient is dropped silently.
cp::ProviderResult<std::vector<model::Address>> read_recipients(const Value* value) {
    std::vector<model::Address> out;
    if (value == nullptr || value->is_null())
        return out;
    if (!value->is_array()) {
        auto one = read_email_address(*value);
        if (!one)
            return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
        return out;
    }
    out.reserve(value->size());
    for (const Value& element : *value) {
        auto address = read_email_address(element);
        if (!address)
            return std::unexpected(std::move(address.error()));
        out.push_back(std::move(*address));
    }
    return out;
}

// Builds a reference without a change key, so it names the message but not a particular revision
// of it; read_message fills in that third part.
cp::ProviderResult<RemoteRef> read_message_ref(const GraphProvider& provider, const Value& value) {
    auto id = json_str_field(value, "id");
    if (!id)
        return std::unexpected(std::move(id.error()));
    return RemoteRef{provider.account_id(), std::move(*id), std::nullopt};
}

// Never fails: unusable members are skipped, and an element with none of the four fields yields an
// empty string, which callers can tell from a real identity.
std::string listed_identity_of(const Value& element) {
    if (!element.is_object())
        return {};
    cp::ListedMessage listed;
    bool named = false;
    if (auto message_id = string_member(element, "internetMessageId")) {
        listed.message_id = std::string(trim_brackets(*message_id));
        named = true;
    }
    if (auto received = string_member(element, "receivedDateTime")) {
        // The time is parsed and written again, so the identity holds our own formatting rather
        // than the service's spelling. Text that does not parse leaves the field unset but still
        // counts as named.
        if (auto parsed = contracts::json::parse_rfc3339(*received))
            listed.received = contracts::json::format_rfc3339(*parsed);
        named = true;
    }
    if (auto subject = string_member(element, "subject")) {
        listed.subject = contracts::support::shown_text(*subject);
        named = true;
    }
    // A draft may have no sender: null, or no member at all.
    const Value* from = member(element, "from");
    // The presence of the member is enough, even when it is null, so a draft with nothing but an
    // empty sender still gets an identity.
    if (from != nullptr) {
        named = true;
        const Value* email = from->is_object() ? member(*from, "emailAddress") : nullptr;
        if (email != nullptr && email->is_object()) {
            const auto name = string_member(*email, "name").value_or("");
            const auto address = string_member(*email, "address").value_or("");
            // The service names a sender without a display name by the address.
            listed.sender = cp::listed_sender(name == address ? std::string_view() : name, address);
        }
    }
    return named ? cp::listed_identity(listed) : std::string();
}

cp::ProviderResult<RemoteMessage> read_message(const GraphProvider& provider,
                                               const RemoteRef& folder, const Value& value) {
    auto parent = json_str_field(value, "parentFolderId");
    if (!parent)
        return std::unexpected(std::move(parent.error()));
    // Checked before anything else is read: a message that now sits in another folder is a
    // conflict, not a malformed answer, and the two call for different handling.
    if (*parent != folder.remote_id)
        return std::unexpected(cp::ProviderError::conflict());
    auto id = json_str_field(value, "id");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto change_key = json_str_field(value, "changeKey");
    if (!change_key)
        return std::unexpected(std::move(change_key.error()));

    // id and change_key are moved from here, so neither may be read further down.
    RemoteMessage message{
        .remote = RemoteRef{provider.account_id(), std::move(*id), std::move(*change_key)},
        .folder = folder};
    if (auto message_id = string_member(value, "internetMessageId"))
        message.message_id = std::string(trim_brackets(*message_id));
    message.thread_id = string_member(value, "conversationId");

    auto received = timestamp(member(value, "receivedDateTime"));
    if (!received)
        return std::unexpected(std::move(received.error()));
    message.received_at = *received;
    // Absent or null is allowed and leaves sent_at unset, but a string that is present must parse
    // or the message is refused.
    if (const Value* sent = member(value, "sentDateTime"); sent != nullptr && sent->is_string()) {
        auto parsed = timestamp(sent);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        message.sent_at = *parsed;
    }

    const std::pair<std::string_view, std::vector<model::Address>*> lists[] = {
        {"from", &message.from},
        {"toRecipients", &message.to},
        {"ccRecipients", &message.cc},
        {"bccRecipients", &message.bcc},
        {"replyTo", &message.reply_to}};
    // "from" goes through the same reader as the lists: its single object becomes a one-element
    // vector, and a draft's null becomes an empty one. The pointers refer to fields of the local
    // message, so the table must not outlive it.
    for (const auto& [name, out] : lists) {
        auto read = read_recipients(member(value, name));
        if (!read)
            return std::unexpected(std::move(read.error()));
        *out = std::move(*read);
    }

    message.subject = string_member(value, "subject").value_or("");
    message.snippet = string_member(value, "bodyPreview").value_or("");

    // Both flags must be present as booleans; a default would report a wrong read or draft state.
    if (!required_bool(value, "isRead", message.flags.seen) ||
        !required_bool(value, "isDraft", message.flags.draft))
        return std::unexpected(invalid_response_error());
    // Comparing an optional with a literal is false when it is empty, so a missing flagStatus
    // means not flagged.
    if (const Value* flag = member(value, "flag"); flag != nullptr && flag->is_object())
        message.flags.flagged = string_member(*flag, "flagStatus") == "flagged";

    const Value* categories = member(value, "categories");
    if (categories == nullptr || !categories->is_array())
        return std::unexpected(invalid_response_error());
    // The array itself is required but may be empty; a single entry that is not a string fails the
    // message.
    for (const Value& category : *categories) {
        if (!category.is_string())
            return std::unexpected(invalid_response_error());
        message.keywords.push_back(category.get<std::string>());
    }

    auto importance = string_member(value, "importance");
    // Any other value, as well as a missing member, falls back to Normal.
    message.importance = importance == "low"    ? Importance::Low
                         : importance == "high" ? Importance::High
                                                : Importance::Normal;
    if (!required_bool(value, "hasAttachments", message.has_attachments))
        return std::unexpected(invalid_response_error());
    return message;
}

// Takes the record by value so that its strings and lists can be moved out; pass an rvalue to
// avoid a copy. A message without a conversation id gets an empty thread_id.
cp::MessageHeader to_header(RemoteMessage message) {
    cp::MessageHeader header{.remote = std::move(message.remote),
                             .folder = std::move(message.folder)};
    header.message_id = std::move(message.message_id);
    header.thread_id = std::move(message.thread_id).value_or("");
    header.received_at = message.received_at;
    header.sent_at = message.sent_at;
    header.from = std::move(message.from);
    header.to = std::move(message.to);
    header.cc = std::move(message.cc);
    header.bcc = std::move(message.bcc);
    header.reply_to = std::move(message.reply_to);
    header.subject = std::move(message.subject);
    header.snippet = std::move(message.snippet);
    header.flags = message.flags;
    header.keywords = {message.keywords.begin(), message.keywords.end()};
    // The header carries the enumerator's number, so renumbering Importance changes what its
    // readers see.
    header.importance = static_cast<std::uint8_t>(message.importance);
    header.has_attachments = message.has_attachments;
    return header;
}

}  // namespace quillmere::graph::lib
