/*
 * Turns message ids into headers, folder locations and references for the provider's read slots.
 * The functions in namespace mail do the work; the GmailProvider methods further down check or
 * build references, delegate to them and repack the results. Metadata is read one message after
 * another, and parse_message_resource makes the headers. A message that Gmail no longer finds is
 * no error: header fetches leave it out, and reconciliation reports it with no folders. Other
 * failures end the whole call without a partial result.
 */
#include <algorithm>
#include <set>

#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/lookups.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"

namespace quillmere::gmail {

namespace mail {

namespace {

using transport::GoogleApi;

std::unexpected<ProviderError> lookup_failure(ProviderError error) {
    return std::unexpected(std::move(error));
}

std::unexpected<ProviderError> lookup_incomplete() {
    return lookup_failure(ProviderError::protocol(lib::kIncompleteResponse));
}

}  // namespace

// The limit cuts the list before the ids are read: with limit 3 and five entries, the last two are
// neither returned nor checked. An entry without an id among the first three fails the whole call.
ProviderResult<std::vector<std::string>> preview_message_id(std::span<const Json> entries,
                                                            std::size_t limit) {
    std::vector<std::string> ids;
    for (const Json& entry : entries.first(std::min(limit, entries.size()))) {
        auto id = lib::required_string_field(entry, "id");
        if (!id)
            return lookup_incomplete();
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Takes all the entries, in their order. One without an id fails the call, so the caller does not
// get an inventory that is silently short.
ProviderResult<std::vector<RemoteRef>> inventory_entry_id(const GmailProvider& provider,
                                                          std::span<const Json> entries) {
    std::vector<RemoteRef> refs;
    refs.reserve(entries.size());
    for (const Json& entry : entries) {
        auto id = lib::required_string_field(entry, "id");
        if (!id)
            return lookup_incomplete();
        refs.push_back(lib::make_remote_ref(provider, *id));
    }
    return refs;
}

// A message can carry several labels and so be in several of the folders at once. Each match gives
// a header of its own, in the order of `folders`: a message in two of three folders gives two. An
// empty result means that none of them holds it, and what that means is left to the caller.
ProviderTask<std::vector<cp::MessageHeader>> parse_message_if_in_folder(
    const GmailProvider& provider, const Json& message, const std::vector<RemoteRef>& folders) {
    std::vector<cp::MessageHeader> summaries;
    for (const RemoteRef& folder : folders) {
        if (!message_in_folder(message, folder.remote_id))
            continue;
        // parse_message_resource takes the JSON by value, so each match works on its own copy and
        // the message stays whole for the next folder.
        auto summary = co_await parse_message_resource(provider, message, folder);
        if (!summary)
            co_return lookup_failure(std::move(summary.error()));
        summaries.push_back(std::move(summary->header));
    }
    co_return summaries;
}

// Headers follow the order of `ids` but can be fewer, since messages that are gone or not in the
// folder are skipped. Match them to ids by the header's remote reference, not by position.
ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(const GmailProvider& provider,
                                                           RemoteRef folder,
                                                           std::vector<std::string> ids,
                                                           bool lent) {
    if (auto checked = lib::check_resource_reference(provider, folder); !checked)
        co_return lookup_failure(std::move(checked.error()));
    // The lending read is used for a single id only. With two ids, fetch_metadata serves both even
    // when `lent` is true.
    const bool one_lent = lent && ids.size() == 1;
    std::vector<cp::MessageHeader> summaries;
    for (std::string& id : ids) {
        // No co_await inside a conditional expression: GCC 12 destroys its temporaries early.
        ProviderResult<Json> resource;
        if (one_lent)
            resource = co_await lend_metadata(provider, id);
        else
            resource = co_await fetch_metadata(provider, std::move(id), "metadata");
        if (!resource && resource.error().kind() == ProviderError::Kind::NotFound)
            continue;
        if (!resource)
            co_return lookup_failure(std::move(resource.error()));
        // The ids may come from an earlier listing, so the labels in the resource itself decide
        // whether the message belongs to the folder.
        if (!message_in_folder(*resource, folder.remote_id))
            continue;
        auto summary = co_await parse_message_resource(provider, std::move(*resource), folder);
        if (!summary)
            co_return lookup_failure(std::move(summary.error()));
        summaries.push_back(std::move(summary->header));
    }
    co_return summaries;
}

ProviderTask<std::vector<cp::MessageHeader>> recent_inbox_preview(const GmailProvider& provider,
                                                                  RemoteRef folder,
                                                                  std::uint32_t limit,
                                                                  model::SyncWindow window,
                                                                  model::Timestamp now) {
    if (auto checked = lib::check_resource_reference(provider, folder); !checked)
        co_return lookup_failure(std::move(checked.error()));
    // A limit of 0 still asks Gmail for one entry, but the cut further down uses the unclamped
    // minimum, 0, so nothing is returned. A limit above kMaxPreview is lowered to it in both
    // places.
    const std::uint32_t asked = std::clamp<std::uint32_t>(limit, 1, kMaxPreview);
    transport::QueryPairs query{{"maxResults", std::to_string(asked)},
                                {"labelIds", folder.remote_id}};
    if (const auto days = window.days()) {
        // Gmail's `after:` takes whole seconds since the epoch, hence the floor. A window of 7
        // days subtracts 7 * 86,400 = 604,800 seconds, computed in 64 bits so that a long window
        // does not overflow. A window without days sends no `q` at all.
        const auto start = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
        query.emplace_back("q", "after:" + std::to_string(static_cast<std::int64_t>(start) -
                                                          std::int64_t{*days} * 86'400));
    }
    std::vector<std::string> path{"messages"};
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Gmail, "GET",
                                                   std::move(path), std::move(query));
    if (!answer)
        co_return lookup_failure(std::move(answer.error()));
    auto ids =
        preview_message_id(lib::array_elements(*answer, "messages"), std::min(limit, kMaxPreview));
    if (!ids)
        co_return lookup_failure(std::move(ids.error()));
    // The folder is checked again per message here, so the preview can hold fewer headers than the
    // limit even when Gmail listed enough.
    co_return co_await fetch_headers(provider, std::move(folder), std::move(*ids));
}

// On success there is one entry for each identity, in the order given. An entry without summaries
// means that Gmail did not find the message; one that exists outside all the given folders is a
// conflict instead. With no folders given, the call can therefore succeed only if each message is
// gone.
ProviderTask<std::vector<Reconciled>> reconcile_messages(const GmailProvider& provider,
                                                         std::vector<std::string> identities,
                                                         std::vector<RemoteRef> folders,
                                                         bool lent) {
    if (identities.size() > kMaxReconcile)
        co_return lookup_failure(ProviderError::protocol(kInvalidReconcileBatch));
    // A repeated identity refuses the batch before any read: `a, b, a` makes a set of 2 against 3
    // identities.
    if (std::set<std::string>(identities.begin(), identities.end()).size() != identities.size())
        co_return lookup_failure(ProviderError::protocol(kInvalidReconcileBatch));
    for (const RemoteRef& folder : folders) {
        if (auto checked = lib::check_resource_reference(provider, folder); !checked)
            co_return lookup_failure(std::move(checked.error()));
    }
    const bool one_lent = lent && identities.size() == 1;
    std::vector<Reconciled> entries;
    for (std::string& identity : identities) {
        if (identity.empty() || identity.size() > transport::kMaxSegmentBytes)
            co_return lookup_failure(ProviderError::protocol(lib::kInvalidReference));
        ProviderResult<Json> resource;
        // The identity is not moved into either read, because it is compared with the answer and
        // stored in the entry afterwards.
        if (one_lent)
            resource = co_await lend_metadata(provider, identity);
        else
            resource = co_await fetch_metadata(provider, identity, "metadata");
        if (!resource && resource.error().kind() == ProviderError::Kind::NotFound) {
            entries.push_back({std::move(identity), {}});
            continue;
        }
        if (!resource)
            co_return lookup_failure(std::move(resource.error()));
        auto id = lib::required_string_field(*resource, "id");
        if (!id)
            co_return lookup_incomplete();
        // Keeps the folders of one message from being filed under the identity of another.
        if (*id != identity)
            co_return lookup_failure(ProviderError::protocol(kInvalidReconcileIdentity));
        auto summaries = co_await parse_message_if_in_folder(provider, *resource, folders);
        if (!summaries)
            co_return lookup_failure(std::move(summaries.error()));
        // An entry with empty summaries would tell the caller that the message is gone, yet it was
        // just read.
        if (summaries->empty())
            co_return lookup_failure(ProviderError::conflict());
        entries.push_back({std::move(identity), std::move(*summaries)});
    }
    co_return entries;
}

// Lists each folder in full, merges the ids in the order they are first met, and only then cuts
// out the page. Offset and limit thus count distinct messages over all the folders, not messages
// per folder.
ProviderTask<std::vector<RemoteRef>> search(const GmailProvider& provider, SearchQuery query) {
    if (query.folders.empty())
        query.folders.emplace_back(kAllMail);
    std::vector<RemoteRef> found;
    std::set<std::string> seen;
    for (std::string& folder_id : query.folders) {
        RemoteRef folder = lib::make_remote_ref(provider, folder_id);
        auto ids = co_await list_message_ids(provider, std::move(folder), query.text);
        if (!ids)
            co_return lookup_failure(std::move(ids.error()));
        for (std::string& id : *ids) {
            // Insertion succeeds only for a new id: folders listing `a, b` and `b, c` give `a, b,
            // c`.
            if (seen.insert(id).second)
                found.push_back(lib::make_remote_ref(provider, id));
        }
    }
    // Must come before the subtraction below, which is unsigned and would wrap around for an
    // offset past the end.
    if (query.limit == 0 || query.offset >= found.size())
        co_return std::vector<RemoteRef>();
    // With 10 found, offset 8 and limit 5, this is min(5, 2) = 2, so the page holds the items at 8
    // and 9 and the end iterator stays in range.
    const std::size_t keep = std::min<std::size_t>(
        {std::min(query.limit, kMaxSearchResults), found.size() - query.offset});
    std::vector<RemoteRef> page(std::make_move_iterator(found.begin() + query.offset),
                                std::make_move_iterator(found.begin() + query.offset + keep));
    co_return page;
}

}  // namespace mail

// ---- the interface's slots ----

namespace {

model::Timestamp lookup_now() {
    return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

ProviderTask<std::vector<cp::MessageHeader>> GmailProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    // A reference of another account would read a message of this one by its id.
    for (RemoteRef& message : messages) {
        if (auto checked = lib::check_resource_reference(*this, message); !checked)
            co_return std::unexpected(std::move(checked.error()));
        // All references are checked in this loop before the first read, so one foreign reference
        // fails the call without any message being fetched.
        ids.push_back(std::move(message.remote_id));
    }
    // One message asked of each folder that listed it, while it is being copied: one read.
    co_return co_await mail::fetch_headers(*this, std::move(folder), std::move(ids), true);
}

ProviderTask<cp::InboxPreview> GmailProvider::recent_inbox_preview(
    cp::InboxPreviewRequest request) {
    // The interface asks for the newest Inbox mail, whatever its age.
    RemoteRef inbox = lib::make_remote_ref(*this, "INBOX");
    auto messages = co_await mail::recent_inbox_preview(*this, std::move(inbox), request.limit,
                                                        model::SyncWindow::all(), lookup_now());
    if (!messages)
        co_return std::unexpected(std::move(messages.error()));
    cp::InboxPreview preview;
    preview.messages = std::move(*messages);
    co_return preview;
}

ProviderTask<std::optional<cp::ReconcileAnswer>> GmailProvider::reconcile_messages(
    cp::ReconcileRequest request) {
    std::vector<std::string> identities;
    identities.reserve(request.messages.size());
    for (const cp::MessageIdentity& message : request.messages) {
        // Checked before any read, so no identity of another account reaches Gmail.
        if (message.remote.account_id != account_id_)
            co_return std::unexpected(ProviderError::protocol(lib::kInvalidReference));
        identities.push_back(message.remote.remote_id);
    }
    // One message asked of a folder that listed it, while it is being copied: the read that
    // gives its flags answers where it is, unless a history round named it since.
    auto entries = co_await mail::reconcile_messages(*this, std::move(identities),
                                                     std::move(request.folders), true);
    if (!entries)
        co_return std::unexpected(std::move(entries.error()));
    cp::ReconcileAnswer answer;
    for (mail::Reconciled& entry : *entries) {
        // Only the folder of each header is kept. For a message that Gmail did not find there are
        // no headers, and `now_in` stays empty.
        cp::MessageLocation location{lib::make_remote_ref(*this, entry.identity), {}};
        for (cp::MessageHeader& summary : entry.summaries)
            location.now_in.push_back(std::move(summary.folder));
        answer.messages.push_back(std::move(location));
    }
    co_return std::optional(std::move(answer));
}

ProviderTask<std::vector<RemoteRef>> GmailProvider::search(cp::SearchRequest request) {
    if (auto checked = lib::check_resource_reference(*this, request.folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // One folder from offset 0, so a caller gets at most the first kMaxSearchResults matches and
    // has no way to ask for a later page here.
    mail::SearchQuery query{.text = std::move(request.text),
                            .folders = {std::move(request.folder.remote_id)},
                            .offset = 0,
                            .limit = mail::kMaxSearchResults};
    co_return co_await mail::search(*this, std::move(query));
}

// Refuses without sending a request, whatever the arguments, so callers must be ready to learn of
// changes by other means.
ProviderTask<std::unique_ptr<cp::PushSubscription>> GmailProvider::watch(cp::WatchRequest) {
    co_return std::unexpected(ProviderError::unsupported(mail::kGmailPush));
}

}  // namespace quillmere::gmail
