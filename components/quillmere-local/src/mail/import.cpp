/*
 * Imports raw messages into a folder and saves drafts through that same import. The import parses
 * the MIME, builds the search document and hands both to the store in one closure on the blocking
 * pool. A draft that replaces an older one is imported first, and the old one is deleted
 * afterwards. Watching, sending and searching are answered with an unsupported error without
 * touching the store.
 */
#include "lib/worker.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/local/mail.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::local {

using contracts::provider::ImportReceipt;
using detail::run_local;

namespace {

template <class T>
using Result = contracts::provider::ProviderResult<T>;

}  // namespace

ProviderTask<ImportReceipt> LocalProvider::import_message(
    RemoteRef folder, contracts::provider::ImportRequest request) {
    if (auto refused = check(folder))
        co_return std::unexpected(std::move(*refused));
    // The closure is mutable because it moves the request's parts out of its own capture, so it is
    // good for a single run.
    auto work = [store = store_, folder = std::move(folder),
                 request = std::move(request)]() mutable -> Result<ImportReceipt> {
        auto found = store::folders::folder_by_remote_id(store, folder);
        if (!found)
            return std::unexpected(lib::storage_error(std::move(found.error())));
        // Parsing reads request.raw and request.meta and so must stay ahead of the moves into the
        // import record below.
        auto parsed = mime::parse_message(request.raw, folder, request.meta);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        // The body text is given away here, so later code must not count on parsed->body_text; the
        // header is still intact. A rebuilt document in changes.cpp is made from the same two
        // inputs.
        auto document =
            store::records::SearchDocument::build(parsed->header, std::move(parsed->body_text));
        const store::MessageImport message{.meta = std::move(request.meta),
                                           .mime = std::move(request.raw),
                                           .fingerprint = request.fingerprint};
        auto imported = store::messages::import_message(store, found->id.value(), message, *parsed,
                                                        std::move(document));
        if (!imported)
            return std::unexpected(lib::storage_error(std::move(imported.error())));
        // The first value tells whether the message was there before this call. Either way the
        // receipt names the stored message, so a repeated import is a success.
        auto& [present, remote] = *imported;
        return present ? ImportReceipt::existing(std::move(remote))
                       : ImportReceipt::created(std::move(remote));
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<RemoteRef> LocalProvider::save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                                  std::optional<RemoteRef> replaces) {
    // Checked before anything is written, so a refused reference leaves no new draft behind. The
    // target folder is checked inside import_message.
    if (replaces)
        if (auto refused = check(*replaces))
            co_return std::unexpected(std::move(*refused));
    contracts::provider::ImportRequest request{
        .raw = std::move(draft),
        .fingerprint = {},
        .meta = {.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
                     std::chrono::system_clock::now()),
                 .flags = {.draft = true},
                 .keywords = {}}};
    request.fingerprint = contracts::support::sha256(request.raw);
    auto receipt = co_await import_message(std::move(folder), std::move(request));
    if (!receipt)
        co_return std::unexpected(std::move(receipt.error()));
    RemoteRef saved = receipt->remote();
    // Saving unchanged content can return the message already stored. If the draft being replaced
    // is "m7" and the receipt also says "m7", deleting it would remove the draft just saved, so
    // the delete is skipped.
    if (replaces && replaces->remote_id != saved.remote_id) {
        std::vector<RemoteRef> old{std::move(*replaces)};
        // Deleting comes after the import has succeeded, so a failed save keeps the old draft. If
        // the delete itself fails, the error is returned although the new draft is stored.
        auto removed = co_await delete_messages(std::move(old), true);
        // The draft being replaced may already be gone: the new one is what was asked for.
        if (!removed && removed.error().kind() != ProviderError::Kind::NotFound)
            co_return std::unexpected(std::move(removed.error()));
    }
    co_return saved;
}

ProviderTask<std::unique_ptr<contracts::provider::PushSubscription>> LocalProvider::watch(
    contracts::provider::WatchRequest) {
    co_return std::unexpected(ProviderError::unsupported(kWatchRefused));
}

ProviderTask<contracts::model::SendReceipt> LocalProvider::send(contracts::support::Bytes,
                                                                contracts::model::SmtpEnvelope,
                                                                bool) {
    co_return std::unexpected(ProviderError::unsupported(kSendRefused));
}

ProviderTask<std::vector<RemoteRef>> LocalProvider::search(contracts::provider::SearchRequest) {
    co_return std::unexpected(ProviderError::unsupported(kSearchRefused));
}

}  // namespace quillmere::local
