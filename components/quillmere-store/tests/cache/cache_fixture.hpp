/*
 * Gives the cache tests rows in the state before their body was fetched, a call that parses a text
 * and caches it, and a check for the body file. envelope() inserts a complete message and then
 * takes its body away again, in the row, the blob table and the index. The same text must go to
 * envelope() and cache(), since size and fingerprint are taken from it.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "../mail/mail_fixture.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/body_cache.hpp"

namespace quillmere::store::testing {

// Mail fixture with envelopes (rows whose body was never stored) and body caching.
class CacheFixture : public MailFixture {
  protected:
    void SetUp() override {
        // The base comes first, because folder() needs the store and server_ it sets up.
        MailFixture::SetUp();
        inbox_ = folder(server_, "INBOX", "inbox");
    }

    LocalId id_of(std::int64_t v) { return LocalId::from_row_id(v).value(); }
    RemoteRef ref(std::int64_t account, std::string remote_id,
                  std::optional<std::string> rev = std::nullopt) {
        return RemoteRef{id_of(account), std::move(remote_id), std::move(rev)};
    }

    // A server row holding only its header terms, as a delta apply leaves it.
    std::int64_t envelope(std::string_view text, std::string remote_id,
                          std::optional<std::int64_t> folder_id = std::nullopt,
                          std::optional<std::int64_t> account = std::nullopt,
                          MessageMeta meta = {}) {
        const auto id = insert(folder_id.value_or(inbox_), account.value_or(server_), text,
                               std::move(remote_id), meta);
        // The order matters: the first statement finds the blob through blob_hash, which the
        // second clears. Reversed, the reference would never be given back.
        sql(fmt::format(
            "UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT blob_hash FROM messages "
            "WHERE id={0});"
            "UPDATE messages SET blob_hash=NULL,fingerprint=NULL,body_cached=0 WHERE id={0}",
            id));
        // Only the header terms stay indexed.
        auto headers = parse(text).document;
        headers.body.clear();
        auto indexed = write_transaction(store(), [&](sqlite::Connection& c) -> StoreResult<void> {
            // The full document is taken out, using its stored sidecar, before the header-only one
            // goes in. Otherwise the body words would stay findable. One transaction covers all
            // the steps.
            auto sidecar = records::MessageSidecar::load(c, id);
            if (!sidecar)
                return std::unexpected(sidecar.error());
            if (auto r = search::remove_document(c, id, *sidecar->index); !r)
                return r;
            if (auto r = search::add_document(c, id, headers); !r)
                return r;
            return search::keep_document(c, id, headers);
        });
        if (!indexed)
            throw std::runtime_error("envelope: " + indexed.error().debug_text());
        (void)blobs::collect_garbage(store());
        // The collected blob took its file along, unless another row still holds the same text.
        return id;
    }

    // Both defaults are empty optionals: no attachment list, which is not the same as an empty
    // one, and no plan.
    StoreResult<bool> cache(std::int64_t id, std::string_view text, RemoteRef expected,
                            std::optional<std::vector<records::AttachmentMeta>> attachments = {},
                            std::optional<content_cache::MobilePlan> plan = {}) {
        auto p = parse(text);
        return remote::cache_message_body(store(), id_of(id), expected, p.import.mime, p.document,
                                          attachments, plan);
    }

    bool blob_file_exists(std::string_view text) {
        auto p = parse(text);
        return std::filesystem::exists(blobs::blob_path(store(), p.import.fingerprint));
    }

    // A minimal MIME text of exactly `length` bytes.
    std::string sized_mail(std::string_view subject, std::size_t length) {
        // With subject "A" this prefix has 19 bytes, so a length of 300 adds 281 times 'x'. The
        // space keeps "word" a term of its own for searches.
        auto text = fmt::format("Subject: {}\r\n\r\nword ", subject);
        // The subtraction below is unsigned and would wrap around for a subject that is too long.
        if (text.size() > length)
            throw std::runtime_error("subject too long");
        return text + std::string(length - text.size(), 'x');
    }

    std::int64_t inbox_ = 0;
};

}  // namespace quillmere::store::testing
