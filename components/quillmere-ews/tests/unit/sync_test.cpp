/*
 * Covers incremental folder sync from the checkpoint text up to the provider call. Decoding,
 * encoding and the streamed reader are checked on plain strings first; the fixture tests then
 * drive sync_folder_items against a test server and look at the result and at the requests sent. A
 * checkpoint pairs a folder id with the server's sync state, so it comes out of one call and goes
 * into the next for the same folder. Tests that count or index requests depend on the order of
 * their calls.
 */
#include "quillmere/ews/sync.hpp"

#include "provider_fixture.hpp"
#include "quillmere/ews/mail.hpp"

namespace quillmere::ews::provider {
namespace {

using contracts::provider::AuthKind;
using testing::account_seven;
using testing::ProviderFixture;

using Changed = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(EwsCheckpoint, BothFormsAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<Checkpoint> decoded;
    };
    // Object keys may come in either order and unknown ones are skipped, nested values included,
    // but a repeated key, a state that is not a string and text after the closing brace are
    // refused. The array form needs exactly two strings, folder first. Empty strings decode as
    // well; what they mean is left to the sync call.
    const Case cases[] = {
        {R"({"folder":"f","state":"s"})", Checkpoint{"f", "s"}},
        {R"( { "state" : "s", "extra": [1, {"x": null}], "folder": "f" } )", Checkpoint{"f", "s"}},
        {R"(["f", "s"])", Checkpoint{"f", "s"}},
        {R"({"folder":"","state":""})", Checkpoint{"", ""}},
        {"", std::nullopt},
        {"null", std::nullopt},
        {R"({"folder":"f"})", std::nullopt},
        {R"({"folder":"f","state":"s","state":"t"})", std::nullopt},
        {R"({"folder":"f","state":1})", std::nullopt},
        {R"(["f"])", std::nullopt},
        {R"(["f","s","t"])", std::nullopt},
        {R"({"folder":"f","state":"s"} x)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_checkpoint(c.text), c.decoded) << c.text;
    // Encoding writes the object form, folder first and without blanks. The quote, backslash and
    // line feed are escaped, and UTF-8 bytes pass unchanged.
    EXPECT_EQ(encode_checkpoint({"a\"\\b", "s\n\xC3\xA9"}),
              "{\"folder\":\"a\\\"\\\\b\",\"state\":\"s\\n\xC3\xA9\"}");
}

TEST(EwsSyncReader, StreamedChangesAndRefusals) {
    auto answer = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
               "envelope/\"><s:Body><m:SyncFolderItemsResponse xmlns:m=\"http://schemas."
               "microsoft.com/exchange/services/2006/messages\" xmlns:t=\"http://schemas."
               "microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
               "<m:SyncFolderItemsResponseMessage ResponseClass=\"Success\">" +
               inner +
               "</m:SyncFolderItemsResponseMessage></m:ResponseMessages>"
               "</m:SyncFolderItemsResponse></s:Body></s:Envelope>";
    };
    const std::string ok =
        "<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>s&amp;1"
        "</m:SyncState><m:IncludesLastItemInRange>true"
        "</m:IncludesLastItemInRange>";
    auto read = read_sync_changes(
        answer(ok +
               "<m:Changes><t:Delete><t:ItemId Id=\"d\" ChangeKey=\"k\"/></t:Delete><t:Update>"
               "<t:Message><t:ItemId Id=\"u&amp;1\" ChangeKey=\"k2\"/></t:Message></t:Update>"
               "<t:ReadFlagChange><t:ItemId Id=\"r\"/><t:IsRead>true</t:IsRead></t:ReadFlagChange>"
               "</m:Changes>"));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->sync_state, "s&1");
    EXPECT_TRUE(read->last_in_range);
    // Update and ReadFlagChange both become Upsert. The change key k of the deleted item is
    // dropped, and r has none because its ItemId carries none.
    const std::vector<ItemChange> want = {{ItemChange::Kind::Delete, "d", std::nullopt},
                                          {ItemChange::Kind::Upsert, "u&1", "k2"},
                                          {ItemChange::Kind::Upsert, "r", std::nullopt}};
    EXPECT_EQ(read->changes, want);

    const std::string invalid = "Invalid EWS item sync XML";
    // With NoError the state and the last flag are both required, and a flag written as 1 does not
    // count. ErrorServerBusy is a protocol error here, not the throttled one of map_response_code.
    // An ItemId written as a start and an end tag is refused even with an id in it. The cut at 200
    // bytes falls inside the SyncFolderItemsResponse start tag.
    const std::pair<std::string, ProviderError> refused[] = {
        {answer("<m:ResponseCode>NoError</m:ResponseCode><m:SyncState>s</m:SyncState>"
                "<m:IncludesLastItemInRange>1</m:IncludesLastItemInRange>"),
         ProviderError::protocol("Incomplete EWS item sync response")},
        {answer("<m:ResponseCode>NoError</m:ResponseCode><m:IncludesLastItemInRange>true"
                "</m:IncludesLastItemInRange>"),
         ProviderError::protocol("Incomplete EWS item sync response")},
        {answer("<m:ResponseCode>ErrorServerBusy</m:ResponseCode>"),
         ProviderError::protocol("EWS SyncFolderItems failed: ErrorServerBusy")},
        {answer(""), ProviderError::protocol("EWS SyncFolderItems failed: missing response")},
        {answer(ok + "<m:Changes><t:Create><t:Message><t:ItemId Id=\"\"/></t:Message></t:Create>"
                     "</m:Changes>"),
         ProviderError::protocol("EWS item change has no id")},
        {answer(ok + "<m:Changes><t:Create><t:Message><t:ItemId Id=\"a\"></t:ItemId></t:Message>"
                     "</t:Create></m:Changes>"),
         ProviderError::protocol("EWS item change has no id")},
        {answer(ok + "<m:Changes><t:Create><t:Message/></t:Create></m:Changes>"),
         ProviderError::protocol("EWS item change has no id")},
        {"<!DOCTYPE x [<!ENTITY a \"b\">]>" + answer(ok), ProviderError::protocol(invalid)},
        {answer(ok + "<m:Changes>&undeclared;</m:Changes>"), ProviderError::protocol(invalid)},
        {answer(ok).substr(0, 200), ProviderError::protocol(invalid)},
    };
    for (const auto& [body, error] : refused)
        EXPECT_EQ(read_sync_changes(body), std::unexpected(error)) << body;
}

class EwsSyncTest : public ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
    }
    RemoteRef folder(const std::string& id) const { return {account_seven(), id, std::nullopt}; }
    // No checkpoint asks for the folder from the beginning, and no shape leaves items empty.
    ProviderResult<ItemChanges> sync(const std::string& id, std::optional<std::string> checkpoint,
                                     std::optional<std::string> shape = std::nullopt) {
        return run(
            sync_folder_items(*provider_, folder(id), std::move(checkpoint), std::move(shape)));
    }
    std::shared_ptr<EwsProvider> provider_;
};

TEST_F(EwsSyncTest, CheckpointsRoundTripAndRefusals) {
    auto first = sync("folder-inbox", std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->changed,
              (Changed{{"AAMkAGI1-msg-1", "CQAAABYA-1"}, {"AAMkAGI1-msg-2", "CQAAABYA-2"}}));
    EXPECT_TRUE(first->deleted.empty());
    EXPECT_TRUE(first->items.empty());
    auto cp = decode_checkpoint(first->checkpoint);
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->folder, "folder-inbox");
    expect_request(0, "sync-first.xml");

    // An empty state asks from the beginning too; an empty folder is anybody's.
    auto again = sync("folder-inbox", R"({"folder":"","state":""})");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->changed.size(), 2u);
    EXPECT_EQ(decode_checkpoint(again->checkpoint)->folder, "folder-inbox");
    EXPECT_EQ(body(requests()[1].index), body(requests()[0].index));

    // Reading msg-2 gives it a new change key and deleting msg-1 removes it, so the next sync has
    // one entry of each kind.
    server_->mutate(
        runtime_,
        R"([{"op": "read", "id": "AAMkAGI1-msg-2"}, {"op": "delete", "id": "AAMkAGI1-msg-1"}])");
    auto next = sync("folder-inbox", first->checkpoint);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_EQ(next->changed.size(), 1u);
    EXPECT_EQ(next->changed[0].first, "AAMkAGI1-msg-2");
    EXPECT_NE(next->changed[0].second, "CQAAABYA-2");
    EXPECT_EQ(next->deleted, std::vector<std::string>{"AAMkAGI1-msg-1"});
    // The state is searched for as raw text, so this check holds only for states without
    // characters that XML escapes.
    EXPECT_NE(body(requests()[2].index).find("<m:SyncState>" + cp->state + "</m:SyncState>"),
              std::string::npos);

    // Starts again with no recorded requests: the refusals up to the empty() check must be decided
    // before anything is sent. The first of them names account 8 while the provider belongs to
    // account_seven().
    reset();
    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    EXPECT_EQ(
        run(sync_folder_items(
            *provider_, {*contracts::identity::LocalId::parse("8"), "folder-inbox", std::nullopt},
            std::nullopt, std::nullopt)),
        std::unexpected(denied));
    EXPECT_EQ(sync("", std::nullopt), std::unexpected(denied));
    // An empty checkpoint is not the same as none: nullopt starts from the beginning, while an
    // empty string is text that does not decode.
    for (const std::string bad : {"", "null", "{"})
        EXPECT_EQ(sync("folder-inbox", bad),
                  std::unexpected(ProviderError::protocol("Invalid EWS sync checkpoint")));
    EXPECT_EQ(sync("folder-drafts", first->checkpoint),
              std::unexpected(ProviderError::protocol("EWS checkpoint belongs to another folder")));
    EXPECT_TRUE(requests().empty());
    // A state Exchange does not take back is a conflict.
    EXPECT_EQ(sync("folder-inbox", R"(["folder-inbox","bm90LWEtc3RhdGU="])"),
              std::unexpected(ProviderError::conflict()));
}

TEST_F(EwsSyncTest, ChangesMergeAcrossPages) {
    // One change per answer: a create on one page and its delete on a later one.
    reset(R"({"auth": "basic", "pages": {"sync": 1}})");
    auto first = sync("folder-projects", std::nullopt);
    ASSERT_TRUE(first.has_value());
    // Four changes at one per answer, create p-1, create p-2, delete p-1 and read p-2, make the
    // four requests counted at the end.
    server_->mutate(runtime_, R"([
        {"op": "create", "item": {"id": "p-1", "folder": "folder-projects", "kind": "Message",
                                  "fields": [["DateTimeReceived", "2025-05-01T00:00:00Z"]]}},
        {"op": "create", "item": {"id": "p-2", "folder": "folder-projects", "kind": "Message"}},
        {"op": "delete", "id": "p-1"},
        {"op": "read", "id": "p-2"}])");
    const std::size_t before = requests().size();
    auto merged = sync("folder-projects", first->checkpoint);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    // The later delete cancels the create, so p-1 is in deleted and not in changed, although the
    // first sync did not report it. The two changes to p-2 fold into one entry.
    EXPECT_EQ(merged->deleted, std::vector<std::string>{"p-1"});
    ASSERT_EQ(merged->changed.size(), 1u);
    EXPECT_EQ(merged->changed[0].first, "p-2");
    EXPECT_EQ(requests().size() - before, 4u);
}

TEST_F(EwsSyncTest, ScriptedAnswers) {
    script({"sync-b-then-a.xml"});
    auto sorted = sync("f", std::nullopt);
    ASSERT_TRUE(sorted.has_value());
    // The result is ordered by id and not by arrival.
    EXPECT_EQ(sorted->changed, (Changed{{"a", "ka"}, {"b", "kb"}}));

    const std::string sent_state = R"(["f","st-0"])";
    // An unchanged state with more to come would make the next request repeat this one without
    // end, so it is an error. Once the range is complete, as in the next script, an unchanged
    // state is accepted.
    script({"sync-same-state-false.xml"});
    EXPECT_EQ(sync("f", sent_state),
              std::unexpected(ProviderError::protocol("EWS sync checkpoint did not advance")));
    script({"sync-same-state-true.xml"});
    auto same = sync("f", sent_state);
    ASSERT_TRUE(same.has_value());
    // The checkpoint went in as an array and comes back in the object form.
    EXPECT_EQ(same->checkpoint, R"({"folder":"f","state":"st-0"})");

    script({"sync-shaped.xml"});
    auto shaped = sync("f", std::nullopt, std::string("<t:BaseShape>IdOnly</t:BaseShape>"));
    ASSERT_TRUE(shaped.has_value()) << shaped.error().message();
    EXPECT_EQ(shaped->changed, (Changed{{"flagged", "k4"}, {"full", "k1"}, {"no-size", "k2"}}));
    EXPECT_EQ(shaped->deleted, std::vector<std::string>{"gone"});
    // A place in changed does not promise a loaded item: of the three changed ids only full has an
    // entry in items.
    ASSERT_EQ(shaped->items.size(), 1u);
    EXPECT_EQ(shaped->items.begin()->first, "full");
}

}  // namespace
}  // namespace quillmere::ews::provider
