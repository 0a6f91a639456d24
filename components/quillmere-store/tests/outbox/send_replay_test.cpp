/*
 * Takes a single send from its claim to its place in the Sent folder. The fixture queues a draft
 * with its final bytes and claims it; the calls that follow must come in order: record the
 * prepared submission, record the receipt, complete the submission. All of them work on the one
 * ActiveReplay in a_, which a test has to fill before queue_send dereferences it. The
 * parameterized part repeats the sequence with different Sent folders, with and without a kept
 * copy, and with other messages in the thread.
 */
#include <gtest/gtest.h>

#include "replay_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class SendReplay : public ReplayFixture {
  protected:
    // A draft queued for sending with its final bytes retained by the payload; claims it.
    void queue_send(bool save_to_sent, std::vector<std::string> to = {"bob@example.test"}) {
        draft_ = draft("outgoing", std::string("d1"));
        final_ = mail("final words");
        bytes_ = retained(final_);
        records::SendPayload p{.version = 1,
                               .draft_id = LocalId::from_row_id(draft_).value(),
                               .revision = 3,
                               .blob_ref = bytes_,
                               .envelope = {},
                               .not_before = 0,
                               .save_to_sent = save_to_sent,
                               .progress = {}};
        p.envelope.from = "Ann@Example.test";
        p.envelope.to = std::move(to);
        op_ = queue_record(LocalChangeKind::Send, p);
        sql(
            fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission',"
                        "'{}') WHERE id={}",
                        op_, draft_));
        // Uses the ActiveReplay already stored in a_. The ASSERT macros work only in functions
        // returning void, so the ids and bytes are handed on through members.
        auto claimed = outbox::begin_replay(*a_);
        ASSERT_TRUE(claimed && *claimed) << (claimed ? "none" : claimed.error().debug_text());
        ASSERT_TRUE(std::holds_alternative<outbox::ReplaySend>(**claimed));
    }

    // Parses the retained bytes again to get the header and document the Sent copy is filed with,
    // and passes the blob that the payload already holds as its digest.
    StoreResult<void> complete() {
        auto p = parse(final_);
        send_replay::SentProjection sent{.bytes = p.import.mime,
                                         .digest = bytes_,
                                         .received_at = p.import.meta.received_at,
                                         .partial = false,
                                         .foreign = false};
        auto header = p.summary.header;
        // The remote id in the header stays blank; the one that ends up on the message is taken
        // from the recorded receipt.
        header.remote = ref("");
        header.size = sent.bytes.size();
        return send_replay::complete_submission(*a_, sent, header, p.document);
    }

    std::optional<outbox::ActiveReplay> a_;
    std::int64_t draft_ = 0;
    std::int64_t op_ = 0;
    std::string final_;
    blobs::BlobRef bytes_{};
};

TEST_F(SendReplay, PreparedReceiptAndFiling) {
    a_.emplace(active());
    queue_send(
        true, {" Bob@Example.TEST", "bob@example.test ", "ann@example.test", "carol@example.test"});
    // Delivery can be unconfirmed only after a submission has been prepared, so the call is
    // refused at this point.
    auto early = send_replay::mark_delivery_unconfirmed(*a_);
    ASSERT_FALSE(early);
    EXPECT_EQ(error_text(early.error()), "Submission is not awaiting a receipt");
    // The reference belongs to another account than the one being replayed.
    auto foreign = send_replay::record_prepared_submission(
        *a_, RemoteRef{LocalId::from_row_id(local_).value(), "p1", {}});
    EXPECT_EQ(error_text(foreign.error()), "Invalid draft server mapping");
    ASSERT_TRUE(send_replay::record_prepared_submission(*a_, ref("p1", "")));
    // Preparing twice is refused, and the mapping from the first call, p1, stays in place.
    auto twice = send_replay::record_prepared_submission(*a_, ref("p2"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(error_text(twice.error()), "Submission attempt already began");
    EXPECT_EQ(value<std::string>(fmt::format("SELECT remote_id FROM messages WHERE id={}", draft_)),
              "p1");

    struct Receipt {
        const char* name;
        std::string remote_id;
        bool accepted;
    };
    // 4096 bytes is the longest id accepted; an empty id and one with the control character
    // U+0085, encoded as C2 85, are refused. The accepted receipt stands last because it ends the
    // wait for a receipt, while a refusal leaves the submission waiting.
    const std::vector<Receipt> receipts = {
        {"4,097 bytes", std::string(4097, 's'), false},
        {"U+0085", "s\xC2\x85", false},
        {"empty", "", false},
        {"4,096 bytes", std::string(4096, 's'), true},
    };
    for (const auto& r : receipts) {
        SCOPED_TRACE(r.name);
        auto done = send_replay::record_submission_receipt(
            *a_, records::SendReceipt{"<id@example.test>", ref(r.remote_id)});
        EXPECT_EQ(done.has_value(), r.accepted);
        if (!done) {
            EXPECT_EQ(error_text(done.error()), "Invalid draft server mapping");
        }
    }
    (void)published();
    ASSERT_TRUE(complete());
    released(bytes_);
    EXPECT_TRUE(a_->empty);
    EXPECT_EQ(row_state(op_), "done|1|");
    // Folder, then the draft and seen flags side by side, then the id length. "01" means no longer
    // a draft but seen, and 4096 shows that the receipt's id has replaced p1.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT folder_id||'|'||draft||seen||'|'||length(remote_id) FROM messages WHERE "
                  "id={}",
                  draft_)),
              fmt::format("{}|01|4096", sent_));
    // One card per distinct recipient other than the sender; the draft's name where it has one.
    EXPECT_EQ(value<std::string>("SELECT group_concat(email,',') FROM (SELECT email FROM "
                                 "recent_recipients ORDER BY email)"),
              "bob@example.test,carol@example.test");
    EXPECT_EQ(count("SELECT count(*) FROM contacts"), 2);
    auto seen = published();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].entity, ChangeEntity::Contact);
    EXPECT_EQ(seen[0].action, ChangeAction::Upserted);
    EXPECT_EQ(seen[1],
              (StoreChange{
                  std::nullopt, {draft_}, server_, ChangeAction::Upserted, ChangeEntity::Message}));
    EXPECT_EQ(
        seen[2],
        (StoreChange{
            std::nullopt, {op_}, server_, ChangeAction::Changed, ChangeEntity::LocalOperation}));
}

struct FilingCase {
    const char* name;
    bool save;
    int sent_folders;  // 0, 1 or 2
    bool company;      // another message in the draft's thread
    std::string error;
};

class Filing : public SendReplay, public ::testing::WithParamInterface<FilingCase> {};

TEST_P(Filing, Variants) {
    const auto& c = GetParam();
    a_.emplace(active());
    if (c.sent_folders == 0)
        sql(fmt::format("DELETE FROM folders WHERE id={}", sent_));
    // Falls back to sent_ when there is no second folder, so that std::min further down works for
    // each case.
    const std::int64_t second = c.sent_folders == 2 ? folder(server_, "Sent 2", "sent") : sent_;
    queue_send(c.save);
    if (c.company) {
        const std::int64_t other = insert(box_, server_, mail("company"), std::string("o1"));
        // Moves the other message into the draft's thread, so the thread still has a member when
        // the draft goes away.
        sql(
            fmt::format("UPDATE messages SET thread_id=(SELECT thread_id FROM messages WHERE "
                        "id={}) WHERE id={}",
                        draft_, other));
    }
    // Read before completion, since the draft's row may be deleted by then.
    const auto thread = count(fmt::format("SELECT thread_id FROM messages WHERE id={}", draft_));
    ASSERT_TRUE(send_replay::record_prepared_submission(*a_, ref("p1")));
    // A default receipt is accepted, unlike one whose reference has an empty id. A kept message
    // then has a null remote_id, shown as "-" below.
    ASSERT_TRUE(send_replay::record_submission_receipt(*a_, records::SendReceipt{}));
    auto done = complete();
    if (!c.error.empty()) {
        ASSERT_FALSE(done);
        EXPECT_EQ(error_text(done.error()), c.error);
        EXPECT_FALSE(a_->empty);
        // Failing to find a Sent folder leaves the operation in flight and writes no contacts, so
        // nothing of the completion is half done.
        EXPECT_TRUE(row_state(op_).starts_with("inflight|1|"));
        EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
        return;
    }
    ASSERT_TRUE(done) << done.error().debug_text();
    released(bytes_);
    if (c.save) {
        // With two Sent folders the one with the lower id is used.
        EXPECT_EQ(value<std::string>(fmt::format(
                      "SELECT folder_id||'|'||coalesce(remote_id,'-') FROM messages WHERE id={}",
                      draft_)),
                  fmt::format("{}|-", std::min(sent_, second)));
    } else {
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", draft_)), 0);
        // The thread is deleted with its last message and survives while another message is in it.
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM threads WHERE id={}", thread)),
                  c.company ? 1 : 0);
        removed(draft_, "outgoing");
    }
}

// The name of each case becomes part of the test's name, where spaces are not allowed, hence the
// underscores.
INSTANTIATE_TEST_SUITE_P(
    SendReplay, Filing,
    ::testing::Values(FilingCase{"kept_without_a_Sent_folder", true, 0, false,
                                 "Sent folder is not available yet"},
                      FilingCase{"kept_with_two_Sent_folders", true, 2, false, ""},
                      FilingCase{"not_kept_alone_in_its_thread", false, 1, false, ""},
                      FilingCase{"not_kept_with_company", false, 1, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::store::testing
