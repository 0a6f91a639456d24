// Imports and drafts on the scripted service: receipts that make a repeated write find its
// earlier result, lost answers, refused creates, and drafts replaced or discarded.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"

namespace quillmere::gmail::testing {
namespace {
namespace write_cases {

const std::string kMessages = "/gmail/v1/users/me/messages";
const std::string kDrafts = "/gmail/v1/users/me/drafts";

support::Bytes bytes(std::string_view text) {
    return support::Bytes(text.begin(), text.end());
}

// The subject is also the Message-ID, so different subjects give messages that a search can tell
// apart. Leaving the id out takes that search away and forces the slower comparison tested in
// ImportChecksAndSearches.
std::string eml(std::string_view subject, bool with_id = true) {
    std::string out = "From: Ann <ann@example.org>\r\nTo: reader@example.net\r\nSubject: ";
    out += subject;
    out += "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n";
    if (with_id)
        out += "Message-ID: <" + std::string(subject) + "@example.org>\r\n";
    return out + "\r\nbody of " + std::string(subject) + "\r\n";
}

// The fingerprint must be the digest of exactly these bytes, as the import checks it before
// anything else is done. The default flags say seen, so by default no UNREAD label is expected.
cp::ImportRequest import_of(std::string_view text, model::Flags flags = {.seen = true}) {
    cp::ImportRequest request;
    request.raw = bytes(text);
    request.fingerprint = support::sha256(request.raw);
    request.meta.flags = flags;
    return request;
}

// The key depends on the message bytes alone, not on the folder. That is how a second import into
// another folder finds the receipt of the first.
std::string import_key(std::string_view text) {
    return "mail-import:" + support::hex_encode_digest(support::sha256(text));
}

// A separate prefix keeps the draft receipt of a text apart from its import receipt, which has a
// different shape.
std::string draft_key(std::string_view text) {
    return "draft:" + support::hex_encode_digest(support::sha256(text));
}

const Json kLabels = {{"labels", Json::array({{{"id", "Label_1"}, {"name", "Projekt"}}})}};

class MailWritesTest : public GmailTest {
  protected:
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }

    // Logged requests of the method whose path is `path` exactly.
    std::vector<Json> requests(std::string_view method, std::string_view path) {
        // The match on the whole path matters: "/batchModify" and single messages sit under
        // kMessages, and counting them would spoil the checks that nothing was inserted.
        std::vector<Json> out;
        for (const Json& r : log()) {
            if (r["method"] == method && split(r).first == path)
                out.push_back(r);
        }
        return out;
    }

    // The draft id the receipt of `text` names.
    std::string receipt_draft(std::string_view text) {
        // A draft has an id of its own beside the id of its message, and the PUT and DELETE paths
        // use the draft's. Call this only once the save has completed, since a pending receipt has
        // no draft_id.
        return state_->values().at(draft_key(text))["draft_id"].get<std::string>();
    }

    // Counts by a real request through the provider's transport, so each call adds a GET to the
    // log. Tests that count listings have to allow for it.
    std::size_t listed_drafts(GmailProvider& p) {
        std::vector<std::string> path{"drafts"};
        return run(transport::list_collection(p.transport(), transport::GoogleApi::Gmail,
                                              std::move(path), {}, "drafts"))
            .value()
            .size();
    }
};

// ---- imports ----

TEST_F(MailWritesTest, ImportOnceThenFindTheReceipt) {
    scenario(kLabels);
    auto p = provider();
    cp::ImportRequest request =
        import_of(eml("one"), {.seen = false, .flagged = true, .deleted = true, .junk = false});
    // Projekt exists as Label_1, while Neu has no label yet and must be created before the insert
    // can name it; it becomes Label_101.
    request.meta.keywords = {"Projekt", "Neu"};
    auto made = run(p->import_message(ref("INBOX"), request));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->kind(), cp::ImportReceipt::Kind::Created);
    const auto inserts = requests("POST", kMessages);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(split(inserts[0]).second, (Pairs{{"internalDateSource", "dateHeader"}}));
    const Json body = body_of(inserts[0]);
    ASSERT_EQ(body.size(), 2u);
    // The flags turn into labels with one inversion: not seen adds UNREAD, flagged adds STARRED
    // and deleted adds TRASH. junk is false, so no spam label follows.
    EXPECT_EQ(body["labelIds"],
              Json::array({"Label_1", "Label_101", "INBOX", "UNREAD", "STARRED", "TRASH"}))
        << "keywords (Neu created), the folder, then the flags";
    EXPECT_EQ(mail::decode_raw(body["raw"].get<std::string>()).value(), request.raw);
    // A completed receipt replaces the pending mark and names the message, so a repeated import
    // can go straight to it.
    EXPECT_EQ(state_->values().at(import_key(eml("one"))),
              (Json{{"account_id", "7"},
                    {"remote_id", made->remote().remote_id},
                    {"remote_rev", nullptr}}));

    // Again, into another folder: the receipt's message, checked by its bytes, gains the label.
    script(Json::array());
    auto again = run(p->import_message(ref("Label_1"), request));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, cp::ImportReceipt::existing(made->remote()));
    EXPECT_TRUE(requests("POST", kMessages).empty());
    EXPECT_EQ(body_of(requests("POST", kMessages + "/batchModify").at(0))["addLabelIds"],
              Json::array({"Label_1"}));

    // The receipt's message was deleted in Gmail: NotFound, nothing imported again.
    change(Json::array({{{"delete", made->remote().remote_id}}}));
    script(Json::array());
    // The receipt outlives the message. Importing again here would bring back mail that had been
    // deleted on purpose.
    EXPECT_EQ(run(p->import_message(ref("INBOX"), request)).error(), ProviderError::not_found());
    EXPECT_TRUE(requests("POST", kMessages).empty());
}

TEST_F(MailWritesTest, ImportWhoseAnswerWasLostIsFoundAgain) {
    scenario(kLabels);
    auto p = provider();
    const cp::ImportRequest request = import_of(eml("lost"));
    // "apply" lets the service carry out the insert and "drop" then loses the answer, so the
    // message exists although the caller sees a network failure.
    script(
        Json::array({{{"path", kMessages}, {"method", "POST"}, {"apply", true}, {"drop", true}}}));
    auto lost = run(p->import_message(ref("INBOX"), request));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), ProviderError::Kind::Network);
    // The pending mark is written before the request goes out. If it came afterwards, a lost
    // answer would leave no trace and the retry would insert a second copy.
    EXPECT_EQ(state_->values().at(import_key(eml("lost"))), (Json{{"pending", true}}));
    auto found = run(p->import_message(ref("INBOX"), request));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(requests("POST", kMessages).size(), 1u) << "the lost insert only, never a second";
    EXPECT_EQ(state_->values().at(import_key(eml("lost")))["remote_id"], found->remote().remote_id);

    // Lost before Gmail stored it: the pending receipt finds no copy and stays a Conflict.
    const cp::ImportRequest other = import_of(eml("gone"));
    // The same loss without "apply": nothing is stored, though from the outside it looks exactly
    // like the case above.
    script(Json::array({{{"path", kMessages}, {"method", "POST"}, {"drop", true}}}));
    EXPECT_FALSE(run(p->import_message(ref("INBOX"), other)));
    EXPECT_EQ(run(p->import_message(ref("INBOX"), other)).error(), ProviderError::conflict());
    // Asked twice because the first conflict must not clear the pending mark. If it did, this call
    // would insert although the outcome of the first request is still open.
    EXPECT_EQ(run(p->import_message(ref("INBOX"), other)).error(), ProviderError::conflict());
    EXPECT_EQ(requests("POST", kMessages).size(), 1u);
}

TEST_F(MailWritesTest, RefusedInsertLeavesNoPendingReceipt) {
    struct Case {
        const char* what;
        Json answer;
        bool receipt_stays;
    };
    // What counts is whether the refusal is certain. After 400 or 403 nothing was stored, so the
    // receipt goes and a retry may insert. After 500 the message may exist, so the receipt stays
    // and blocks a second insert.
    const std::vector<Case> cases = {
        {"400", {{"status", 400}, {"reason", "invalidArgument"}}, false},
        {"403 denied", {{"status", 403}, {"reason", "insufficientPermissions"}}, false},
        {"500, outcome unknown", {{"status", 500}, {"reason", "backendError"}}, true},
    };
    for (const Case& c : cases) {
        scenario(kLabels);
        auto p = provider();
        // The case name is part of the text and therefore of the receipt key. state_ lives on
        // across the loop, so equal texts would meet the receipt of an earlier case.
        const std::string text = eml(std::string("refused ") + c.what);
        Json answer = c.answer;
        answer["path"] = kMessages;
        answer["method"] = "POST";
        script(Json::array({answer}));
        EXPECT_FALSE(run(p->import_message(ref("INBOX"), import_of(text)))) << c.what;
        EXPECT_EQ(state_->values().contains(import_key(text)), c.receipt_stays) << c.what;
        auto retry = run(p->import_message(ref("INBOX"), import_of(text)));
        // The scripted answer is used up by the first call, so this one reaches the ordinary
        // service. It succeeds exactly when no pending receipt stands in the way.
        EXPECT_EQ(retry.has_value(), !c.receipt_stays) << c.what;
        if (!c.receipt_stays) {
            EXPECT_EQ(retry->kind(), cp::ImportReceipt::Kind::Created) << c.what;
        }
    }
}

TEST_F(MailWritesTest, ImportChecksAndSearches) {
    scenario(kLabels);
    auto p = provider();
    // All Mail: no folder label, one copy search.
    auto all = run(p->import_message(ref("quillmere:all"), import_of(eml("all"))));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(body_of(requests("POST", kMessages).at(0))["labelIds"], Json::array());
    // All Mail has no folder of its own to search first, so a single search over the mailbox is
    // enough.
    EXPECT_EQ(requests("GET", kMessages).size(), 1u);

    // Without a Message-ID and without a receipt nothing is read before the insert; with a
    // pending receipt the folder and then the mailbox are read whole.
    scenario(Json{{"messages", Json::array({{{"id", "m1"}, {"labelIds", {"SENT"}}}})}});
    const std::string bare = eml("bare", false);
    ASSERT_TRUE(run(p->import_message(ref("INBOX"), import_of(bare))));
    EXPECT_TRUE(requests("GET", kMessages).empty());
    scenario(Json{{"messages", Json::array({{{"id", "m1"}, {"labelIds", {"SENT"}}}})}});
    const std::string pending = eml("pending", false);
    // Sets up by hand the state that a lost answer leaves behind, for a message that has no
    // Message-ID to search for.
    state_->put(import_key(pending), Json{{"pending", true}});
    EXPECT_EQ(run(p->import_message(ref("INBOX"), import_of(pending))).error(),
              ProviderError::conflict());
    // One listing for the folder and one for the mailbox. m1 carries only SENT, so the folder pass
    // has nothing to compare and its bytes are fetched once, in the second pass.
    EXPECT_EQ(requests("GET", kMessages).size(), 2u);
    EXPECT_EQ(requests("GET", kMessages + "/m1").size(), 1u) << "its bytes were compared";

    // Checks made before the receipt is read.
    scenario(kLabels);
    const int loads = state_->loads();
    cp::ImportRequest wrong = import_of(eml("x"));
    // Flipping one bit is enough to make the digest disagree with the bytes.
    wrong.fingerprint[0] ^= 1;
    EXPECT_EQ(run(p->import_message(ref("INBOX"), wrong)).error(),
              ProviderError::protocol("MIME fingerprint mismatch"));
    std::string big(kMaxMessageSize + 1, 'x');
    EXPECT_EQ(run(p->import_message(ref("INBOX"), import_of(big))).error(),
              ProviderError::too_large(kMaxMessageSize));
    // The count of loads is unchanged, which proves that both refusals came before the store was
    // asked.
    EXPECT_EQ(state_->loads(), loads);
    // The fixture's account is 7, so a reference under 8 belongs to someone else even though its
    // folder name is valid.
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "INBOX", std::nullopt};
    EXPECT_EQ(run(p->import_message(foreign, import_of(eml("x")))).error(),
              ProviderError::protocol(lib::kInvalidReference));
    // Exactly the limit passes on to the receipt.
    big.pop_back();
    // The failing store works as a marker: getting its error, and not the size error, shows that a
    // message of exactly kMaxMessageSize passed the check and went on to the receipt.
    state_->fail_with(ProviderError::protocol("store down"));
    EXPECT_EQ(run(p->import_message(ref("INBOX"), import_of(big))).error(),
              ProviderError::protocol("store down"));
    EXPECT_TRUE(log().empty());
}

// ---- drafts ----

TEST_F(MailWritesTest, DraftsSavedOnceAndReplaced) {
    scenario(Json::object());
    auto p = provider();
    auto first = run(p->save_draft(ref("DRAFT"), bytes(eml("d1")), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    const auto posts = requests("POST", kDrafts);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(mail::decode_raw(body_of(posts[0])["message"]["raw"].get<std::string>()).value(),
              bytes(eml("d1")));
    EXPECT_EQ(split(requests("GET", kDrafts).at(0)).second, (Pairs{{"maxResults", "50"}}));
    const Json receipt = state_->values().at(draft_key(eml("d1")));
    EXPECT_EQ(receipt["remote"]["remote_id"], first->remote_id);
    EXPECT_TRUE(receipt["draft_id"].is_string());

    scenario(Json::object());
    // The receipt says the draft was saved, but its message can't be found. Posting again could
    // undo a deletion or make a duplicate, so the save stops with a conflict.
    EXPECT_EQ(run(p->save_draft(ref("DRAFT"), bytes(eml("d1")), std::nullopt)).error(),
              ProviderError::conflict())
        << "the fixture's mailbox was reset: the receipt's content is nowhere";
    scenario(Json::object());
    auto a = run(p->save_draft(ref("DRAFT"), bytes(eml("a")), std::nullopt));
    ASSERT_TRUE(a);
    auto same = run(p->save_draft(ref("DRAFT"), bytes(eml("a")), std::nullopt));
    // The repeated save returns the reference from the receipt, so the caller can't tell it from
    // the first one.
    EXPECT_EQ(same.value(), *a);
    EXPECT_EQ(requests("POST", kDrafts).size(), 1u) << "the second save posts nothing";

    auto b = run(p->save_draft(ref("DRAFT"), bytes(eml("b")), *a));
    ASSERT_TRUE(b) << b.error().message();
    // Replacing keeps the draft but gives it a new message, so the reference changes while the PUT
    // goes to the draft id stored for "a". Callers must go on with the new reference.
    EXPECT_NE(*b, *a);
    const auto puts = requests("PUT", kDrafts + "/" + receipt_draft(eml("a")));
    EXPECT_EQ(puts.size(), 1u);
    EXPECT_EQ(listed_drafts(*p), 1u);

    // The replaced draft is gone: nothing is sent.
    scenario(Json::object());
    EXPECT_EQ(run(p->save_draft(ref("DRAFT"), bytes(eml("c")), ref("nothing"))).error(),
              ProviderError::conflict());
    EXPECT_TRUE(requests("POST", kDrafts).empty());
    EXPECT_TRUE(requests("PUT", kDrafts).empty());
    // No pending receipt may remain here. Nothing was sent, and a leftover mark would make a later
    // save of the same text fail.
    EXPECT_FALSE(state_->values().contains(draft_key(eml("c"))));
}

TEST_F(MailWritesTest, DraftSavedWhileTheReplacedOneStayedLeavesOne) {
    scenario(Json::object());
    auto p = provider();
    auto old = run(p->save_draft(ref("DRAFT"), bytes(eml("old")), std::nullopt));
    ASSERT_TRUE(old);
    // The new content was saved before, its answer lost.
    script(Json::array({{{"path", kDrafts}, {"method", "POST"}, {"apply", true}, {"drop", true}}}));
    EXPECT_FALSE(run(p->save_draft(ref("DRAFT"), bytes(eml("new")), std::nullopt)));
    // The lost answer still created its draft, so the mailbox now holds the old and the new one
    // side by side.
    EXPECT_EQ(listed_drafts(*p), 2u);
    auto replaced = run(p->save_draft(ref("DRAFT"), bytes(eml("new")), *old));
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(listed_drafts(*p), 1u);
    // The new content is already there, so the old draft is deleted. Writing the new text over it
    // with PUT would leave the same content in two drafts.
    EXPECT_EQ(requests("DELETE", kDrafts + "/" + receipt_draft(eml("old"))).size(), 1u);
    EXPECT_TRUE(requests("PUT", kDrafts + "/" + receipt_draft(eml("old"))).empty());
}

TEST_F(MailWritesTest, DraftAnswersAndRefusals) {
    scenario(Json::object());
    auto p = provider();
    // An answer without its message: the pending receipt stays, and the retry finds the draft.
    script(Json::array(
        {{{"path", kDrafts}, {"method", "POST"}, {"apply", true}, {"json", {{"id", "r1"}}}}}));
    EXPECT_EQ(run(p->save_draft(ref("DRAFT"), bytes(eml("half")), std::nullopt)).error(),
              ProviderError::protocol(lib::kIncompleteResponse));
    EXPECT_EQ(state_->values().at(draft_key(eml("half"))), (Json{{"pending", true}}));
    auto found = run(p->save_draft(ref("DRAFT"), bytes(eml("half")), std::nullopt));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(state_->values().at(draft_key(eml("half")))["remote"]["remote_id"], found->remote_id);
    // The retry took over the draft that the incomplete answer had created; a second post would
    // make the count 2.
    EXPECT_EQ(listed_drafts(*p), 1u);

    // A create refused for certain leaves no pending receipt behind.
    script(Json::array(
        {{{"path", kDrafts}, {"method", "POST"}, {"status", 400}, {"reason", "invalidArgument"}}}));
    EXPECT_FALSE(run(p->save_draft(ref("DRAFT"), bytes(eml("refused")), std::nullopt)));
    EXPECT_FALSE(state_->values().contains(draft_key(eml("refused"))));
    // Works only because the refusal cleared its receipt. A pending one would send this save
    // looking for a copy that doesn't exist.
    EXPECT_TRUE(run(p->save_draft(ref("DRAFT"), bytes(eml("refused")), std::nullopt)));

    // Refused before the write lock is taken, and before any request.
    scenario(Json::object());
    {
        // The permit is held until the closing brace. A save that asked for the lock before
        // checking the folder would wait here for a permit that isn't given back, instead of
        // returning its error.
        auto held = run(transport::acquire_request_permit(p->write_lock()));
        EXPECT_EQ(run(p->save_draft(ref("INBOX"), bytes(eml("x")), std::nullopt)).error(),
                  ProviderError::unsupported("Save Google drafts in Drafts"));
    }
    EXPECT_EQ(
        run(p->save_draft(ref("DRAFT"), support::Bytes(kMaxMessageSize + 1, 'x'), std::nullopt))
            .error(),
        ProviderError::too_large(kMaxMessageSize));
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "m", std::nullopt};
    EXPECT_EQ(run(p->save_draft(ref("DRAFT"), bytes(eml("x")), foreign)).error(),
              ProviderError::protocol(lib::kInvalidReference));
    // Covers the three refusals above: the wrong folder, a text one byte over the limit and a
    // foreign reference were all turned down without a request.
    EXPECT_TRUE(log().empty());
}

TEST_F(MailWritesTest, DiscardDrafts) {
    scenario(Json::object());
    auto p = provider();
    auto a = run(p->save_draft(ref("DRAFT"), bytes(eml("a")), std::nullopt)).value();
    auto b = run(p->save_draft(ref("DRAFT"), bytes(eml("b")), std::nullopt)).value();
    ASSERT_EQ(listed_drafts(*p), 2u);
    script(Json::array());
    // The reference in the middle matches no draft. It is passed over, and b after it must still
    // be deleted.
    ASSERT_TRUE(run(p->discard_drafts({a, ref("no-draft"), b})));
    EXPECT_EQ(listed_drafts(*p), 0u);
    EXPECT_EQ(requests("GET", kDrafts).size(), 2u) << "one listing for all, one to count";

    auto c = run(p->save_draft(ref("DRAFT"), bytes(eml("c")), std::nullopt)).value();
    // The path ends in a slash and names no draft id, so the answer applies to the delete without
    // the test having to look the id up.
    script(Json::array({{{"path", kDrafts + "/"},
                         {"method", "DELETE"},
                         {"status", 404},
                         {"reason", "notFound"}}}));
    EXPECT_TRUE(run(p->discard_drafts({c}))) << "already deleted in Gmail";
    script(Json::array({{{"path", kDrafts + "/"},
                         {"method", "DELETE"},
                         {"status", 403},
                         {"reason", "insufficientPermissions"}}}));
    // The scripted 404 deleted nothing, so c can be discarded once more. This time the refusal is
    // real: only "already gone" counts as success, and a denied permission must reach the caller
    // with its status and reason.
    EXPECT_EQ(run(p->discard_drafts({c})).error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied,
                                  "Google refused the request (HTTP 403, insufficientPermissions): "
                                  "Scripted refusal."));
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "m", std::nullopt};
    script(Json::array());
    // The foreign reference stands second, yet the log stays empty: all references are checked
    // before the first request. Otherwise c would be deleted by a call that then reports failure.
    EXPECT_EQ(run(p->discard_drafts({c, foreign})).error(),
              ProviderError::protocol(lib::kInvalidReference));
    EXPECT_TRUE(log().empty());
}

}  // namespace write_cases
}  // namespace
}  // namespace quillmere::gmail::testing
