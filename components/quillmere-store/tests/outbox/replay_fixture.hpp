/*
 * Queues local changes for a test account, builds the drafts and payloads they refer to, and reads
 * back what replaying them did to the rows and which changes were published. Setup subscribes to
 * store changes and creates the folders, so the helpers that use the account or its folders depend
 * on it having run. Blob references that no table row accounts for are tallied by hand through
 * retained() and released(), and teardown compares that tally with the stored refcounts.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>

#include "../mail/mail_fixture.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/messages/send_progress.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/trash.hpp"

namespace quillmere::store::testing {

using outbox::LocalChangeKind;

// A server account with Drafts, Sent, Trash and an ordinary folder, queued rows written through
// the store and the codecs, and every published change captured. After each test every blob's
// refcount equals the rows and the queued payloads that name it.
class ReplayFixture : public MailFixture {
  protected:
    void SetUp() override {
        MailFixture::SetUp();
        changes_.emplace(store().changes().subscribe());
        drafts_ = folder(server_, "Drafts", "drafts");
        sent_ = folder(server_, "Sent", "sent");
        trash_ = folder(server_, "Trash", "trash");
        box_ = folder(server_, "Box");
    }

    void TearDown() override {
        check_references();
        check_index();
    }

    // Adds the message, job item and contact rows naming each blob to the hand-kept tally. A blob
    // named by one message and retained once must have refcount 2. A hash missing from the tally
    // counts as zero.
    void check_references() {
        auto r = store().reader();
        ASSERT_TRUE(r);
        auto rows = sql::query_all(
            r->connection(),
            "SELECT hex(hash),refcount,(SELECT count(*) FROM messages WHERE blob_hash=hash)+"
            "(SELECT count(*) FROM job_items WHERE fingerprint=hash)+(SELECT count(*) FROM "
            "contacts WHERE vcard_blob_hash=hash) FROM blobs",
            sql::columns<std::string, std::int64_t, std::int64_t>);
        ASSERT_TRUE(rows);
        for (auto& [hash, refcount, named] : *rows)
            EXPECT_EQ(refcount, named + extra_refs_[hash]) << "blob " << hash;
    }

    // SQLite's hex() yields upper case, so the digest is upper-cased to make tally keys match the
    // hashes read by check_references().
    static std::string hex(const blobs::BlobRef& b) {
        std::string h = contracts::support::hex_encode_digest(b);
        for (char& c : h)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return h;
    }

    LocalId account() const { return LocalId::from_row_id(server_).value(); }
    RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) const {
        return RemoteRef{account(), std::move(id), std::move(rev)};
    }
    outbox::ActiveReplay active() { return outbox::ActiveReplay(store(), server_); }

    // Inserts in its own write transaction, for the fixture's account unless another row id is
    // given. A failed insert fails the test without stopping it and returns 0.
    std::int64_t queue(LocalChangeKind kind, std::string_view payload,
                       std::optional<std::int64_t> account = std::nullopt) {
        auto id = write_transaction(store(), [&](sqlite::Connection& c) {
            return outbox::insert_local_op(c, account.value_or(server_), kind, payload);
        });
        EXPECT_TRUE(id) << (id ? "" : id.error().debug_text());
        return id ? *id : 0;
    }
    template <class T>
    std::int64_t queue_record(LocalChangeKind kind, const T& payload) {
        return queue(kind, contracts::json::to_json(payload));
    }

    // Joins the columns with bars, so a row without an error ends in a bar. Without coalesce, a
    // null last_error would turn the whole string null.
    std::string row_state(std::int64_t id) {
        return value<std::string>(fmt::format(
            "SELECT state||'|'||attempts||'|'||coalesce(last_error,'') FROM local_ops WHERE id={}",
            id));
    }

    // Drains the subscription, so a second call returns only changes published since the first.
    // Receive results that hold no value are skipped.
    std::vector<StoreChange> published() {
        std::vector<StoreChange> out;
        while (auto c = changes_->try_recv()) {
            if (c->has_value())
                out.push_back(**c);
        }
        return out;
    }

    // A managed draft of the account: version 1 at `revision`, with a server copy when given.
    std::int64_t draft(std::string_view subject, std::optional<std::string> remote,
                       std::uint32_t revision = 3, std::int64_t folder = 0) {
        // A folder of 0 selects the Drafts folder.
        const std::int64_t id = insert(folder ? folder : drafts_, server_, mail(subject), remote);
        // The inner json() makes SQLite store an object rather than a quoted string; doubled
        // braces are format escapes.
        sql(
            fmt::format("UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',"
                        "json('{{\"version\":1,\"revision\":{}}}')) WHERE id={}",
                        revision, id));
        // The insert names a message of its own without a server id; a draft has none.
        if (!remote)
            sql(fmt::format("UPDATE messages SET remote_id=NULL WHERE id={}", id));
        return id;
    }

    // Stores bytes the way a queued change retains them: one reference held by the payload.
    blobs::BlobRef retained(std::string_view text) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        auto b = blobs::write_blob(store(), std::span(p, text.size()));
        EXPECT_TRUE(b);
        // The tally grows per call, so retaining the same text twice expects two references.
        ++extra_refs_[hex(*b)];
        return *b;
    }
    // Adjusts only the expected count, not the store; call it once for each reference the code
    // under test should have dropped.
    void released(const blobs::BlobRef& b) { --extra_refs_[hex(b)]; }

    // Message ids count from zero: two messages give m0 and m1, both at revision "r". Drafts are
    // passed as local row ids.
    std::string flags_payload(std::uint8_t version, std::size_t messages,
                              std::vector<std::int64_t> drafts = {},
                              contracts::model::FlagsPatch patch = {.seen = true}) {
        records::FlagPayload p;
        p.version = version;
        for (std::size_t i = 0; i < messages; ++i)
            p.messages.push_back(ref(fmt::format("m{}", i), "r"));
        for (auto d : drafts)
            p.drafts.push_back(LocalId::from_row_id(d).value());
        p.patch = patch;
        return contracts::json::to_json(p);
    }

    // Empty until SetUp subscribes, because the store must exist first.
    std::optional<runtime::BroadcastReceiver<StoreChange>> changes_;
    std::int64_t drafts_ = 0;
    std::int64_t sent_ = 0;
    std::int64_t trash_ = 0;
    std::int64_t box_ = 0;
};

}  // namespace quillmere::store::testing
