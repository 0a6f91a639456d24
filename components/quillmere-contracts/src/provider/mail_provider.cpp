/*
 * Gives mail providers default behaviour built on a few basic operations such as move_messages,
 * copy_messages, fetch_flags and fetch_headers. Some defaults refuse with an unsupported error,
 * some answer success with an empty optional, and the rest compose other methods, so overriding a
 * basic operation also changes the defaults that call it. Errors from those calls are passed on as
 * the result, except in import_batch, which records them per import. The defaults keep no state
 * between calls.
 */
#include "quillmere/contracts/provider/mail_provider.hpp"

#include <algorithm>
#include <set>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::contracts::provider {

namespace {

// The unexpected value converts to any ProviderTask result, so one helper serves methods with
// different success types.
std::unexpected<ProviderError> refuse(std::string_view feature) {
    return std::unexpected(ProviderError::unsupported(feature));
}

}  // namespace

// An empty optional inside a success means there is no identity to give; an error would mean the
// question failed.
ProviderTask<std::optional<std::string>> MailProvider::mailbox_identity() {
    co_return std::optional<std::string>();
}

runtime::Task<std::optional<std::size_t>> MailProvider::folders_per_message() {
    co_return std::nullopt;
}

ProviderTask<std::vector<std::optional<ListedMessage>>> MailProvider::describe_messages(
    std::vector<RemoteRef> messages) {
    // The answer has one empty slot per message, so callers can still pair answers with messages
    // by index.
    co_return std::vector<std::optional<ListedMessage>>(messages.size());
}

ProviderTask<RemoteRef> MailProvider::prepare_folder_deletion(RemoteRef folder) {
    co_return folder;
}

ProviderTask<RemoteRef> MailProvider::prepare_folder_rename(RemoteRef, std::string) {
    co_return refuse(unsupported::kPreparedFolderRename);
}

ProviderTask<std::optional<FolderRelocationReceipt>> MailProvider::folder_relocation_receipt(
    RemoteRef, std::vector<support::RemoteFolder>) {
    co_return std::optional<FolderRelocationReceipt>();
}

ProviderTask<void> MailProvider::delete_folder_permanently(RemoteRef) {
    co_return refuse(unsupported::kPermanentFolderDeletion);
}

ProviderTask<void> MailProvider::empty_trash_recursively(RemoteRef) {
    co_return refuse(unsupported::kRecursiveTrashEmptying);
}

ProviderTask<MigrationPage> MailProvider::migration_inventory(RemoteRef,
                                                              std::optional<std::string>) {
    co_return refuse(unsupported::kMailMigrationInventory);
}

ProviderTask<InboxPreview> MailProvider::recent_inbox_preview(InboxPreviewRequest) {
    co_return refuse(unsupported::kRecentInboxPreview);
}

ProviderTask<MailDelta> MailProvider::bounded_sync(RemoteRef, std::optional<std::string>,
                                                   SyncBound) {
    co_return refuse(unsupported::kBoundedMailSync);
}

// Wraps a full sync_messages call as a single page. No next cursor is ever handed out here, so a
// cursor passed in cannot belong to this method and is answered with a conflict before anything is
// fetched.
ProviderTask<MailDeltaPage> MailProvider::sync_messages_page(RemoteRef folder,
                                                             std::optional<std::string> checkpoint,
                                                             model::SyncWindow window,
                                                             std::optional<std::string> cursor) {
    if (cursor)
        co_return std::unexpected(ProviderError::conflict());
    auto delta = co_await sync_messages(std::move(folder), std::move(checkpoint), window);
    if (!delta)
        co_return std::unexpected(std::move(delta.error()));
    MailDeltaPage page{.delta = std::move(*delta), .next = std::nullopt};
    co_return page;
}

ProviderTask<std::optional<ReconcileAnswer>> MailProvider::reconcile_messages(ReconcileRequest) {
    co_return std::optional<ReconcileAnswer>();
}

// The folder being left is dropped, since move_messages takes only the messages and the target.
ProviderTask<void> MailProvider::move_messages_from(std::vector<RemoteRef> messages, RemoteRef,
                                                    RemoteRef target) {
    auto moved = co_await move_messages(std::move(messages), std::move(target));
    co_return moved;
}

// Expresses a folder change as at most one move, then copies, then keywords. With enter {A, B} and
// leave {B, C}, B is struck from leave, the messages move from C to A and are then copied to B.
// The first error ends the call, and steps already done stay done.
ProviderTask<void> MailProvider::amend_folders(std::vector<RemoteRef> messages,
                                               FolderChanges changes) {
    const auto entered = [&](const RemoteRef& folder) {
        return std::ranges::any_of(
            changes.enter, [&](const RemoteRef& e) { return identity::same_object(e, folder); });
    };
    // A folder both left and entered counts as entered, so this must run before leave is tested or
    // its front is used.
    std::erase_if(changes.leave, entered);
    const bool keywords = !changes.keywords.add.empty() || !changes.keywords.remove.empty();
    if (changes.enter.empty()) {
        // Leaving folders without entering one cannot be built from a move or a copy, so it is
        // refused before any keyword is changed.
        if (!changes.leave.empty())
            co_return refuse(unsupported::kFolderAmendment);
        if (keywords)
            co_return co_await set_keywords(std::move(messages), std::move(changes.keywords));
        co_return ProviderResult<void>{};
    }
    std::size_t first_copy = 0;
    if (!changes.leave.empty()) {
        // messages is passed as a copy because the copies and the keyword step below still need
        // it.
        auto moved =
            co_await move_messages_from(messages, changes.leave.front(), changes.enter.front());
        if (!moved)
            co_return moved;
        // The move has already filled the first entered folder, so copying starts at the second;
        // without a move it starts at index 0.
        first_copy = 1;
    }
    for (std::size_t i = first_copy; i < changes.enter.size(); ++i) {
        auto copied = co_await copy_messages(messages, changes.enter[i]);
        if (!copied)
            co_return std::unexpected(std::move(copied.error()));
    }
    if (keywords)
        co_return co_await set_keywords(std::move(messages), std::move(changes.keywords));
    co_return ProviderResult<void>{};
}

ProviderTask<RemoteRef> MailProvider::save_draft_maybe_stored(RemoteRef folder,
                                                              support::Bytes draft,
                                                              std::optional<RemoteRef> replaces) {
    auto saved = co_await save_draft(std::move(folder), std::move(draft), std::move(replaces));
    co_return saved;
}

ProviderTask<void> MailProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    auto deleted = co_await delete_messages(std::move(drafts));
    co_return deleted;
}

ProviderTask<void> MailProvider::delete_messages_permanently(RemoteRef message) {
    std::vector<RemoteRef> one;
    one.push_back(std::move(message));
    auto deleted = co_await delete_messages(std::move(one));
    co_return deleted;
}

ProviderTask<FetchedMessage> MailProvider::fetch_flags_within(RemoteRef message, std::uint64_t) {
    auto fetched = co_await fetch_flags(std::move(message));
    co_return fetched;
}

// Finds which candidate folders hold the message by asking for its header in each one, after
// reading the message itself. The folders in the answer keep the order of candidates. One failed
// lookup fails the whole call, so a returned list is never partial.
ProviderTask<FetchedWithFolders> MailProvider::fetch_flags_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    auto fetched = co_await fetch_flags(message);
    if (!fetched) {
        co_return std::unexpected(std::move(fetched.error()));
    }
    FetchedWithFolders answer{std::move(*fetched), {}};
    for (RemoteRef& folder : candidates) {
        // A folder of another account rejects the whole request, even if earlier candidates
        // already matched.
        if (folder.account_id != message.account_id) {
            co_return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        }
        std::vector<RemoteRef> one{message};
        auto headers = co_await fetch_headers(folder, std::move(one));
        if (!headers) {
            co_return std::unexpected(std::move(headers.error()));
        }
        // Both references must match: a header for the right message that names another folder
        // does not count as held here.
        const bool held = std::ranges::any_of(*headers, [&](const MessageHeader& header) {
            return identity::same_object(header.remote, message) &&
                   identity::same_object(header.folder, folder);
        });
        if (held) {
            answer.folders.push_back(std::move(folder));
        }
    }
    co_return answer;
}

ProviderTask<DigestWithFolders> MailProvider::fetch_digest_and_headers(
    RemoteRef message, std::vector<RemoteRef> candidates) {
    auto fetched = co_await fetch_flags_and_headers(std::move(message), std::move(candidates));
    if (!fetched) {
        co_return std::unexpected(std::move(fetched.error()));
    }
    DigestWithFolders answer;
    // Size and digest are taken while the raw bytes are still there; clearing them first would
    // yield size 0 and the digest of empty input.
    answer.size = fetched->message.raw.size();
    answer.digest = support::sha256(fetched->message.raw);
    fetched->message.raw = {};
    answer.message = std::move(fetched->message);
    answer.folders = std::move(fetched->folders);
    co_return answer;
}

ProviderTask<ImportReadBack> MailProvider::import_and_read_back(RemoteRef folder,
                                                                ImportRequest request,
                                                                std::vector<RemoteRef> candidates) {
    (void)candidates;
    auto receipt = co_await import_message(std::move(folder), std::move(request));
    if (!receipt) {
        co_return std::unexpected(std::move(receipt.error()));
    }
    // The second member stays empty because this default imports without reading anything back; an
    // override can fill it.
    co_return ImportReadBack{std::move(*receipt), std::nullopt};
}

// Runs the imports one after another and returns one answer per import in the same order. A stop
// from before_send, unreadable content or a failed import fills only its own slot, and the loop
// goes on with the next.
runtime::Task<std::vector<ProviderResult<ImportReadBack>>> MailProvider::import_batch(
    std::vector<PreparedImport> imports, BeforeImportSend before_send) {
    std::vector<ProviderResult<ImportReadBack>> answers;
    answers.reserve(imports.size());
    for (std::size_t i = 0; i < imports.size(); ++i) {
        auto& one = imports[i];
        if (before_send) {
            // Braces make a list holding the index i; parentheses would make i zeros.
            std::vector<std::size_t> sent{i};
            if (auto stopped = co_await before_send(std::move(sent))) {
                answers.push_back(std::unexpected(std::move(*stopped)));
                continue;
            }
        }
        if (one.request.content) {
            // Read whole here: only a provider that overrides this streams it.
            std::string failure;
            auto whole =
                support::read_checked(*one.request.content, one.request.fingerprint, &failure);
            if (!whole) {
                answers.push_back(std::unexpected(ProviderError::protocol(failure)));
                continue;
            }
            one.request.raw = std::move(*whole);
            // The content now lives in raw, so the source is dropped and the request carries it in
            // one form only.
            one.request.content.reset();
        }
        answers.push_back(co_await import_and_read_back(
            std::move(one.folder), std::move(one.request), std::move(one.candidates)));
    }
    co_return answers;
}

// Answers each probe with a stored message of the same size and digest, or an empty slot at the
// same index. Probes are grouped by folder, and each folder is paged through migration_inventory,
// whose default refuses; a provider without an override therefore returns that error for any
// non-empty request.
ProviderTask<std::vector<std::optional<FoundImport>>> MailProvider::find_imports(
    std::vector<ImportProbe> probes) {
    std::vector<std::optional<FoundImport>> found(probes.size());
    // Each folder is listed once, for all of its probes; a message is read at most once.
    std::vector<bool> listed(probes.size(), false);
    for (std::size_t first = 0; first < probes.size(); ++first) {
        if (listed[first])
            continue;
        const RemoteRef folder = probes[first].folder;
        std::vector<std::size_t> here;
        std::set<std::uint64_t> sizes;
        for (std::size_t i = first; i < probes.size(); ++i) {
            // Account and remote ID alone decide the group, so other differences between folder
            // references do not cause a second listing.
            if (probes[i].folder.account_id == folder.account_id &&
                probes[i].folder.remote_id == folder.remote_id) {
                listed[i] = true;
                here.push_back(i);
                sizes.insert(probes[i].size);
            }
        }
        std::optional<std::string> cursor;
        std::size_t open = here.size();
        do {
            auto page = co_await migration_inventory(folder, cursor);
            if (!page)
                co_return std::unexpected(std::move(page.error()));
            // The cursor is taken before the empty-page test because continue jumps to the loop
            // condition, which must see the new cursor to go on.
            cursor = std::move(page->next);
            if (page->items.empty())
                continue;
            auto headers = co_await fetch_headers(folder, std::move(page->items));
            if (!headers)
                co_return std::unexpected(std::move(headers.error()));
            for (const auto& header : *headers) {
                // The listed size is a cheap filter that avoids fetching messages no probe could
                // match; size and digest are then checked on the bytes themselves.
                if (!sizes.contains(header.size))
                    continue;
                auto held = co_await fetch_flags(header.remote);
                if (!held)
                    co_return std::unexpected(std::move(held.error()));
                const auto digest = support::sha256(held->raw);
                for (std::size_t i : here) {
                    // Answered probes are passed over: with two equal probes and one matching
                    // message, the first is filled, open drops from 2 to 1, and the second stays
                    // empty.
                    if (found[i] || probes[i].size != held->raw.size() ||
                        probes[i].digest != digest)
                        continue;
                    found[i] = FoundImport{header.remote, std::nullopt};
                    --open;
                    // Two probes of the same bytes are two copies: one message answers one.
                    break;
                }
            }
        } while (cursor && open > 0);
    }
    co_return found;
}

}  // namespace quillmere::contracts::provider
