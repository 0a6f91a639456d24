// Sending, flag changes, moves and deletions on the scripted service.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"

namespace quillmere::gmail::testing {
namespace {
namespace send_cases {

// Each test sets up the scripted service, calls the provider and then reads the recorded requests
// back by path. A message leaves on one of the first two paths, so the path alone tells whether it
// went as a plain submission or as a stored draft. Flag changes, moves and deletions to Trash all
// show up as posts to the third.
const std::string kSend = "/gmail/v1/users/me/messages/send";
const std::string kDraftSend = "/gmail/v1/users/me/drafts/send";
const std::string kBatch = "/gmail/v1/users/me/messages/batchModify";
// Reported for a From that differs from the envelope sender or the account, for two From
// addresses, for a Bcc header and for an empty recipient list. A To address missing from the
// envelope gives kRecipients, and a malformed address gives kRecipient.
const std::string kEnvelopeMismatch =
    "Google submission envelope does not match the prepared message";
const std::string kRecipients = "Google submission recipients do not match the prepared message";
const std::string kRecipient = "Invalid Google recipient";

support::Bytes bytes(std::string_view text) {
    return support::Bytes(text.begin(), text.end());
}

// Takes two digits at a time, so "4869" gives "Hi" and a single digit left at the end is dropped.
// The pairs must be hex digits: std::stoi throws on one such as "zz".
std::string hex_decode(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The given header lines must end in CR LF, because Subject is joined straight on. The empty line
// after Message-ID ends the headers.
std::string prepared(std::string_view headers) {
    return std::string(headers) + "Subject: hi\r\nMessage-ID: <s@example.net>\r\n\r\nbody\r\n";
}

const std::string kToAnn = prepared("From: Reader <reader@example.net>\r\nTo: ann@example.org\r\n");

// The default sender is the address connected() sets, in lower case, so an ordinary send here also
// relies on a comparison that ignores letter case.
model::SmtpEnvelope envelope(std::vector<std::string> to, std::string from = "reader@example.net") {
    model::SmtpEnvelope out;
    out.from = std::move(from);
    out.to = std::move(to);
    return out;
}

class MailSendTest : public GmailTest {
  protected:
    RemoteRef ref(std::string id) { return RemoteRef{account(), std::move(id), std::nullopt}; }

    // A failed connect is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. Tests that count requests call script() afterwards, which starts a new log.
    std::shared_ptr<GmailProvider> connected() {
        auto p = provider();
        support::AccountSettings settings;
        settings.email = "Reader@Example.net";
        EXPECT_TRUE(run(p->connect(support::Credentials::none(), settings)));
        return p;
    }

    // Compares the path without its query and keeps the order of the log, so an index into the
    // result is the order of sending.
    std::vector<Json> requests(std::string_view method, std::string_view path) {
        std::vector<Json> out;
        for (const Json& r : log()) {
            if (r["method"] == method && split(r).first == path)
                out.push_back(r);
        }
        return out;
    }
};

// The expected submission is a Bcc line, built from the envelope recipients that neither To nor Cc
// names, followed by the message byte for byte. If the headers name them all, the message goes out
// unchanged.
TEST_F(MailSendTest, SubmittedBytesAreTheBccLineAndTheMessage) {
    struct Case {
        const char* what;
        std::string message;
        std::vector<std::string> to;
        std::string bcc;
    };
    // In the second case the envelope holds bob, ann and cy; To names ann, so bob and cy remain,
    // in envelope order, on one folded header line. The first case shows that the address keeps
    // its capital B although addresses are compared without regard to case.
    const std::vector<Case> cases = {
        {"one blind recipient",
         kToAnn,
         {"ann@example.org", "Bob@example.org"},
         "Bcc: <Bob@example.org>\r\n"},
        {"two, on one line",
         kToAnn,
         {"bob@example.org", "ann@example.org", "cy@example.org"},
         "Bcc: <bob@example.org>,\r\n <cy@example.org>\r\n"},
        {"a capital To is the same recipient",
         prepared("From: reader@example.net\r\nTo: ANN@Example.org\r\nCc: dee@example.org\r\n"),
         {"ann@example.org", "dee@example.org"},
         ""},
        {"a From differing in letter case only",
         prepared("From: READER@example.NET\r\nTo: ann@example.org\r\n"),
         {"ann@example.org"},
         ""},
    };
    scenario(Json::object());
    auto p = connected();
    for (const Case& c : cases) {
        // Empties the log for this case while the provider stays connected, so the single post
        // counted below belongs to this send.
        script(Json::array());
        auto sent = run(p->send(bytes(c.message), envelope(c.to), true));
        ASSERT_TRUE(sent) << c.what << ": " << sent.error().message();
        const auto posts = requests("POST", kSend);
        ASSERT_EQ(posts.size(), 1u) << c.what;
        EXPECT_EQ(hex_decode(posts[0]["sent_hex"].get<std::string>()), c.bcc + c.message) << c.what;
        const Json body = body_of(posts[0]);
        EXPECT_EQ(body.size(), 1u) << c.what << ": raw alone";
        // Stops the test before the reference is dereferenced. The submission yields the service's
        // id under this account, while message_id stays empty.
        ASSERT_TRUE(sent->remote);
        EXPECT_FALSE(sent->remote->remote_id.empty());
        EXPECT_EQ(sent->remote->account_id, account());
        EXPECT_TRUE(sent->message_id.empty());
    }
}

// The table also fixes the order of the checks. An empty recipient list is an envelope mismatch,
// not a recipient mismatch, and the cases with a malformed address keep ann in the envelope so
// that the second address alone can be the cause.
TEST_F(MailSendTest, RefusalsBeforeAnyRequest) {
    const std::string two_from =
        prepared("From: reader@example.net, other@example.net\r\nTo: ann@example.org\r\n");
    const std::string with_bcc =
        prepared("From: reader@example.net\r\nTo: ann@example.org\r\nBcc: bob@example.org\r\n");
    // "@example.org" has 12 bytes, so this is 242 letters and the whole address has 254, the
    // longest accepted here. One more "a" in front gives the refused 255.
    const std::string long_local(254 - std::string("@example.org").size(), 'a');
    struct Case {
        const char* what;
        std::string message;
        model::SmtpEnvelope envelope;
        std::optional<ProviderError> error;  // none: passes on to the submission
    };
    // Paired below with a body that is not MIME: getting the receipt error shows that this request
    // is refused before the message is parsed.
    auto receipt_asked = envelope({"ann@example.org"});
    receipt_asked.request_delivery_receipt = true;
    const std::vector<Case> cases = {
        {"delivery receipt, even for a non-MIME message", "not mime", receipt_asked,
         ProviderError::unsupported("Gmail delivery receipt requests")},
        {"not MIME", "not mime", envelope({"ann@example.org"}),
         ProviderError::protocol("Not a valid MIME message")},
        {"From differs", kToAnn, envelope({"ann@example.org"}, "reader@example.com"),
         ProviderError::protocol(kEnvelopeMismatch)},
        {"two From", two_from, envelope({"ann@example.org"}),
         ProviderError::protocol(kEnvelopeMismatch)},
        {"a Bcc header", with_bcc, envelope({"ann@example.org", "bob@example.org"}),
         ProviderError::protocol(kEnvelopeMismatch)},
        {"no recipients", kToAnn, envelope({}), ProviderError::protocol(kEnvelopeMismatch)},
        {"To not in the envelope", kToAnn, envelope({"bob@example.org"}),
         ProviderError::protocol(kRecipients)},
        {"CR LF", kToAnn, envelope({"ann@example.org", "x@example.org\r\nBcc: y@z"}),
         ProviderError::protocol(kRecipient)},
        {"TAB", kToAnn, envelope({"ann@example.org", "x\t@example.org"}),
         ProviderError::protocol(kRecipient)},
        {"non-ASCII", kToAnn, envelope({"ann@example.org", "j\xc3\xb6rg@example.org"}),
         ProviderError::protocol(kRecipient)},
        {"255 bytes", kToAnn, envelope({"ann@example.org", "a" + long_local + "@example.org"}),
         ProviderError::protocol(kRecipient)},
        {"two addresses in one", kToAnn,
         envelope({"ann@example.org", "x@example.org> , <y@example.org"}),
         ProviderError::protocol(kRecipient)},
        {"254 bytes", kToAnn, envelope({"ann@example.org", long_local + "@example.org"}),
         std::nullopt},
    };
    scenario(Json::object());
    auto p = connected();
    for (const Case& c : cases) {
        script(Json::array());
        // Connecting may already have read the store, so the count is taken here and compared
        // afterwards. A refused message must not get as far as the draft look-up.
        const int loads = state_->loads();
        auto sent = run(p->send(bytes(c.message), c.envelope, false));
        if (c.error) {
            ASSERT_FALSE(sent) << c.what;
            EXPECT_EQ(sent.error(), *c.error) << c.what;
            EXPECT_TRUE(log().empty()) << c.what;
            EXPECT_EQ(state_->loads(), loads) << c.what << ": the store is not read";
        } else {
            EXPECT_TRUE(sent) << c.what << ": " << sent.error().message();
        }
    }
}

TEST_F(MailSendTest, EnvelopeSenderMustBeTheAccount) {
    const std::string as_other =
        prepared("From: Other <other@example.org>\r\nTo: ann@example.org\r\n");
    scenario(Json::object());
    auto p = connected();
    script(Json::array());
    const int loads = state_->loads();
    EXPECT_EQ(
        run(p->send(bytes(as_other), envelope({"ann@example.org"}, "other@example.org"), false))
            .error(),
        ProviderError::protocol(kEnvelopeMismatch));
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(state_->loads(), loads);
    // Not connected yet: the profile names the account, once.
    auto fresh = provider();
    EXPECT_EQ(
        run(fresh->send(bytes(as_other), envelope({"ann@example.org"}, "other@example.org"), false))
            .error(),
        ProviderError::protocol(kEnvelopeMismatch));
    EXPECT_TRUE(run(fresh->send(bytes(kToAnn), envelope({"ann@example.org"}), false)));
    // The refused send has already asked for the profile and the accepted one reuses the address,
    // so one read covers both.
    EXPECT_EQ(requests("GET", "/gmail/v1/users/me/profile").size(), 1u);
}

// save_draft stores the draft's id under the hash of the message bytes. A later send of the same
// bytes finds that record and submits through the draft path with the id, instead of sending a
// second, unrelated message.
TEST_F(MailSendTest, DraftsAreSentAsDrafts) {
    scenario(Json::object());
    auto p = connected();
    ASSERT_TRUE(run(p->save_draft(ref("DRAFT"), bytes(kToAnn), std::nullopt)));
    // The hash covers the message as it was saved, without the Bcc line that send puts in front.
    // Hashing the submitted bytes would miss the record whenever there is a blind recipient.
    const std::string key = "draft:" + support::hex_encode_digest(support::sha256(kToAnn));
    const std::string draft_id = state_->values().at(key)["draft_id"];
    script(Json::array());
    // A blind recipient changes the submitted bytes, not the draft they came from.
    auto sent = run(p->send(bytes(kToAnn), envelope({"ann@example.org", "bob@example.org"}), true));
    ASSERT_TRUE(sent) << sent.error().message();
    const auto posts = requests("POST", kDraftSend);
    ASSERT_EQ(posts.size(), 1u);
    const Json body = body_of(posts[0]);
    EXPECT_EQ(body["id"], draft_id);
    EXPECT_EQ(hex_decode(posts[0]["sent_hex"].get<std::string>()),
              "Bcc: <bob@example.org>\r\n" + kToAnn);
    EXPECT_TRUE(requests("POST", kSend).empty());
    EXPECT_EQ(state_->values().at(key)["draft_id"], draft_id) << "the record stays";

    // A record without a text draft id: a plain submission.
    state_->put(key, Json{{"draft_id", 5}});
    script(Json::array());
    ASSERT_TRUE(run(p->send(bytes(kToAnn), envelope({"ann@example.org"}), true)));
    EXPECT_EQ(requests("POST", kSend).size(), 1u);
}

TEST_F(MailSendTest, SizeAndAnswers) {
    scenario(Json::object());
    auto p = connected();
    const std::string bcc_line = "Bcc: <bob@example.org>\r\n";
    std::string big = kToAnn;
    // The Bcc line has 24 bytes. The padded message is 23 bytes under the limit by itself and one
    // byte over it with that line, so the refusal shows that the size is taken from what would be
    // submitted.
    big.append(kMaxMessageSize - bcc_line.size() - big.size() + 1, 'x');
    script(Json::array());
    EXPECT_EQ(
        run(p->send(bytes(big), envelope({"ann@example.org", "bob@example.org"}), false)).error(),
        ProviderError::too_large(kMaxMessageSize));
    // Exactly the limit goes on to the draft look-up.
    big.pop_back();
    // The store now fails on its next use. Seeing its error instead of the size error proves that
    // a submission of exactly the limit passed the check, without posting it.
    state_->fail_with(ProviderError::protocol("store down"));
    EXPECT_EQ(
        run(p->send(bytes(big), envelope({"ann@example.org", "bob@example.org"}), false)).error(),
        ProviderError::protocol("store down"));
    EXPECT_TRUE(log().empty());

    // The failing store stays with p. The new one has to be in place before connected() builds q.
    auto fine = std::make_shared<MemoryState>();
    state_ = fine;
    auto q = connected();
    // An empty id, a number and no id at all are each an incomplete answer, although the post
    // itself succeeded.
    for (const Json& answer : {Json{{"id", ""}}, Json{{"id", 7}}, Json::object()}) {
        script(Json::array({{{"path", kSend}, {"json", answer}}}));
        EXPECT_EQ(run(q->send(bytes(kToAnn), envelope({"ann@example.org"}), false)).error(),
                  ProviderError::protocol(lib::kIncompleteResponse))
            << answer.dump();
    }
}

// ---- changes ----

TEST(GmailMessageChanges, MoveAndFlagLabels) {
    using L = std::vector<std::string>;
    // move_labels works on the two folder ids alone, with no service behind it, so the rules can
    // be listed as plain pairs.
    struct Move {
        const char* source;
        const char* target;
        L add;
        L remove;
    };
    // Normally the target is added and the source removed. Ids starting with "quillmere:" are no
    // labels and appear in neither list. A move to All Mail takes INBOX away, and SPAM too if that
    // was the source; a move from Label_1 to TRASH also takes INBOX away but keeps Label_1. With
    // source and target equal, nothing is removed, or the label would be added and removed at
    // once.
    const std::vector<Move> moves = {
        {"INBOX", "INBOX", {"INBOX"}, {}},
        {"quillmere:all", "Label_1", {"Label_1"}, {}},
        {"SPAM", "quillmere:all", {}, {"INBOX", "SPAM"}},
        {"Label_1", "quillmere:all", {}, {"INBOX"}},
        {"Label_1", "TRASH", {"TRASH"}, {"INBOX"}},
        {"INBOX", "SPAM", {"SPAM"}, {"INBOX"}},
        {"TRASH", "INBOX", {"INBOX"}, {"TRASH"}},
        {"Label_1", "Label_2", {"Label_2"}, {"Label_1"}},
        {"quillmere:any", "Label_2", {"Label_2"}, {}},
    };
    for (const Move& m : moves) {
        EXPECT_EQ(mail::move_labels(m.source, m.target), (mail::LabelChange{m.add, m.remove}))
            << m.source << " -> " << m.target;
    }
    struct Flag {
        const char* what;
        model::FlagsPatch patch;
        L add;
        L remove;
    };
    // Gmail marks unread rather than read messages, so seen = true removes UNREAD. Fields left out
    // of the patch change nothing. Answered, forwarded and draft give no labels here, because
    // set_flags handles them separately.
    const std::vector<Flag> flags = {
        {"seen, not flagged", {.seen = true, .flagged = false}, {}, {"UNREAD", "STARRED"}},
        {"unseen, flagged", {.seen = false, .flagged = true}, {"UNREAD", "STARRED"}, {}},
        {"deleted, junk", {.deleted = true, .junk = true}, {"TRASH", "SPAM"}, {}},
        {"restored", {.deleted = false, .junk = false}, {}, {"TRASH", "SPAM"}},
        {"markers and draft only", {.answered = true, .forwarded = false, .draft = true}, {}, {}},
    };
    for (const Flag& f : flags) {
        EXPECT_EQ(mail::flag_labels(f.patch), (mail::LabelChange{f.add, f.remove})) << f.what;
    }
}

class MailChangesTest : public MailSendTest {};

// One provider goes through several stages. script() starts a new log but keeps the service's
// messages and labels, which is why a label created in one stage can be removed in the next;
// scenario() starts the service afresh.
TEST_F(MailChangesTest, FlagsMovesAndTrash) {
    scenario({{"messages", Json::array({{{"id", "a"}, {"labelIds", {"INBOX", "UNREAD", "STARRED"}}},
                                        {{"id", "b"}, {"labelIds", {"INBOX", "DRAFT"}}}})}});
    auto p = provider();
    ASSERT_TRUE(run(p->set_flags({ref("a"), ref("b")}, {.seen = true, .flagged = false})));
    auto batches = requests("POST", kBatch);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(body_of(batches[0]), (Json{{"ids", {"a", "b"}},
                                         {"addLabelIds", Json::array()},
                                         {"removeLabelIds", {"UNREAD", "STARRED"}}}));

    // Clearing a marker the account lacks creates nothing and sends nothing (Gmail refuses an
    // empty change); setting it creates the label first.
    script(Json::array());
    ASSERT_TRUE(run(p->set_flags({ref("a")}, {.answered = false})));
    EXPECT_TRUE(requests("POST", "/gmail/v1/users/me/labels").empty());
    EXPECT_TRUE(requests("POST", kBatch).empty());
    ASSERT_TRUE(run(p->set_flags({ref("a")}, {.answered = true})));
    const auto made = requests("POST", "/gmail/v1/users/me/labels");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(body_of(made[0])["name"], "Quillmere/Answered");
    // The service gave the new marker label this id. The removal below must arrive at the same id
    // by looking the label up by name.
    EXPECT_EQ(body_of(requests("POST", kBatch).at(0))["addLabelIds"], Json::array({"Label_101"}));
    script(Json::array());
    ASSERT_TRUE(run(p->set_flags({ref("a")}, {.answered = false})));
    EXPECT_EQ(body_of(requests("POST", kBatch).at(0))["removeLabelIds"],
              Json::array({"Label_101"}));

    // The draft flag is only compared: each message read once, nothing changed.
    script(Json::array());
    ASSERT_TRUE(run(p->set_flags({ref("b")}, {.draft = true})));
    EXPECT_EQ(requests("GET", "/gmail/v1/users/me/messages/b").size(), 1u);
    EXPECT_TRUE(requests("POST", kBatch).empty());
    // Message b carries DRAFT and agrees with the patch, a does not. One disagreeing message is
    // enough to refuse the call.
    EXPECT_EQ(run(p->set_flags({ref("b"), ref("a")}, {.draft = true})).error(),
              ProviderError::unsupported("Changing the Gmail draft flag directly"));

    script(Json::array());
    ASSERT_TRUE(run(p->move_messages_from({ref("a")}, ref("Label_1"), ref("TRASH"))));
    EXPECT_EQ(body_of(requests("POST", kBatch).at(0)),
              (Json{{"ids", {"a"}}, {"addLabelIds", {"TRASH"}}, {"removeLabelIds", {"INBOX"}}}));
    // Another account's row id with a valid folder id, so the account is the one reason to refuse
    // it. The empty log below covers the three refusals that follow.
    const RemoteRef foreign{LocalId::from_row_id(8).value(), "INBOX", std::nullopt};
    script(Json::array());
    EXPECT_EQ(run(p->move_messages_from({ref("a")}, ref("INBOX"), foreign)).error(),
              ProviderError::protocol(lib::kInvalidReference));
    EXPECT_EQ(run(p->move_messages_from({ref("a")}, ref("INBOX"), ref("quillmere:any"))).error(),
              ProviderError::unsupported(mail::kMovingToAnyMail));
    EXPECT_EQ(run(p->set_flags({foreign}, {.seen = true})).error(),
              ProviderError::protocol(lib::kInvalidReference));
    EXPECT_TRUE(log().empty());

    std::vector<RemoteRef> many;
    for (int i = 0; i < 2500; ++i)
        many.push_back(ref("m" + std::to_string(i)));
    scenario(Json::object());
    // Deleting is a label change that adds TRASH and removes nothing. The 2500 messages go out as
    // 1000, 1000 and 500.
    ASSERT_TRUE(run(p->delete_messages(many)));
    std::vector<std::size_t> sizes;
    for (const Json& batch : requests("POST", kBatch)) {
        const Json body = body_of(batch);
        sizes.push_back(body["ids"].size());
        EXPECT_EQ(body["addLabelIds"], Json::array({"TRASH"}));
        EXPECT_EQ(body["removeLabelIds"], Json::array());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));

    // The single-message slot moves to Trash as well; nothing is deleted for good.
    scenario({{"messages", Json::array({{{"id", "a"}, {"labelIds", {"INBOX"}}}})}});
    ASSERT_TRUE(run(p->delete_messages_permanently(ref("a"))));
    EXPECT_EQ(body_of(requests("POST", kBatch).at(0))["addLabelIds"], Json::array({"TRASH"}));
    for (const Json& r : log())
        EXPECT_NE(r["method"], "DELETE");
}

// The order is count, grant, label reads, deletions. The messages are all read before the first is
// deleted, so one that has left Trash stops the call while the others still exist.
TEST_F(MailChangesTest, PermanentDeletionProvesTrashFirst) {
    const Json trash = Json::array({{{"id", "t1"}, {"labelIds", {"TRASH"}}},
                                    {{"id", "t2"}, {"labelIds", {"TRASH"}}},
                                    {{"id", "t3"}, {"labelIds", {"INBOX"}}}});
    scenario({{"messages", trash}});
    auto p = provider();
    const ProviderError select = ProviderError::protocol("Select between 1 and 256 messages");
    EXPECT_EQ(run(mail::delete_permanently(*p, {})).error(), select);
    // The same reference 257 times: the count decides, before duplicates or the grant are looked
    // at.
    std::vector<RemoteRef> many(257, ref("t1"));
    EXPECT_EQ(run(mail::delete_permanently(*p, many)).error(), select);
    EXPECT_EQ(tokens_->grant_checks(), 0);
    EXPECT_TRUE(log().empty());

    // One left Trash: nothing is deleted.
    EXPECT_EQ(run(mail::delete_permanently(*p, {ref("t1"), ref("t2"), ref("t3")})).error(),
              ProviderError::conflict());
    EXPECT_TRUE(requests("DELETE", "/gmail/v1/users/me/messages/t1").empty());
    const auto reads = requests("GET", "/gmail/v1/users/me/messages/t1");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(split(reads[0]).second, (Pairs{{"format", "minimal"}, {"fields", "id,labelIds"}}));
    // One is gone already: the others are deleted.
    script(Json::array());
    // The service does not know "nowhere". A message that is missing counts as deleted already,
    // unlike t3 above, which exists outside Trash and causes a conflict.
    ASSERT_TRUE(run(mail::delete_permanently(*p, {ref("t1"), ref("nowhere"), ref("t2")})));
    EXPECT_EQ(requests("DELETE", "/gmail/v1/users/me/messages/t1").size(), 1u);
    EXPECT_EQ(requests("DELETE", "/gmail/v1/users/me/messages/t2").size(), 1u);
    // 256 are accepted.
    scenario(Json::object());
    std::vector<RemoteRef> most(256, ref("nowhere"));
    EXPECT_TRUE(run(mail::delete_permanently(*p, most)));

    // Without the whole-mailbox grant (the read-only registration) nothing is read.
    tokens_->refuse_grant(ProviderError::auth(cp::AuthKind::PermissionDenied));
    // Puts t1 back in Trash and empties the log, so the refused grant is the one thing in the way.
    scenario({{"messages", trash}});
    EXPECT_EQ(run(mail::delete_permanently(*p, {ref("t1")})).error(),
              ProviderError::auth(cp::AuthKind::PermissionDenied));
    EXPECT_TRUE(log().empty());
}

// Here the service itself refuses, by the scopes given in the scenario; the token source refuses
// nothing.
TEST_F(MailChangesTest, WritesUnderEachScopeSet) {
    const std::string readonly = "https://www.googleapis.com/auth/gmail.readonly";
    const std::string modify = "https://www.googleapis.com/auth/gmail.modify";
    const Json trash = Json::array({{{"id", "t1"}, {"labelIds", {"TRASH"}}}});
    const ProviderError denied = scope_refused();
    const std::string text = prepared("From: reader@example.net\r\nTo: ann@example.org\r\n");
    cp::ImportRequest request;
    request.raw = bytes(text);
    // Taken from request.raw after it is filled, so that the fingerprint belongs to the bytes
    // sent.
    request.fingerprint = support::sha256(request.raw);

    // The read-only set reaches no write; a refused insert leaves no pending receipt.
    scenario({{"messages", trash}, {"scopes", {readonly}}});
    auto p = connected();
    EXPECT_EQ(run(p->import_message(ref("INBOX"), request)).error(), denied);
    EXPECT_TRUE(state_->values().empty());
    EXPECT_EQ(run(p->set_flags({ref("t1")}, {.seen = true})).error(), denied);
    EXPECT_EQ(run(p->save_draft(ref("DRAFT"), bytes(text), std::nullopt)).error(), denied);
    EXPECT_EQ(run(p->send(bytes(text), envelope({"ann@example.org"}), false)).error(), denied);

    // gmail.modify reaches every write but deletion for good.
    scenario({{"messages", trash}, {"scopes", {modify}}});
    // The same request through the same provider and store. Created shows that the refused attempt
    // left nothing behind that gets in its way.
    EXPECT_EQ(run(p->import_message(ref("INBOX"), request))->kind(),
              cp::ImportReceipt::Kind::Created);
    EXPECT_TRUE(run(p->send(bytes(text), envelope({"ann@example.org"}), false)));
    EXPECT_EQ(run(mail::delete_permanently(*p, {ref("t1")})).error(), denied);
}

}  // namespace send_cases
}  // namespace
}  // namespace quillmere::gmail::testing
