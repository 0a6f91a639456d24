/*
 * Carries out mail writes as Exchange item operations. An import or a new draft takes the
 * provider's write lock, reads the session and searches the target folder for a stored SHA-256
 * marker, creating an item only when no match turns up, so a repeated call returns the item
 * already there. Replacing a draft and changing categories both read the item first and then send
 * an update tied to a revision. Moves and copies share one helper and differ by its last argument.
 * Failures travel back as values, and the first one ends the call.
 */
#include <set>

#include "provider/failure.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/mime/message.hpp"

// The item writes of the mail interface: imports and drafts found again by their fingerprint
// markers before anything is created, category changes, moves and copies.

namespace quillmere::ews::provider {

namespace {

using contracts::support::Bytes;

// Gives the digest as hex text, the form in which save_draft both stores and searches the marker.
// The two uses must stay identical, or a saved draft would not be found again.
std::string fingerprint_text(const Bytes& bytes) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(bytes));
}

// Builds a property addressed by its numeric tag. The value is placed in the XML as it stands, so
// callers must pass text that needs no escaping; import_message passes numbers and a formatted
// time.
std::string tagged_property(std::string_view tag, std::string_view type, std::string_view value) {
    return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + std::string(tag) +
           "\" PropertyType=\"" + std::string(type) + "\"/><t:Value>" + std::string(value) +
           "</t:Value></t:ExtendedProperty>";
}

// The value looked up in message:InternetMessageId: one pair of angle brackets.
std::string bracketed(std::string_view id) {
    // Strips every leading and trailing bracket before adding one pair, so "a@b", "<a@b>" and
    // "<<a@b>>" all become "<a@b>". An empty id would become "<>", which is why import_message
    // tests for emptiness before calling.
    while (id.starts_with('<'))
        id.remove_prefix(1);
    while (id.ends_with('>'))
        id.remove_suffix(1);
    return "<" + std::string(id) + ">";
}

}  // namespace

// Looks for the message in two ways before creating it: first by the fingerprint marker, then by
// Message-ID with a comparison of the raw bytes. The receipt tells the caller whether the
// reference names an existing item or a new one. Both searches cover only the given folder, so a
// copy stored elsewhere does not stop the import.
ProviderTask<cp::ImportReceipt> EwsProvider::import_message(RemoteRef folder,
                                                            cp::ImportRequest request) {
    if (auto checked = check_reference(*this, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // The fingerprint becomes the stored marker that later imports trust without reading the item,
    // so it must describe exactly these bytes. The test runs before the lock is taken or a request
    // is sent.
    if (contracts::support::sha256(request.raw) != request.fingerprint)
        co_return protocol_failure("MIME fingerprint mismatch");
    // Held until the coroutine ends, so that search and creation form one step. Without it, two
    // imports of the same message through this provider could both find nothing and both create an
    // item. The session is read after the wait, so it is the one current when this call's turn
    // comes.
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const std::string fingerprint = contracts::support::hex_encode_digest(request.fingerprint);

    auto by_marker = find_items_by_property(*session, folder.remote_id,
                                            *xml::extended_field_uri("Fingerprint"), fingerprint);
    auto marked = co_await std::move(by_marker);
    if (!marked)
        co_return std::unexpected(std::move(marked.error()));
    // One hit is enough, and further hits are ignored. The item is not downloaded, since the
    // marker already stands for its content.
    if (!marked->empty()) {
        auto ref = xml::read_item_reference(account_id(), marked->front());
        if (!ref)
            co_return std::unexpected(std::move(ref.error()));
        co_return cp::ImportReceipt::existing(std::move(*ref));
    }

    auto parsed = mime::parse_message(request.raw, folder, request.meta);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    // Finds copies that carry no marker, such as mail that reached the folder by another way. A
    // message without a Message-ID skips this search and goes straight to creation.
    if (parsed->header.message_id && !parsed->header.message_id->empty()) {
        auto by_id = find_items_by_property(*session, folder.remote_id,
                                            *xml::field_uri("message:InternetMessageId"),
                                            bracketed(*parsed->header.message_id));
        auto same_id = co_await std::move(by_id);
        if (!same_id)
            co_return std::unexpected(std::move(same_id.error()));
        for (const auto& hit : *same_id) {
            auto ref = xml::read_item_reference(account_id(), hit);
            if (!ref)
                co_return std::unexpected(std::move(ref.error()));
            auto fetched = fetch_raw(*ref);
            auto bytes = co_await std::move(fetched);
            if (!bytes)
                co_return std::unexpected(std::move(bytes.error()));
            // Message-ID alone does not prove equality, so each candidate is downloaded and
            // hashed. If two hits share the id but differ by a byte from the request, neither
            // counts and a new item is created. A candidate that matches is returned as it is,
            // without gaining a marker.
            if (contracts::support::sha256(*bytes) == request.fingerprint)
                co_return cp::ImportReceipt::existing(std::move(*ref));
        }
    }

    const auto& flags = request.meta.flags;
    auto categories = mail::categories_xml(request.meta.keywords);
    if (!categories)
        co_return std::unexpected(std::move(categories.error()));
    auto marker = xml::extended_property("Fingerprint", fingerprint);
    if (!marker)
        co_return std::unexpected(std::move(marker.error()));
    std::string content = xml::mime_content_xml(request.raw) + *categories;
    // The two flags are added up as separate bits: seen gives 1, draft gives 8, both give 9 and
    // neither gives 0.
    content += tagged_property("0x0E07", "Integer",
                               std::to_string((flags.seen ? 1 : 0) + (flags.draft ? 8 : 0)));
    content +=
        tagged_property("0x0E06", "SystemTime", xml::format_datetime_utc(request.meta.received_at));
    // One value has to cover both flags, and forwarded wins: a message both answered and forwarded
    // is written as 104, one only answered as 102.
    content += tagged_property("0x1081", "Integer",
                               flags.forwarded  ? "104"
                               : flags.answered ? "102"
                                                : "0");
    // The marker goes into the same create request as the content, so the item never exists on the
    // server without it.
    content += *marker;
    content += std::string("<t:Flag><t:FlagStatus>") + (flags.flagged ? "Flagged" : "NotFlagged") +
               "</t:FlagStatus></t:Flag>";
    auto create = create_item(*session, folder.remote_id, "Message", std::move(content), false);
    auto created = co_await std::move(create);
    if (!created)
        co_return std::unexpected(std::move(created.error()));
    auto ref = xml::read_item_reference(account_id(), *created);
    if (!ref)
        co_return std::unexpected(std::move(ref.error()));
    co_return cp::ImportReceipt::created(std::move(*ref));
}

// Without a reference to replace, creates a draft or returns the one already saved with the same
// bytes. With one, updates that item in place. Either way the result is a reference read from the
// server's answer, which the caller should use for the next save because an update changes the
// revision.
ProviderTask<RemoteRef> EwsProvider::save_draft(RemoteRef folder, Bytes draft,
                                                std::optional<RemoteRef> replaces) {
    if (auto checked = check_reference(*this, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const std::string fingerprint = fingerprint_text(draft);

    if (!replaces) {
        auto lookup = find_items_by_property(
            *session, folder.remote_id, *xml::extended_field_uri("DraftFingerprint"), fingerprint);
        auto found = co_await std::move(lookup);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        // Makes a repeated save harmless: if the first attempt stored the draft but its answer was
        // lost, the second finds the marker and returns that item instead of adding a duplicate.
        if (!found->empty())
            co_return xml::read_item_reference(account_id(), found->front());
        auto marker = xml::extended_property("DraftFingerprint", fingerprint);
        if (!marker)
            co_return std::unexpected(std::move(marker.error()));
        auto create = create_item(*session, folder.remote_id, "Message",
                                  xml::mime_content_xml(draft) + *marker, false);
        auto created = co_await std::move(create);
        if (!created)
            co_return std::unexpected(std::move(created.error()));
        co_return xml::read_item_reference(account_id(), *created);
    }

    if (auto checked = check_reference(*this, *replaces); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // The item is read without its MIME content, because the marker and the current revision are
    // all that is needed here.
    auto read = get_item(*session, replaces->remote_id, false);
    auto item = co_await std::move(read);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    auto current = xml::read_item_reference(account_id(), *item);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    // The server already holds these bytes, so nothing is written and the current reference is
    // returned. This has to come before the update: on a retry after a lost answer the caller's
    // revision is out of date, and sending it would end in a conflict.
    if (xml::read_extended_property(item->children, "DraftFingerprint") == fingerprint)
        co_return std::move(*current);
    // A revision supplied by the caller is kept, so that a change made since the caller last saw
    // the draft is refused by update_item's NeverOverwrite. Only a reference without one takes the
    // revision just read.
    RemoteRef target = replaces->remote_rev ? *replaces : *current;
    auto mime_field =
        xml::set_item_field("Message", "item:MimeContent", xml::mime_content_xml(draft));
    if (!mime_field)
        co_return std::unexpected(std::move(mime_field.error()));
    auto marker_field =
        xml::set_extended_property_field("Message", "DraftFingerprint", fingerprint);
    if (!marker_field)
        co_return std::unexpected(std::move(marker_field.error()));
    // Content and marker change in a single update. Sent apart, a failure between them could leave
    // a marker that describes other bytes, and the comparison above would then give a wrong
    // answer.
    auto update = update_item(*session, std::move(target), *mime_field + *marker_field, false);
    auto updated = co_await std::move(update);
    if (!updated)
        co_return std::unexpected(std::move(updated.error()));
    co_return xml::read_item_reference(account_id(), *updated);
}

ProviderTask<void> EwsProvider::set_keywords(std::vector<RemoteRef> messages,
                                             cp::KeywordChanges changes) {
    // Every reference is checked before the first message is changed, so a foreign one in the list
    // leaves all messages untouched. Later failures give no such promise: messages already updated
    // stay updated.
    for (const auto& message : messages)
        if (auto checked = check_reference(*this, message); !checked)
            co_return checked;
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    for (const auto& message : messages) {
        auto read = get_item(*session, message.remote_id, false);
        auto item = co_await std::move(read);
        if (!item)
            co_return std::unexpected(std::move(item.error()));
        auto state = mail::read_message_state(*item);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        // The set drops duplicates and sorts the names. Removals run after additions, so a keyword
        // in both lists ends up removed: from {A, B}, adding C and removing A and C leaves {B}.
        std::set<std::string> categories(state->keywords.begin(), state->keywords.end());
        categories.insert(changes.add.begin(), changes.add.end());
        for (const auto& keyword : changes.remove)
            categories.erase(keyword);
        std::string update;
        // With no category left, the field is deleted rather than set to an empty list.
        if (categories.empty()) {
            update =
                "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Categories\"/></t:DeleteItemField>";
        } else {
            auto list = mail::categories_xml({categories.begin(), categories.end()});
            if (!list)
                co_return std::unexpected(std::move(list.error()));
            auto field = xml::set_item_field("Message", "item:Categories", *list);
            if (!field)
                co_return std::unexpected(std::move(field.error()));
            update = std::move(*field);
        }
        // As in save_draft, the caller's own revision takes precedence, and the one just read only
        // fills a gap.
        RemoteRef target = message;
        if (!target.remote_rev) {
            auto current = xml::read_item_reference(account_id(), *item);
            if (!current)
                co_return std::unexpected(std::move(current.error()));
            target = std::move(*current);
        }
        auto sent = update_item(*session, std::move(target), std::move(update), false);
        auto updated = co_await std::move(sent);
        if (!updated)
            co_return std::unexpected(std::move(updated.error()));
    }
    co_return ProviderResult<void>{};
}

// Runs the shared helper in move mode and drops the references it returns, so the caller learns
// only of success or failure.
ProviderTask<void> EwsProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    auto moved = mail::move_or_copy_items(*this, std::move(messages), std::move(target), false);
    auto refs = co_await std::move(moved);
    if (!refs)
        co_return std::unexpected(std::move(refs.error()));
    co_return ProviderResult<void>{};
}

// Returns the helper's references to the caller, unlike move_messages.
ProviderTask<std::vector<RemoteRef>> EwsProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                RemoteRef target) {
    co_return co_await mail::move_or_copy_items(*this, std::move(messages), std::move(target),
                                                true);
}

}  // namespace quillmere::ews::provider
