/*
 * Checks the provider's mail calls from both ends: the result that run() returns and the requests
 * the endpoint logged, read back through last_body(), count() and expect_request(). Answers come
 * from the seeded mailbox unless when() or answer_next() sets a trigger for an operation first;
 * the XML builders at the top make such answers. reset(kMigrationSeed) starts a fresh log, so
 * request indexes count from the last reset and depend on the order of calls. A busy answer pauses
 * the session it came on, which is why some tests connect a new provider midway.
 */
#include <algorithm>
#include <set>

#include "provider_fixture.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/folder_deletion.hpp"
#include "quillmere/ews/mail_positions.hpp"

// The mail and extras slots of the provider on the migration mailbox of the scripted endpoint.

namespace quillmere::ews::provider {
namespace {

using contracts::model::FolderRole;
using contracts::provider::AuthKind;
using contracts::support::Bytes;
using testing::account_seven;
using testing::ProviderFixture;

// Has to be passed at each reset, since the folders and messages named below, such as folder-bulk
// with its 210 messages, come from this seed.
constexpr const char* kMigrationSeed = R"({"auth": "basic", "seed": "migration.json"})";

// A reference of the fixture's own account. Left out, rev means that no change key is known; the
// tests for outdated keys pass one.
RemoteRef rr(const std::string& id, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{account_seven(), id, std::move(rev)};
}

// Compared as a whole error, so a refusal of another sort or with another reason fails the check.
const ProviderError kDenied = ProviderError::auth(AuthKind::PermissionDenied);

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Reads the fixture messages as raw bytes, so comparisons with exported MIME are exact down to the
// line ends.
Bytes file_bytes(const std::string& name) {
    return bytes_of(
        testing::read_text_file(testing::fs::path(QUILLMERE_EWS_FIXTURE_DIR) / "mailbox" / name));
}

// An answer of one response message, as the endpoint would send it.
std::string answer(const std::string& operation, const std::string& inner) {
    // For GetFolder this builds GetFolderResponse around GetFolderResponseMessage. The inner text
    // is pasted in as it is, so it must be well-formed XML; it may use the prefixes m and t, which
    // are declared here.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><m:" +
           operation +
           "Response xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
           "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
           "<m:ResponseMessages><m:" +
           operation +
           "ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>" +
           inner + "</m:" + operation + "ResponseMessage></m:ResponseMessages></m:" + operation +
           "Response></s:Body></s:Envelope>";
}

// A JSON string of `text` for the fixture's control requests.
std::string json_text(const std::string& text) {
    // Escapes quotes and backslashes, nothing else. JSON allows no raw control characters in a
    // string, so the text must be on one line, as the XML built in this file is.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A SyncFolderItems answer with these changes.
std::string sync_page(const std::string& changes, bool last, const std::string& state) {
    // With last false the listing has more to come, and state is what the next request would ask
    // from. Both texts go in unescaped.
    return answer("SyncFolderItems",
                  "<m:SyncState>" + state + "</m:SyncState><m:IncludesLastItemInRange>" +
                      (last ? "true" : "false") + "</m:IncludesLastItemInRange><m:Changes>" +
                      changes + "</m:Changes>");
}

// Creates with the ids i-0 up to i-(count-1) and no change key. The element name is a parameter
// because a mail folder can hold more than messages: 200 of PostItem and 200 of Message are both
// tried below.
std::string created(const std::string& element, int count) {
    std::string out;
    for (int n = 0; n < count; ++n)
        out += "<t:Create><t:" + element + "><t:ItemId Id=\"i-" + std::to_string(n) +
               "\"/></t:" + element + "></t:Create>";
    return out;
}

// Shared setup and log helpers. Each test begins with the seeded mailbox and a log that holds
// nothing from connecting.
class EwsMailSlots : public ProviderFixture {
  protected:
    // The reset comes after connected(), so whatever the connection itself sent is gone from the
    // log and the test's first request has index 0.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
        reset(kMigrationSeed);
    }
    void when(const std::string& trigger) { server_->control(runtime_, "/_control/when", trigger); }
    // The next request of `operation` is answered with `body`.
    void answer_next(const std::string& operation, const std::string& body) {
        // The XML is full of quotes, so it has to pass through json_text() to survive as a string
        // inside the trigger's JSON.
        when(R"({"operation": ")" + operation + R"(", "action": {"body": )" + json_text(body) +
             "}}");
    }
    // Walks the log backwards to find the newest request of that operation. When there was none it
    // returns an empty string, in which any search for text comes up empty.
    std::string last_body(const std::string& operation) {
        const auto logged = requests();
        for (auto it = logged.rbegin(); it != logged.rend(); ++it)
            if (it->operation == operation)
                return body(it->index);
        return {};
    }
    // Counts since the last reset, whichever session sent the request.
    std::size_t count(const std::string& operation) {
        const auto ops = operations();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), operation));
    }
    // The error of a failed slot, or nothing.
    template <class T>
    std::optional<ProviderError> error_of(runtime::Task<ProviderResult<T>> task) {
        // The task is moved into run(), which drives it to its end. A success is dropped and
        // reported as nothing, so comparing with std::nullopt asserts that the call worked.
        auto result = run(std::move(task));
        if (result)
            return std::nullopt;
        return result.error();
    }

    // Replaced by some tests midway to get a session without a pause left over from a busy answer.
    std::shared_ptr<EwsProvider> provider_;
};

// A change feed that hands out states asked before, or fresh states on pages that name
// nothing new, three pages in a row, fails as a listing that did not end; a page that names
// messages again after others, or new ones under a state asked before, does not.
TEST_F(EwsMailSlots, InventoryFeedsThatGoRoundFail) {
    // Each page says that more follows, so the feed itself never ends the listing; a stop has to
    // come from the provider noticing that it goes round.
    auto page = [](const std::string& state, const std::vector<std::string>& ids) {
        std::string changes;
        for (const auto& id : ids)
            changes += "<t:Create><t:Message><t:ItemId Id=\"" + id + "\" ChangeKey=\"k" + id +
                       "\"/></t:Message></t:Create>";
        return R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><m:SyncFolderItemsResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages><m:SyncFolderItemsResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:SyncState>)" +
               state +
               "</m:SyncState><m:IncludesLastItemInRange>false</m:IncludesLastItemInRange>"
               "<m:Changes>" +
               changes +
               "</m:Changes></m:SyncFolderItemsResponseMessage></m:ResponseMessages>"
               "</m:SyncFolderItemsResponse></s:Body></s:Envelope>";
    };
    struct Case {
        std::string name;
        std::vector<std::string> pages;
        bool ends;  // the last page fails the listing
    };
    // Count the pages in a row that bring nothing new. Round the states: pages 3, 4 and 5 name
    // known messages, so page 5 fails. The same messages under fresh states: pages 2, 3 and 4, so
    // page 4 fails. Taking turns: again 3, 4 and 5. With c and d on the reused states no page is
    // without news. A single repeat, as in the fifth case, is too few. Empty pages under fresh
    // states do not count, so three of them are let through and b arrives.
    const Case cases[] = {
        {"round the states asked before",
         {page("st-1", {"a"}), page("st-2", {"b"}), page("st-1", {"a"}), page("st-2", {"b"}),
          page("st-1", {"a"})},
         true},
        {"back to a state asked before, with a new message",
         {page("st-1", {"a"}), page("st-2", {"b"}), page("st-1", {"c"}), page("st-2", {"d"})},
         false},
        {"a fresh state, the same messages",
         {page("st-1", {"a", "b"}), page("st-2", {"a", "b"}), page("st-3", {"a", "b"}),
          page("st-4", {"a", "b"})},
         true},
        {"fresh states, pages taking turns",
         {page("st-1", {"a", "b"}), page("st-2", {"c"}), page("st-3", {"a", "b"}),
          page("st-4", {"c"}), page("st-5", {"a"})},
         true},
        {"a message named again after others",
         {page("st-1", {"a", "b"}), page("st-2", {"c"}), page("st-3", {"a", "b"})},
         false},
        {"empty pages under fresh states, then the rest",
         {page("st-1", {"a"}), page("st-2", {}), page("st-3", {}), page("st-4", {}),
          page("st-5", {"b"})},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case, so that nothing remembered about one feed's states or ids
        // can count against the next.
        provider_ = connected();
        reset(kMigrationSeed);
        std::optional<std::string> cursor;
        for (std::size_t n = 0; n < c.pages.size(); ++n) {
            answer_next("SyncFolderItems", c.pages[n]);
            auto got = run(provider_->migration_inventory(rr("folder-bulk"), cursor));
            // The failure has to come exactly on the last page. One that comes sooner is caught by
            // the assertion below, and one that does not come at all by the comparison here.
            if (c.ends && n + 1 == c.pages.size()) {
                EXPECT_EQ(got, std::unexpected(net::listing_did_not_end()));
                break;
            }
            ASSERT_TRUE(got.has_value()) << n << ": " << got.error().message();
            // The cursor goes back in unchanged, as a caller would store it and pass it on.
            cursor = got->next;
        }
    }
}

// A fresh listing is bounded by the folder's TotalCount in messages, not in pages: a feed of
// one message a page lists the folder whole, whatever its count; one naming full pages of new
// messages for ever ends after twice the count and five full pages more.
TEST_F(EwsMailSlots, InventoryPagesAreBoundedByTheFolderCount) {
    // pages is the number of SyncFolderItems requests expected, with the one that fails counted
    // in.
    struct Case {
        std::uint32_t total;
        std::size_t per_page;
        bool endless;
        std::size_t pages;
    };
    // The bound in messages is 2 * total + 5 * 200. Total 0 allows 1000: five pages fill it and
    // the sixth goes over, so 6. Total 150 allows 1300: six pages make 1200 and the seventh 1400,
    // so 7. With one message a page, 25 and 60 pages stay far below it, although a bound counted
    // in pages might have cut them off.
    for (const Case& c : {Case{0, 200, true, 6}, Case{150, 200, true, 7}, Case{25, 1, false, 25},
                          Case{60, 1, false, 60}}) {
        SCOPED_TRACE(std::to_string(c.total) + " by " + std::to_string(c.per_page));
        provider_ = connected();
        reset(kMigrationSeed);
        // Replaces the real count of the folder, so the bound follows the case and not the 210
        // messages of the seed.
        answer_next("GetFolder",
                    answer("GetFolder",
                           "<m:Folders><t:Folder><t:FolderId Id=\"folder-bulk\"/>"
                           "<t:TotalCount>" +
                               std::to_string(c.total) + "</t:TotalCount></t:Folder></m:Folders>"));
        std::optional<std::string> cursor;
        ProviderResult<contracts::provider::MigrationPage> got;
        std::set<std::string> listed;
        // The 100 is a stop for the test itself, in case the provider never ends an endless feed;
        // the longest case needs 60 rounds.
        for (std::size_t n = 0; n < 100; ++n) {
            std::string changes;
            // The numbers run on from page to page, so with 200 a page the third page starts at
            // new-400. No id comes twice, which keeps the check for feeds that go round out of
            // this test.
            for (std::size_t i = 0; i < c.per_page; ++i)
                changes += "<t:Create><t:Message><t:ItemId Id=\"new-" +
                           std::to_string(n * c.per_page + i) + "\"/></t:Message></t:Create>";
            // Works for the cases with one message a page, where the page number equals the
            // messages sent: with 25 the page at n = 24 is the last.
            const bool last = !c.endless && n + 1 == c.total;
            answer_next("SyncFolderItems", sync_page(changes, last, "st-" + std::to_string(n)));
            got = run(provider_->migration_inventory(rr("folder-bulk"), cursor));
            if (!got)
                break;
            for (const auto& item : got->items)
                listed.insert(item.remote_id);
            cursor = got->next;
            // No cursor means that the listing is complete.
            if (!cursor)
                break;
        }
        // The count can bound the listing only if it is asked for, so the GetFolder request has to
        // name this field.
        EXPECT_NE(last_body("GetFolder").find("folder:TotalCount"), std::string::npos);
        EXPECT_EQ(count("SyncFolderItems"), c.pages);
        if (c.endless) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), net::listing_did_not_end());
        } else {
            ASSERT_TRUE(got) << got.error().message();
            // The set drops repeats, so its size equals the total only if no message was lost on
            // the way.
            EXPECT_EQ(listed.size(), c.total);
        }
    }
}

TEST_F(EwsMailSlots, InventoryFollowsTheFolderChangeFeed) {
    auto first = run(provider_->migration_inventory(rr("folder-bulk"), std::nullopt));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->items.size(), 200u);
    // The folder id is followed directly by the page size, so this also proves that a first
    // request carries no SyncState.
    EXPECT_NE(
        last_body("SyncFolderItems")
            .find("<m:SyncFolderItems><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
                  "<t:AdditionalProperties><t:FieldURI "
                  "FieldURI=\"message:InternetMessageId\"/><t:FieldURI "
                  "FieldURI=\"item:DateTimeReceived\"/><t:FieldURI "
                  "FieldURI=\"item:Size\"/><t:FieldURI FieldURI=\"item:Subject\"/><t:FieldURI "
                  "FieldURI=\"message:From\"/></t:AdditionalProperties>"
                  "</m:ItemShape><m:SyncFolderId><t:FolderId Id=\"folder-bulk\"/>"
                  "</m:SyncFolderId><m:MaxChangesReturned>200</m:MaxChangesReturned>"),
        std::string::npos);
    ASSERT_TRUE(first->next.has_value());
    // The cursor is opened here to compare its state with the next request. Writing it again must
    // give the same text, so that a stored cursor has one form, and that form has no spaces.
    auto cursor = mail::decode_migration_cursor(*first->next);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->folder, "folder-bulk");
    EXPECT_EQ(*first->next, mail::encode_migration_cursor(*cursor));
    EXPECT_EQ(first->next->find(' '), std::string::npos);

    // The next page asks from the stored state.
    auto second = run(provider_->migration_inventory(rr("folder-bulk"), first->next));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // The state has to be sent back as it was received; without it the feed would start again from
    // the first message.
    EXPECT_NE(last_body("SyncFolderItems").find("<m:SyncState>" + cursor->state + "</m:SyncState>"),
              std::string::npos);
    // 210 messages at 200 a page leave 10 for the second page, so it is the last and offers no
    // cursor.
    EXPECT_EQ(second->next, std::nullopt);
    std::set<std::string> ids;
    for (const auto& page : {*first, *second})
        for (const auto& item : page.items) {
            EXPECT_EQ(item.account_id, account_seven());
            // The listing gives its items no change key, even though the feed could name one.
            EXPECT_EQ(item.remote_rev, std::nullopt);
            ids.insert(item.remote_id);
        }
    // 200 and 10 make 210 different ids only if the two pages do not overlap.
    EXPECT_EQ(ids.size(), 210u);
    // The whole listing runs over the change feed; a search by offset would show up here.
    EXPECT_EQ(count("FindItem"), 0u);
}

TEST_F(EwsMailSlots, InventoryEdgesAndCursorRefusals) {
    // A post among the messages is listed with them; an empty folder has no cursor.
    auto projects = run(provider_->migration_inventory(rr("folder-projects"), std::nullopt));
    ASSERT_TRUE(projects.has_value());
    ASSERT_EQ(projects->items.size(), 2u);
    EXPECT_EQ(projects->items[0].remote_id, "AAMkAGI1-8bit");
    EXPECT_EQ(projects->items[1].remote_id, "AAMkAGI1-post");
    // What a move keeps (Message-ID, arrival, size) and what names each message; the post
    // has no Message-ID, so it is named only.
    ASSERT_EQ(projects->identities.size(), 2u);
    using contracts::provider::ListedMessage;
    using contracts::provider::read_listed_identity;
    // The values are Message-ID, arrival, size, subject and sender. The subject must come through
    // with its umlauts and dash intact, and the missing sender is an empty string.
    EXPECT_EQ(read_listed_identity(projects->identities[0]),
              (ListedMessage{"<koeln-3@example.test>", "2025-03-05T10:30:59Z", 309,
                             "Grüße aus Köln – Übersicht", ""}));
    EXPECT_EQ(read_listed_identity(projects->identities[1]),
              (ListedMessage{"", "2025-03-05T09:00:00Z", 250, "A post, not a message", ""}));
    EXPECT_EQ(projects->next, std::nullopt);
    auto empty = run(provider_->migration_inventory(rr("folder-a"), std::nullopt));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->items.empty());
    EXPECT_EQ(empty->next, std::nullopt);
    // A cursor of the offset form that earlier versions stored starts the listing over.
    auto spaced =
        run(provider_->migration_inventory(rr("folder-bulk"), " [ \"folder-bulk\" ,\t200 ]\n"));
    // The old form is accepted even with blanks, a tab and a line break in it. Its offset of 200
    // is not used: a full first page comes back and the request has no SyncState.
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(spaced->items.size(), 200u);
    EXPECT_EQ(last_body("SyncFolderItems").find("SyncState"), std::string::npos);

    // A fresh log, so that the check at the end can show that none of the refusals below sent
    // anything.
    reset(kMigrationSeed);
    struct Case {
        RemoteRef folder;
        std::string cursor;
        ProviderError error;
    };
    // Near misses of the form with folder and offset: a third value, an object, a negative number,
    // 2^32 as one more than 32 bits hold, a fraction, the wrong order, trailing text, another
    // folder. All are conflicts and do not quietly restart the listing. In the last two the cursor
    // agrees with the folder named, and they are still denied, so the reference is judged apart
    // from the cursor.
    const Case cases[] = {
        {rr("folder-bulk"), R"(["folder-bulk",1,2])", ProviderError::conflict()},
        {rr("folder-bulk"), R"({"folder":"folder-bulk","offset":1})", ProviderError::conflict()},
        {rr("folder-bulk"), R"(["folder-bulk",-1])", ProviderError::conflict()},
        {rr("folder-bulk"), R"(["folder-bulk",4294967296])", ProviderError::conflict()},
        {rr("folder-bulk"), R"(["folder-bulk",1.5])", ProviderError::conflict()},
        {rr("folder-bulk"), R"([200,"folder-bulk"])", ProviderError::conflict()},
        {rr("folder-bulk"), R"(["folder-bulk",200] x)", ProviderError::conflict()},
        {rr("folder-bulk"), R"(["folder-inbox",0])", ProviderError::conflict()},
        {rr(""), R"(["",0])", kDenied},
        {RemoteRef{*LocalId::parse("8"), "folder-bulk", std::nullopt}, R"(["folder-bulk",0])",
         kDenied},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(provider_->migration_inventory(c.folder, c.cursor)), c.error)
            << c.cursor;
    EXPECT_TRUE(operations().empty());
}

TEST_F(EwsMailSlots, MigrationPositionTexts) {
    using contracts::json::parse_rfc3339;
    const auto ten = *parse_rfc3339("2025-03-01T10:00:00Z");
    // The token is itself JSON text but is stored as a plain string, so its quotes are escaped in
    // the checkpoint and it comes back character for character.
    mail::BoundedCheckpoint written{"folder-inbox", 30, ten, R"({"folder":"f","state":"s"})"};
    EXPECT_EQ(mail::encode_bounded_checkpoint(written),
              R"({"folder":"folder-inbox","days":30,"cutoff":"2025-03-01T10:00:00Z",)"
              R"("token":"{\"folder\":\"f\",\"state\":\"s\"}"})");
    // Fractions of a second are written when there are any; the whole second above is written
    // without them.
    written.cutoff += std::chrono::milliseconds(500);
    EXPECT_NE(mail::encode_bounded_checkpoint(written).find("10:00:00.500Z"), std::string::npos);
    struct Case {
        std::string text;
        bool readable;
    };
    // Readable are the plain array form and an object with its keys in any order and an unknown
    // key besides. Not readable are a missing token, a date without a time, 65536 days, which is
    // one more than 16 bits hold, and a token that is a number.
    const Case cases[] = {
        {R"(["folder-inbox",30,"2025-03-01T12:00:00+02:00","t"])", true},
        {R"({"token":"t","cutoff":"2025-03-01T10:00:00Z","days":30,"folder":"folder-inbox","x":1})",
         true},
        {R"({"cutoff":"2025-03-01T10:00:00Z","days":30,"folder":"folder-inbox"})", false},
        {R"({"token":"t","cutoff":"2025-03-01","days":30,"folder":"folder-inbox"})", false},
        {R"({"token":"t","cutoff":"2025-03-01T10:00:00Z","days":65536,"folder":"f"})", false},
        {R"({"token":1,"cutoff":"2025-03-01T10:00:00Z","days":30,"folder":"f"})", false},
    };
    for (const auto& c : cases) {
        const auto read = mail::decode_bounded_checkpoint(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (read && c.readable) {
            // Both readable texts mean the same instant: 12:00 at +02:00 is 10:00 UTC.
            EXPECT_EQ(read->cutoff, ten) << c.text;
        }
    }
}

TEST_F(EwsMailSlots, BoundedSyncTiesItsCheckpointToTheWindow) {
    using contracts::json::parse_rfc3339;
    const auto ten = *parse_rfc3339("2025-03-01T10:00:00Z");
    // No checkpoint makes this a first run. The window is 30 days with its cutoff, and the
    // checkpoint that comes back has to remember both along with the folder.
    auto first = run(provider_->bounded_sync(rr("folder-inbox"), std::nullopt, {30, ten}));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto written = mail::decode_bounded_checkpoint(first->checkpoint);
    ASSERT_TRUE(written.has_value()) << first->checkpoint;
    EXPECT_EQ(written->folder, "folder-inbox");
    EXPECT_EQ(written->days, 30);
    EXPECT_EQ(written->cutoff, ten);
    EXPECT_EQ(first->envelopes.size(), 3u);
    struct Case {
        std::string folder;
        std::uint32_t days;
        std::string cutoff;
        bool accepted;
    };
    // The cutoff may stay or move forward, as a window does while time passes. One second earlier
    // asks for mail that the first run left out, so going on from its checkpoint would miss it:
    // conflict. Another number of days or another folder is refused as well.
    const Case cases[] = {
        {"folder-inbox", 30, "2025-03-01T10:00:00Z", true},
        {"folder-inbox", 30, "2025-03-01T10:00:01Z", true},
        {"folder-inbox", 30, "2025-03-01T09:59:59Z", false},
        {"folder-inbox", 31, "2025-03-01T10:00:00Z", false},
        {"folder-projects", 30, "2025-03-01T10:00:00Z", false},
    };
    for (const auto& c : cases) {
        auto again = run(provider_->bounded_sync(rr(c.folder), first->checkpoint,
                                                 {c.days, *parse_rfc3339(c.cutoff)}));
        EXPECT_EQ(again.has_value(), c.accepted) << c.folder << c.days << c.cutoff;
        // EXPECT_EQ above does not stop the test, and error() may be read only when there is no
        // value, so both are asked first.
        if (!c.accepted && !again) {
            EXPECT_EQ(again.error(), ProviderError::conflict());
        }
    }
}

TEST_F(EwsMailSlots, FolderTreeWithPathsRolesAndCounts) {
    auto folders = run(provider_->list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    std::map<std::string, contracts::support::RemoteFolder> by_id;
    std::vector<std::string> paths;
    for (const auto& f : *folders) {
        // Keyed by id because paths are not unique, as the two folders with the path A/B show.
        by_id.emplace(f.remote.remote_id, f);
        paths.push_back(f.full_path);
    }
    // Search folders, calendars and folders of a custom note class are left out of the list of
    // mail folders.
    EXPECT_FALSE(by_id.contains("folder-unread-view")) << "search folder";
    EXPECT_FALSE(by_id.contains("folder-calendar"));
    EXPECT_FALSE(by_id.contains("folder-note-custom"));
    EXPECT_EQ(by_id.at("folder-inbox").role, FolderRole::Inbox);
    EXPECT_EQ(by_id.at("folder-deleteditems").role, FolderRole::Trash);
    EXPECT_EQ(by_id.at("folder-sentitems").role, FolderRole::Sent);
    EXPECT_EQ(by_id.at("folder-bulk").role, std::nullopt);
    EXPECT_EQ(by_id.at("folder-inbox").parent, std::nullopt);
    // The parent is compared with a reference that has no change key, so a parent is named by its
    // id alone.
    EXPECT_EQ(by_id.at("folder-projects").parent, rr("folder-inbox"));
    EXPECT_EQ(by_id.at("folder-projects").full_path, "Inbox/Projects");
    // One is a folder B inside A, the other a single folder whose name contains the slash. The
    // name keeps it unescaped, so a path cannot be split back into folders and the id has to be
    // used.
    EXPECT_EQ(by_id.at("folder-a-b").full_path, "A/B");
    EXPECT_EQ(by_id.at("folder-a-slash-b").full_path, "A/B");
    EXPECT_EQ(by_id.at("folder-a-slash-b").name, "A/B");
    // The folder above it is not listed, so there is no parent to point to, yet its name still
    // stands in the path to show where the mail lies.
    EXPECT_EQ(by_id.at("folder-note-custom-child").full_path, "Custom view/Mail inside");
    EXPECT_EQ(by_id.at("folder-note-custom-child").parent, std::nullopt);
    EXPECT_EQ(by_id.at("folder-trash-old-notes").full_path, "Deleted Items/Old project/Notes");
    EXPECT_EQ(by_id.at("folder-bulk").counts.total, 210u);
    EXPECT_EQ(by_id.at("folder-bulk").counts.unread, 0u);
    EXPECT_EQ(by_id.at("folder-bulk").remote.remote_rev, "AQAAAA-folder-bulk");
    EXPECT_TRUE(by_id.at("folder-bulk").is_subscribed);
}

TEST_F(EwsMailSlots, FolderWritesAndTheirRequests) {
    // A name of nothing but blanks counts as empty.
    EXPECT_EQ(error_of(provider_->create_folder(std::nullopt, "   ")),
              ProviderError::protocol("Folder name is empty"));
    EXPECT_EQ(error_of(provider_->create_folder(rr("x", "k"), "n")), ProviderError::not_found());
    reset(kMigrationSeed);
    auto created = run(provider_->create_folder(rr("folder-a"), " Reports "));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // The blanks around the name are kept in the path: the check for an empty name does not trim
    // what is sent.
    EXPECT_EQ(created->full_path, "A/ Reports ");
    EXPECT_EQ(created->parent, rr("folder-a"));
    expect_request(0, "create-folder.xml");

    // The listing after CreateFolder fails: the folder exists and is answered all the same.
    reset(kMigrationSeed);
    // One second of Retry-After, so the listing is answered as busy just after the folder was
    // made.
    when(R"({"operation": "FindFolder", "action": {"status": 503, "body": "",
             "raw_headers": ["Retry-After: 1"]}})");
    auto unlisted = run(provider_->create_folder(std::nullopt, "Later"));
    ASSERT_TRUE(unlisted.has_value()) << unlisted.error().message();
    // With no listing to read from, the name and path come from the name that was asked for. An
    // error here could lead a caller to create the folder a second time.
    EXPECT_EQ(unlisted->name, "Later");
    EXPECT_EQ(unlisted->full_path, "Later");
    EXPECT_EQ(unlisted->parent, std::nullopt);
    EXPECT_EQ(count("CreateFolder"), 1u);

    // The pause holds the session's later requests: the next steps go on a new one.
    provider_ = connected();
    reset(kMigrationSeed);
    ASSERT_TRUE(run(provider_->rename_folder(rr("folder-bulk"), "Bulk mail")).has_value());
    // The reference has no change key, so the folder is looked up first and the rename follows as
    // request 1.
    EXPECT_EQ(operations(), (std::vector<std::string>{"FindFolder", "UpdateFolder"}));
    expect_request(1, "rename-folder.xml");
    // A change key that came with the reference is held against the folder's present one and not
    // silently replaced by it.
    EXPECT_EQ(error_of(provider_->rename_folder(rr("folder-bulk", "AQAAAA-stale"), "B")),
              ProviderError::conflict());

    reset(kMigrationSeed);
    // Emptying is refused for any folder but the trash, and that is decided without a request. The
    // allowed call below is request 0, so it needs no lookup either.
    EXPECT_EQ(error_of(provider_->empty_trash_recursively(rr("folder-inbox"))), kDenied);
    EXPECT_TRUE(operations().empty());
    ASSERT_TRUE(run(provider_->empty_trash_recursively(rr("folder-deleteditems"))).has_value());
    expect_request(0, "empty-folder.xml");
}

TEST_F(EwsMailSlots, FolderDeletionChecksTheWholeTreeFirst) {
    struct Case {
        RemoteRef folder;
        bool permanent;
        std::optional<ProviderError> error;
        // The DeleteType sent, or empty when no DeleteFolder may go out.
        std::string delete_type;
    };
    // The id exists in the mailbox, so the refusal can only come from the account.
    const RemoteRef other{*LocalId::parse("8"), "folder-a", std::nullopt};
    // folder-a may move to Deleted Items but not be deleted for good, as it does not lie there.
    // folder-trash-old is the reverse: permanent sends HardDelete, while a plain delete succeeds
    // and sends nothing, since it is already in the trash. A folder that no longer exists also
    // counts as done. The inbox, the trash itself, a custom note folder, a search folder,
    // folder-mixed and folder-locked are denied.
    const Case cases[] = {
        {rr("folder-inbox"), false, kDenied, ""},
        {rr("folder-deleteditems"), true, kDenied, ""},
        {other, false, kDenied, ""},
        {rr(""), false, kDenied, ""},
        {rr("folder-a"), false, std::nullopt, "MoveToDeletedItems"},
        {rr("folder-a"), true, kDenied, ""},
        {rr("folder-trash-old"), true, std::nullopt, "HardDelete"},
        {rr("folder-trash-old-notes"), true, std::nullopt, "HardDelete"},
        {rr("folder-trash-old"), false, std::nullopt, ""},
        {rr("folder-mixed"), false, kDenied, ""},
        {rr("folder-locked"), false, kDenied, ""},
        {rr("folder-rights-one"), false, std::nullopt, "MoveToDeletedItems"},
        {rr("folder-note-custom"), false, kDenied, ""},
        {rr("folder-unread-view"), false, kDenied, ""},
        {rr("folder-gone"), false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        reset(kMigrationSeed);
        const auto error =
            error_of(folder_deletion::delete_folder_tree(*provider_, c.folder, c.permanent));
        EXPECT_EQ(error, c.error) << c.folder.remote_id << c.permanent;
        // Any operation other than the lookup fails the case, and so does a DeleteFolder in a case
        // that expects none. A refusal must leave the mailbox untouched.
        for (const auto& op : operations()) {
            EXPECT_TRUE(op == "FindFolder" || (op == "DeleteFolder" && !c.delete_type.empty()))
                << c.folder.remote_id << " sent " << op;
        }
        // Also proves that a DeleteFolder went out at all, as last_body() is empty without one.
        if (!c.delete_type.empty()) {
            EXPECT_NE(last_body("DeleteFolder").find("DeleteType=\"" + c.delete_type + "\""),
                      std::string::npos)
                << c.folder.remote_id;
        }
    }
    reset(kMigrationSeed);
    ASSERT_TRUE(run(provider_->delete_folder(rr("folder-a"))).has_value());
    // Index 1, since the lookup of the tree is request 0.
    expect_request(1, "delete-folder.xml");
    reset(kMigrationSeed);
    // The folder is there in the lookup but gone when the delete arrives. What the caller wanted
    // is already so, and it counts as success.
    when(R"({"operation": "DeleteFolder", "action": {"file": "delete-folder-not-found.xml"}})");
    EXPECT_TRUE(run(provider_->delete_folder_permanently(rr("folder-trash-old"))).has_value());
}

TEST_F(EwsMailSlots, AutomaticRepliesReadWrittenAndRefused) {
    auto read = run(provider_->get_automatic_replies());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->enabled);
    EXPECT_EQ(read->start, *contracts::json::parse_rfc3339("2025-07-01T08:00:00Z"));
    EXPECT_EQ(read->end, *contracts::json::parse_rfc3339("2025-07-15T17:00:00Z"));
    EXPECT_EQ(read->message, "Away until the 15th.");

    // The period is passed along although the replies are switched off, to show that it does not
    // come back on the next read.
    contracts::provider::AutomaticReplies off{false, read->start, read->end, "Back <soon> & well"};
    ASSERT_TRUE(run(provider_->set_automatic_replies(off)).has_value());
    // Index 1, because the read at the top of the test is request 0.
    expect_request(1, "set-oof-disabled.xml");
    auto again = run(provider_->get_automatic_replies());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->enabled);
    EXPECT_EQ(again->start, std::nullopt) << "a period is only read when scheduled";
    // The angle brackets and the ampersand survive the way into the XML and back.
    EXPECT_EQ(again->message, "Back <soon> & well");

    reset(kMigrationSeed);
    // Without a period the state sent is Enabled and not Scheduled, and senders outside the
    // organisation are answered too.
    contracts::provider::AutomaticReplies on{true, std::nullopt, std::nullopt, "Away"};
    ASSERT_TRUE(run(provider_->set_automatic_replies(on)).has_value());
    EXPECT_NE(last_body("SetUserOofSettingsRequest")
                  .find("<t:OofState>Enabled</t:OofState>"
                        "<t:ExternalAudience>All"
                        "</t:ExternalAudience><t:InternalReply>"),
              std::string::npos);
    reset(kMigrationSeed);
    const auto instant = *read->start;
    // A start without an end, and an end equal to the start, which leaves a period of no length.
    // Both are refused before anything is sent.
    for (const auto& bad : {contracts::provider::AutomaticReplies{true, instant, std::nullopt, ""},
                            contracts::provider::AutomaticReplies{true, instant, instant, ""}})
        EXPECT_EQ(error_of(provider_->set_automatic_replies(bad)),
                  ProviderError::protocol("Automatic replies require a valid start and end"));
    EXPECT_TRUE(operations().empty());

    // The refusals need no session at all.
    EwsProvider closed(account_seven());
    const auto rules =
        ProviderError::unsupported("Exchange rules use a different format than Sieve");
    EXPECT_EQ(error_of(closed.get_rules()), rules);
    EXPECT_EQ(error_of(closed.set_rules("keep;")), rules);
    EXPECT_EQ(error_of(closed.meeting_link({})),
              ProviderError::unsupported("Tarvexo Meet is provided by Tarvexo Vadudozid"));
    EXPECT_EQ(error_of(closed.get_automatic_replies()),
              ProviderError::auth(AuthKind::SignInRequired));
}

// Every item of a mail folder is copied or fails with a reason: a post (IPM.Post) and an item
// of a class without a type of its own are read from their MIME content, like a message.
TEST_F(EwsMailSlots, ItemsOfOtherClassesInAMailFolderAreCopiedFromTheirMime) {
    reset(kMigrationSeed);
    // Adds an item of the general kind with MIME, a post without MIME and a contact with MIME, so
    // the kind and the content can be told apart as reasons for a failure.
    server_->mutate(runtime_, R"([
        {"op": "create", "item": {"id": "AAMkAGI1-other", "folder": "folder-projects",
         "kind": "Item", "mime": "m-read.eml",
         "fields": [["DateTimeReceived", "2025-03-06T08:00:00Z"]]}},
        {"op": "create", "item": {"id": "AAMkAGI1-bare-post", "folder": "folder-projects",
         "kind": "PostItem", "fields": [["DateTimeReceived", "2025-03-06T09:00:00Z"]]}},
        {"op": "create", "item": {"id": "AAMkAGI1-card", "folder": "folder-projects",
         "kind": "Contact", "mime": "m-read.eml",
         "fields": [["DateTimeReceived", "2025-03-06T10:00:00Z"]]}}])");
    auto listed = run(provider_->migration_inventory(rr("folder-projects"), std::nullopt));
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> ids;
    for (const auto& item : listed->items)
        ids.push_back(item.remote_id);
    // Sorted, so the check does not depend on the order in which the feed names new items. Two
    // come from the seed and three from the change above, and those that cannot be copied are
    // listed as well.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"AAMkAGI1-8bit", "AAMkAGI1-bare-post", "AAMkAGI1-card",
                                             "AAMkAGI1-other", "AAMkAGI1-post"}));

    struct Case {
        std::string id;
        std::optional<std::string> file;  // the bytes copied, or else the failure
        std::optional<ProviderError> failure;
    };
    // The contact has MIME content and is refused all the same, because of its kind. The bare post
    // is of an accepted kind and fails for lack of content. The two errors differ, so a report can
    // name the reason.
    const Case cases[] = {
        {"AAMkAGI1-post", "post.eml", std::nullopt},
        {"AAMkAGI1-other", "m-read.eml", std::nullopt},
        {"AAMkAGI1-bare-post", std::nullopt,
         ProviderError::protocol("EWS item has no MIME content")},
        {"AAMkAGI1-card", std::nullopt,
         ProviderError::unsupported("Exchange Contact in a mail folder")},
    };
    for (const auto& c : cases) {
        auto fetched = run(provider_->fetch_flags(rr(c.id)));
        // Exactly one of file and failure is set in a case, which makes reading the other one here
        // valid.
        if (c.file) {
            ASSERT_TRUE(fetched.has_value()) << c.id << fetched.error().message();
            EXPECT_EQ(fetched->raw, file_bytes(*c.file)) << c.id;
        } else {
            EXPECT_EQ(fetched, std::unexpected(*c.failure)) << c.id;
        }
    }
    // The post's header, as a later run reads it to adopt its earlier copy.
    auto headers = run(provider_->fetch_headers(rr("folder-projects"), {rr("AAMkAGI1-post")}));
    // The header read accepts a post just as it accepts a message, so the post is not missing from
    // the result.
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    ASSERT_EQ(headers->size(), 1u);
    EXPECT_EQ(headers->front().subject, "A post, not a message");
    EXPECT_TRUE(headers->front().flags.seen);
}

TEST_F(EwsMailSlots, ReadsGiveTheExportedBytesAndTheState) {
    using F = contracts::model::Flags;
    struct Case {
        std::string id;
        std::string file;
        F flags;
        std::vector<std::string> keywords;
        std::string received;
    };
    // The three messages between them cover seen, answered, flagged and forwarded. The keywords of
    // the last one are not in alphabetical order, so they have to come back in the order stored.
    const Case cases[] = {
        {"AAMkAGI1-read",
         "m-read.eml",
         F{.seen = true, .answered = true},
         {"Finance"},
         "2025-03-03T09:15:07Z"},
        {"AAMkAGI1-flagged",
         "m-flagged.eml",
         F{.flagged = true, .forwarded = true},
         {},
         "2025-03-04T09:00:31Z"},
        {"AAMkAGI1-8bit",
         "m-8bit.eml",
         F{.seen = true},
         {"Project-X", "Finance"},
         "2025-03-05T10:30:59Z"},
    };
    for (const auto& c : cases) {
        auto fetched = run(provider_->fetch_flags(rr(c.id)));
        ASSERT_TRUE(fetched.has_value()) << c.id << fetched.error().message();
        // One call gives bytes, flags, keywords, revision and arrival together, so they describe
        // the same state of the message.
        EXPECT_EQ(fetched->raw, file_bytes(c.file)) << c.id;
        EXPECT_EQ(fetched->flags, c.flags) << c.id;
        EXPECT_EQ(fetched->keywords, c.keywords) << c.id;
        // The change key of the same answer.
        EXPECT_TRUE(fetched->revision && !fetched->revision->empty()) << c.id;
        EXPECT_EQ(contracts::json::format_rfc3339(fetched->received_at), c.received) << c.id;
        // The plain read must give the same bytes as the one with the flags.
        EXPECT_EQ(run(provider_->fetch_raw(rr(c.id))), file_bytes(c.file)) << c.id;
    }
    // Exchange builds the MIME anew at each export.
    auto one = run(provider_->fetch_raw(rr("AAMkAGI1-variant")));
    auto two = run(provider_->fetch_raw(rr("AAMkAGI1-variant")));
    ASSERT_TRUE(one && two);
    // Two reads of one message give different bytes, and each is passed on as it came. The second
    // is thus not served from the first, and equal bytes cannot be expected of a later export.
    EXPECT_EQ(*one, file_bytes("m-variant-a.eml"));
    EXPECT_EQ(*two, file_bytes("m-variant-b.eml"));

    // The log is emptied first, to show that a foreign account and an empty id are refused without
    // a request. The missing message that follows does need one.
    reset(kMigrationSeed);
    const RemoteRef other{*LocalId::parse("8"), "AAMkAGI1-read", std::nullopt};
    EXPECT_EQ(error_of(provider_->fetch_flags(other)), kDenied);
    EXPECT_EQ(error_of(provider_->fetch_raw(rr(""))), kDenied);
    EXPECT_TRUE(operations().empty());
    EXPECT_EQ(error_of(provider_->fetch_flags(rr("AAMkAGI1-missing"))), ProviderError::not_found());
    // ErrorServerBusy inside the response message of a 200, as in an HTTP 500 fault.
    // Each on a session of its own: the pause holds the session's later requests.
    for (const char* in_message : {"true", "false"}) {
        provider_ = connected();
        // Both forms of the busy answer carry 1500 ms, and both must end as the same Throttled
        // error with that wait, so callers need not know where in the answer it stood.
        when(std::string(R"({"operation": "GetItem", "action": {"busy_ms": 1500, "in_message": )") +
             in_message + "}}");
        const auto busy = error_of(provider_->fetch_flags(rr("AAMkAGI1-read")));
        ASSERT_TRUE(busy.has_value()) << in_message;
        EXPECT_EQ(busy->kind(), ProviderError::Kind::Throttled) << busy->message();
        const auto* throttled = busy->get_if<ProviderError::Throttled>();
        ASSERT_NE(throttled, nullptr);
        EXPECT_EQ(throttled->retry_after, std::chrono::milliseconds(1500)) << in_message;
    }
    // The last round left its session paused, so this call too needs a new one. The message exists
    // but has no part 7, which is reported as not found.
    provider_ = connected();
    EXPECT_EQ(error_of(provider_->fetch_partial(rr("AAMkAGI1-read"), "7")),
              ProviderError::not_found());
}

TEST_F(EwsMailSlots, ImportFindsEarlierCopiesBeforeWriting) {
    const Bytes raw = file_bytes("m-read.eml");
    contracts::provider::ImportRequest request;
    request.raw = raw;
    // The fingerprint has to be the SHA-256 of exactly these bytes; a wrong one is refused near
    // the end of the test.
    request.fingerprint = contracts::support::sha256(raw);
    request.meta.received_at = *contracts::json::parse_rfc3339("2025-03-03T09:15:07Z");
    // Sets answered and forwarded together, and an ampersand in a keyword, so the request written
    // below covers both combinations and escaping.
    request.meta.flags = {.seen = true, .answered = true, .forwarded = true, .draft = true};
    request.meta.keywords = {"Finance", "a&b"};

    // Byte-identical MIME already in the folder without a marker: found by its Message-ID.
    auto present = run(provider_->import_message(rr("folder-inbox"), request));
    ASSERT_TRUE(present.has_value()) << present.error().message();
    EXPECT_EQ(present->kind(), contracts::provider::ImportReceipt::Kind::Existing);
    EXPECT_EQ(present->remote().remote_id, "AAMkAGI1-read");
    // The receipt names the message that was there already, and nothing was written.
    EXPECT_EQ(count("CreateItem"), 0u);

    // Into another folder: written once, then found by its fingerprint.
    reset(kMigrationSeed);
    auto written = run(provider_->import_message(rr("folder-bulk"), request));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->kind(), contracts::provider::ImportReceipt::Kind::Created);
    // Index 2: two requests come before the write, as earlier copies are looked for first.
    expect_request(2, "import-create-item.xml");
    auto again = run(provider_->import_message(rr("folder-bulk"), request));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind(), contracts::provider::ImportReceipt::Kind::Existing);
    // The second run finds the item that the first one wrote, so repeating an import after a break
    // does not double the message.
    EXPECT_EQ(again->remote().remote_id, written->remote().remote_id);
    EXPECT_EQ(count("CreateItem"), 1u);

    // Same Message-ID, other bytes: a new item beside the old one.
    reset(kMigrationSeed);
    const Bytes other = file_bytes("m-dup2.eml");
    contracts::provider::ImportRequest second{other, contracts::support::sha256(other), {}};
    auto beside = run(provider_->import_message(rr("folder-a-b"), second));
    ASSERT_TRUE(beside.has_value());
    // The mailbox already holds exactly these bytes in folder-a-b, so the first try finds them and
    // writes nothing.
    EXPECT_EQ(beside->kind(), contracts::provider::ImportReceipt::Kind::Existing);
    // One byte more keeps the Message-ID but changes the fingerprint. The copy found by its
    // Message-ID no longer matches in content, so a new item is created.
    const Bytes changed = bytes_of(std::string(other.begin(), other.end()) + "x");
    contracts::provider::ImportRequest third{changed, contracts::support::sha256(changed), {}};
    auto created = run(provider_->import_message(rr("folder-a-b"), third));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->kind(), contracts::provider::ImportReceipt::Kind::Created);

    reset(kMigrationSeed);
    // The fingerprint now belongs to other bytes. The mismatch is found by hashing locally, before
    // any request.
    second.fingerprint = contracts::support::sha256(raw);
    EXPECT_EQ(error_of(provider_->import_message(rr("folder-bulk"), second)),
              ProviderError::protocol("MIME fingerprint mismatch"));
    const RemoteRef elsewhere{*LocalId::parse("8"), "folder-bulk", std::nullopt};
    EXPECT_EQ(error_of(provider_->import_message(elsewhere, request)), kDenied);
    EXPECT_TRUE(operations().empty());
}

TEST_F(EwsMailSlots, DraftsKeywordsMovesAndDeletions) {
    // This draft has no Message-ID, so a repeated save has to be recognised by something else.
    const Bytes draft = bytes_of(
        "From: ann@example.test\r\nTo: bob@example.test\r\n"
        "Subject: Draft\r\n\r\nFirst version.\r\n");
    auto saved = run(provider_->save_draft(rr("folder-drafts"), draft, std::nullopt));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    // Index 1, as a lookup for an earlier copy comes before the create.
    expect_request(1, "save-draft-create.xml");
    auto same = run(provider_->save_draft(rr("folder-drafts"), draft, std::nullopt));
    ASSERT_TRUE(same.has_value());
    // Saved again without a reference, the same bytes lead to the item already there, and the
    // count of creates stays at 1.
    EXPECT_EQ(same->remote_id, saved->remote_id);
    EXPECT_EQ(count("CreateItem"), 1u);
    // With the reference and unchanged content there is nothing to write, so no UpdateItem goes
    // out.
    auto unchanged = run(provider_->save_draft(rr("folder-drafts"), draft, *saved));
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(count("UpdateItem"), 0u);
    const Bytes next = bytes_of("From: ann@example.test\r\nSubject: Draft\r\n\r\nSecond.\r\n");
    auto replaced = run(provider_->save_draft(rr("folder-drafts"), next, *saved));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    // New content replaces the draft in place: the id stays and the change key moves on, which
    // makes saved outdated for the next call.
    EXPECT_EQ(replaced->remote_id, saved->remote_id);
    EXPECT_NE(replaced->remote_rev, saved->remote_rev);
    EXPECT_EQ(error_of(provider_->save_draft(rr("folder-drafts"), draft, *saved)),
              ProviderError::conflict())
        << "an outdated change key";

    reset(kMigrationSeed);
    // b, a, b plus x: a, b, x; removing what is also added leaves it out.
    server_->mutate(runtime_, R"([{"op": "update", "id": "AAMkAGI1-read",
        "fields": [["Categories", {"String": ["b", "a", "b"]}]]}])");
    // The first list is added and the second removed, so y, which is in both, does not appear.
    ASSERT_TRUE(run(provider_->set_keywords({rr("AAMkAGI1-read")}, {{"x", "y"}, {"y"}})));
    EXPECT_NE(last_body("UpdateItem")
                  .find("<t:Categories><t:String>a</t:String><t:String>b"
                        "</t:String><t:String>x</t:String></t:Categories>"),
              std::string::npos);
    // This message has no keywords, and taking one away leaves none. An empty set is written by
    // deleting the field and not by sending an empty list.
    ASSERT_TRUE(run(provider_->set_keywords({rr("AAMkAGI1-flagged")}, {{}, {"none"}})));
    EXPECT_NE(last_body("UpdateItem")
                  .find("<t:DeleteItemField><t:FieldURI "
                        "FieldURI=\"item:Categories\"/></t:DeleteItemField>"),
              std::string::npos);

    reset(kMigrationSeed);
    auto copies = run(
        provider_->copy_messages({rr("AAMkAGI1-read"), rr("AAMkAGI1-flagged")}, rr("folder-a")));
    ASSERT_TRUE(copies.has_value());
    ASSERT_EQ(copies->size(), 2u);
    // One request for each message copied.
    EXPECT_EQ(count("CopyItem"), 2u);
    // The first reference is fine and the second is foreign. The whole list is checked before the
    // first move, so a refusal cannot leave half of it moved.
    EXPECT_EQ(error_of(provider_->move_messages(
                  {rr("AAMkAGI1-read"), RemoteRef{*LocalId::parse("8"), "m", std::nullopt}},
                  rr("folder-a"))),
              kDenied);
    EXPECT_EQ(count("MoveItem"), 0u);
    ASSERT_TRUE(run(provider_->move_messages({rr("AAMkAGI1-read")}, rr("folder-a"))));
    // Index 2, after the two copies; the refused move left no trace in the log.
    expect_request(2, "move-item.xml");

    reset(kMigrationSeed);
    ASSERT_TRUE(run(provider_->delete_messages(
        {rr("AAMkAGI1-dup1"), rr("AAMkAGI1-gone"), rr("AAMkAGI1-dup2")})));
    // The message in the middle is already gone. Its delete is sent like the others, counts as
    // done and does not keep the third from being deleted.
    EXPECT_EQ(count("DeleteItem"), 3u);
    expect_request(0, "delete-item-soft.xml");
    ASSERT_TRUE(run(provider_->delete_messages_permanently(rr("AAMkAGI1-noid"))));
    EXPECT_NE(last_body("DeleteItem").find("DeleteType=\"HardDelete\""), std::string::npos);
    reset(kMigrationSeed);
    // An empty list is a success that sends nothing.
    ASSERT_TRUE(run(provider_->delete_messages({})));
    EXPECT_TRUE(operations().empty());
}

TEST_F(EwsMailSlots, FlagChangesInExchangeTerms) {
    ASSERT_TRUE(
        run(provider_->set_flags({rr("AAMkAGI1-flagged")}, {.seen = true, .flagged = false})));
    // Index 1: the write has a request before it.
    expect_request(1, "set-flags-seen-unflagged.xml");
    struct Case {
        std::string id;
        contracts::model::FlagsPatch patch;
        std::string verb;  // the last verb written, or empty for none
    };
    // One value stands for answered and forwarded together. The flagged message is already
    // forwarded, so adding answered writes 104; the read one is already answered, and adding
    // forwarded writes 104 as well. Taking away the only one of the two that a message has writes
    // 0.
    const Case cases[] = {
        {"AAMkAGI1-flagged", {.forwarded = false}, "0"},
        {"AAMkAGI1-flagged", {.answered = true}, "104"},
        {"AAMkAGI1-read", {.forwarded = true}, "104"},
        {"AAMkAGI1-read", {.answered = false}, "0"},
    };
    for (const auto& c : cases) {
        reset(kMigrationSeed);
        ASSERT_TRUE(run(provider_->set_flags({rr(c.id)}, c.patch))) << c.id;
        EXPECT_NE(last_body("UpdateItem").find("<t:Value>" + c.verb + "</t:Value>"),
                  std::string::npos)
            << c.id << " " << c.verb;
    }
    reset(kMigrationSeed);
    // Clearing a flag that is not set changes nothing, so no write is sent.
    ASSERT_TRUE(run(provider_->set_flags({rr("AAMkAGI1-read")}, {.deleted = false})));
    EXPECT_EQ(count("UpdateItem"), 0u);
    // Junk has no flag to be written here and the error points to other operations; a wish for the
    // draft flag below gets a message of its own.
    EXPECT_EQ(error_of(provider_->set_flags({rr("AAMkAGI1-read")}, {.junk = true})),
              ProviderError::unsupported(
                  "Use draft, delete or move operations for these Exchange flags"));
    // Asking for draft to be off is accepted, while asking for it to be on is refused.
    EXPECT_EQ(error_of(provider_->set_flags({rr("AAMkAGI1-read"), rr("AAMkAGI1-flagged")},
                                            {.seen = false, .draft = false})),
              std::nullopt);
    reset(kMigrationSeed);
    EXPECT_EQ(error_of(provider_->set_flags({rr("AAMkAGI1-read"), rr("AAMkAGI1-flagged")},
                                            {.seen = true, .draft = true})),
              ProviderError::unsupported("Draft state changes require saving a draft"));
}

TEST_F(EwsMailSlots, SendingProvesHeadersAgainstTheEnvelope) {
    // Holds sender, subject and Message-ID; a case adds its own recipient headers and the blank
    // line before the body.
    const std::string head =
        "From: Ann <ann@example.test>\r\nSubject: Hi\r\n"
        "Message-ID: <send-1@example.test>\r\n";
    struct Case {
        std::string headers;
        contracts::model::SmtpEnvelope envelope;
        std::optional<ProviderError> error;
    };
    const auto recipients =
        ProviderError::protocol("Message recipients differ from the send envelope");
    const auto sender = ProviderError::protocol("Message sender differs from the send envelope");
    const auto envelope = ProviderError::protocol(
        "Exchange send requires this account's sender and at least one recipient");
    const Case cases[] = {
        {"To: a@example.test\r\nCc: b@example.test\r\n",
         {false, "ANN@example.test", {"a@example.test", "B@example.test", "C@Example.test"}},
         std::nullopt},
        {"To: a@example.test\r\n", {false, "ann@example.test", {}}, envelope},
        {"To: a@example.test\r\n", {false, "bob@example.test", {"a@example.test"}}, envelope},
        {"To: a@example.test, b@example.test, d@example.test\r\n",
         {false, "ann@example.test", {"a@example.test", "b@example.test"}},
         recipients},
        {"To: a@example.test\r\nBcc: b@example.test\r\n",
         {false, "ann@example.test", {"a@example.test", "b@example.test"}},
         recipients},
        {"From: x@example.test\r\nTo: a@example.test\r\n",
         {false, "ann@example.test", {"a@example.test"}},
         sender},
    };
    for (const auto& c : cases) {
        reset(kMigrationSeed);
        const std::string text = c.headers.starts_with("From:")
                                     ? "From: Ann <ann@example.test>, " + c.headers.substr(6) +
                                           "Subject: Hi\r\n\r\nBody\r\n"
                                     : head + c.headers + "\r\nBody\r\n";
        auto sent = run(provider_->send(bytes_of(text), c.envelope, false));
        // Brings both outcomes into one optional, so that success compares equal to a case without
        // an error.
        EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error()), c.error) << c.headers;
        if (c.error) {
            // A message that does not fit its envelope must be stopped before anything is sent, as
            // a sent one cannot be called back.
            EXPECT_TRUE(operations().empty()) << c.headers;
            continue;
        }
        const std::string created = last_body("CreateItem");
        // The last argument was false, so the message is sent without keeping a copy.
        EXPECT_NE(created.find("MessageDisposition=\"SendOnly\"><m:Items>"), std::string::npos);
        // The third recipient is in no header, so it has to be named here or it would get nothing.
        // Its address is written in lower case.
        EXPECT_NE(created.find("<t:BccRecipients><t:Mailbox><t:EmailAddress>c@example.test"
                               "</t:EmailAddress></t:Mailbox></t:BccRecipients>"),
                  std::string::npos);
    }
    reset(kMigrationSeed);
    auto first =
        run(provider_->send(bytes_of(head + "To: a@example.test\r\n\r\nBody\r\n"),
                            {false, "ann@example.test", {"a@example.test", "Z@x.test"}}, true));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The Message-ID is returned without its angle brackets, and there is no reference to the copy
    // that was kept.
    EXPECT_EQ(first->message_id, "send-1@example.test");
    EXPECT_EQ(first->remote, std::nullopt);
    expect_request(1, "send-create-item.xml");

    // A message saved as a draft before goes out as that draft.
    reset(kMigrationSeed);
    const Bytes drafted = bytes_of(head + "To: a@example.test\r\n\r\nDrafted\r\n");
    ASSERT_TRUE(run(provider_->save_draft(rr("folder-drafts"), drafted, std::nullopt)));
    ASSERT_TRUE(
        run(provider_->send(drafted, {false, "ann@example.test", {"a@example.test"}}, false)));
    // The single CreateItem belongs to save_draft(); sending the same bytes used the stored draft
    // and did not create a second message.
    EXPECT_EQ(count("SendItem"), 1u);
    EXPECT_EQ(count("CreateItem"), 1u);
    EXPECT_NE(last_body("SendItem").find("<m:SendItem SaveItemToFolder=\"false\"><m:ItemIds>"),
              std::string::npos);
}

TEST_F(EwsMailSlots, SearchPreviewAndHeaders) {
    auto all = run(provider_->search({rr("folder-inbox"), "   "}));
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->size(), 3u);
    // A query of blanks means no query at all: the element is left out and the whole folder is
    // found.
    EXPECT_EQ(last_body("FindItem").find("QueryString"), std::string::npos);
    auto some = run(provider_->search({rr("folder-inbox"), " budget"}));
    ASSERT_TRUE(some.has_value());
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].remote_id, "AAMkAGI1-read");
    // Other queries are sent as typed, with the leading blank still in place.
    EXPECT_NE(last_body("FindItem")
                  .find("</m:ParentFolderIds><m:QueryString> budget"
                        "</m:QueryString></m:FindItem>"),
              std::string::npos);
    EXPECT_EQ(error_of(provider_->search({rr("folder-unknown"), "x"})), ProviderError::not_found());

    // The two values just outside the range from 1 to 100.
    for (const std::uint32_t limit : {0u, 101u})
        EXPECT_EQ(error_of(provider_->recent_inbox_preview({limit})),
                  ProviderError::protocol("Recent mail limit must be between 1 and 100"));
    reset(kMigrationSeed);
    auto preview = run(provider_->recent_inbox_preview({100}));
    ASSERT_TRUE(preview.has_value()) << preview.error().message();
    std::vector<std::string> ids;
    for (const auto& header : preview->messages)
        ids.push_back(header.remote.remote_id);
    // Newest first: the flagged message arrived on 4 March and the read one on 3 March.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"AAMkAGI1-variant", "AAMkAGI1-flagged", "AAMkAGI1-read"}));

    // 65 ids in batches of 32, 32 and 1; one gone meanwhile yields nothing.
    reset(kMigrationSeed);
    std::vector<RemoteRef> bulk;
    for (int n = 0; n < 65; ++n)
        bulk.push_back(rr("AAMkAGI1-bulk-" + std::to_string(n)));
    // Deleted after the references were made, as happens when a folder changes between listing and
    // reading.
    server_->mutate(runtime_, R"([{"op": "delete", "id": "AAMkAGI1-bulk-5"}])");
    auto headers = run(provider_->fetch_headers(rr("folder-bulk"), bulk));
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    // 65 asked for and one gone leaves 64; the missing one does not fail the rest.
    EXPECT_EQ(headers->size(), 64u);
    EXPECT_EQ(count("GetItem"), 3u);
    // The folder is asked for with each header, because it is the only way to see that a message
    // has moved meanwhile.
    EXPECT_NE(last_body("GetItem").find("<t:FieldURI FieldURI=\"item:ParentFolderId\"/>"),
              std::string::npos);

    // A message moved since it was listed is found only where it is now.
    server_->mutate(runtime_,
                    R"([{"op": "move", "folder": "folder-inbox", "id": "AAMkAGI1-bulk-7"}])");
    const struct {
        std::string folder;
        std::vector<std::string> found;
    } placements[] = {
        {"folder-bulk", {"AAMkAGI1-bulk-6"}},
        {"folder-inbox", {"AAMkAGI1-bulk-7"}},
    };
    for (const auto& p : placements) {
        // Both references are asked for in both folders. Each folder gives back the one message
        // that lies in it now, so a moved message does not turn up twice.
        auto held = run(
            provider_->fetch_headers(rr(p.folder), {rr("AAMkAGI1-bulk-6"), rr("AAMkAGI1-bulk-7")}));
        ASSERT_TRUE(held.has_value()) << held.error().message();
        std::vector<std::string> found;
        for (const auto& h : *held) {
            found.push_back(h.remote.remote_id);
            EXPECT_EQ(h.folder.remote_id, p.folder);
        }
        EXPECT_EQ(found, p.found) << p.folder;
    }
    // New mail is not pushed here, so a caller has to ask again at intervals.
    EXPECT_EQ(error_of(provider_->watch({})),
              ProviderError::unsupported("Exchange uses background polling"));
}

// What names a listed message reaches failure texts and notes: the server's controls, line
// breaks and format characters never do, nor more of a long value than a listing keeps.
TEST_F(EwsMailSlots, InventoryNamesMessagesInShownWords) {
    // 500 bytes, so 100 more than is kept.
    const std::string long_subject(500, 'x');
    std::string accented;
    // The letter takes two bytes in UTF-8, which makes 600 bytes in all; the 400 that are kept
    // hold 200 whole letters.
    for (int n = 0; n < 300; ++n)
        accented += "\u00e9";
    struct Case {
        std::string subject;  // as the XML text carries it
        std::string name;
        std::string email;
        std::string shown_subject;
        std::string shown_sender;
    };
    // Control and format characters vanish without a gap, so "Quarterly31m" closes up, while a run
    // of line breaks and tabs becomes one blank and blanks at the ends go. The name is cut to 400
    // bytes by itself and the address is added after that, so a long name cannot push it out.
    const Case cases[] = {
        // C1 controls (CSI, NEL) and a right-to-left override; XML carries no other controls
        // than line breaks and tabs.
        {"Quarterly\u009b31m report\u0085\u202e", "Ann\u202e Lee", "ann@example.test",
         "Quarterly31m report", "Ann Lee <ann@example.test>"},
        {"Line one&#13;&#10;&#9;line two  ", " Bob&#10; Stone ", "&#9;bob@example.test&#10;",
         "Line one line two", "Bob Stone <bob@example.test>"},
        // A name of nothing one can see leaves the address.
        {"\u200b\u2066Hidden\u2069\ufeff", "\u200b\u202e", "carol@example.test", "Hidden",
         "carol@example.test"},
        // Kept to 400 bytes, cut between characters.
        {long_subject, accented, "dan@example.test", long_subject.substr(0, 400),
         accented.substr(0, 400) + " <dan@example.test>"},
    };
    std::string changes;
    // All cases go into one page, and identities come back in the same order, so index i joins a
    // case to its result.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        changes += "<t:Create><t:Message><t:ItemId Id=\"n-" + std::to_string(i) +
                   "\"/><t:Subject>" + cases[i].subject +
                   "</t:Subject><t:From><t:Mailbox><t:Name>" + cases[i].name +
                   "</t:Name><t:EmailAddress>" + cases[i].email +
                   "</t:EmailAddress></t:Mailbox></t:From></t:Message></t:Create>";
    answer_next("SyncFolderItems", sync_page(changes, true, "s-1"));
    auto page = run(provider_->migration_inventory(rr("folder-bulk"), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->identities.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto listed = contracts::provider::read_listed_identity(page->identities[i]);
        ASSERT_TRUE(listed) << i;
        EXPECT_EQ(listed->subject, cases[i].shown_subject) << i;
        EXPECT_EQ(listed->sender, cases[i].shown_sender) << i;
    }
}

TEST_F(EwsMailSlots, InventoryPagesAsExchangeShapesThem) {
    struct Case {
        std::string page;
        std::size_t items;
        std::optional<std::string> next;
    };
    // The cursor depends on what the server says about the range and not on the number of items:
    // 200 with more to come give one, 200 that are the last give none. In the third case one
    // change out of three is counted, the update. In the fourth the message is kept although its
    // ItemId has no Id.
    const Case cases[] = {
        // Two hundred posts while more follow: each is listed, and the paging goes on.
        {sync_page(created("PostItem", 200), false, "s-1"), 200, R"(["folder-bulk","s-1"])"},
        // Exactly two hundred messages, the last of them in range.
        {sync_page(created("Message", 200), true, "s-1"), 200, std::nullopt},
        // Updates name messages too; read flag changes and deletions name none.
        {sync_page("<t:Update><t:Message><t:ItemId Id=\"u\"/></t:Message></t:Update>"
                   "<t:ReadFlagChange><t:ItemId Id=\"r\"/><t:IsRead>true</t:IsRead>"
                   "</t:ReadFlagChange><t:Delete><t:ItemId Id=\"d\"/></t:Delete>",
                   true, "s-1"),
         1, std::nullopt},
        // An ItemId without Id names an empty id.
        {sync_page("<t:Create><t:Message><t:ItemId ChangeKey=\"k\"/></t:Message></t:Create>", true,
                   "s-1"),
         1, std::nullopt},
    };
    for (const auto& c : cases) {
        reset(kMigrationSeed);
        answer_next("SyncFolderItems", c.page);
        auto page = run(provider_->migration_inventory(rr("folder-bulk"), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(page->items.size(), c.items);
        EXPECT_EQ(page->next, c.next);
    }
    // The trigger answered one request and is spent, so this one is answered from the mailbox,
    // with the first 200 of its 210 messages.
    EXPECT_EQ(run(provider_->migration_inventory(rr("folder-bulk"), std::nullopt))->items.size(),
              200u);
    struct Refused {
        std::string page;
        std::optional<std::string> cursor;
        std::string error;
    };
    // One item more than the 200 asked for, a message with no ItemId, a state equal to the one
    // just asked from, and more promised without a state to ask from. Each fails the page, as
    // going on would lose messages or ask the same thing again.
    const Refused refused[] = {
        {sync_page(created("Message", 201), false, "s-1"), std::nullopt,
         "Migration page exceeds requested size"},
        {sync_page("<t:Create><t:Message/></t:Create>", true, "s-1"), std::nullopt,
         "EWS response lacks ItemId"},
        // A state that does not move while more is said to follow would loop for ever.
        {sync_page("", false, "s-1"), R"(["folder-bulk","s-1"])",
         "EWS item pagination did not advance"},
        {sync_page("", false, ""), std::nullopt, "Incomplete EWS item sync response"},
    };
    for (const auto& r : refused) {
        reset(kMigrationSeed);
        answer_next("SyncFolderItems", r.page);
        EXPECT_EQ(error_of(provider_->migration_inventory(rr("folder-bulk"), r.cursor)),
                  ProviderError::protocol(r.error));
    }
}

TEST_F(EwsMailSlots, FolderListingCountsAndCycles) {
    // The answer says that it includes the last item, so one request is enough and the folders
    // given are the whole hierarchy.
    const auto folders = [](const std::string& inner) {
        return answer("FindFolder",
                      "<m:RootFolder IndexedPagingOffset=\"2\" IncludesLastItemInRange=\"true\">"
                      "<t:Folders>" +
                          inner + "</t:Folders></m:RootFolder>");
    };
    answer_next("FindFolder",
                folders("<t:Folder><t:FolderId Id=\"p\"/><t:DisplayName>Projects</t:DisplayName>"
                        "<t:TotalCount>42</t:TotalCount></t:Folder><t:Folder><t:FolderId "
                        "Id=\"c\"/><t:ParentFolderId Id=\"p\"/><t:DisplayName>A/B</t:DisplayName>"
                        "<t:TotalCount>4294967296</t:TotalCount><t:UnreadCount>+7</t:UnreadCount>"
                        "</t:Folder>"));
    auto listed = run(provider_->list_folders());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    // A count that is not in the answer reads as 0.
    EXPECT_EQ((*listed)[0].counts, (contracts::model::FolderCounts{42, 0}));
    // Without a ChangeKey the revision is an empty string and not absent.
    EXPECT_EQ((*listed)[0].remote.remote_rev, "");
    // The slash in the name A/B is kept as it is below the parent's path.
    EXPECT_EQ((*listed)[1].full_path, "Projects/A/B");
    // 4294967296 is 2^32 and does not fit 32 bits, so it reads as 0 and not as a cut-off number;
    // "+7" is accepted as 7.
    EXPECT_EQ((*listed)[1].counts, (contracts::model::FolderCounts{0, 7}));
    // Each folder names the other as its parent, so following the parents to build a path would
    // never reach a top. The whole listing fails and no path is made up.
    answer_next("FindFolder",
                folders("<t:Folder><t:FolderId Id=\"x\"/><t:ParentFolderId Id=\"y\"/></t:Folder>"
                        "<t:Folder><t:FolderId Id=\"y\"/><t:ParentFolderId Id=\"x\"/></t:Folder>"));
    EXPECT_EQ(error_of(provider_->list_folders()),
              ProviderError::protocol("Cycle in EWS folder hierarchy"));
}

TEST_F(EwsMailSlots, AutomaticReplyAnswersAsRead) {
    // This response is built differently from the others: one ResponseMessage without a list
    // around it, and the settings beside it and not inside. answer() cannot make it. It also uses
    // default namespaces in place of prefixes, so the reader must not depend on prefixes.
    const auto oof = [](const std::string& settings) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
               "envelope/\"><s:Body><GetUserOofSettingsResponse xmlns=\"http://schemas.microsoft"
               ".com/exchange/services/2006/messages\"><ResponseMessage ResponseClass=\"Success\">"
               "<ResponseCode>NoError</ResponseCode></ResponseMessage><OofSettings xmlns=\"http://"
               "schemas.microsoft.com/exchange/services/2006/types\">" +
               settings + "</OofSettings></GetUserOofSettingsResponse></s:Body></s:Envelope>";
    };
    const std::string period =
        "<Duration><StartTime>2025-07-01T08:00:00Z</StartTime><EndTime>2025-07-15T17:00:00Z"
        "</EndTime></Duration>";
    const auto start = *contracts::json::parse_rfc3339("2025-07-01T08:00:00Z");
    const auto end = *contracts::json::parse_rfc3339("2025-07-15T17:00:00Z");
    struct Case {
        std::string settings;
        contracts::provider::AutomaticReplies read;
    };
    // Replies count as off only for the exact word Disabled; "disabled" and a missing state read
    // as on. The period is taken only when the state is Scheduled, so Enabled drops it. An
    // unreadable start is left out while the end stays. The message is the internal one, and an
    // external reply alone leaves it empty.
    const Case cases[] = {
        {"<OofState>Enabled</OofState>" + period, {true, std::nullopt, std::nullopt, ""}},
        {"<OofState>disabled</OofState>", {true, std::nullopt, std::nullopt, ""}},
        {"", {true, std::nullopt, std::nullopt, ""}},
        {"<OofState>Scheduled</OofState><Duration><StartTime>soon</StartTime><EndTime>"
         "2025-07-15T17:00:00Z</EndTime></Duration>",
         {true, std::nullopt, end, ""}},
        {"<OofState>Scheduled</OofState>" + period +
             "<InternalReply><Message>In</Message></InternalReply><ExternalReply><Message>Out"
             "</Message></ExternalReply>",
         {true, start, end, "In"}},
        {"<OofState>Disabled</OofState><ExternalReply><Message>Out</Message></ExternalReply>",
         {false, std::nullopt, std::nullopt, ""}},
    };
    for (const auto& c : cases) {
        answer_next("GetUserOofSettingsRequest", oof(c.settings));
        auto read = run(provider_->get_automatic_replies());
        ASSERT_TRUE(read.has_value()) << c.settings << read.error().message();
        EXPECT_EQ(*read, c.read) << c.settings;
    }
    // A well-formed success, but of another operation. It must be an error, or it would read as
    // empty settings, which count as switched on.
    answer_next("GetUserOofSettingsRequest", answer("GetItem", ""));
    EXPECT_EQ(error_of(provider_->get_automatic_replies()),
              ProviderError::protocol("Missing Exchange automatic reply response"));
}

}  // namespace
}  // namespace quillmere::ews::provider
