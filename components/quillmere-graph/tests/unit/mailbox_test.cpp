// The mail reads against the scripted service's mailbox: the folder tree, the paged inventory
// with its cursor and delta round, message content and state, and the full-access reads.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "graph_test_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/graph/cursor.hpp"
#include "quillmere/graph/desktop.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// The directory is a macro set by the build, so the tests find their fixtures from whatever
// working directory they are run in.
std::string seed_path() {
    return std::string(QUILLMERE_GRAPH_FIXTURE_DIR) + "/mailbox/seed.json";
}

// Shared ground for the mail read tests. A test loads a scenario into the scripted service, makes
// a provider, drives its calls to their end on rt_, and then compares both the answers and the
// requests the service logged. Loading a scenario starts the log and the request count afresh,
// which is why the loops below can expect exact counts for each case.
class MailboxTest : public GraphTest {
  protected:
    // Row 7 is the account the references here belong to. Tests that need another account's
    // reference use row 8 and expect it to be refused.
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    // The reference carries no revision, because these tests name messages and folders by id
    // alone.
    RemoteRef ref(std::string id) const {
        return RemoteRef{account(), std::move(id), std::nullopt};
    }

    // The committed seed mailbox with `extra` members merged into the scenario.
    void seed(Value extra = Value::object()) {
        // extra comes in by value, so the caller's object stays as it was. A "seed" member already
        // in it is replaced here.
        extra["seed"] = seed_path();
        fixture_->scenario(rt_, extra.dump());
    }
    // Builds a mailbox from JSON text for a test that needs folders or messages the seed does not
    // have. It goes into the scenario under "mailbox", next to the settings in extra such as
    // page_size.
    void mailbox(const std::string& folders_and_messages, Value extra = Value::object()) {
        extra["mailbox"] = contracts::json::parse_value(folders_and_messages).value();
        fixture_->scenario(rt_, extra.dump());
    }

    // Every page of a folder; the cursors passed along.
    cp::ProviderResult<std::vector<std::string>> inventory(GraphProvider& p, const RemoteRef& f,
                                                           std::size_t* pages = nullptr) {
        // Ids are kept in the order they arrive, repeats included. A folder of several pages is
        // named twice, once by its pages and once by the delta round, so callers that want the
        // messages themselves put the ids into a set.
        std::vector<std::string> ids;
        std::optional<std::string> cursor;
        // The cap of 999 pages keeps a listing that goes round from hanging the test run. Tests
        // that expect the provider's own bound rely on it coming well before this cap.
        for (std::size_t page = 1; page < 1000; ++page) {
            // The first call passes no cursor and so starts the listing. Later calls pass back the
            // cursor of the page before, unread and unchanged.
            auto got = rt_.block_on(p.migration_inventory(f, cursor));
            // An error on a later page drops the ids gathered so far: the caller gets either a
            // whole listing or the error.
            if (!got)
                return std::unexpected(got.error());
            for (auto& item : got->items)
                ids.push_back(item.remote_id);
            if (pages != nullptr)
                *pages = page;
            if (!got->next)
                return ids;
            cursor = got->next;
        }
        ADD_FAILURE() << "inventory did not end";
        return ids;
    }

    // Returns the request targets in the order they were sent, and checks on the way that they are
    // reads. A test that uses this also proves that the provider wrote nothing to the mailbox.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& entry : fixture_->log(rt_)) {
            EXPECT_EQ(entry["method"], "GET");
            out.push_back(entry["target"].get<std::string>());
        }
        return out;
    }
};

// Lists the seed's folders and checks names, roles, counts and parents, then the requests behind
// them. The fixture answers two folders a page although the provider asks for 200, so the nine
// folders arrive whole only if next links are followed at the root.
TEST_F(MailboxTest, FolderTreeOfTheSeed) {
    seed(Value{{"page_size", 2}});
    auto p = provider(std::make_shared<CountingTokens>());
    auto folders = rt_.block_on(p->list_folders());
    ASSERT_TRUE(folders) << folders.error().message();
    std::vector<std::string> paths;
    // No folder gets the Archive role although the provider asks for that well-known name. A
    // folder tree also carries no revision, so a caller can't tell from it whether a folder
    // changed.
    for (const auto& f : *folders) {
        paths.push_back(f.full_path);
        EXPECT_TRUE(f.is_subscribed);
        EXPECT_EQ(f.remote.remote_rev, std::nullopt);
        EXPECT_NE(f.role, model::FolderRole::Archive);
    }
    // Level by level, in the service's order; paths joined with "/".
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "Inbox", "Sent Items", "Drafts", "Deleted Items", "Junk Email",
                         "Projecten", "Reizen \u2014 \u65e5\u672c", "Projecten/\u00c4rger & Co",
                         "Projecten/\u00c4rger & Co/2023"}));
    // The roles of the first five folders, in the order of the paths above. They come from the ids
    // answered for the well-known names, and a folder's display name alone would not do: "Deleted
    // Items" is Trash and "Junk Email" is Junk.
    const std::vector<std::optional<model::FolderRole>> roles = {
        model::FolderRole::Inbox, model::FolderRole::Sent, model::FolderRole::Drafts,
        model::FolderRole::Trash, model::FolderRole::Junk};
    for (std::size_t i = 0; i < roles.size(); ++i)
        EXPECT_EQ((*folders)[i].role, roles[i]) << i;
    EXPECT_EQ((*folders)[0].counts, (model::FolderCounts{8, 3}));
    // The last folder, "Projecten/Ärger & Co/2023", sits two levels down. Its parent is the id of
    // "Ärger & Co" and not that of the root folder "Projecten".
    EXPECT_EQ((*folders)[8].parent, ref("AAMkAGI2-trouble_="));
    auto log = targets();
    ASSERT_GE(log.size(), 6u);
    // Six well-known names are looked up before the tree is listed, from inbox at index 0 to
    // archive at index 5, so the root listing is the seventh request. The names need to be
    // resolved first for a role to be set on a folder as it is met.
    EXPECT_EQ(log[0], "/v1.0/me/mailFolders/inbox?%24select=id");
    EXPECT_EQ(log[5], "/v1.0/me/mailFolders/archive?%24select=id");
    EXPECT_EQ(log[6],
              "/v1.0/me/mailFolders?%24top=200&%24select=id%2CdisplayName%2CchildFolderCount%"
              "2CtotalItemCount%2CunreadItemCount");
}

// Runs the folder listing against hand-written answers: failures on a well-known name, odd counts,
// odd names, repeated folders and next links of several kinds. A case expects either one exact
// error or a list that its check accepts.
TEST_F(MailboxTest, FolderEdgeCases) {
    const std::string o = fixture_->origin();
    const std::string fields =
        "%24top=200&%24select=id%2CdisplayName%2CchildFolderCount%2CtotalItemCount%"
        "2CunreadItemCount";
    // Matching on "%24top" keeps this answer for the root listing. The well-known lookups go to
    // paths that start the same way, but their query has nothing but the id selection and so
    // passes this entry by.
    auto root = [&](std::string value, std::string extra = "") {
        return fmt::format(R"({{"path": "/v1.0/me/mailFolders", "match": "%24top", "json":
            {{"value": {}{}}}}})",
                           value, extra);
    };
    // Scripts the answer for one well-known name. The answer is a fragment of JSON members, so a
    // case can give a status, headers or a body as it needs.
    auto known = [](std::string name, std::string answer) {
        return fmt::format(R"({{"path": "/v1.0/me/mailFolders/{}", {}}})", name, answer);
    };
    // Exactly one of error and check counts. A case without an error must bring a check, since it
    // is called without a test for empty and an empty std::function throws.
    struct Case {
        std::string name;
        std::string script;
        std::optional<ProviderError> error;
        std::function<void(const std::vector<support::RemoteFolder>&)> check;
    };
    const auto invalid = lib::invalid_response_error();
    // A 403 or 429 on one well-known name fails the whole listing, where a 404 merely leaves a
    // role unset. A folder that answers to both inbox and deleteditems becomes Trash. The same
    // folder id met at two places in the tree makes the answer invalid, which also keeps a tree
    // that loops from being walked again.
    const std::vector<Case> cases = {
        {"forbidden well-known",
         known("sentitems", R"("status": 403)"),
         ProviderError::refused("Microsoft Graph rejected the request (HTTP 403)"),
         {}},
        {"throttled well-known",
         known("junkemail", R"("status": 429, "headers": [["Retry-After", "7"]])"),
         ProviderError::throttled(std::chrono::seconds(7),
                                  cp::ThrottleDetail{.server = "127.0.0.1",
                                                     .http_status = 429,
                                                     .server_delay = true,
                                                     .words = "Too Many Requests"}),
         {}},
        {"well-known without id", known("drafts", R"("json": {"id": ""})"), invalid, {}},
        {"two names, one folder",
         known("inbox", R"("json": {"id": "F1"})") + "," +
             known("deleteditems", R"("json": {"id": "F1"})") + "," +
             root(R"([{"id": "F1", "displayName": "Inbox"}])"),
         std::nullopt, [](auto& f) { EXPECT_EQ(f[0].role, model::FolderRole::Trash); }},
        {"slash in a name",
         root(R"([{"id": "F1", "displayName": "Inbox", "childFolderCount": 1}])") + "," +
             R"({"path": "/v1.0/me/mailFolders/F1/childFolders", "json": {"value":
                [{"id": "F2", "displayName": "A/B"}]}})",
         std::nullopt,
         [](auto& f) {
             ASSERT_EQ(f.size(), 2u);
             // A slash in a display name is kept as it is, both in the name and in the path.
             // "Inbox/A/B" here is two levels and not three, so a full path can't be split at "/"
             // to get the names back.
             EXPECT_EQ(f[1].full_path, "Inbox/A/B");
             EXPECT_EQ(f[1].name, "A/B");
         }},
        {"counts", root(R"([{"id": "F1", "displayName": "X", "totalItemCount": 5000000000},
                  {"id": "F2", "displayName": "Y", "totalItemCount": -3, "unreadItemCount": 2.5},
                  {"id": "F3", "displayName": "Z", "totalItemCount": "4", "unreadItemCount": 4}])"),
         std::nullopt,
         [](auto& f) {
             // Counts are held in 32 bits. 5,000,000,000 does not fit and is held at 4,294,967,295
             // instead of wrapping round, and the unread count that is absent reads as 0.
             EXPECT_EQ(f[0].counts, (model::FolderCounts{4294967295u, 0}));
             // A negative count and a fraction both become 0 rather than failing the listing: a
             // wrong count is a poor reason to show no folders.
             EXPECT_EQ(f[1].counts, (model::FolderCounts{0, 0}));
             // The text "4" is not turned into a number and gives 0, while the number 4 beside it
             // is taken. One bad member does not spoil the other.
             EXPECT_EQ(f[2].counts, (model::FolderCounts{0, 4}));
         }},
        {"child counts that list nothing",
         root(R"([{"id": "F1", "displayName": "A", "childFolderCount": 0},
                  {"id": "F2", "displayName": "B", "childFolderCount": null},
                  {"id": "F3", "displayName": "C", "childFolderCount": 2.5}])"),
         std::nullopt, [](auto& f) { EXPECT_EQ(f.size(), 3u); }},
        {"a folder met twice",
         root(R"([{"id": "F1", "displayName": "A", "childFolderCount": 1},
                  {"id": "F2", "displayName": "B"}])") +
             "," +
             R"({"path": "/v1.0/me/mailFolders/F1/childFolders", "json": {"value":
                [{"id": "F2", "displayName": "B"}]}})",
         invalid,
         {}},
        {"subfolder page in key form",
         root(R"([{"id": "F'1", "displayName": "A", "childFolderCount": 3}])") + "," +
             fmt::format(
                 R"({{"path": "/v1.0/me/mailFolders/F'1/childFolders", "json": {{"value":
                [{{"id": "F2", "displayName": "B"}}], "@odata.nextLink":
                "{}/v1.0/me/mailFolders('F''1')/childFolders?{}&%24skip=1"}}}})",
                 o, fields) +
             "," +
             R"({"path": "/v1.0/me/mailFolders('F''1')/childFolders", "json": {"value":
                [{"id": "F3", "displayName": "C"}]}})",
         std::nullopt, [](auto& f) { EXPECT_EQ(f.size(), 3u); }},
        {"a next link back to its own page",
         root("[]", fmt::format(R"(, "@odata.nextLink": "{}/v1.0/me/mailFolders?{}")", o, fields)),
         net::listing_did_not_end(),
         {}},
        {"a next link elsewhere",
         root("[]", R"(, "@odata.nextLink": "https://graph.example/v1.0/me/mailFolders")"),
         invalid,
         {}},
        {"value an object", root("{}"), invalid, {}},
        {"no display name", root(R"([{"id": "F1"}])"), invalid, {}},
    };
    for (const auto& c : cases) {
        // A provider each: a pause one case's answer asks for would hold the next one's.
        auto p = provider(std::make_shared<CountingTokens>());
        // Without a mailbox, unscripted well-known names answer 404: no role.
        fixture_->scenario(rt_, R"({"script": [)" + c.script + "]}");
        auto folders = rt_.block_on(p->list_folders());
        // Errors are compared whole, so for the throttled case the delay of 7 seconds, the server,
        // the status and the words must agree and not just the kind of error.
        if (c.error) {
            ASSERT_FALSE(folders) << c.name;
            EXPECT_EQ(folders.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(folders) << c.name << ": " << folders.error().message();
            for (const auto& f : *folders)
                EXPECT_TRUE(f.is_subscribed && !f.remote.remote_rev) << c.name;
            c.check(*folders);
        }
    }
}

// Pages are bounded by what they bring, not by their number: a thousand and one subfolders in
// pages of one are listed whole.
TEST_F(MailboxTest, SubfoldersInPagesOfOneAreListedWhole) {
    std::string folders = R"([{"id": "P", "displayName": "P", "parent": null})";
    // The 1001 children share the one parent P, so they come from a single child listing. With a
    // page size of 1 that listing has 1001 pages, one more than a limit of a thousand pages would
    // let through.
    for (int i = 0; i < 1001; ++i)
        folders += fmt::format(R"(, {{"id": "C{}", "displayName": "C{}", "parent": "P"}})", i, i);
    folders += "]";
    mailbox(R"({"folders": )" + folders + R"(, "messages": []})", Value{{"page_size", 1}});
    auto p = provider(std::make_shared<CountingTokens>());
    auto listed = rt_.block_on(p->list_folders());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->size(), 1u + 1001u);
    // 6 well-known, the root, and 1001 pages of P's children.
    EXPECT_EQ(fixture_->requests(rt_), 6u + 1u + 1001u);
}

// A listing whose next link goes back to a page already read, or that hands out a fresh token
// on every page, fails as a listing that did not end: the folder tree and the inventory at
// the second page of the same items or under a link asked before, a change round (which may
// name an item twice) at the third such page in a row. The inventory asks the folder's count
// first.
TEST_F(MailboxTest, ListingsThatGoRoundOrNeverEndFail) {
    // The scripts below give the provider endless or circular listings and check two things: the
    // error, and the exact number of requests sent before it gives up. A bound that fires a page
    // too late shows up in the count even though the error is the same.
    const std::string o = fixture_->origin();
    // These two addresses repeat the provider's own first request, its query included. A next link
    // that differed in the query would be a new link, and the case would no longer test a return
    // to page one.
    const std::string folders_first =
        o +
        "/v1.0/me/mailFolders?%24top=200&%24select=id%2CdisplayName%2CchildFolderCount%"
        "2CtotalItemCount%2CunreadItemCount";
    const std::string inventory_first =
        o +
        "/v1.0/me/mailFolders/F1/"
        "messages?%24top=200&%24select=id%2CinternetMessageId%2CreceivedDateTime%2Csubject%2Cfrom";
    // A new number makes a link not asked before. The repeated-link rule then has nothing to
    // catch, and the listing has to be stopped by the items it repeats.
    auto link = [&](std::string_view path, int n) {
        return fmt::format("{}{}?%24skiptoken={}", o, path, n);
    };
    // One scripted page: its items and its next link.
    auto page = [](std::string_view path, std::string_view match, std::string_view value,
                   const std::string& next) {
        // The match text tells apart requests that share a path: a first page has "%24top" or
        // "delta" in its target, a following page has "skiptoken". Entries that fit the same
        // request answer in the order they are written.
        return Value{
            {"path", path},
            {"match", match},
            {"json",
             {{"value", contracts::json::parse_value(value).value()}, {"@odata.nextLink", next}}}};
    };
    enum class Listing { Folders, Inventory, Delta };
    struct Case {
        std::string name;
        Listing listing;
        Value script;
        std::size_t requests;
    };
    const std::string folder = R"([{"id": "F1", "displayName": "A"}])";
    const std::string two = R"([{"id": "m1"}, {"id": "m2"}])";
    const std::string_view tree = "/v1.0/me/mailFolders";
    const std::string_view listing = "/v1.0/me/mailFolders/F1/messages";
    const std::string_view round = "/v1.0/me/mailFolders/F1/messages/delta";
    // The pages, then a delta round answering the same messages under a fresh token each time.
    Value repeating_round = Value::array(
        {page(listing, "%24top", two, link(listing, 1)),
         Value{{"path", listing}, {"match", "skiptoken"}, {"json", {{"value", Value::array()}}}}});
    // Ten pages are scripted but four are asked for. The first names m1 and m2 for the first time
    // in the round, and the next three repeat them, which is the third repeat in a row. With the
    // count and two listing pages that makes 1 + 2 + 4 = 7 requests.
    for (int n = 1; n <= 10; ++n)
        repeating_round.push_back(page(round, "delta", two, link(round, n)));
    // The folder cases cost six well-known lookups and two pages. In the change round, answers
    // three, four and five link to tokens 1, 2 and 1, which were asked before. The fifth answer
    // brings the third such link in a row, so no sixth request goes out.
    const std::vector<Case> cases = {
        {"folders: next link back to page one", Listing::Folders,
         Value::array(
             {page(tree, "%24top", folder, link(tree, 1)),
              page(tree, "skiptoken", R"([{"id": "F2", "displayName": "B"}])", folders_first)}),
         6 + 2},
        {"folders: a fresh token, the same folders", Listing::Folders,
         Value::array({page(tree, "%24top", folder, link(tree, 1)),
                       page(tree, "skiptoken", folder, link(tree, 2)),
                       page(tree, "skiptoken", folder, link(tree, 3))}),
         6 + 2},
        {"inventory: next link back to page one", Listing::Inventory,
         Value::array({page(listing, "%24top", two, link(listing, 1)),
                       page(listing, "skiptoken", R"([{"id": "m3"}])", inventory_first)}),
         1 + 2},
        {"inventory: a fresh token, the same messages", Listing::Inventory,
         Value::array({page(listing, "%24top", two, link(listing, 1)),
                       page(listing, "skiptoken", two, link(listing, 2)),
                       page(listing, "skiptoken", two, link(listing, 3))}),
         1 + 2},
        {"inventory: the delta round repeats its messages under fresh tokens", Listing::Inventory,
         repeating_round, 1 + 2 + 4},
        {"change round: next links back to pages asked before", Listing::Delta,
         Value::array({page(round, "delta", "[]", link(round, 1)),
                       page(round, "delta", "[]", link(round, 2)),
                       page(round, "delta", "[]", link(round, 1)),
                       page(round, "delta", "[]", link(round, 2)),
                       page(round, "delta", "[]", link(round, 1))}),
         5},
    };
    for (const Case& c : cases) {
        fixture_->scenario(rt_, Value{{"script", c.script}}.dump());
        // The last argument gives full access. The change round needs it, because a read-only
        // provider refuses sync_messages before sending anything. The other two listings work with
        // either.
        auto p = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
        // A default result stands for success. If a listing ends without an error, listed stays
        // that way and the comparison after the switch fails, so a missing error can't pass
        // unseen.
        cp::ProviderResult<void> listed;
        switch (c.listing) {
            case Listing::Folders:
                if (auto got = rt_.block_on(p->list_folders()); !got)
                    listed = std::unexpected(got.error());
                break;
            case Listing::Inventory:
                if (auto got = inventory(*p, ref("F1")); !got)
                    listed = std::unexpected(got.error());
                break;
            case Listing::Delta:
                if (auto got = rt_.block_on(
                        p->sync_messages(ref("F1"), std::nullopt, model::SyncWindow::all()));
                    !got)
                    listed = std::unexpected(got.error());
                break;
        }
        // The count is compared for the same case as the error. For the inventory whose link goes
        // back to page one, the third call is refused from the link alone, which leaves the count
        // at the folder count and two pages.
        EXPECT_EQ(listed, std::unexpected(net::listing_did_not_end())) << c.name;
        EXPECT_EQ(fixture_->requests(rt_), c.requests) << c.name;
    }
}

// A folder whose pages bring new ids for ever ends after the messages its count allows (twice
// its count and five full pages, for each of the two passes), counted again by a process that
// takes the listing over from its cursor. The pages are not counted: the service sizes them.
TEST_F(MailboxTest, InventoryPagesAreBoundedByTheFolderCount) {
    // The allowance is twice the folder's count plus five pages of 200, for each of two passes. A
    // count of 0 gives 2 × 1000 = 2000 messages, and 150 gives 2 × (300 + 1000) = 2600.
    const std::string o = fixture_->origin();
    const std::string_view listing = "/v1.0/me/mailFolders/F1/messages";
    struct Case {
        std::string name;
        std::uint64_t count;
        bool restarted;
        std::size_t requests;
    };
    // 2,000 and 2,600 messages allowed, in pages of 200.
    const std::vector<Case> cases = {
        {"an empty folder", 0, false, 1 + 11},
        {"150 messages", 150, false, 1 + 14},
        {"150 messages, taken over after the first page", 150, true, 1 + 1 + 1 + 14},
    };
    for (const Case& c : cases) {
        // The count entry answers for as long as it is asked, because in the case taken over the
        // second provider asks for the count again.
        Value script = Value::array({Value{{"path", "/v1.0/me/mailFolders/F1"},
                                           {"match", "totalItemCount"},
                                           {"forever", true},
                                           {"json", {{"id", "F1"}, {"totalItemCount", c.count}}}}});
        // Thirty pages are more than the largest allowance can use, so the listing is stopped by
        // the bound and not by the script running out.
        for (int n = 1; n <= 30; ++n) {
            Value full = Value::array();
            // The ids hold both the page and the position, as in m3-17, so no id comes twice and
            // the links differ too. The rules for repeated pages stay quiet and only the allowance
            // by count can end the listing.
            for (int i = 0; i < 200; ++i)
                full.push_back(Value{{"id", fmt::format("m{}-{}", n, i)}});
            script.push_back(
                Value{{"path", listing},
                      {"json",
                       {{"value", full},
                        {"@odata.nextLink", fmt::format("{}{}?%24skiptoken={}", o, listing, n)}}}});
        }
        fixture_->scenario(rt_, Value{{"script", script}}.dump());
        auto p = provider(std::make_shared<CountingTokens>());
        auto first = rt_.block_on(p->migration_inventory(ref("F1"), std::nullopt));
        ASSERT_TRUE(first && first->next) << c.name;
        // The new provider has nothing from the first one except the cursor the test holds, which
        // is what a restarted process would have. The messages already read are therefore not
        // counted against its allowance.
        if (c.restarted)
            p = provider(std::make_shared<CountingTokens>());
        std::optional<std::string> cursor = first->next;
        cp::ProviderResult<cp::MigrationPage> got;
        // An error clears the cursor and ends the loop, with got still holding that error. The
        // limit of 30 is for a provider that fails to stop; got then holds a success and the
        // assertion after the loop reports it.
        for (int n = 0; n < 30 && cursor; ++n) {
            got = rt_.block_on(p->migration_inventory(ref("F1"), cursor));
            cursor = got ? got->next : std::nullopt;
        }
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), net::listing_did_not_end()) << c.name;
        EXPECT_EQ(fixture_->requests(rt_), c.requests) << c.name;
    }
}

// A listing taken over in its delta round (the process that started it stopped) keeps the
// round's rule: a message named again on a page of its own, as one that changed meanwhile, is
// no repeat.
TEST_F(MailboxTest, ADeltaRoundTakenOverMayNameAMessageAgain) {
    const std::string o = fixture_->origin();
    const std::string round = o + "/v1.0/me/mailFolders/F1/messages/delta";
    auto page = [&](std::string_view match, std::string_view value, std::string_view link,
                    const std::string& next) {
        return Value{
            {"path", "/v1.0/me/mailFolders/F1/messages/delta"},
            {"match", match},
            {"json", {{"value", contracts::json::parse_value(value).value()}, {link, next}}}};
    };
    // The second page names m2 and nothing else, so it brings no new message. In the plain listing
    // that would count as a page going round. The last page carries a delta link in place of a
    // next link, which ends the round.
    fixture_->scenario(
        rt_, Value{{"script", Value::array({page("select", R"([{"id": "m1"}, {"id": "m2"}])",
                                                 "@odata.nextLink", round + "?%24skiptoken=1"),
                                            page("skiptoken=1", R"([{"id": "m2"}])",
                                                 "@odata.nextLink", round + "?%24skiptoken=2"),
                                            page("skiptoken=2", R"([{"id": "m3"}])",
                                                 "@odata.deltaLink", round + "?%24deltatoken=d")})}}
                 .dump());
    auto p = provider(std::make_shared<CountingTokens>());
    // The cursor is written by hand to point straight at the delta address, so this provider never
    // saw the listing before the round. It must tell from the address alone that the round's
    // milder rule applies. The cursor also names the account, the user and the folder it was made
    // for.
    std::optional<std::string> cursor =
        write_cursor(Cursor{account(), p->user_id(), "F1", round + "?%24select=id"}).value();
    std::vector<std::string> ids;
    // Three pages are expected. The limit of five leaves room to see a listing that goes on too
    // long, which then fails on the cursor still being set.
    for (int n = 0; n < 5 && cursor; ++n) {
        auto got = rt_.block_on(p->migration_inventory(ref("F1"), cursor));
        ASSERT_TRUE(got) << n << ": " << got.error().message();
        for (const auto& item : got->items)
            ids.push_back(item.remote_id);
        cursor = got->next;
    }
    EXPECT_FALSE(cursor);
    // m2 is in the result twice: the round passes on what the service names and leaves it to the
    // caller to merge repeats.
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m2", "m3"}));
}

// Follows a folder through both passes and checks the requests by position: index 0 asks the
// count, 1 to 3 are the listing pages, 4 to 6 the delta round.
TEST_F(MailboxTest, InventoryPagesThroughAFolder) {
    seed(Value{{"page_size", 3}});
    auto p = provider(std::make_shared<CountingTokens>());
    std::size_t pages = 0;
    auto ids = inventory(*p, ref("AAMkAGI2-inbox_="), &pages);
    ASSERT_TRUE(ids) << ids.error().message();
    // Three listing pages, then the delta round of three pages names each message again.
    EXPECT_EQ(pages, 6u);
    // Eight messages in pages of three make three pages a pass. Two passes give 6 pages and 16
    // ids, of which 8 are distinct.
    EXPECT_EQ(ids->size(), 16u);
    std::set<std::string> distinct(ids->begin(), ids->end());
    EXPECT_EQ(distinct.size(), 8u);
    auto log = fixture_->log(rt_);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0]["target"], "/v1.0/me/mailFolders/AAMkAGI2-inbox_=?%24select=totalItemCount");
    EXPECT_EQ(log[1]["target"],
              "/v1.0/me/mailFolders/AAMkAGI2-inbox_=/messages?%24top=200&"
              "%24select=id%2CinternetMessageId%2CreceivedDateTime%2Csubject%2Cfrom");
    // The second page is asked at the address the service gave, which names the folder in key
    // form, mailFolders('id'), where the first request used mailFolders/id. The provider has to
    // accept both forms as the same folder.
    EXPECT_EQ(log[2]["target"].get<std::string>().rfind(
                  "/v1.0/me/mailFolders('AAMkAGI2-inbox_=')/messages?", 0),
              0u);
    EXPECT_EQ(log[4]["target"],
              "/v1.0/me/mailFolders/AAMkAGI2-inbox_=/messages/delta?"
              "%24select=id%2CinternetMessageId%2CreceivedDateTime%2Csubject%2Cfrom");
    // The delta request asks for its page size through the Prefer header, while the plain listing
    // uses $top in its query. Immutable ids are asked for in both, so that a message keeps its id
    // when it moves between folders and the two passes can be matched.
    EXPECT_EQ(log[4]["headers"]["Prefer"],
              R"(IdType="ImmutableId", outlook.timezone="UTC", odata.maxpagesize=200)");
    EXPECT_EQ(log[1]["headers"]["Prefer"], R"(IdType="ImmutableId", outlook.timezone="UTC")");

    // A one-page folder needs no second round.
    auto sent = rt_.block_on(p->migration_inventory(ref("AAMkAGI2-sent_="), std::nullopt));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->items, (std::vector<RemoteRef>{ref("AAMkAGI2-msg08-Ab_c=")}));
    EXPECT_EQ(sent->next, std::nullopt);
}

// A page asked again with the same cursor (its answer was lost to the caller, say the journal
// failed to keep it) is a retry, not a listing going round: it answers the same page and the
// listing goes on to its end.
TEST_F(MailboxTest, APageAskedAgainIsARetry) {
    seed(Value{{"page_size", 3}});
    auto p = provider(std::make_shared<CountingTokens>());
    const auto inbox = ref("AAMkAGI2-inbox_=");
    auto first = rt_.block_on(p->migration_inventory(inbox, std::nullopt));
    ASSERT_TRUE(first && first->next);
    auto second = rt_.block_on(p->migration_inventory(inbox, first->next));
    // The message is chosen by whether the call succeeded. The assertion can also fail on a
    // success without a next cursor, and error() must not be read from a result that holds a
    // value.
    ASSERT_TRUE(second && second->next) << (second ? "" : second.error().message());
    // Same provider, same cursor: it has already asked this link and has already seen these
    // messages. Both would look like a loop if a retry were not told apart from a next link going
    // back.
    auto again = rt_.block_on(p->migration_inventory(inbox, first->next));
    ASSERT_TRUE(again && again->next) << (again ? "" : again.error().message());
    EXPECT_EQ(again->items, second->items);
    // The first and second page are counted here and the repeated one is not. Four more must
    // follow to reach the 6 pages a listing without a retry has.
    std::size_t pages = 2;
    for (auto cursor = again->next; cursor; ++pages) {
        auto next = rt_.block_on(p->migration_inventory(inbox, cursor));
        ASSERT_TRUE(next) << next.error().message();
        // Stops a listing that goes round after the retry, which would otherwise keep this loop
        // running for ever.
        ASSERT_LT(pages, 20u);
        cursor = next->next;
    }
    EXPECT_EQ(pages, 6u);
}

TEST_F(MailboxTest, AMessageMovedOutBetweenPagesLeavesNoOtherBehind) {
    // After the first page (msg01..msg03), msg02 moves away: the next page starts one later
    // and msg04 is skipped by the listing; the delta round names it.
    seed(Value{{"page_size", 3},
               {"moves", Value::array({Value{{"folder", "AAMkAGI2-inbox_="},
                                             {"message", "AAMkAGI2-msg02-Ab_c="},
                                             {"to", "AAMkAGI2-projects_="}}})}});
    auto p = provider(std::make_shared<CountingTokens>());
    auto ids = inventory(*p, ref("AAMkAGI2-inbox_="));
    ASSERT_TRUE(ids);
    std::set<std::string> distinct(ids->begin(), ids->end());
    // msg02 is left out because it was moved away during the listing, and either answer about it
    // would be right. msg04 is the one that matters: without the delta round it would be missing
    // and nothing would have reported it.
    for (int i : {1, 3, 4, 5, 6, 7})
        EXPECT_TRUE(distinct.contains(fmt::format("AAMkAGI2-msg{:02}-Ab_c=", i))) << i;
    EXPECT_TRUE(distinct.contains("AAMkAGI2-msg16-big_="));
}

// Checks first pages at their limits, then the path of a cursor, then what is refused before
// sending. An empty folder is a success with no items and no cursor, not an error.
TEST_F(MailboxTest, InventoryEdgeCases) {
    const std::string o = fixture_->origin();
    const std::string first = "/v1.0/me/mailFolders/F1/messages";
    // Pages only: the folder's count, asked first, is not found (not known).
    auto page = [&](std::string value, std::string extra = "") {
        // Matching on "/messages" keeps the page from answering the request for the folder's
        // count, whose path starts the same way. The listing goes on without a known count, so a
        // failed count lookup does not stop the messages from being read.
        return fmt::format(
            R"({{"path": "/v1.0/me/mailFolders", "match": "/messages", "json": {{"value": {}{}}}}})",
            value, extra);
    };
    std::string many = "[";
    // 201 messages are one more than the 200 the request asks for. An answer that breaks the asked
    // page size is refused whole instead of being cut.
    for (int i = 0; i < 201; ++i)
        many += fmt::format(R"({}{{"id": "m{}"}})", i ? "," : "", i);
    many += "]";
    // items and next are looked at when the case has no error; the failing cases fill them with 0
    // and false.
    struct Case {
        std::string name;
        std::string script;
        std::optional<ProviderError> error;
        std::size_t items;
        bool next;
    };
    const auto invalid = lib::invalid_response_error();
    const std::vector<Case> cases = {
        {"empty folder", page("[]"), std::nullopt, 0, false},
        {"201 elements", page(many), invalid, 0, false},
        {"element without id", page(R"([{"id": "m1"}, {"subject": "x"}])"), invalid, 0, false},
        {"key-form next link",
         page(R"([{"id": "m1"}])",
              fmt::format(
                  R"(, "@odata.nextLink": "{}/v1.0/me/mailFolders('F1')/messages?%24skip=1")", o)),
         std::nullopt, 1, true},
        // Counted when the link is asked again: see ListingsThatGoRoundOrNeverEndFail.
        {"next link back to the page",
         page(R"([{"id": "m1"}])",
              fmt::format(R"(, "@odata.nextLink": "{}{}?%24top=200&{}")", o, first,
                          "%24select=id%2CinternetMessageId%2CreceivedDateTime%2Csubject%2Cfrom")),
         std::nullopt, 1, true},
        {"next link a number", page("[]", R"(, "@odata.nextLink": 5)"), invalid, 0, false},
        {"gone", R"({"match": "/messages", "status": 410})", ProviderError::conflict(), 0, false},
    };
    // One provider serves these cases, each started without a cursor on the same folder F1. What
    // an earlier case left behind, a failure or a half-read listing, must not reach the next.
    auto p = provider(std::make_shared<CountingTokens>());
    for (const auto& c : cases) {
        fixture_->scenario(rt_, R"({"script": [)" + c.script + "]}");
        auto got = rt_.block_on(p->migration_inventory(ref("F1"), std::nullopt));
        EXPECT_EQ(got.has_value(), !c.error) << c.name;
        if (c.error && !got) {
            EXPECT_EQ(got.error(), *c.error) << c.name;
        }
        if (got) {
            EXPECT_EQ(got->items.size(), c.items) << c.name;
            EXPECT_EQ(got->next.has_value(), c.next) << c.name;
        }
    }

    // The cursor of a key-form link is fed back and names the second page.
    fixture_->scenario(
        rt_,
        R"({"script": [)" +
            page(R"([{"id": "m1"}])",
                 fmt::format(
                     R"(, "@odata.nextLink": "{}/v1.0/me/mailFolders('F1')/messages?%24skip=1")",
                     o)) +
            "," + page(R"([{"id": "m2"}])") + "]}");
    auto one = rt_.block_on(p->migration_inventory(ref("F1"), std::nullopt)).value();
    auto two = rt_.block_on(p->migration_inventory(ref("F1"), one.next));
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->items, (std::vector<RemoteRef>{ref("m2")}));
    // Index 2 follows the count and the first page. The link goes out as the service wrote it,
    // with its key form and its skip, and is not rebuilt in the provider's own form.
    EXPECT_EQ(fixture_->log(rt_)[2]["target"], "/v1.0/me/mailFolders('F1')/messages?%24skip=1");

    // Cursors refused before any request: too long, or of another folder.
    fixture_->scenario(rt_, "{}");
    // One character over the limit, and blank, so that this cursor is no good in content either.
    // The other cursor in the loop is a real one made for F1 and offered here for F2: a cursor is
    // bound to its folder.
    const std::string long_cursor(kCursorLimit + 1, ' ');
    for (const std::string& cursor : {long_cursor, *one.next}) {
        auto refused = rt_.block_on(p->migration_inventory(ref("F2"), cursor));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), invalid);
    }
    // The folder exists in the script's terms but the reference names account 8, and no cursor is
    // involved. The provider refuses on the account alone.
    auto foreign = rt_.block_on(p->migration_inventory(
        RemoteRef{LocalId::from_row_id(8).value(), "F1", std::nullopt}, std::nullopt));
    EXPECT_EQ(foreign.error(), invalid);
    // Zero also covers the folder's count, which a listing normally asks before its first page:
    // the checks come ahead of that request.
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

// fetch_flags gives more than flags: it returns the content, keywords, arrival, flags and revision
// as one consistent state. It does so by reading the state, then the content, then the state
// again.
TEST_F(MailboxTest, SnapshotOfAMessage) {
    seed();
    auto p = provider(std::make_shared<CountingTokens>());
    auto got = rt_.block_on(p->fetch_flags(ref("AAMkAGI2-msg13-Ab_c=")));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->raw, rt_.block_on(p->fetch_raw(ref("AAMkAGI2-msg13-Ab_c="))).value());
    const std::string eml =
        net::testing::read_file(std::string(QUILLMERE_GRAPH_FIXTURE_DIR) + "/mailbox/m13.eml");
    // The content must be the fixture file byte for byte. Changed line ends or a decoded and
    // encoded character would break this comparison.
    EXPECT_EQ(std::string(got->raw.begin(), got->raw.end()), eml);
    EXPECT_EQ(got->keywords, (std::vector<std::string>{"Rood"}));
    EXPECT_EQ(contracts::json::format_rfc3339(got->received_at), "2023-03-03T03:03:03Z");
    EXPECT_EQ(got->flags, (model::Flags{.seen = true, .flagged = true}));
    // The change key read on both sides of the content, as the fixture makes them.
    ASSERT_TRUE(got->revision.has_value());
    // The start of the change key is compared and the rest left open, since the fixture makes the
    // keys itself.
    EXPECT_TRUE(got->revision->starts_with("CQAAABYAAAB")) << *got->revision;
    auto draft = rt_.block_on(p->fetch_flags(ref("AAMkAGI2-msg09-Ab_c="))).value();
    EXPECT_EQ(draft.flags, (model::Flags{.seen = true, .draft = true}));
    auto log = targets();
    // Each snapshot costs three requests and the separate fetch_raw one: 3 + 1 + 3 = 7.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0],
              "/v1.0/me/messages/AAMkAGI2-msg13-Ab_c=?%24select=id%2CchangeKey%2CreceivedDateTime%"
              "2CisRead%2CisDraft%2Cflag%2Ccategories%2CparentFolderId");
    EXPECT_EQ(log[1], "/v1.0/me/messages/AAMkAGI2-msg13-Ab_c=/$value");
    // The request after the content is the first one again, letter for letter. Had it selected
    // fewer members, a change in one of those left out would go unnoticed.
    EXPECT_EQ(log[2], log[0]);
}

// Scripts the two state reads around one content read and checks which answers are taken as a
// state, then how often a changing message is read again, then which references are refused.
TEST_F(MailboxTest, SnapshotEdgeCases) {
    const std::string id = "AAMk-m1_=";
    // The match on "select" keeps this entry from answering the content request, whose path starts
    // with the same message id. The id, change key and folder stay fixed, so a case varies just
    // the members it is about.
    auto state = [&](std::string members) {
        return fmt::format(R"({{"path": "/v1.0/me/messages/{}", "match": "select", "json": {{
            "id": "{}", "changeKey": "CK1", "parentFolderId": "F1", {}}}}})",
                           id, id, members);
    };
    const std::string base =
        R"("receivedDateTime": "2020-01-01T00:00:00Z", "isRead": false, "isDraft": false)";
    const std::string value = fmt::format(
        R"({{"path": "/v1.0/me/messages/{}/$value", "body": "Subject: x\r\n\r\nx"}})", id);
    struct Case {
        std::string name;
        std::string first;
        std::string second;
        std::optional<ProviderError> error;
        bool flagged;
    };
    const auto invalid = lib::invalid_response_error();
    const std::string cats = R"(, "categories": [])";
    // States are compared by their values, so members in another order are the same state. A
    // missing member or one of the wrong type is an invalid answer and is not filled with a
    // default: a wrong "unread" would be carried on as if it were true. Of the follow-up states,
    // "flagged" sets the flag while "complete" and "notFlagged" do not.
    const std::vector<Case> cases = {
        {"same state", base + cats, base + cats, std::nullopt, false},
        {"members in another order", base + cats,
         R"("categories": [], "isDraft": false, "isRead": false, "receivedDateTime": "2020-01-01T00:00:00Z")",
         std::nullopt, false},
        {"categories missing", base, base, invalid, false},
        {"isRead a string", R"("receivedDateTime": "2020-01-01T00:00:00Z", "isRead": "no",
           "isDraft": false)" + cats,
         R"("receivedDateTime": "2020-01-01T00:00:00Z", "isRead": "no", "isDraft": false)" + cats,
         invalid, false},
        {"isDraft null",
         R"("receivedDateTime": "2020-01-01T00:00:00Z", "isRead": true,
           "isDraft": null)" +
             cats,
         R"("receivedDateTime": "2020-01-01T00:00:00Z", "isRead": true, "isDraft": null)" + cats,
         invalid, false},
        {"received not a date",
         R"("receivedDateTime": "soon", "isRead": true, "isDraft": false)" + cats,
         R"("receivedDateTime": "soon", "isRead": true, "isDraft": false)" + cats, invalid, false},
        {"flagged", base + cats + R"(, "flag": {"flagStatus": "flagged"})",
         base + cats + R"(, "flag": {"flagStatus": "flagged"})", std::nullopt, true},
        {"complete", base + cats + R"(, "flag": {"flagStatus": "complete"})",
         base + cats + R"(, "flag": {"flagStatus": "complete"})", std::nullopt, false},
        {"notFlagged", base + cats + R"(, "flag": {"flagStatus": "notFlagged"})",
         base + cats + R"(, "flag": {"flagStatus": "notFlagged"})", std::nullopt, false},
    };
    auto p = provider(std::make_shared<CountingTokens>());
    for (const auto& c : cases) {
        // The order is the order of the reads: state, content, state.
        fixture_->scenario(
            rt_, R"({"script": [)" + state(c.first) + "," + value + "," + state(c.second) + "]}");
        auto got = rt_.block_on(p->fetch_flags(ref(id)));
        EXPECT_EQ(got.has_value(), !c.error) << c.name;
        if (c.error && !got) {
            EXPECT_EQ(got.error(), *c.error) << c.name;
        }
        if (got) {
            EXPECT_EQ(got->flags.flagged, c.flagged) << c.name;
        }
        // The invalid cases cost three requests as well. A bad member is reported after the second
        // state read, not at the first.
        EXPECT_EQ(fixture_->requests(rt_), 3u) << c.name;
    }

    // A message read while it changes (its read state flips after each of its first state
    // reads; the change key stays) is read again, five times at most.
    struct Unstable {
        int flips;
        bool read;
        std::size_t requests;
    };
    // An attempt is two state reads and one content read. One flip spoils the first attempt and
    // the second succeeds: 6 requests. Eight flips spoil four attempts, and reads nine and ten
    // agree: 15. With nine flips the ninth read is followed by one more, the fifth attempt fails
    // too, and the answer is a conflict. As the change key stays the same, comparing that alone
    // would miss these changes.
    for (const auto& u : {Unstable{1, true, 6}, Unstable{8, true, 15}, Unstable{9, false, 15}}) {
        mailbox(R"({"folders": [{"id": "F1", "displayName": "A", "parent": null}], "messages":
            [{"id": "m1", "folder": "F1", "mime": "Subject: x\r\n\r\nx", "unstable": )" +
                std::to_string(u.flips) + "}]}");
        auto got = rt_.block_on(p->fetch_flags(ref("m1")));
        EXPECT_EQ(got.has_value(), u.read) << u.flips;
        if (!got) {
            EXPECT_EQ(got.error(), ProviderError::conflict()) << u.flips;
        }
        EXPECT_EQ(fixture_->requests(rt_), u.requests) << u.flips;
    }

    // Unusable references are refused before any request.
    fixture_->scenario(rt_, "{}");
    // A reference of another account, an empty id, and an id of 4097 characters. Both reads make
    // the same check.
    for (const auto& bad : {RemoteRef{LocalId::from_row_id(8).value(), id, std::nullopt}, ref(""),
                            ref(std::string(4097, 'a'))}) {
        EXPECT_EQ(rt_.block_on(p->fetch_flags(bad)).error(), invalid);
        EXPECT_EQ(rt_.block_on(p->fetch_raw(bad)).error(), invalid);
    }
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

// The limit is inclusive: a message of exactly that size is read whole, and one byte more is an
// error that names the limit. The script gives a short body and a body_size, so the large content
// need not stand in the test.
TEST_F(MailboxTest, RawContentLimit) {
    auto p = provider(std::make_shared<CountingTokens>());
    for (std::uint64_t size : {lib::kRawMessageLimit, lib::kRawMessageLimit + 1}) {
        fixture_->scenario(rt_, fmt::format(R"({{"script": [{{"path": "/v1.0/me/messages/m1/$value",
            "body": "Subject: big", "body_size": {}}}]}})",
                                            size));
        auto raw = rt_.block_on(p->fetch_raw(ref("m1")));
        if (size == lib::kRawMessageLimit) {
            ASSERT_TRUE(raw) << raw.error().message();
            EXPECT_EQ(raw->size(), size);
        } else {
            ASSERT_FALSE(raw);
            EXPECT_EQ(raw.error(), ProviderError::too_large(lib::kRawMessageLimit));
        }
    }
}

// Checks two reads that take a list of messages. They treat a message outside the given folders
// differently: fetch_headers leaves it out, while reconcile_messages fails, since an empty answer
// there means the message is gone.
TEST_F(MailboxTest, HeadersAndReconciliation) {
    seed();
    auto read_only = provider(std::make_shared<CountingTokens>());
    auto full = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    const RemoteRef inbox = ref("AAMkAGI2-inbox_=");
    const RemoteRef m1 = ref("AAMkAGI2-msg01-Ab_c="), m2 = ref("AAMkAGI2-msg02-Ab_c=");
    const RemoteRef sent = ref("AAMkAGI2-msg08-Ab_c="), gone = ref("AAMkAGI2-gone_=");

    // Headers and where a message is now are reads: a read-only source (every migration
    // source) answers them alike.
    for (auto* p : {read_only.get(), full.get()}) {
        // Four messages are asked and two come back: the missing one and the one in Sent Items are
        // dropped without an error. The rest keep the order asked, but positions shift, so m2 is
        // at index 1 here and not 3. Callers must match results by id.
        auto headers = rt_.block_on(p->fetch_headers(inbox, {m1, gone, sent, m2}));
        ASSERT_TRUE(headers) << headers.error().message();
        ASSERT_EQ(headers->size(), 2u);
        EXPECT_EQ((*headers)[0].remote.remote_id, m1.remote_id);
        EXPECT_TRUE((*headers)[0].remote.remote_rev);
        EXPECT_EQ((*headers)[1].flags.flagged, true);
    }
    EXPECT_EQ(targets()[0], "/v1.0/me/messages/AAMkAGI2-msg01-Ab_c=?%24select=" +
                                std::string("id%2CchangeKey%2CparentFolderId%2CinternetMessageId%"
                                            "2CconversationId%2CreceivedDateTime%2CsentDateTime%"
                                            "2Cfrom%2CtoRecipients%2CccRecipients%"
                                            "2CbccRecipients%2CreplyTo%2Csubject%2CbodyPreview%"
                                            "2CisRead%2CisDraft%2Cflag%2Ccategories%2Cimportance%"
                                            "2ChasAttachments"));

    // Each message where it is now: in the Inbox, gone, in Sent Items; one in a folder not
    // given is a Conflict.
    const RemoteRef sent_items = ref("AAMkAGI2-sent_=");
    for (auto* p : {read_only.get(), full.get()}) {
        // Loading the seed again clears the log, so the count of three below covers this
        // provider's reads alone.
        seed();
        cp::ReconcileRequest located{
            {inbox, sent_items}, {{m1, std::nullopt}, {gone, std::nullopt}, {sent, std::nullopt}}};
        auto answer = rt_.block_on(p->reconcile_messages(located));
        ASSERT_TRUE(answer && *answer) << (answer ? "none" : answer.error().message());
        ASSERT_EQ((*answer)->messages.size(), 3u);
        EXPECT_EQ((*answer)->messages[0].message, m1);
        ASSERT_EQ((*answer)->messages[0].now_in.size(), 1u);
        EXPECT_EQ((*answer)->messages[0].now_in[0].remote_id, m1.remote_id);
        EXPECT_TRUE((*answer)->messages[0].now_in[0].remote_rev);
        // An empty list says that the message was looked for and is nowhere. The entry itself
        // stays in the answer, so positions match the request, unlike with the headers above.
        EXPECT_TRUE((*answer)->messages[1].now_in.empty());
        ASSERT_EQ((*answer)->messages[2].now_in.size(), 1u);
        EXPECT_EQ((*answer)->messages[2].now_in[0].remote_id, sent.remote_id);
        // One read of each by its id, nothing written.
        auto asked = targets();
        ASSERT_EQ(asked.size(), 3u);
        // The part before "?" is compared: this check is about which message each read names, not
        // which members it selects.
        for (std::size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].substr(0, asked[i].find('?')),
                      "/v1.0/me/messages/" + located.messages[i].remote.remote_id);

        // The message exists but sits in Sent Items, and the request gives just the Inbox.
        // Answering with an empty list would tell the caller it is gone, which could lead it to be
        // copied a second time.
        cp::ReconcileRequest elsewhere{{inbox}, {{sent, std::nullopt}}};
        EXPECT_EQ(rt_.block_on(p->reconcile_messages(elsewhere)).error(),
                  ProviderError::conflict());
    }

    // Refused before any request: a repeated id, 201 ids.
    fixture_->scenario(rt_, "{}");
    cp::ReconcileRequest twice{{inbox}, {{m1, std::nullopt}, {m1, std::nullopt}}};
    EXPECT_EQ(rt_.block_on(full->reconcile_messages(twice)).error(), lib::invalid_response_error());
    std::vector<RemoteRef> many(201, m1);
    EXPECT_EQ(rt_.block_on(full->fetch_headers(inbox, many)).error(),
              lib::invalid_response_error());
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

// A provider without full access refuses synchronisation and changes itself, with one and the same
// error, before a request is made. The refusal does not depend on the arguments.
TEST_F(MailboxTest, ChangesAndSynchronisationAreRefusedUnsent) {
    fixture_->scenario(rt_, "{}");
    auto tokens = std::make_shared<CountingTokens>();
    const ProviderError refused = ProviderError::unsupported(kReadOnlySource);
    // Synchronisation and changes with full access have tests of their own.
    {
        auto p = provider(tokens, DefaultUser(), false);
        const RemoteRef f = ref("F1"), m = ref("m1");
        // Two checkpoints, two windows and two folders make eight calls. "x" is no real checkpoint
        // and still gives the read-only error, so access is judged before the checkpoint is read.
        for (auto checkpoint : {std::optional<std::string>{}, std::optional<std::string>{"x"}})
            for (const auto& window : {model::SyncWindow::all(), model::SyncWindow::last_days(30)})
                for (const auto& folder : {f, ref("F2")})
                    EXPECT_EQ(rt_.block_on(p->sync_messages(folder, checkpoint, window)).error(),
                              refused);
        EXPECT_EQ(rt_.block_on(desktop::send_change(*p, desktop::Method::Patch, {"me"},
                                                    Value::object(), "CK"))
                      .error(),
                  refused);
        EXPECT_EQ(rt_.block_on(desktop::move_message(*p, {}, f)).error(), refused);
        EXPECT_EQ(rt_.block_on(desktop::move_to_deleted_items(*p, {m}, true)).error(), refused);
        // Even with nothing to move the answer is the refusal, not a success for an empty list. A
        // caller learns that the source is read-only whatever it passes.
        EXPECT_EQ(rt_.block_on(desktop::move_to_deleted_items(*p, {}, false)).error(), refused);
        EXPECT_EQ(rt_.block_on(p->delete_messages_permanently(m)).error(), refused);
        EXPECT_EQ(rt_.block_on(p->discard_drafts({m})).error(), refused);
    }
    EXPECT_EQ(fixture_->requests(rt_), 0u);
}

// A delta round may answer empty pages under fresh skip tokens before the messages it names:
// each is followed and the round lists the folder whole. Empty pages for ever end by a bound
// of their own.
TEST_F(MailboxTest, EmptyDeltaPagesAreFollowed) {
    const auto inbox = ref("AAMkAGI2-inbox_=");
    enum class Listing { Inventory, Sync };
    struct Case {
        std::string name;
        Listing listing;
        int empty;
        bool whole;
    };
    // Twenty empty pages pass although a change round fails on its third repeated page in a row:
    // an empty page under a fresh token is not a repeat. A thousand is far past the bound for
    // empty pages.
    const std::vector<Case> cases = {
        {"listing: three empty pages, then the rest", Listing::Inventory, 3, true},
        {"listing: ten empty pages, then the rest", Listing::Inventory, 10, true},
        {"listing: twenty empty pages, then the rest", Listing::Inventory, 20, true},
        {"change round: three empty pages, then the rest", Listing::Sync, 3, true},
        {"change round: twenty empty pages, then the rest", Listing::Sync, 20, true},
        {"listing: empty pages for ever", Listing::Inventory, 1000, false},
    };
    for (const Case& c : cases) {
        // The page size of three gives the inbox several listing pages, which the inventory needs
        // before it runs a delta round at all.
        seed(Value{{"page_size", 3}, {"empty_delta_pages", {{"AAMkAGI2-inbox_=", c.empty}}}});
        // Full access is for the change round cases; the inventory would run without it.
        auto p = provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
        std::set<std::string> distinct;
        cp::ProviderResult<void> listed;
        if (c.listing == Listing::Inventory) {
            // Ids go into a set, since the inventory names a message in both passes and the change
            // round once. Either way the folder's eight messages are what counts.
            if (auto ids = inventory(*p, inbox))
                distinct.insert(ids->begin(), ids->end());
            else
                listed = std::unexpected(ids.error());
        } else if (auto delta = rt_.block_on(
                       p->sync_messages(inbox, std::nullopt, model::SyncWindow::all()))) {
            for (const auto& envelope : delta->envelopes)
                distinct.insert(envelope.remote.remote_id);
        } else {
            listed = std::unexpected(delta.error());
        }
        const auto asked = targets();
        // Next links stay under the delta path, so this counts the first request of the round and
        // the pages that follow it.
        const auto delta_pages = std::count_if(asked.begin(), asked.end(), [](const auto& t) {
            return t.find("/messages/delta") != std::string::npos;
        });
        if (c.whole) {
            EXPECT_TRUE(listed) << c.name << ": " << listed.error().message();
            EXPECT_EQ(distinct.size(), 8u) << c.name;
            // The empty pages, then the eight messages in pages of three.
            EXPECT_EQ(delta_pages, c.empty + 3) << c.name;
        } else {
            EXPECT_EQ(listed, std::unexpected(net::listing_did_not_end())) << c.name;
            // More delta pages than the folder's messages would need shows that the empty ones
            // really were followed before the bound ended the round.
            EXPECT_GT(delta_pages, 3) << c.name;
            // The count, the listing's three pages, and the empty pages the bound allows.
            EXPECT_EQ(asked.size(), 1u + 3 + net::kEmptyPages + 1) << c.name;
        }
    }
}

// Each listed message carries what names it should it be found nowhere later: its subject,
// first sender and arrival as the service reads them, on the pages and in the delta round
// after them.
TEST_F(MailboxTest, TheListingNamesEachMessage) {
    // Adds the same Date header to each message and the blank line that closes the headers. Two of
    // the messages arrived on other days, so a listing that took the arrival from this header
    // instead of receivedDateTime would fail.
    auto mime = [](std::string_view head) {
        return fmt::format("{}Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody.\r\n", head);
    };
    const Value messages =
        Value::array({Value{{"id", "m-named"},
                            {"folder", "F1"},
                            {"internetMessageId", "<named@contoso.example>"},
                            {"receivedDateTime", "2026-12-01T10:00:00Z"},
                            {"mime", mime("From: \"Ann Smith\" <ann@contoso.example>\r\n"
                                          "Subject: =?utf-8?q?Caf=C3=A9_plans?=\r\n"
                                          "Message-ID: <named@contoso.example>\r\n")}},
                      Value{{"id", "m-address"},
                            {"folder", "F1"},
                            {"receivedDateTime", "2025-03-04T05:06:07Z"},
                            {"mime", mime("From: bob@example.test\r\nSubject: Address only\r\n")}},
                      Value{{"id", "m-draft"},
                            {"folder", "F1"},
                            {"receivedDateTime", "2024-01-02T03:04:05Z"},
                            {"isDraft", true},
                            {"mime", mime("To: erin@example.test\r\n")}}});
    const Value folders =
        Value::array({Value{{"id", "F1"}, {"displayName", "A"}, {"parent", nullptr}}});
    // Pages of one give three listing pages and then a round of three, so the names are checked on
    // first, middle and last pages of both passes.
    mailbox(Value{{"folders", folders}, {"messages", messages}}.dump(), Value{{"page_size", 1}});
    // The encoded subject is expected decoded, with its underscore as a space. The message id
    // loses its angle brackets. A sender without a name is the bare address, without brackets, and
    // a draft without subject, sender or message id gives empty texts and is still listed.
    const std::map<std::string, cp::ListedMessage> expected = {
        {"m-named",
         {"named@contoso.example", "2026-12-01T10:00:00Z", 0, "Café plans",
          "Ann Smith <ann@contoso.example>"}},
        {"m-address", {"", "2025-03-04T05:06:07Z", 0, "Address only", "bob@example.test"}},
        {"m-draft", {"", "2024-01-02T03:04:05Z", 0, "", ""}},
    };
    auto p = provider(std::make_shared<CountingTokens>());
    std::map<std::string, int> named;
    std::optional<std::string> cursor;
    for (int page = 0; page < 20; ++page) {
        auto got = rt_.block_on(p->migration_inventory(ref("F1"), cursor));
        ASSERT_TRUE(got) << got.error().message();
        // Identities run parallel to the items and are matched by position, so the two must be of
        // one length before the loop below indexes both.
        ASSERT_EQ(got->identities.size(), got->items.size());
        for (std::size_t i = 0; i < got->items.size(); ++i) {
            const std::string& id = got->items[i].remote_id;
            // An identity that can't be read comes back empty and fails against the expected
            // value. An id missing from the map makes at() throw, so a message that should not be
            // listed is noticed too.
            EXPECT_EQ(cp::read_listed_identity(got->identities[i]), std::optional(expected.at(id)))
                << id;
            ++named[id];
        }
        cursor = got->next;
        if (!cursor)
            break;
    }
    EXPECT_FALSE(cursor);
    // Once by the pages, once by the delta round.
    EXPECT_EQ(named,
              (std::map<std::string, int>{{"m-address", 2}, {"m-draft", 2}, {"m-named", 2}}));
}

// The subject and sender the service gives are what reaches failure texts and notes: never
// its controls, line breaks or format characters, nor more of a long value than a listing keeps.
TEST_F(MailboxTest, TheListingNamesEachMessageInShownWords) {
    const std::string long_subject(500, 'x');
    std::string accented;
    // Each "é" takes two bytes in UTF-8, so the text is 600 bytes long. The 400 bytes expected
    // back are 200 whole characters: the limit counts bytes, not characters.
    for (int n = 0; n < 300; ++n)
        accented += "\u00e9";
    struct Case {
        std::string subject;
        std::string name;
        std::string address;
        std::string shown_subject;
        std::string shown_sender;
    };
    // Dropping a control removes that character alone: after the escape byte is gone, "[31m" stays
    // as plain text. A run of line breaks, tabs and blanks becomes one space, and blanks at the
    // ends go. The limit holds for the name by itself, so the address after a cut name is still
    // whole.
    const Case cases[] = {
        // An escape sequence, a bell and a right-to-left override.
        {"Quarterly\x1b[31m report\x07", "Ann\u202e Lee", "ann@contoso.example",
         "Quarterly[31m report", "Ann Lee <ann@contoso.example>"},
        {"Line one\r\n\tline two ", " Bob\n Stone", "bob@contoso.example\n", "Line one line two",
         "Bob Stone <bob@contoso.example>"},
        // A name of nothing one can see leaves the address; a C1 control is dropped too.
        {"\u200b\u2066Hidden\u2069\u009b", "\u200b\u202e", "carol@contoso.example", "Hidden",
         "carol@contoso.example"},
        // Kept to 400 bytes, cut between characters.
        {long_subject, accented, "dan@contoso.example", long_subject.substr(0, 400),
         accented.substr(0, 400) + " <dan@contoso.example>"},
    };
    Value listed = Value::array();
    // The id carries the case's index, as in m-2. Subject and sender are given as members and not
    // through a mail text, so the odd characters reach the provider as written here.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        listed.push_back(Value{
            {"id", "m-" + std::to_string(i)},
            {"folder", "F1"},
            {"receivedDateTime", "2026-12-01T10:00:00Z"},
            {"subject", cases[i].subject},
            {"from", Value{{"emailAddress",
                            Value{{"name", cases[i].name}, {"address", cases[i].address}}}}}});
    const Value folders =
        Value::array({Value{{"id", "F1"}, {"displayName", "A"}, {"parent", nullptr}}});
    mailbox(Value{{"folders", folders}, {"messages", std::move(listed)}}.dump());
    auto p = provider(std::make_shared<CountingTokens>());
    auto got = rt_.block_on(p->migration_inventory(ref("F1"), std::nullopt));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->identities.size(), std::size(cases));
    ASSERT_EQ(got->items.size(), std::size(cases));
    for (std::size_t i = 0; i < got->items.size(); ++i) {
        const auto& id = got->items[i].remote_id;
        // The case is found from the id, "m-2" giving 2, because the arrival times are equal and
        // the order of the listing is not what this test is about.
        const auto& c = cases[std::stoul(id.substr(2))];
        const auto named = cp::read_listed_identity(got->identities[i]);
        ASSERT_TRUE(named) << id;
        EXPECT_EQ(named->subject, c.shown_subject) << id;
        EXPECT_EQ(named->sender, c.shown_sender) << id;
    }
}

}  // namespace
}  // namespace quillmere::graph::testing
