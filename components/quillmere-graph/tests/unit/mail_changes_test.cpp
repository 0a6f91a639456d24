// The mail changes of a full-access provider on the scripted service: flag bodies, moves,
// deletion into Deleted Items, discarding drafts, and how a write's failures come back.

#include "graph_write_support.hpp"
#include "quillmere/graph/desktop.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// F-archive has no well-known name and is reached by its id. Three drafts let a test discard two
// and see that the third stays.
constexpr const char* kChangesMailbox = R"({
  "folders": [
    {"id": "F-inbox", "displayName": "Inbox", "parent": null, "wellKnown": "inbox"},
    {"id": "F-drafts", "displayName": "Drafts", "parent": null, "wellKnown": "drafts"},
    {"id": "F-sent", "displayName": "Sent Items", "parent": null, "wellKnown": "sentitems"},
    {"id": "F-deleted", "displayName": "Deleted Items", "parent": null,
     "wellKnown": "deleteditems"},
    {"id": "F-archive", "displayName": "Archief", "parent": null}],
  "messages": [
    {"id": "M-1", "folder": "F-inbox", "mime": "Subject: one\r\n\r\nx\r\n"},
    {"id": "M-2", "folder": "F-inbox", "mime": "Subject: two\r\n\r\nx\r\n"},
    {"id": "D-1", "folder": "F-drafts", "isDraft": true, "mime": "Subject: d1\r\n\r\nx\r\n"},
    {"id": "D-2", "folder": "F-drafts", "isDraft": true, "mime": "Subject: d2\r\n\r\nx\r\n"},
    {"id": "D-3", "folder": "F-drafts", "isDraft": true, "mime": "Subject: d3\r\n\r\nx\r\n"}]})";

class MailChangesTest : public GraphTest {
  protected:
    // Row id 7 is the account provider() uses; a reference with another one is refused.
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    RemoteRef ref(std::string id) const {
        return RemoteRef{account(), std::move(id), std::nullopt};
    }

    // Puts the messages back in their starting folders and empties the request log. The extra
    // members, such as a script or a page size, sit beside the mailbox in the scenario, and a
    // "mailbox" among them would be replaced.
    void mailbox(Value extra = Value::object()) {
        extra["mailbox"] = contracts::json::parse_value(kChangesMailbox).value();
        fixture_->scenario(rt_, extra.dump());
    }
    // Asks the service for its own state instead of the provider, so it shows what a write really
    // did. Control calls do not appear in the request log and leave the counts alone.
    std::string folder_of(const std::string& id) {
        auto state = contracts::json::parse_value(fixture_->control(rt_, "/_state")).value();
        return state["messages"][id]["folder"].get<std::string>();
    }
    std::shared_ptr<GraphProvider> full() {
        return provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    }
};

TEST_F(MailChangesTest, FlagPatches) {
    struct Case {
        const char* name;
        model::FlagsPatch patch;
        std::vector<std::string> messages;
        std::optional<ProviderError> error;
    };
    const auto flag_change = ProviderError::unsupported("Microsoft flag change");
    // Some values pass without being a supported change: answered=false and draft=true succeed,
    // while answered=true and draft=false are refused. One unsupported flag refuses the whole
    // patch, so junk fails even beside seen, which succeeds alone. An empty message list is a
    // success.
    const std::vector<Case> cases{
        {"seen only", {.seen = true}, {"M-1", "M-2"}, std::nullopt},
        {"unflag only", {.flagged = false}, {"M-1"}, std::nullopt},
        {"flag and unread", {.seen = false, .flagged = true}, {"M-2"}, std::nullopt},
        {"answered false with seen", {.seen = true, .answered = false}, {"M-1"}, std::nullopt},
        {"draft true only", {.draft = true}, {"M-1"}, std::nullopt},
        {"nothing set", {}, {"M-1"}, std::nullopt},
        {"empty list", {.seen = true}, {}, std::nullopt},
        {"junk with seen", {.seen = true, .junk = true}, {"M-1"}, flag_change},
        {"answered", {.answered = true}, {"M-1"}, flag_change},
        {"forwarded", {.forwarded = true}, {"M-1"}, flag_change},
        {"deleted", {.deleted = true}, {"M-1"}, flag_change},
        {"draft false", {.draft = false}, {"M-1"}, flag_change},
        {"empty id", {.seen = true}, {"M-1", ""}, lib::invalid_response_error()},
        {"id of 4097 bytes",
         {.seen = true},
         {std::string(4097, 'x')},
         lib::invalid_response_error()},
        // The first message stays patched; the missing one ends the call.
        {"second missing", {.seen = true}, {"M-1", "M-gone", "M-2"}, ProviderError::not_found()},
    };
    // One provider serves all cases; what separates them is the mailbox reloaded in the loop.
    auto p = full();
    std::string rendered;
    for (const auto& c : cases) {
        mailbox();
        std::vector<RemoteRef> refs;
        for (const auto& id : c.messages)
            refs.push_back(ref(id));
        auto done = rt_.block_on(p->set_flags(refs, c.patch));
        if (c.error) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error(), *c.error) << c.name;
        } else {
            // The message is built only when the check fails, so error() is not read from a
            // success.
            EXPECT_TRUE(done) << c.name << ": " << done.error().message();
        }
        auto log = fixture_->log(rt_);
        // Flags are written without reading the message first.
        EXPECT_TRUE(read_targets(log).empty()) << c.name;
        // A case that writes nothing still leaves its heading. The order of the cases is the order
        // in the expected file, so adding or moving one changes set_flags.http.
        rendered += std::string("## ") + c.name + "\n" + render_writes(log);
    }
    // Another account's message is refused before anything is written.
    mailbox();
    RemoteRef foreign{LocalId::from_row_id(8).value(), "M-1", std::nullopt};
    // M-2 is valid and comes first, yet nothing is sent: the accounts of the whole list are
    // checked before the first write. A missing message, by contrast, is found only when its turn
    // comes.
    EXPECT_EQ(rt_.block_on(p->set_flags({ref("M-2"), foreign}, {.seen = true})).error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    expect_file("set_flags.http", rendered);
}

TEST_F(MailChangesTest, MovesDeletionsAndDrafts) {
    auto p = full();
    std::string rendered;

    mailbox();
    EXPECT_TRUE(rt_.block_on(p->move_messages({ref("M-1")}, ref("F-archive"))));
    EXPECT_EQ(folder_of("M-1"), "F-archive");
    // A move also reads the message once, asking for its change key and parent folder among other
    // fields. The commas of the field list travel as %2C.
    EXPECT_EQ(read_targets(fixture_->log(rt_)),
              std::vector<std::string>{"/v1.0/me/messages/M-1?%24select=id%2CchangeKey%"
                                       "2CreceivedDateTime%2CisRead%2CisDraft%2Cflag%"
                                       "2Ccategories%2CparentFolderId"});
    // Must be taken before the next mailbox() call, which empties the log.
    rendered += "## move\n" + render_writes(fixture_->log(rt_));

    // The moved messages' references as the service answers them.
    mailbox();
    auto moved =
        rt_.block_on(desktop::move_message(*p, {ref("M-1"), ref("M-2")}, ref("F-archive")));
    ASSERT_TRUE(moved) << moved.error().message();
    // One reference comes back for each message, in the order asked: the second is M-2, with a
    // revision filled in. These writes are not added to the expected file.
    ASSERT_EQ(moved->size(), 2u);
    EXPECT_EQ((*moved)[1].remote_id, "M-2");
    EXPECT_TRUE((*moved)[1].remote_rev);

    mailbox();
    // The second argument asks for permanent deletion, which is refused before any request.
    EXPECT_EQ(rt_.block_on(p->delete_messages({ref("M-1")}, true)).error(),
              ProviderError::unsupported("Microsoft permanent deletion"));
    EXPECT_EQ(fixture_->requests(rt_), 0u);
    // Unlike the call above this one succeeds, but the message is moved to Deleted Items, not
    // erased: M-2 is still there, in F-deleted.
    EXPECT_TRUE(rt_.block_on(p->delete_messages_permanently(ref("M-2"))));
    EXPECT_EQ(folder_of("M-2"), "F-deleted");
    // The first read looks up the id of Deleted Items by its well-known name.
    EXPECT_EQ(read_targets(fixture_->log(rt_)).front(),
              "/v1.0/me/mailFolders/deleteditems?%24select=id");
    rendered += "## delete permanently\n" + render_writes(fixture_->log(rt_));

    // One message that is no draft among three drafts: none of them moves.
    mailbox();
    // M-1 is third in the list, after two real drafts, so an empty write log shows that the draft
    // state is checked before the first move.
    EXPECT_EQ(
        rt_.block_on(p->discard_drafts({ref("D-1"), ref("D-2"), ref("M-1"), ref("D-3")})).error(),
        ProviderError::conflict());
    EXPECT_EQ(render_writes(fixture_->log(rt_)), "");
    EXPECT_EQ(folder_of("D-1"), "F-drafts");
    // The mailbox is not reloaded, so the log still covers the refused call above. As that wrote
    // nothing, the rendered section holds only the moves of D-1 and D-3.
    EXPECT_TRUE(rt_.block_on(p->discard_drafts({ref("D-1"), ref("D-3")})));
    EXPECT_EQ(folder_of("D-1"), "F-deleted");
    // D-2 was named only in the refused call and has to stay where it was.
    EXPECT_EQ(folder_of("D-2"), "F-drafts");
    rendered += "## discard drafts\n" + render_writes(fixture_->log(rt_));
    expect_file("moves.http", rendered);
}

TEST_F(MailChangesTest, WriteFailures) {
    auto tokens = std::make_shared<CountingTokens>();
    auto p = provider(tokens, DefaultUser(), true);
    // Scripts one answer for PATCH. Doubled braces are literal ones for fmt. The extra text lands
    // inside the script entry, after its "json" member, so it must begin with a comma, as the
    // Retry-After case does.
    const auto patch = [](long status, const char* extra = "") {
        return fmt::format(R"({{"script": [{{"method": "PATCH", "status": {}, "json": {{"error":
            {{"code": "X", "message": "m"}}}}{}}}]}})",
                           status, extra);
    };
    struct Case {
        std::string scenario;
        ProviderError error;
    };
    // 400 and 500 come back as the same rejection, and 409 and 412 as the same conflict. A dropped
    // connection is reported as unconfirmed, since the service may already have applied the
    // change. A success status with an unreadable body is still an error.
    const std::vector<Case> cases{
        {patch(500), ProviderError::protocol(desktop::kChangeRejected)},
        {patch(400), ProviderError::protocol(desktop::kChangeRejected)},
        {patch(403), ProviderError::refused("Microsoft Graph rejected the request (HTTP 403, X)")},
        {patch(404), ProviderError::not_found()},
        {patch(409), ProviderError::conflict()},
        {patch(412), ProviderError::conflict()},
        {patch(401), ProviderError::auth(cp::AuthKind::SignInRequired)},
        {patch(429, R"(, "headers": [["Retry-After", "7"]])"),
         ProviderError::throttled(std::chrono::seconds(7), {})},
        {R"({"script": [{"method": "PATCH", "drop": true}]})",
         ProviderError::protocol(desktop::kChangeUnconfirmed)},
        {R"({"script": [{"method": "PATCH", "status": 200, "body": "not json"}]})",
         lib::invalid_response_error()},
    };
    for (const auto& c : cases) {
        auto scenario = contracts::json::parse_value(c.scenario).value();
        mailbox(scenario);
        // Two messages are sent so that the request count can show whether the call went on after
        // the first failed.
        auto done = rt_.block_on(p->set_flags({ref("M-1"), ref("M-2")}, {.seen = true}));
        ASSERT_FALSE(done) << c.scenario;
        // Only the kind of a throttled error is compared, so the seven seconds from Retry-After
        // are not checked here.
        if (c.error.kind() == ProviderError::Kind::Throttled)
            EXPECT_EQ(done.error().kind(), ProviderError::Kind::Throttled) << c.scenario;
        else
            EXPECT_EQ(done.error(), c.error) << c.scenario;
        // One attempt, never repeated, and the second message is not touched.
        EXPECT_EQ(fixture_->requests(rt_), 1u) << c.scenario;
    }
    // The token source is shared by all the cases, and only the 401 says that the token itself was
    // bad. It is handed back once, and the write is not tried again with a new one.
    EXPECT_EQ(tokens->discarded().size(), 1u);

    // A change key travels as a weak entity tag; one that cannot be a header value is refused.
    mailbox();
    auto sent = rt_.block_on(desktop::send_change(
        *p, desktop::Method::Patch, {"me", "messages", "M-1"}, Value::object(), "CQAAAB+k=="));
    EXPECT_TRUE(sent) << sent.error().message();
    auto log = fixture_->log(rt_);
    // The key is wrapped as W/"..." and otherwise unchanged, with its "+" and "=" kept.
    EXPECT_EQ(log[0]["headers"]["If-Match"], "W/\"CQAAAB+k==\"");
    // The line break inside this key would end the If-Match header and begin another line.
    EXPECT_EQ(
        rt_.block_on(desktop::send_change(*p, desktop::Method::Patch, {"me", "messages", "M-1"},
                                          Value::object(), "bad\r\nkey"))
            .error(),
        lib::invalid_response_error());
}

TEST_F(MailChangesTest, SynchronisationRounds) {
    auto p = full();
    // With one message a page, the two inbox messages need two pages.
    mailbox(parse_json(R"({"page_size": 1})"));
    auto first =
        rt_.block_on(p->sync_messages(ref("F-inbox"), std::nullopt, model::SyncWindow::all()));
    ASSERT_TRUE(first) << first.error().message();
    // A single call follows the pages to the end and returns both messages together.
    ASSERT_EQ(first->envelopes.size(), 2u);
    EXPECT_EQ(first->envelopes[0].remote.remote_id, "M-1");
    EXPECT_TRUE(first->envelopes[0].remote.remote_rev);
    EXPECT_EQ(first->envelopes[1].folder, ref("F-inbox"));
    // Without a checkpoint the round is a full listing: everything arrives as envelopes, with
    // nothing to remove or update.
    EXPECT_TRUE(first->removals.empty() && first->updates.empty());
    auto log = fixture_->log(rt_);
    ASSERT_EQ(log.size(), 2u);  // one message a page, then the delta link
    EXPECT_EQ(log[0]["target"],
              "/v1.0/me/mailFolders/F-inbox/messages/delta?%24select=id%2CchangeKey%"
              "2CparentFolderId%2CinternetMessageId%2CconversationId%2CreceivedDateTime%"
              "2CsentDateTime%2Cfrom%2CtoRecipients%2CccRecipients%2CbccRecipients%2CreplyTo%"
              "2Csubject%2CbodyPreview%2CisRead%2CisDraft%2Cflag%2Ccategories%2Cimportance%"
              "2ChasAttachments");
    // The provider asks for up to 200 messages a page while the service here gives one, so it has
    // to follow the links rather than count messages.
    EXPECT_NE(log[0]["headers"]["Prefer"].get<std::string>().find("odata.maxpagesize=200"),
              std::string::npos);
    // The checkpoint carries the token of the delta link, from which the next round continues.
    EXPECT_NE(first->checkpoint.find("$deltatoken="), std::string::npos);

    // A move out and a flag change: the next round names each once.
    ASSERT_TRUE(rt_.block_on(p->move_messages({ref("M-1")}, ref("F-archive"))));
    ASSERT_TRUE(rt_.block_on(p->set_flags({ref("M-2")}, {.seen = true})));
    // Replacing the script restarts the request log but keeps the mailbox, so the move and the
    // flag change above are still there to be found.
    fixture_->control(rt_, "/_script", "[]");
    auto second =
        rt_.block_on(p->sync_messages(ref("F-inbox"), first->checkpoint, model::SyncWindow::all()));
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->envelopes.size(), 1u);
    // The flag change comes back as a whole envelope with its new state, and the message moved
    // away as a bare id among the removals.
    EXPECT_EQ(second->envelopes[0].remote.remote_id, "M-2");
    EXPECT_TRUE(second->envelopes[0].flags.seen);
    EXPECT_EQ(second->removals, std::vector<std::string>{"M-1"});
    // Continuing from the second checkpoint finds nothing, so the changes already reported are not
    // repeated.
    auto third = rt_.block_on(
        p->sync_messages(ref("F-inbox"), second->checkpoint, model::SyncWindow::all()));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->envelopes.empty() && third->removals.empty());

    // A checkpoint of another folder is refused unsent.
    fixture_->control(rt_, "/_script", "[]");
    // The first checkpoint was made for F-inbox. The zero below counts from the script reset just
    // above, not from the start of the test.
    EXPECT_EQ(rt_.block_on(p->sync_messages(ref("F-archive"), first->checkpoint,
                                            model::SyncWindow::all()))
                  .error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

}  // namespace
}  // namespace quillmere::graph::testing
