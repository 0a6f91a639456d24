// Draft upload and submission on the scripted service: the state records that make a send
// happen once, the envelope checks, the blind copies, and lost or refused answers.

#include "quillmere/graph/submission.hpp"

#include "graph_write_support.hpp"
#include "quillmere/graph/desktop.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// Starts with no messages, so whatever a test finds in the state was put there through the
// provider. The folder ids serve as evidence later: a sent message must be in F-sent and a
// replaced draft in F-deleted.
constexpr const char* kSubmissionMailbox = R"({
  "folders": [
    {"id": "F-inbox", "displayName": "Inbox", "parent": null, "wellKnown": "inbox"},
    {"id": "F-drafts", "displayName": "Drafts", "parent": null, "wellKnown": "drafts"},
    {"id": "F-sent", "displayName": "Sent Items", "parent": null, "wellKnown": "sentitems"},
    {"id": "F-deleted", "displayName": "Deleted Items", "parent": null,
     "wellKnown": "deleteditems"}],
  "messages": []})";

// Copies the text byte for byte. Draft and submission records are looked up by the message's
// bytes, so any change to line ends here would lead to a different record.
support::Bytes bytes(std::string_view text) {
    return support::Bytes(text.begin(), text.end());
}

// Both arguments must be empty or end in CRLF, because the next header, or the blank line that
// ends the headers, follows directly. To and Cc name erin and finn as visible recipients and Bcc
// names gus; the envelope cases below are built around these three. An extra header also serves to
// make the bytes, and so the records, distinct.
std::string message(std::string_view from_lines, std::string_view extra = "") {
    return std::string(from_lines) +
           "To: Erin <erin@example.test>\r\nCc: finn@example.test\r\n"
           "Bcc: gus@example.test\r\nSubject: Plan\r\n"
           "Message-ID: <plan-1@contoso.example>\r\n"
           "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n" +
           std::string(extra) + "\r\nThe plan.\r\n";
}

const std::string kPlanMessage = message("From: Ann <ANN@Contoso.example>\r\n");

model::SmtpEnvelope envelope(std::vector<std::string> to) {
    return model::SmtpEnvelope{false, "ann@contoso.example", std::move(to)};
}

class SubmissionTest : public GraphTest {
  protected:
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    RemoteRef ref(std::string id) const {
        return RemoteRef{account(), std::move(id), std::nullopt};
    }

    // Starts the service over with an empty mailbox, a cleared log and whatever script the caller
    // passes in. The provider's state store is untouched, which lets a test tell what the records
    // know from what the service knows.
    void mailbox(Value extra = Value::object()) {
        extra["mailbox"] = contracts::json::parse_value(kSubmissionMailbox).value();
        fixture_->scenario(rt_, extra.dump());
    }
    // Replaces the script and clears the log; the mailbox stays.
    void script(const char* answers = "[]") { fixture_->control(rt_, "/_script", answers); }
    Value state() {
        return contracts::json::parse_value(fixture_->control(rt_, "/_state")).value();
    }

    // The store is passed in so that a test can read the records directly. A provider built the
    // same way but without this last step refuses to send, as the end of LostAndRefusedSends
    // shows.
    std::shared_ptr<GraphProvider> full(std::shared_ptr<MemoryStore> store) {
        auto p = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
        return GraphProvider::with_state_store(p, std::move(store));
    }
    // A draft of `text` in Drafts; its id.
    std::string draft(GraphProvider& p, const std::string& text) {
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a
        // failure the caller gets an empty id.
        auto saved = rt_.block_on(p.save_draft(ref("F-drafts"), bytes(text), std::nullopt));
        EXPECT_TRUE(saved) << saved.error().message();
        return saved ? saved->remote_id : std::string();
    }
    // Counts every request that is not a GET. Tests use it where the provider may read from the
    // service before it refuses and only changes are forbidden.
    std::size_t writes() {
        std::size_t n = 0;
        for (const auto& entry : fixture_->log(rt_))
            n += entry["method"] != "GET";
        return n;
    }
};

TEST_F(SubmissionTest, DraftUploadIsRecordedOnce) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    mailbox();
    const std::string id = draft(*p, kPlanMessage);
    const std::string key = submission::draft_key(bytes(kPlanMessage));
    // The record holds the folder as well as the id, and its key comes from the message's bytes
    // alone.
    EXPECT_EQ(store->values().at(key), R"({"id":")" + id + R"(","folder":"F-drafts"})");
    auto uploaded = state()["messages"][id];
    EXPECT_EQ(uploaded["isDraft"], true);
    // Rendered now because the next mailbox() clears the log; the comparison with the file comes
    // at the end.
    std::string rendered = "## upload\n" + render_writes(fixture_->log(rt_));

    // The same bytes again: the recorded draft, nothing uploaded.
    mailbox();
    auto again = rt_.block_on(p->save_draft(ref("F-drafts"), bytes(kPlanMessage), std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->remote_id, id);
    // With no request at all, the id can only have come from the store.
    EXPECT_EQ(fixture_->requests(rt_), 0u);

    // A lost answer: the upload is not confirmed, and a retry does not upload again.
    auto other = std::make_shared<MemoryStore>();
    auto q = full(other);
    mailbox(
        contracts::json::parse_value(R"({"script": [{"method": "POST", "drop": true}]})").value());
    const auto unconfirmed = ProviderError::protocol(submission::kDraftUnconfirmed);
    EXPECT_EQ(
        rt_.block_on(q->save_draft(ref("F-drafts"), bytes(kPlanMessage), std::nullopt)).error(),
        unconfirmed);
    // The script dropped one answer only, so a second upload would get through now. The record
    // kept from the first attempt is what stops it.
    EXPECT_EQ(
        rt_.block_on(q->save_draft(ref("F-drafts"), bytes(kPlanMessage), std::nullopt)).error(),
        unconfirmed);
    EXPECT_EQ(writes(), 1u);

    // A refusal leaves nothing behind: the next upload goes ahead.
    auto third = full(std::make_shared<MemoryStore>());
    mailbox(contracts::json::parse_value(
                R"({"script": [{"method": "POST", "status": 400, "json": {"error": {"code":
                "ErrorMimeContentInvalid", "message": "m"}}}]})")
                .value());
    // Unlike a lost answer, a 400 proves that no draft was created. Nothing has to block the same
    // bytes, so the next call uploads them and the write count reaches two.
    EXPECT_EQ(
        rt_.block_on(third->save_draft(ref("F-drafts"), bytes(kPlanMessage), std::nullopt)).error(),
        ProviderError::protocol(desktop::kChangeRejected));
    EXPECT_TRUE(
        rt_.block_on(third->save_draft(ref("F-drafts"), bytes(kPlanMessage), std::nullopt)));
    EXPECT_EQ(writes(), 2u);

    // A replacement discards the draft it replaces once the new one is recorded.
    mailbox();
    auto first = draft(*third, "Subject: v1\r\n\r\nx\r\n");
    auto second = rt_.block_on(
        third->save_draft(ref("F-drafts"), bytes("Subject: v2\r\n\r\nx\r\n"), ref(first)));
    ASSERT_TRUE(second) << second.error().message();
    // The replaced draft is moved to Deleted Items and not erased, so it can still be found under
    // its id.
    EXPECT_EQ(state()["messages"][first]["folder"], "F-deleted");
    EXPECT_EQ(state()["messages"][second->remote_id]["folder"], "F-drafts");
    expect_file("draft_upload.http", rendered);
}

TEST_F(SubmissionTest, SendSequenceAndRecords) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    mailbox();
    const std::string id = draft(*p, kPlanMessage);
    const std::string key = submission::submission_key(bytes(kPlanMessage));

    // Refused before the lock is waited for, and before anything is read.
    script();
    {
        // The test holds the submission lock itself. If send waited for it before checking the
        // arguments, block_on would never return. The inner scope releases the lock before the
        // real send.
        auto held = p->submission_lock().try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(rt_.block_on(p->send(bytes(kPlanMessage), envelope({"erin@example.test"}), false))
                      .error(),
                  ProviderError::unsupported(submission::kSentCopyRequired));
    }
    EXPECT_EQ(fixture_->requests(rt_), 0u);

    // Visible recipients in another case; the Bcc header's and an envelope-only recipient
    // become blind copies.
    auto receipt = rt_.block_on(p->send(bytes(kPlanMessage),
                                        envelope({"erin@example.test", "FINN@example.test",
                                                  "gus@example.test", "hal@example.test"}),
                                        true));
    ASSERT_TRUE(receipt) << receipt.error().message();
    // The receipt names the draft's own id: the message keeps it on its way from Drafts to Sent
    // Items.
    EXPECT_EQ(receipt->remote, ref(id));
    EXPECT_NE(receipt->message_id.find("plan-1@contoso.example"), std::string::npos);
    EXPECT_EQ(store->values().at(key), R"({"id":")" + id + R"(","accepted":true})");
    EXPECT_EQ(state()["messages"][id]["folder"], "F-sent");
    std::string rendered = "## send\n" + render_writes(fixture_->log(rt_));

    // The same bytes again: the sent message is no draft any more.
    script();
    EXPECT_EQ(
        rt_.block_on(p->send(bytes(kPlanMessage), envelope({"erin@example.test"}), true)).error(),
        ProviderError::conflict());
    EXPECT_EQ(writes(), 0u);

    // Bytes one byte off find no draft.
    std::string off = kPlanMessage;
    // Replaces the final line feed with a space. The length stays the same, so only a key made
    // from the content can tell the two messages apart.
    off.back() = ' ';
    EXPECT_EQ(rt_.block_on(p->send(bytes(off), envelope({"erin@example.test"}), true)).error(),
              lib::invalid_response_error());

    // The envelope against the message; every refusal comes before any write.
    struct Case {
        const char* name;
        std::string mime;
        std::vector<std::string> to;
        bool accepted;
    };
    // Several rows share the same From line, and X-Case keeps their bytes apart so that each has a
    // draft and record of its own. The last row leaves gus out of the envelope although the Bcc
    // header names him, and is accepted: To erin must be in the envelope, a Bcc address need not
    // be. It also writes Erin in another case.
    const std::vector<Case> cases{
        {"two From",
         message("From: a@example.test, ann@contoso.example\r\n"),
         {"erin@example.test", "finn@example.test"},
         false},
        {"no From", message(""), {"erin@example.test", "finn@example.test"}, false},
        {"another sender",
         message("From: bob@contoso.example\r\n"),
         {"erin@example.test", "finn@example.test"},
         false},
        {"no recipients", message("From: ann@contoso.example\r\n", "X-Case: 1\r\n"), {}, false},
        {"control character",
         message("From: ann@contoso.example\r\n", "X-Case: 2\r\n"),
         {"erin@example.test", "finn@example.test", "gus@example.test\r\nX: y"},
         false},
        {"To outside the envelope",
         message("From: ann@contoso.example\r\n", "X-Case: 3\r\n"),
         {"finn@example.test"},
         false},
        {"no blind copy",
         message("From: ann@contoso.example\r\n", "X-Case: 4\r\n"),
         {"Erin@Example.test", "finn@example.test"},
         true},
    };
    for (const auto& c : cases) {
        // The draft has to exist first. A send that finds no draft fails with the same error as a
        // bad envelope, so without the upload the refused rows would pass without testing the
        // envelope.
        draft(*p, c.mime);
        // Clears the log so that the upload just made does not count as a write of the send.
        script();
        auto sent = rt_.block_on(p->send(bytes(c.mime), envelope(c.to), true));
        EXPECT_EQ(sent.has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(sent.error(), lib::invalid_response_error()) << c.name;
            EXPECT_EQ(writes(), 0u) << c.name;
        } else {
            rendered += std::string("## ") + c.name + "\n" + render_writes(fixture_->log(rt_));
        }
    }
    expect_file("send.http", rendered);
}

TEST_F(SubmissionTest, LostAndRefusedSends) {
    auto store = std::make_shared<MemoryStore>();
    auto p = full(store);
    mailbox();
    const auto to = envelope({"erin@example.test", "finn@example.test"});
    // Counts send requests since the last script(), which clears the log. Each part below sets its
    // script after uploading the draft and so starts from zero.
    auto sends = [&] {
        std::size_t n = 0;
        for (const auto& entry : fixture_->log(rt_))
            n += entry["target"].get<std::string>().ends_with("/send");
        return n;
    };

    // The answer to the send is lost after the service sent it: never a second send.
    const std::string lost = message("From: ann@contoso.example\r\n", "X-Case: lost\r\n");
    const std::string lost_id = draft(*p, lost);
    script(R"([{"match": "/send", "drop": true}])");
    EXPECT_EQ(rt_.block_on(p->send(bytes(lost), to, true)).error(),
              ProviderError::protocol(desktop::kChangeUnconfirmed))
        << fixture_->log(rt_).dump();
    // The record stays pending because nobody knows whether the message went out. Marking it
    // refused here would let a retry deliver the message twice.
    EXPECT_EQ(store->values().at(submission::submission_key(bytes(lost))),
              R"({"id":")" + lost_id + R"(","pending":true})");
    EXPECT_EQ(rt_.block_on(p->send(bytes(lost), to, true)).error(), ProviderError::conflict());
    EXPECT_EQ(sends(), 1u);

    // A server failure: the outcome is unknown, the draft is still there, and the pending
    // record refuses the retry.
    const std::string failed = message("From: ann@contoso.example\r\n", "X-Case: 503\r\n");
    draft(*p, failed);
    script(R"([{"match": "/send", "status": 503, "headers": [["Retry-After", "1"]]}])");
    EXPECT_FALSE(rt_.block_on(p->send(bytes(failed), to, true)));
    // The single 503 is used up and the draft still exists, so the service would accept this send.
    // The refusal comes from the pending record.
    EXPECT_EQ(rt_.block_on(p->send(bytes(failed), to, true)).error(), ProviderError::conflict());
    EXPECT_EQ(sends(), 1u);

    // A definite refusal clears the way: the retry sends once and is accepted.
    const std::string refused = message("From: ann@contoso.example\r\n", "X-Case: 400\r\n");
    const std::string refused_id = draft(*p, refused);
    script(R"([{"match": "/send", "status": 400, "json": {"error": {"code": "ErrorQuota",
               "message": "m"}}}])");
    EXPECT_EQ(rt_.block_on(p->send(bytes(refused), to, true)).error(),
              ProviderError::protocol(desktop::kChangeRejected));
    // The record is marked refused and not removed. It keeps the draft's id, and the retry sends
    // that same draft: the final record has the same id with accepted.
    EXPECT_EQ(store->values().at(submission::submission_key(bytes(refused))),
              R"({"id":")" + refused_id + R"(","refused":true})");
    EXPECT_TRUE(rt_.block_on(p->send(bytes(refused), to, true)));
    EXPECT_EQ(sends(), 2u);
    EXPECT_EQ(store->values().at(submission::submission_key(bytes(refused))),
              R"({"id":")" + refused_id + R"(","accepted":true})");

    // Without a state store nothing is read or written.
    auto bare = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    script();
    // These bytes were sent a moment ago through the other provider, which would answer with a
    // conflict. This one has no store to look in, so it finds no draft and stops before making a
    // request.
    EXPECT_EQ(rt_.block_on(bare->send(bytes(refused), to, true)).error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

}  // namespace
}  // namespace quillmere::graph::testing
