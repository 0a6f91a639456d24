/*
 * Changes stored messages: flags, keywords, folder, copies and deletion. The public methods first
 * let check() refuse the references, then run a closure on the blocking pool that turns each
 * reference into a store row and applies the change. Copying and moving to the trash are instead
 * put together from other provider methods, which do their own pool work. Loops over messages stop
 * at the first failure and return that error.
 */
#include "lib/worker.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/mail.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/records/message_records.hpp"

namespace quillmere::local {

using detail::run_local;

namespace {

template <class T>
using Result = contracts::provider::ProviderResult<T>;

// Gives the row id that the store's write calls take. A reference the store does not know comes
// back as the translated store error, which ends the caller's loop.
Result<std::int64_t> message_row(const store::Store& store, const RemoteRef& ref) {
    auto found = store::messages::get_by_remote_id(store, ref);
    if (!found)
        return std::unexpected(lib::storage_error(std::move(found.error())));
    return found->id.value();
}

// The indexed document of a stored message: the one its sidecar keeps, else rebuilt from the
// stored MIME as the import built it. A missing body does not stop a row that kept its document.
Result<store::records::SearchDocument> indexed_document(const store::Store& store,
                                                        const store::StoredMessage& message) {
    {
        // The enclosing block ends the reader's life before read_blob and get_folder run, as those
        // are given the store and not this connection.
        auto reader = store.reader();
        if (!reader)
            return std::unexpected(lib::storage_error(std::move(reader.error())));
        auto sidecar =
            store::records::MessageSidecar::load(reader->connection(), message.id.value());
        // A sidecar that fails with a Json error is treated like one that kept no document: the
        // code falls through to the rebuild. Other load errors end the call.
        if (!sidecar && !sidecar.error().is(store::StoreErrorKind::Json))
            return std::unexpected(lib::storage_error(std::move(sidecar.error())));
        if (sidecar && sidecar->index)
            return std::move(*sidecar->index);
    }
    // From here on the body is required. A row with neither a kept document nor a blob hash cannot
    // be indexed and reports a storage failure.
    if (!message.blob_hash)
        return std::unexpected(ProviderError::protocol(lib::kStorageFailed));
    auto raw = store::blobs::read_blob(store, *message.blob_hash);
    if (!raw)
        return std::unexpected(lib::storage_error(std::move(raw.error())));
    auto folder = store::folders::get_folder(store, message.folder_id.value());
    if (!folder)
        return std::unexpected(lib::storage_error(std::move(folder.error())));
    // Received time, flags and keywords come from the row, since they may have changed after the
    // import and the MIME bytes alone do not give the store's current values.
    const contracts::model::MessageMeta meta{
        .received_at = message.received_at,
        .flags = message.flags,
        .keywords = {message.keywords.begin(), message.keywords.end()}};
    auto parsed = mime::parse_message(*raw, folder->remote, meta);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return store::records::SearchDocument::build(parsed->header, parsed->body_text);
}

// Works through the references in order, so those before a failing one have already been deleted
// when the error is returned. An unknown reference is an error here too; save_draft looks for
// exactly that NotFound and accepts it.
Result<void> delete_for_good(const store::Store& store, const std::vector<RemoteRef>& messages) {
    for (const auto& ref : messages) {
        auto found = store::messages::get_by_remote_id(store, ref);
        if (!found)
            return std::unexpected(lib::storage_error(std::move(found.error())));
        // The document has to be obtained before the delete, which takes it as an argument. If it
        // can be neither loaded nor rebuilt, the message stays.
        auto document = indexed_document(store, *found);
        if (!document)
            return std::unexpected(std::move(document.error()));
        if (auto removed = store::transfers::delete_moved_source(store, found->id.value(),
                                                                 *document, std::nullopt);
            !removed)
            return std::unexpected(lib::storage_error(std::move(removed.error())));
    }
    return {};
}

}  // namespace

ProviderTask<void> LocalProvider::set_flags(std::vector<RemoteRef> messages,
                                            contracts::model::FlagsPatch patch) {
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    // The check above must come before this line, because the move leaves the parameter empty. The
    // closure owns its captures, so it uses no member of the provider while it runs on a pool
    // thread.
    auto work = [store = store_, messages = std::move(messages), patch]() -> Result<void> {
        for (const auto& ref : messages) {
            auto id = message_row(store, ref);
            if (!id)
                return std::unexpected(std::move(id.error()));
            // The store call takes a range of ids; a one-element array lets each message be looked
            // up and patched in turn.
            const std::int64_t ids[] = {*id};
            if (auto set = store::messages::set_flags(store, ids, patch); !set)
                return std::unexpected(lib::storage_error(std::move(set.error())));
        }
        return {};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::set_keywords(std::vector<RemoteRef> messages,
                                               contracts::provider::KeywordChanges changes) {
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, messages = std::move(messages),
                 changes = std::move(changes)]() -> Result<void> {
        for (const auto& ref : messages) {
            auto id = message_row(store, ref);
            if (!id)
                return std::unexpected(std::move(id.error()));
            // Additions and removals go to the store in one call per message, and the same two
            // lists are reused for each reference.
            if (auto set = store::messages::set_keywords(store, *id, changes.add, changes.remove);
                !set)
                return std::unexpected(lib::storage_error(std::move(set.error())));
        }
        return {};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    if (auto refused = check(target))
        co_return std::unexpected(std::move(*refused));
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, messages = std::move(messages),
                 target = std::move(target)]() -> Result<void> {
        auto folder = store::folders::folder_by_remote_id(store, target);
        if (!folder)
            return std::unexpected(lib::storage_error(std::move(folder.error())));
        // All ids are collected before anything moves. With three references of which the third is
        // unknown, the call fails in this loop and the first two stay where they were.
        std::vector<std::int64_t> ids;
        ids.reserve(messages.size());
        for (const auto& ref : messages) {
            auto id = message_row(store, ref);
            if (!id)
                return std::unexpected(std::move(id.error()));
            ids.push_back(*id);
        }
        if (auto moved = store::messages::move_local_messages(store, ids, folder->id.value());
            !moved)
            return std::unexpected(lib::storage_error(std::move(moved.error())));
        return {};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

// Returns one reference per message, in the order of the input. After a failure partway through,
// the caller gets the error and not the references of the copies already made.
ProviderTask<std::vector<RemoteRef>> LocalProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                  RemoteRef target) {
    if (auto refused = check(target))
        co_return std::unexpected(std::move(*refused));
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    std::vector<RemoteRef> copies;
    copies.reserve(messages.size());
    for (auto& ref : messages) {
        // Despite its name, fetch_flags also brings the raw message, so one fetch supplies all
        // that the import needs.
        auto fetched = co_await fetch_flags(std::move(ref));
        if (!fetched)
            co_return std::unexpected(std::move(fetched.error()));
        contracts::provider::ImportRequest request{
            .raw = std::move(fetched->raw),
            .fingerprint = {},
            .meta = {.received_at = fetched->received_at,
                     .flags = fetched->flags,
                     .keywords = std::move(fetched->keywords)}};
        // Hashed from request.raw, as the bytes were moved there and fetched->raw no longer holds
        // them.
        request.fingerprint = contracts::support::sha256(request.raw);
        // The target is passed as a copy because the next round needs it again. If the import
        // finds the message already present, the receipt carries the existing reference and that
        // one is returned.
        auto receipt = co_await import_message(target, std::move(request));
        if (!receipt)
            co_return std::unexpected(std::move(receipt.error()));
        copies.push_back(receipt->remote());
    }
    co_return copies;
}

// Without the second argument the deletion is permanent; the trash is used just when a caller
// passes false.
ProviderTask<void> LocalProvider::delete_messages(std::vector<RemoteRef> messages) {
    co_return co_await delete_messages(std::move(messages), true);
}

ProviderTask<void> LocalProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    if (!permanent) {
        auto folders = co_await list_folders();
        if (!folders)
            co_return std::unexpected(std::move(folders.error()));
        // The role is optional, so the wanted value is wrapped to compare like with like; a folder
        // without a role does not match. An account without a trash folder gets NotFound and
        // nothing is deleted.
        const auto trash =
            std::ranges::find(*folders, std::optional(contracts::model::FolderRole::Trash),
                              &contracts::support::RemoteFolder::role);
        if (trash == folders->end())
            co_return std::unexpected(ProviderError::not_found());
        co_return co_await move_messages(std::move(messages), trash->remote);
    }
    auto work = [store = store_, messages = std::move(messages)] {
        return delete_for_good(store, messages);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

}  // namespace quillmere::local
