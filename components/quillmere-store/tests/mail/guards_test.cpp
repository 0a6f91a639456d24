/*
 * Checks the guards that compare a queued send or draft operation with the draft it was made from,
 * along with the steps that settle a submission and replace a message's content. Tests start from
 * one managed draft at revision 3, uploaded as "d1" in Drafts and linked to operation 7. The
 * payload builders match that draft by default, so a case changes one thing and expects one
 * refusal. The guards take a connection rather than the store, which is why the calls go through
 * in_tx.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/messages/send_replay.hpp"

namespace quillmere::store::testing {
namespace {

using send_replay::DraftOperation;

class Guards : public MailFixture {
  protected:
    void SetUp() override {
        MailFixture::SetUp();
        drafts_ = folder(server_, "Drafts", "drafts");
        draft_ = insert(drafts_, server_, mail("managed draft"), std::string("d1"));
        // Makes the inserted message a managed draft at revision 3 whose submission link is the
        // text "7". The cases below are built around these two numbers.
        sql(
            fmt::format("UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,"
                        "'$.draft',json('{{\"version\":1,\"revision\":3}}'),'$.submission','7') "
                        "WHERE id={}",
                        draft_));
        // Parsed from the same mail as the inserted draft, so payloads name the bytes that the
        // draft holds.
        blob_ = blob();
    }
    blobs::BlobRef blob() { return parse(mail("managed draft")).import.fingerprint; }

    // Returns whatever the body returns, so guards with different result types can share it and
    // the caller sees their error unchanged.
    template <class F>
    auto in_tx(F body) {
        return write_transaction(store(), [&](sqlite::Connection& c) { return body(c); });
    }
    // Only version, revision and state vary; the rest fits the draft from SetUp. It reads draft_
    // and blob_, so it can be called from a test body but not before SetUp has run.
    records::SendPayload send(std::uint8_t version, std::uint32_t revision,
                              records::SendState state = records::SendState::Submitting) {
        records::SendPayload p{.version = version,
                               .draft_id = LocalId::from_row_id(draft_).value(),
                               .revision = revision,
                               .blob_ref = blob_,
                               .envelope = {},
                               .not_before = 0,
                               .save_to_sent = false,
                               .progress = {state, std::nullopt}};
        p.envelope.from = "ann@example.test";
        return p;
    }
    // The defaults give a payload without flags that names the folder where the draft lies. A
    // different folder_remote simulates a draft queued for another folder.
    records::DraftPayload draft_payload(std::uint8_t version, std::uint32_t revision,
                                        std::optional<Flags> flags = std::nullopt,
                                        std::string folder_remote = "Drafts") {
        return records::DraftPayload{
            .version = version,
            .draft_id = LocalId::from_row_id(draft_).value(),
            .revision = revision,
            .blob_ref = blob_,
            .folder = RemoteRef{LocalId::from_row_id(server_).value(), folder_remote, {}},
            .flags = flags};
    }
    // The text of an SQL error comes from the database, so such errors are reduced to "sql" and
    // the others are compared by their own text.
    std::string failure(const StoreError& e) {
        return e.is(StoreErrorKind::Sql) ? "sql" : error_text(e);
    }

    std::int64_t drafts_ = 0;
    std::int64_t draft_ = 0;
    blobs::BlobRef blob_{};
};

TEST_F(Guards, QueuedSubmission) {
    struct Case {
        const char* name;
        records::SendPayload payload;
        std::int64_t operation;
        std::string error;  // empty: passes
    };
    // Version 1 passes while preparing but not once submitting, and revision 0 is refused with the
    // same text as a wrong version. The revision must equal the stored 3, so 2 means that the
    // draft was saved again after queueing. Operation 8 fails because the draft is linked to 7.
    const Case cases[] = {
        {"version 2 submitting", send(2, 3), 7, ""},
        {"version 1 submitting", send(1, 3), 7, "Invalid queued submission version"},
        {"version 1 preparing", send(1, 3, records::SendState::Preparing), 7, ""},
        {"revision 0", send(2, 0), 7, "Invalid queued submission version"},
        {"draft saved again", send(2, 2), 7, "Submission source changed"},
        {"another operation", send(2, 3), 8, "Submission link changed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto q = in_tx([&](sqlite::Connection& c) {
            return send_replay::check_queued_submission(c, server_, k.operation, k.payload);
        });
        if (k.error.empty()) {
            ASSERT_TRUE(q) << q.error().debug_text();
            // A passed check hands back the draft's server names and revision, read from the rows
            // rather than the payload, which holds no remote id.
            EXPECT_EQ(q->draft_remote_id, "d1");
            EXPECT_EQ(q->drafts_folder_remote_id, "Drafts");
            EXPECT_EQ(q->revision, 3u);
        } else {
            ASSERT_FALSE(q);
            EXPECT_EQ(failure(q.error()), k.error);
        }
    }
    // The payload is the one that passed first in the table. Without a remote id the draft does
    // not count as uploaded, and the same call is refused.
    sql(fmt::format("UPDATE messages SET remote_id=NULL WHERE id={}", draft_));
    auto not_uploaded = in_tx([&](sqlite::Connection& c) {
        return send_replay::check_queued_submission(c, server_, 7, send(2, 3));
    });
    EXPECT_EQ(failure(not_uploaded.error()),
              "Submission requires retained bytes and an uploaded draft");
    // An unknown draft is told apart from a changed one by its error kind.
    auto missing = send(2, 3);
    missing.draft_id = LocalId::from_row_id(999).value();
    auto gone = in_tx([&](sqlite::Connection& c) {
        return send_replay::check_queued_submission(c, server_, 7, missing);
    });
    EXPECT_TRUE(gone.error().is(StoreErrorKind::NotFound));
}

TEST_F(Guards, QueuedDraft) {
    // Two flag sets for the version 2 cases: one that a draft may carry, and the same with deleted
    // added, which makes the snapshot invalid.
    Flags draft_flags;
    draft_flags.draft = true;
    Flags deleted = draft_flags;
    deleted.deleted = true;
    struct Case {
        const char* name;
        DraftOperation kind;
        records::DraftPayload payload;
        std::string error;
    };
    // A create must be at revision 1 and an update above it. Unlike a send, an update may lag
    // behind the stored revision: 2 against 3 passes, while 4 is ahead and refused. Flags are
    // refused in version 1 and accepted in version 2. The create at revision 1 is a valid
    // snapshot, so it gets as far as the mapping check and fails there, because the draft already
    // has the remote id "d1".
    const Case cases[] = {
        {"update behind a newer revision", DraftOperation::UpdateDraft, draft_payload(1, 2), ""},
        {"update at revision 1", DraftOperation::UpdateDraft, draft_payload(1, 1),
         "Invalid queued draft snapshot"},
        {"create at revision 2", DraftOperation::CreateDraft, draft_payload(1, 2),
         "Invalid queued draft snapshot"},
        {"version 1 with flags", DraftOperation::UpdateDraft, draft_payload(1, 2, draft_flags),
         "Invalid queued draft snapshot"},
        {"version 2 flags deleted", DraftOperation::UpdateDraft, draft_payload(2, 2, deleted),
         "Invalid queued draft snapshot"},
        {"version 2 flags", DraftOperation::UpdateDraft, draft_payload(2, 2, draft_flags), ""},
        {"create of an uploaded draft", DraftOperation::CreateDraft, draft_payload(1, 1),
         "Queued draft has an unexpected server mapping"},
        {"another drafts folder", DraftOperation::UpdateDraft,
         draft_payload(1, 2, std::nullopt, "Elsewhere"), "Queued draft folder changed"},
        {"ahead of the draft", DraftOperation::UpdateDraft, draft_payload(1, 4),
         "Draft no longer matches its queued operation"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto q = in_tx([&](sqlite::Connection& c) {
            return send_replay::check_queued_draft(c, server_, k.kind, k.payload);
        });
        if (k.error.empty()) {
            ASSERT_TRUE(q) << q.error().debug_text();
            EXPECT_EQ(q->remote_id, std::optional<std::string>("d1"));
        } else {
            ASSERT_FALSE(q);
            EXPECT_EQ(failure(q.error()), k.error);
        }
    }
}

TEST_F(Guards, EditsAndSettlements) {
    // Queued for sending: refused for edit, through the flag operation too.
    auto queued =
        in_tx([&](sqlite::Connection& c) { return send_replay::ensure_draft_editable(c, draft_); });
    EXPECT_EQ(failure(queued.error()),
              "Draft is queued for sending or discard and cannot be edited");
    FlagsPatch flag;
    flag.flagged = true;
    const std::int64_t ids[] = {draft_};
    // set_flags has to reach the same guard, so even flagging gives the same text as the direct
    // call.
    EXPECT_EQ(failure(messages::set_flags(store(), ids, flag).error()),
              "Draft is queued for sending or discard and cannot be edited");
    // With the link gone and discarded at 0, nothing holds the draft and the guard lets it
    // through.
    sql(
        fmt::format("UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.submission'),"
                    "discarded=0 WHERE id={}",
                    draft_));
    EXPECT_TRUE(in_tx(
        [&](sqlite::Connection& c) { return send_replay::ensure_draft_editable(c, draft_); }));
    // For an unknown message this guard gives an SQL error, unlike the submission check, which
    // answers NotFound.
    auto missing =
        in_tx([&](sqlite::Connection& c) { return send_replay::ensure_draft_editable(c, 999); });
    EXPECT_EQ(failure(missing.error()), "sql");

    struct DraftCase {
        const char* sidecar_draft;  // json for $.draft, or nullptr to remove it
        std::string error;
    };
    // Only version 1 with a revision above 0 is editable. A message without the entry gets a
    // different text, as it is no managed draft at all.
    const DraftCase drafts[] = {
        {"{\"version\":1,\"revision\":3}", ""},
        {"{\"version\":2,\"revision\":3}", "Draft is not editable"},
        {"{\"version\":1,\"revision\":0}", "Draft is not editable"},
        {nullptr, "Message is not a managed draft"},
    };
    for (const auto& k : drafts) {
        // A null pointer cannot be printed as a string, so the row that removes the entry is
        // traced as "none".
        SCOPED_TRACE(k.sidecar_draft ? k.sidecar_draft : "none");
        // fmt does not parse braces inside an argument, so the table can hold plain JSON, while
        // JSON written into the format string itself needs doubled braces.
        sql(k.sidecar_draft
                ? fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft',"
                              "json('{}')) WHERE id={}",
                              k.sidecar_draft, draft_)
                : fmt::format("UPDATE messages SET sidecar_json=json_remove(sidecar_json,"
                              "'$.draft') WHERE id={}",
                              draft_));
        auto d = in_tx(
            [&](sqlite::Connection& c) { return send_replay::read_managed_draft(c, draft_); });
        if (k.error.empty()) {
            ASSERT_TRUE(d) << d.error().debug_text();
            EXPECT_EQ(d->revision, 3u);
        } else {
            EXPECT_EQ(failure(d.error()), k.error);
        }
    }

    // The settlement works on the operation row, not on the draft: it needs a Send under this id
    // that is in flight.
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                    "VALUES(7,{},'\"Send\"','{{}}','inflight',0)",
                    server_));
    ASSERT_TRUE(in_tx([&](sqlite::Connection& c) {
        return send_replay::fail_unconfirmed_submission(c, server_, 7);
    }));
    EXPECT_EQ(value<std::string>("SELECT state||': '||last_error FROM local_ops"),
              "failed: Delivery is not confirmed. Check Sent before sending again to avoid "
              "duplicate delivery.");
    // The first call moved the operation from inflight to failed. A repeat finds no attempt in
    // flight and is refused, so an outcome is not settled twice.
    EXPECT_EQ(failure(in_tx([&](sqlite::Connection& c) {
                          return send_replay::fail_unconfirmed_submission(c, server_, 7);
                      }).error()),
              "Submission attempt changed");

    // A blob row with a single reference. The first release takes it; the second finds none left
    // and must fail rather than count below zero.
    sql("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) "
        "VALUES(zeroblob(32),1,1,1,0)");
    const blobs::BlobRef zero{};
    ASSERT_TRUE(in_tx(
        [&](sqlite::Connection& c) { return send_replay::release_submission_blob(c, zero); }));
    EXPECT_EQ(failure(in_tx([&](sqlite::Connection& c) {
                          return send_replay::release_submission_blob(c, zero);
                      }).error()),
              "Submission bytes are not retained");
    EXPECT_EQ(changes::message_change(server_, draft_),
              (StoreChange{
                  std::nullopt, {draft_}, server_, ChangeAction::Changed, ChangeEntity::Message}));
}

TEST_F(Guards, ReplacingContent) {
    // Capitals and non-ASCII letters in the subject test how the thread's subject is normalised:
    // "FINAL Größe" has to become "final größe".
    const auto text = mail("FINAL Größe", "final body", "Ann <ann@example.test>");
    auto p = parse(text);
    // Dropping the date from the copied header checks that the replacement writes NULL instead of
    // keeping an earlier sent_at.
    auto no_date = p.summary.header;
    no_date.sent_at.reset();
    // 99 is not taken from the text, so finding it in the size column shows that the given value
    // is stored. The 10 has to turn up as the thread's newest_at.
    const messages::ReplacedContent content{p.import.fingerprint, 99, 10};
    auto missing = in_tx(
        [&](sqlite::Connection& c) { return messages::replace_content(c, 999, content, no_date); });
    EXPECT_TRUE(missing.error().is(StoreErrorKind::NotFound));

    // Plants a later time than the new content has. The thread must come down to 10, so its time
    // has to be worked out again and not merely raised.
    sql("UPDATE threads SET newest_at=5000");
    auto stored = blobs::write_blob(store(), p.import.mime);
    ASSERT_TRUE(stored);
    // The old blob's reference is given up in the same transaction that points the row to the new
    // one. The lambda spells out its return type because its two return statements have different
    // types.
    ASSERT_TRUE(in_tx([&](sqlite::Connection& c) -> StoreResult<void> {
        if (auto r = blobs::release_blob_ref(c, blob_); !r)
            return std::unexpected(r.error());
        return messages::replace_content(c, draft_, content, no_date);
    }));
    // The whole condition is one expression, which gives 1 only if every part holds.
    EXPECT_EQ(count(fmt::format("SELECT fingerprint=blob_hash AND body_cached=1 AND sent_at IS "
                                "NULL AND size=99 FROM messages WHERE id={}",
                                draft_)),
              1);
    EXPECT_EQ(value<std::string>("SELECT subject_norm||' '||newest_at FROM threads"),
              "final größe 10");
}

}  // namespace
}  // namespace quillmere::store::testing
