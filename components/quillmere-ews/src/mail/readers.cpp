/*
 * Turns the item elements of Exchange answers into the mail model, and builds the field list that
 * asks for them. read_message_state takes the received time, flags and categories, and
 * read_message_summary builds on it to fill a whole header. Only a few things are required: a
 * valid received date, a readable item reference and, for the id readers, an ItemId element. Other
 * missing or odd values fall back to a default, so one strange field does not lose the message.
 */
#include "mail/importance.hpp"
#include "provider/failure.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/mail.hpp"

namespace quillmere::ews::mail {

namespace {

using provider::protocol_failure;

// The readers below find a property only if the request named it. One dropped from this list
// raises no error there but reads as its default, except DateTimeReceived, without which
// read_message_state fails.
constexpr std::string_view kMessageFields[] = {
    "item:Subject",          "item:DateTimeReceived",
    "item:DateTimeSent",     "item:Size",
    "item:HasAttachments",   "item:Importance",
    "item:Categories",       "item:IsDraft",
    "item:ConversationId",   "item:Flag",
    "item:Preview",          "message:From",
    "message:ToRecipients",  "message:CcRecipients",
    "message:BccRecipients", "message:ReplyTo",
    "message:IsRead",        "message:InternetMessageId"};

// Counted in scalar values, not bytes, so a snippet in UTF-8 can take up to 800 bytes.
constexpr std::size_t kSnippetLength = 200;

// A missing child and an empty one look the same to the caller. The view points into the item and
// must not outlive it.
std::string_view text_of(const SoapElement& item, std::string_view name) {
    const auto* child = xml::find_child(item, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

// Absent and malformed times both give nullopt, and the caller decides what that means: an error
// for the received date, merely no value for the sent date.
std::optional<contracts::model::Timestamp> read_time(const SoapElement& item,
                                                     std::string_view name) {
    const auto* child = xml::find_child(item, name);
    if (child == nullptr)
        return std::nullopt;
    auto parsed = contracts::json::parse_rfc3339(child->text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

// The last-verb property's value, by tag in its hexadecimal or decimal spelling.
std::optional<std::string_view> last_verb(const SoapElement& item) {
    for (const auto& child : item.children) {
        if (child.name != "ExtendedProperty")
            continue;
        const auto* uri = xml::find_child(child, "ExtendedFieldURI");
        if (uri == nullptr)
            continue;
        const auto* tag = xml::first_attribute(*uri, "PropertyTag");
        if (tag == nullptr || (*tag != "0x1081" && *tag != "4225"))
            continue;
        const auto* value = xml::find_child(child, "Value");
        // The first property with the tag decides. Without a Value it gives empty text, which
        // matches no verb and so sets no flag, just as nullopt does.
        return value != nullptr ? std::string_view(value->text) : std::string_view();
    }
    return std::nullopt;
}

// Reads a decimal size with at most one leading plus. Empty text, any other character or a number
// beyond 64 bits gives 0 instead of an error.
std::uint64_t read_size(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a digit 5 still fits and gives UINT64_MAX; a digit 6 lowers the
        // limit to 1844674407370955160, so the result is 0.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// The first `count` scalar values; bytes that do not decode are kept one at a time.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        const auto seq = contracts::support::decode_utf8_at(text, at);
        // Moves by whole sequences, so the cut never splits a character: two characters of "éab"
        // are three bytes. An undecodable byte counts as one, which also keeps the loop moving.
        at += seq ? seq->length : 1;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

ProviderError empty_item_id_error() {
    return ProviderError::protocol("EWS returned an empty item id");
}

std::string message_field_uris() {
    std::string out =
        "<t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false</t:IncludeMimeContent>"
        "<t:AdditionalProperties>";
    // Each name in the list must be one that xml::field_uri accepts, because its result is
    // dereferenced without a check.
    for (const std::string_view field : kMessageFields)
        out += *xml::field_uri(field);
    out += xml::kLastVerbProperty;
    out += "</t:AdditionalProperties>";
    return out;
}

bool is_message_item_kind(std::string_view local_name) {
    return local_name == "Message" || local_name == "MeetingMessage" ||
           local_name == "MeetingRequest" || local_name == "MeetingResponse" ||
           local_name == "MeetingCancellation";
}

// Wider than is_message_item_kind: posts and plain items stored in a mail folder also count.
// fetch_headers skips other kinds, and fetch_flags refuses them.
bool is_mail_folder_item_kind(std::string_view local_name) {
    return is_message_item_kind(local_name) || local_name == "PostItem" || local_name == "Item";
}

ProviderResult<contracts::model::MessageMeta> read_message_state(const SoapElement& item) {
    auto received = read_time(item, "DateTimeReceived");
    if (!received)
        return protocol_failure("EWS message has no valid received date");
    contracts::model::MessageMeta meta;
    meta.received_at = *received;
    meta.flags.seen = text_of(item, "IsRead") == "true";
    if (const auto* flag = xml::find_child(item, "Flag"))
        meta.flags.flagged = text_of(*flag, "FlagStatus") == "Flagged";
    const auto verb = last_verb(item);
    // The property holds a single verb, so answered and forwarded are never both set. An absent
    // property compares unequal to each number and leaves both false.
    meta.flags.answered = verb == "102" || verb == "103";
    meta.flags.forwarded = verb == "104";
    meta.flags.draft = text_of(item, "IsDraft") == "true";
    if (const auto* categories = xml::find_child(item, "Categories"))
        for (const auto& child : categories->children)
            meta.keywords.push_back(child.text);
    return meta;
}

ProviderResult<RemoteMessage> read_message_summary(LocalId account, const RemoteRef& folder,
                                                   const SoapElement& item) {
    // The state is read first, so an item without a valid received date fails before its reference
    // is looked at.
    auto state = read_message_state(item);
    if (!state)
        return std::unexpected(std::move(state.error()));
    auto remote = xml::read_item_reference(account, item);
    if (!remote)
        return std::unexpected(std::move(remote.error()));
    // The folder is the one the caller passed; the item's own parent folder is not consulted here.
    RemoteMessage message{std::move(*remote), folder};
    if (const auto* id = xml::find_child(item, "InternetMessageId"); id && !id->text.empty()) {
        std::string_view text = id->text;
        // The id is kept without its angle brackets: "<a@b>" becomes "a@b". An absent or empty
        // element leaves message_id as constructed.
        while (text.starts_with('<'))
            text.remove_prefix(1);
        while (text.ends_with('>'))
            text.remove_suffix(1);
        message.message_id = std::string(text);
    }
    if (const auto* conversation = xml::find_child(item, "ConversationId")) {
        const auto* id = xml::first_attribute(*conversation, "Id");
        message.thread_id = id != nullptr ? *id : std::string();
    }
    message.size = read_size(text_of(item, "Size"));
    message.received_at = state->received_at;
    message.sent_at = read_time(item, "DateTimeSent");
    message.from = xml::read_mailbox_list(item, "From");
    message.to = xml::read_mailbox_list(item, "ToRecipients");
    message.cc = xml::read_mailbox_list(item, "CcRecipients");
    message.bcc = xml::read_mailbox_list(item, "BccRecipients");
    message.reply_to = xml::read_mailbox_list(item, "ReplyTo");
    message.subject = std::string(text_of(item, "Subject"));
    message.snippet = first_characters(text_of(item, "Preview"), kSnippetLength);
    message.flags = state->flags;
    message.keywords.insert(state->keywords.begin(), state->keywords.end());
    // Anything but the exact words High and Low, a missing element included, counts as normal.
    const auto importance = text_of(item, "Importance");
    message.importance = importance == "High"  ? kImportanceHigh
                         : importance == "Low" ? kImportanceLow
                                               : kImportanceNormal;
    message.has_attachments = text_of(item, "HasAttachments") == "true";
    return message;
}

// The result has one entry per item, in the same order. migration_inventory relies on this, since
// it fills the identities from the same items in parallel.
ProviderResult<std::vector<RemoteRef>> read_item_ids(const std::vector<SoapElement>& items,
                                                     const RemoteRef& folder) {
    std::vector<RemoteRef> out;
    for (const auto& item : items) {
        auto id = xml::require_child(item, "ItemId");
        if (!id)
            return std::unexpected(std::move(id.error()));
        const auto* value = xml::first_attribute(**id, "Id");
        // A missing Id attribute gives an empty remote_id instead of being skipped, which would
        // shift the later entries. A missing ItemId element fails the whole list.
        out.push_back(RemoteRef{folder.account_id, value ? *value : std::string(), std::nullopt});
    }
    return out;
}

ProviderResult<std::vector<std::string>> collect_item_ids(const std::vector<SoapElement>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        auto id = xml::require_child(item, "ItemId");
        if (!id)
            return std::unexpected(std::move(id.error()));
        const auto* value = xml::first_attribute(**id, "Id");
        // Empty ids are kept here too; recent_inbox_preview removes them before it fetches
        // headers.
        out.push_back(value ? *value : std::string());
    }
    return out;
}

// An empty list still gives the Categories element, with nothing in it. One name that cannot be
// escaped fails the whole call, so no partial list is returned.
ProviderResult<std::string> categories_xml(const std::vector<std::string>& categories) {
    std::string out = "<t:Categories>";
    for (const auto& category : categories) {
        auto escaped = xml::escape_text(category);
        if (!escaped)
            return escaped;
        out += "<t:String>" + *escaped + "</t:String>";
    }
    out += "</t:Categories>";
    return out;
}

}  // namespace quillmere::ews::mail
