/*
 * Reads stored messages: headers for a folder, the raw MIME, one part of it, or the raw message
 * together with its flags and keywords. References are checked first, then a closure on the
 * blocking pool finds the row and, where content is wanted, loads the blob that the row points to.
 * Header requests skip messages they cannot serve, while the other reads return an error for them.
 */
#include <set>

#include "lib/worker.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/mail.hpp"
#include "quillmere/mime/attachments.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::local {

using contracts::provider::FetchedMessage;
using contracts::provider::MessageHeader;
using contracts::support::Bytes;
using detail::run_local;

namespace {

template <class T>
using Result = contracts::provider::ProviderResult<T>;

// The message's content, checked against its digest.
Result<Bytes> read_content(const store::Store& store, const store::StoredMessage& message) {
    // The body lives apart from the row, which holds its hash. A row without one has no content to
    // give and reports a storage failure instead of empty bytes.
    if (!message.blob_hash)
        return std::unexpected(ProviderError::protocol(lib::kStorageFailed));
    auto bytes = store::blobs::read_blob(store, *message.blob_hash);
    if (!bytes)
        return std::unexpected(lib::storage_error(std::move(bytes.error())));
    return std::move(*bytes);
}

// Moves the row out of the store's result, so callers own it and can read its fields after the
// content has been loaded.
Result<store::StoredMessage> find_message(const store::Store& store, const RemoteRef& message) {
    auto found = store::messages::get_by_remote_id(store, message);
    if (!found)
        return std::unexpected(lib::storage_error(std::move(found.error())));
    return std::move(*found);
}

}  // namespace

// The result may be shorter than the request, so callers must match headers by remote id and not
// by position. For a, b, a with b in another folder, just one header comes back, for a.
ProviderTask<std::vector<MessageHeader>> LocalProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
    if (auto refused = check(folder))
        co_return std::unexpected(std::move(*refused));
    if (auto refused = check(messages))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, folder = std::move(folder),
                 messages = std::move(messages)]() -> Result<std::vector<MessageHeader>> {
        auto found = store::folders::folder_by_remote_id(store, folder);
        if (!found)
            return std::unexpected(lib::storage_error(std::move(found.error())));
        std::vector<MessageHeader> headers;
        std::set<std::string> seen;
        for (const auto& ref : messages) {
            // insert reports false in second when the id was seen before, so a repeated reference
            // costs no second lookup and yields no second header.
            if (!seen.insert(ref.remote_id).second)
                continue;
            // The lookup uses the account of the folder's row together with the requested id, and
            // ignores the other fields of the caller's reference.
            auto message = store::messages::get_by_remote_id(
                store, RemoteRef{found->account_id, ref.remote_id, std::nullopt});
            if (!message) {
                // A message that is gone yields no header, like one in another folder.
                if (message.error().is(store::StoreErrorKind::NotFound))
                    continue;
                return std::unexpected(lib::storage_error(std::move(message.error())));
            }
            // The id is looked up in the account, not in the folder, so the row's folder has to be
            // compared here. Without this, a message from elsewhere would be returned with the
            // requested folder's reference.
            if (message->folder_id != found->id)
                continue;
            headers.push_back(mail::header_from_message(*message, folder));
        }
        return headers;
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<Bytes> LocalProvider::fetch_raw(RemoteRef message) {
    if (auto refused = check(message))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, message = std::move(message)]() -> Result<Bytes> {
        auto found = find_message(store, message);
        if (!found)
            return std::unexpected(std::move(found.error()));
        // Row lookup and blob read share this one closure, so the message needs a single trip to
        // the pool.
        return read_content(store, *found);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<Bytes> LocalProvider::fetch_partial(RemoteRef message, std::string part_id) {
    // The reference is checked inside fetch_raw, and its refusal or store error is passed on
    // unchanged.
    auto raw = co_await fetch_raw(std::move(message));
    if (!raw)
        co_return std::unexpected(std::move(raw.error()));
    // Parsing out the part is also done on the pool, in a second trip that uses no store. The
    // closure owns the raw bytes, so the part is returned by value and does not depend on them
    // afterwards.
    auto work = [raw = std::move(*raw), part_id = std::move(part_id)]() -> Result<Bytes> {
        auto part = mime::extract_part(raw, part_id);
        if (!part)
            return std::unexpected(std::move(part.error()));
        return **part;
    };
    co_return co_await run_local(*pool_, std::move(work));
}

// Returns the whole message and not just its flags; copy_messages relies on this to import a copy
// from one fetch. A message whose content cannot be read is therefore an error, even if its flags
// could be.
ProviderTask<FetchedMessage> LocalProvider::fetch_flags(RemoteRef message) {
    if (auto refused = check(message))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, message = std::move(message)]() -> Result<FetchedMessage> {
        auto found = find_message(store, message);
        if (!found)
            return std::unexpected(std::move(found.error()));
        auto raw = read_content(store, *found);
        if (!raw)
            return std::unexpected(std::move(raw.error()));
        // Time, flags and keywords are taken from the row, so they reflect its state at the lookup
        // and not what the raw message says.
        return FetchedMessage{.raw = std::move(*raw),
                              .received_at = found->received_at,
                              .flags = found->flags,
                              .keywords = {found->keywords.begin(), found->keywords.end()}};
    };
    co_return co_await run_local(*pool_, std::move(work));
}

}  // namespace quillmere::local
