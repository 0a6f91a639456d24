#include <algorithm>
#include <charconv>
#include <chrono>

#include "provider/failure.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/mail_positions.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/ews/sync.hpp"
#include "quillmere/ews/transport.hpp"

// The listing slots of the mail interface: the migration inventory, the Inbox preview, header
// reads, the two synchronizations, and the message deletions.

namespace quillmere::ews::provider {

namespace {

using contracts::model::Timestamp;

// The Message-ID and arrival time name a message across a move, which gives it a new ItemId.
constexpr std::string_view kInventoryShape =
    "<t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
    "<t:FieldURI FieldURI=\"message:InternetMessageId\"/>"
    "<t:FieldURI FieldURI=\"item:DateTimeReceived\"/><t:FieldURI FieldURI=\"item:Size\"/>"
    "<t:FieldURI FieldURI=\"item:Subject\"/><t:FieldURI FieldURI=\"message:From\"/>"
    "</t:AdditionalProperties>";

std::string_view child_text(const SoapElement& parent, std::string_view name) {
    const auto* child = xml::find_child(parent, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

// What a move keeps (Message-ID, arrival, size) and what names the message.
std::string identity_of(const SoapElement& item) {
    cp::ListedMessage listed;
    listed.message_id = child_text(item, "InternetMessageId");
    listed.received = child_text(item, "DateTimeReceived");
    const auto size = child_text(item, "Size");
    std::from_chars(size.data(), size.data() + size.size(), listed.size);
    listed.subject = contracts::support::shown_text(child_text(item, "Subject"));
    if (const auto* from = xml::find_child(item, "From")) {
        if (const auto* mailbox = xml::find_child(*from, "Mailbox"))
            listed.sender = cp::listed_sender(child_text(*mailbox, "Name"),
                                              child_text(*mailbox, "EmailAddress"));
    }
    return cp::listed_identity(listed);
}
constexpr std::string_view kReceivedDescending =
    "<t:FieldOrder Order=\"Descending\"><t:FieldURI FieldURI=\"item:DateTimeReceived\"/>"
    "</t:FieldOrder>";

Timestamp now_utc() {
    return std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
}

// A folder's listing reads its every message: bounds far above the largest mailboxes, for a
// folder whose count Exchange did not give. Exchange answers as many changes as asked, but a
// server may answer fewer, so the pages are bounded by what they bring.
constexpr net::PageBounds kInventoryBounds{.elements = 5'000'000};

// The folder's item count as Exchange gives it, which bounds its listing; unknown when the
// folder or its count cannot be read (the listing itself then tells what the folder is).
ProviderTask<std::optional<std::uint64_t>> folder_total(const transport::EwsTransport& transport,
                                                        const std::string& folder_id) {
    using Total = std::optional<std::uint64_t>;
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    std::string body =
        "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape><t:AdditionalProperties>"
        "<t:FieldURI FieldURI=\"folder:TotalCount\"/></t:AdditionalProperties></m:FolderShape>"
        "<m:FolderIds><t:FolderId Id=\"" +
        *folder + "\"/></m:FolderIds></m:GetFolder>";
    auto sent = send_operation(transport, "GetFolder", std::move(body));
    auto message = co_await std::move(sent);
    if (!message) {
        const auto kind = message.error().kind();
        if (kind == ProviderError::Kind::NotFound || kind == ProviderError::Kind::Protocol)
            co_return Total{};
        co_return std::unexpected(std::move(message.error()));
    }
    std::vector<const SoapElement*> counts;
    xml::collect_elements(*message, "TotalCount", counts);
    if (counts.size() != 1)
        co_return Total{};
    const std::string& text = counts.front()->text;
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        co_return Total{};
    co_return Total{std::stoull(text)};
}

}  // namespace

// One page of the folder's change feed from the cursor's state. From an empty state the feed
// reports every item of the folder once, whatever leaves or arrives between two pages; later
// creations and updates name messages again (kept once by the caller), deletions are left to
// the copy, which finds such a message gone. The last page's changes cursor is the feed's state
// there, so the same call goes on with what changed since.
ProviderTask<cp::MigrationPage> EwsProvider::migration_inventory(
    RemoteRef folder, std::optional<std::string> cursor) {
    if (auto checked = check_reference(*this, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    std::string state;
    if (cursor) {
        auto read = mail::decode_migration_cursor(*cursor);
        if (!read || read->folder != folder.remote_id)
            co_return std::unexpected(ProviderError::conflict());
        state = std::move(read->state);
    }
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // A fresh listing is bounded by what the folder holds: each item named once, twice with
    // the updates that name it again. One taken over from its cursor (after a restart) keeps
    // the wide bounds: the feed also names what left the folder since, which no count tells.
    std::optional<std::uint64_t> total;
    if (!cursor) {
        {
            std::lock_guard lock(side_mutex_);
            listings_.erase(folder.remote_id);
        }
        auto counted = co_await folder_total((*session)->transport, folder.remote_id);
        if (!counted)
            co_return std::unexpected(std::move(counted.error()));
        total = *counted;
    }
    {
        std::lock_guard lock(side_mutex_);
        const auto bounds =
            total ? net::bounds_for_items(*total, mail::kInventoryPage, 1, kInventoryBounds)
                  : kInventoryBounds;
        if (!listings_.try_emplace(folder.remote_id, bounds, net::Repeats::MayComeAgain)
                 .first->second.may_ask(state))
            co_return std::unexpected(net::listing_did_not_end());
    }
    auto request =
        sync_folder_items_request(folder.remote_id, state, kInventoryShape, mail::kInventoryPage);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto message = xml::check_response_message(*body, "SyncFolderItems");
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    const auto* sync_state = xml::find_child(*message, "SyncState");
    const auto* last = xml::find_child(*message, "IncludesLastItemInRange");
    if (sync_state == nullptr || sync_state->text.empty() || last == nullptr ||
        (last->text != "true" && last->text != "false"))
        co_return protocol_failure("Incomplete EWS item sync response");
    const auto* changes = xml::find_child(*message, "Changes");
    if (changes != nullptr && changes->children.size() > mail::kInventoryPage)
        co_return protocol_failure("Migration page exceeds requested size");

    // The items of the creations and updates, in the order Exchange gave them.
    std::vector<SoapElement> items;
    std::size_t departures = 0;
    if (changes != nullptr)
        for (const auto& change : changes->children) {
            if ((change.name == "Create" || change.name == "Update") && !change.children.empty())
                items.push_back(change.children.front());
            else if (change.name == "Delete")
                ++departures;
        }
    auto refs = mail::read_item_ids(items, folder);
    if (!refs)
        co_return std::unexpected(std::move(refs.error()));
    cp::MigrationPage out;
    out.items = std::move(*refs);
    out.departures = departures;
    for (const auto& item : items)
        out.identities.push_back(identity_of(item));
    const bool more = last->text == "false";
    if (more && sync_state->text == state)
        co_return protocol_failure("EWS item pagination did not advance");
    {
        // Updates name messages again: the bounds or pages in a row that bring nothing new (a
        // state asked before, or only messages met before, deletions and flag changes counted)
        // end the listing; a page of no changes is followed.
        std::vector<std::string> ids;
        if (changes != nullptr)
            for (const auto& change : changes->children) {
                const SoapElement* named = xml::find_child(change, "ItemId");
                if (named == nullptr && !change.children.empty())
                    named = xml::find_child(change.children.front(), "ItemId");
                const std::string* id =
                    named != nullptr ? xml::first_attribute(*named, "Id") : nullptr;
                if (id != nullptr)
                    ids.push_back(*id);
            }
        std::lock_guard lock(side_mutex_);
        auto& trail =
            listings_.try_emplace(folder.remote_id, kInventoryBounds, net::Repeats::MayComeAgain)
                .first->second;
        const bool kept = trail.ask(state) && trail.take(out.items.size(), ids, more);
        if (!kept || !more)
            listings_.erase(folder.remote_id);
        if (!kept)
            co_return std::unexpected(net::listing_did_not_end());
    }
    // The feed goes on from its last state with only what changed since.
    auto at = mail::encode_migration_cursor({folder.remote_id, sync_state->text});
    if (more)
        out.next = std::move(at);
    else
        out.changes = std::move(at);
    co_return out;
}

ProviderTask<std::vector<cp::MessageHeader>> EwsProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto checked = check_reference(*this, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    for (const auto& message : messages)
        if (auto checked = check_reference(*this, message); !checked)
            co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::vector<cp::MessageHeader> out;
    for (std::size_t at = 0; at < messages.size(); at += kGetItemBatch) {
        const auto end = std::min(messages.size(), at + kGetItemBatch);
        std::vector<std::string> batch;
        for (std::size_t i = at; i < end; ++i)
            batch.push_back(messages[i].remote_id);
        auto read = mail::get_message_items(*session, std::move(batch), true);
        auto entries = co_await std::move(read);
        if (!entries)
            co_return std::unexpected(std::move(entries.error()));
        for (const auto& entry : *entries) {
            if (!entry || !mail::is_mail_folder_item_kind(entry->name))
                continue;
            // Moved to another folder since it was listed: not here any more. A server that
            // leaves the folder out is taken at its listing.
            if (const auto* parent = xml::find_child(*entry, "ParentFolderId")) {
                const std::string* held_by = xml::first_attribute(*parent, "Id");
                if (held_by == nullptr || *held_by != folder.remote_id)
                    continue;
            }
            auto header = mail::read_message_summary(account_id(), folder, *entry);
            if (!header)
                co_return std::unexpected(std::move(header.error()));
            out.push_back(std::move(*header));
        }
    }
    co_return out;
}

ProviderTask<cp::InboxPreview> EwsProvider::recent_inbox_preview(cp::InboxPreviewRequest request) {
    if (request.limit < 1 || request.limit > 100)
        co_return protocol_failure("Recent mail limit must be between 1 and 100");
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const auto inbox = (*session)->folders.find("inbox");
    if (inbox == (*session)->folders.end())
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    const RemoteRef folder{account_id(), inbox->second, std::nullopt};
    auto body = find_item_body(folder.remote_id, {}, 0, request.limit, kReceivedDescending);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto sent = send_operation((*session)->transport, "FindItem", std::move(*body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    auto root = xml::require_child(*message, "RootFolder");
    if (!root)
        co_return std::unexpected(std::move(root.error()));
    auto items = xml::require_child(**root, "Items");
    if (!items)
        co_return std::unexpected(std::move(items.error()));
    if ((*items)->children.size() > request.limit)
        co_return protocol_failure("Exchange exceeded the requested Inbox preview limit");
    auto ids = mail::collect_item_ids((*items)->children);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    std::vector<RemoteRef> refs;
    for (auto& id : *ids)
        refs.push_back(RemoteRef{account_id(), std::move(id), std::nullopt});
    // An id Exchange left empty names nothing; it yields no header.
    std::erase_if(refs, [](const RemoteRef& r) { return r.remote_id.empty(); });
    auto fetched = fetch_headers(folder, std::move(refs));
    auto headers = co_await std::move(fetched);
    if (!headers)
        co_return std::unexpected(std::move(headers.error()));
    std::stable_sort(headers->begin(), headers->end(),
                     [](const cp::MessageHeader& a, const cp::MessageHeader& b) {
                         return a.received_at > b.received_at;
                     });
    co_return cp::InboxPreview{std::move(*headers)};
}

ProviderTask<cp::MailDelta> EwsProvider::sync_messages(RemoteRef folder,
                                                       std::optional<std::string> checkpoint,
                                                       contracts::model::SyncWindow window) {
    std::optional<Timestamp> cutoff;
    if (const auto days = window.days())
        cutoff = now_utc() - std::chrono::seconds(std::int64_t{*days} * 86'400);
    co_return co_await mail::sync_folder_messages(*this, std::move(folder), std::move(checkpoint),
                                                  cutoff);
}

ProviderTask<cp::MailDelta> EwsProvider::bounded_sync(RemoteRef folder,
                                                      std::optional<std::string> checkpoint,
                                                      cp::SyncBound bound) {
    if (bound.days > UINT16_MAX)
        co_return std::unexpected(ProviderError::conflict());
    const auto days = static_cast<std::uint16_t>(bound.days);
    std::optional<std::string> inner;
    if (checkpoint) {
        auto read = mail::decode_bounded_checkpoint(*checkpoint);
        if (!read || read->folder != folder.remote_id || read->days != days ||
            read->cutoff > bound.cutoff)
            co_return std::unexpected(ProviderError::conflict());
        inner = std::move(read->token);
    }
    auto synced = mail::sync_folder_messages(*this, folder, std::move(inner), bound.cutoff);
    auto page = co_await std::move(synced);
    if (!page)
        co_return std::unexpected(std::move(page.error()));
    page->checkpoint = mail::encode_bounded_checkpoint(
        {folder.remote_id, days, bound.cutoff, std::move(page->checkpoint)});
    co_return std::move(*page);
}

ProviderTask<void> EwsProvider::delete_messages(std::vector<RemoteRef> messages) {
    co_return co_await mail::delete_message_items(*this, std::move(messages), false);
}

ProviderTask<void> EwsProvider::delete_messages_permanently(RemoteRef message) {
    std::vector<RemoteRef> one{std::move(message)};
    co_return co_await mail::delete_message_items(*this, std::move(one), true);
}

ProviderTask<void> EwsProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    co_return co_await mail::delete_message_items(*this, std::move(drafts), true);
}

ProviderTask<std::unique_ptr<cp::PushSubscription>> EwsProvider::watch(cp::WatchRequest) {
    co_return std::unexpected(ProviderError::unsupported("Exchange uses background polling"));
}

}  // namespace quillmere::ews::provider

namespace quillmere::ews::mail {

ProviderTask<void> delete_message_items(const provider::EwsProvider& provider,
                                        std::vector<RemoteRef> messages, bool permanent) {
    for (const auto& message : messages)
        if (auto checked = provider::check_reference(provider, message); !checked)
            co_return checked;
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    for (const auto& message : messages) {
        auto request = delete_item_request(message.remote_id, permanent);
        if (!request)
            co_return std::unexpected(std::move(request.error()));
        auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
        auto body = co_await std::move(posted);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto checked = xml::check_response_message(*body, "DeleteItem");
        if (!checked && checked.error().kind() != ProviderError::Kind::NotFound)
            co_return std::unexpected(std::move(checked.error()));
    }
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::ews::mail
