/*
 * Checks contact and task synchronization against a real Cyrus server. Each test makes an address
 * book and a task list, fills them with curl as a second client, and runs sync_both. Stored and
 * server items are both reduced to one sorted "uid=name" string, so a single comparison shows a
 * missing, extra or outdated item. The collections must exist before the sync, and the process id
 * in their names is what the queries and the server filter select by.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dav_texts.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/collaboration/collaboration_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using testing::vcard_text;
using testing::vtodo_text;

using contracts::identity::LocalId;

// pia's address book and task list on Cyrus, written by another client (curl), synchronized
// through the Tarvexo provider's CardDAV and CalDAV views and read back with dav_check.py.
class CyrusCollaborationSync : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::peer_env("cyrus");
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        tag_ = std::to_string(::getpid());
        // With process 4711 this ends in /sync-4711/. The closing slash matters: file names are
        // appended to it, and the stored queries and the href filter match on it.
        book_ = fmt::format("{}/dav/addressbooks/user/pia/sync-{}/", env_["BASE_URL"], tag_);
        list_ = fmt::format("{}/dav/calendars/user/pia/sync-{}/", env_["BASE_URL"], tag_);
        // A plain MKCOL makes an ordinary collection; the resourcetype in the body turns it into
        // an address book.
        dav("MKCOL", book_, "application/xml",
            "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
            "<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype><D:displayname>"
            "Sync book</D:displayname></D:prop></D:set></D:mkcol>");
        // Limited to VTODO, which makes this calendar collection a task list.
        dav("MKCALENDAR", list_, "application/xml",
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><D:displayname>Sync tasks</D:displayname><C:supported-calendar-component-"
            "set><C:comp name=\"VTODO\"/></C:supported-calendar-component-set></D:prop></D:set>"
            "</C:mkcalendar>");

        auto opened = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        // Shared because the provider is built from the pointer, while create_account and connect
        // read the same object.
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->email = "pia@example.test";
        settings->display_name = "Pia";
        settings->colour = "#336699";
        // The session URL is the one endpoint given. No address of the book or the list is
        // configured, so the provider has to arrive at them itself.
        settings->endpoints["jmap_session_url"] = env_["JMAP_SESSION_URL"];
        auto created = store::accounts::create_account(*store_, *settings, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = jmap::make_jmap_provider(account_, settings);
        auto info = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password(env_["PIA_USER"], env_["PIA_PASS"]),
            *settings));
        ASSERT_TRUE(info) << info.error().message();
    }

    // Best effort: the collections are the test's own, named by its process.
    void TearDown() override {
        // Also runs after a failed SetUp, when one or both collections may not exist, so the
        // results are ignored.
        for (const auto& url : {book_, list_})
            (void)std::system(fmt::format("curl -sS -o /dev/null --cacert {} -u {}:{} -X DELETE "
                                          "'{}' >/dev/null 2>&1",
                                          env_["CA_FILE"], env_["PIA_USER"], env_["PIA_PASS"], url)
                                  .c_str());
    }

    // Another client's request.
    void dav(const std::string& method, const std::string& url, const std::string& type = "",
             const std::string& body = "") {
        // Each request writes a new file, body-1, body-2 and so on, so no request can pick up the
        // text of an earlier one.
        const auto file = dir_.path() / fmt::format("body-{}", ++requests_);
        std::ofstream(file) << body;
        testing::run_script(
            fmt::format("curl -sS -f -o /dev/null --cacert {} -u {}:{} -X {} {} {} '{}'",
                        env_["CA_FILE"], env_["PIA_USER"], env_["PIA_PASS"], method,
                        type.empty() ? "" : fmt::format("-H 'Content-Type: {}'", type),
                        body.empty() ? "" : fmt::format("--data-binary @{}", file.string()), url));
    }

    // "uid=name" of the collection's items as dav_check.py reads them, sorted.
    std::string server_items(const std::string& verb, const std::string& home,
                             const std::string& collection, const char* field) {
        // The script prints one JSON object per line here, so the output is parsed line by line
        // and not as a whole.
        std::istringstream lines(testing::run_script(fmt::format(
            "python3 -I -B {}/dav_check.py {} --url {} --user {} --password {} --cafile {}",
            QUILLMERE_PEER_SCRIPTS, verb, home, env_["PIA_USER"], env_["PIA_PASS"],
            env_["CA_FILE"])));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            const auto item = nlohmann::json::parse(line);
            // The script is pointed at the user's home, which can hold other collections too. The
            // slashes on both sides of the name keep sync-4711 from matching sync-47110.
            if (item.at("href").get<std::string>().find(collection) == std::string::npos)
                continue;
            out.push_back(item.at("uid").get<std::string>() + "=" +
                          item.at(field).get<std::string>());
        }
        // Sorts the finished "uid=name" strings, the same text the stored queries order by, so
        // that the order in which the server lists items has no effect.
        std::ranges::sort(out);
        return fmt::format("{}", fmt::join(out, " "));
    }
    std::string server_cards() {
        return server_items("cards", env_["CARDDAV_HOME_URL"] + "pia/", "/sync-" + tag_ + "/",
                            "fn");
    }
    std::string server_todos() {
        return server_items("todos", env_["CALDAV_HOME_URL"] + "pia/", "/sync-" + tag_ + "/",
                            "summary");
    }

    // Runs a query that yields one text value. A failed query is reported with its SQL, and both a
    // failure and a NULL, which group_concat gives for no rows, return an empty string.
    std::string stored(const std::string& query) {
        auto reader = store_->reader();
        auto v = reader->connection().query_one<std::optional<std::string>>(query);
        EXPECT_TRUE(v) << query;
        return v && *v ? **v : "";
    }
    std::string stored_cards() {
        // LIKE with a leading % compares the end of the address alone, so it matches whether the
        // stored id is a full URL or a path.
        return stored(fmt::format(
            "SELECT group_concat(x,' ') FROM (SELECT c.uid||'='||c.display_name x FROM contacts c "
            "JOIN addressbooks b ON b.id=c.addressbook_id WHERE b.remote_id LIKE '%/sync-{}/' "
            "ORDER BY 1)",
            tag_));
    }
    std::string stored_todos() {
        return stored(fmt::format(
            "SELECT group_concat(x,' ') FROM (SELECT t.uid||'='||t.title x FROM tasks t JOIN "
            "task_lists l ON l.id=t.list_id WHERE l.remote_id LIKE '%/sync-{}/' ORDER BY 1)",
            tag_));
    }

    // Contacts go first, then tasks. A fatal assertion leaves this helper but not the calling
    // test, so after a failed contact sync the tasks are not synchronized and the test's own
    // comparisons still run.
    void sync_both() {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        auto contacts = rt_.block_on(collaboration::sync_contacts(context));
        ASSERT_TRUE(contacts) << contacts.error().message();
        auto tasks = rt_.block_on(collaboration::sync_tasks(context));
        ASSERT_TRUE(tasks) << tasks.error().message();
    }

    // Declared first and so destroyed last, after the store that keeps its profile inside it.
    testing::TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::string tag_, book_, list_;
    int requests_ = 0;
    std::optional<store::Store> store_;
    // Row id 1 stands here until SetUp assigns the id of the created account.
    LocalId account_ = LocalId::from_row_id(1).value();
    contracts::provider::ProviderHandle provider_;
};

TEST_F(CyrusCollaborationSync, FirstSyncThenAnotherClientsChanges) {
    // The first std::pair fixes the element type, which lets the second entry be a bare brace
    // list.
    for (const auto& [uid, name] : {std::pair{"ann", "Ann"}, {"bob", "Bob"}})
        dav("PUT", book_ + uid + ".vcf", "text/vcard", vcard_text(uid, name));
    for (const auto& [uid, name] : {std::pair{"plan", "Plan"}, {"ship", "Ship"}})
        dav("PUT", list_ + uid + ".ics", "text/calendar", vtodo_text(uid, name));

    sync_both();
    // Checked against a literal as well as the server: two empty strings would also be equal, and
    // would hide a sync that fetched nothing.
    EXPECT_EQ(stored_cards(), "ann=Ann bob=Bob");
    EXPECT_EQ(stored_cards(), server_cards());
    EXPECT_EQ(stored_todos(), "plan=Plan ship=Ship");
    EXPECT_EQ(stored_todos(), server_todos());

    // One item of each kind added, one changed, one deleted.
    dav("PUT", book_ + "cas.vcf", "text/vcard", vcard_text("cas", "Cas"));
    // A PUT to an existing path with the same UID replaces the card, so Ann must become Anna in
    // place and not appear twice.
    dav("PUT", book_ + "ann.vcf", "text/vcard", vcard_text("ann", "Anna"));
    dav("DELETE", book_ + "bob.vcf");
    dav("PUT", list_ + "test.ics", "text/calendar", vtodo_text("test", "Test"));
    dav("PUT", list_ + "plan.ics", "text/calendar", vtodo_text("plan", "Plan again"));
    dav("DELETE", list_ + "ship.ics");

    sync_both();
    // Bob is gone, Ann renamed and Cas new, so the string proves all three changes at once.
    EXPECT_EQ(stored_cards(), "ann=Anna cas=Cas");
    EXPECT_EQ(stored_cards(), server_cards());
    EXPECT_EQ(stored_todos(), "plan=Plan again test=Test");
    EXPECT_EQ(stored_todos(), server_todos());
}

// Swaps the address book's stored sync token for one the server never issued, then expects the
// next sync to recover with a listing that does not use it.
TEST_F(CyrusCollaborationSync, RefusedTokenIsListedOnceMoreWithoutIt) {
    dav("PUT", book_ + "ann.vcf", "text/vcard", vcard_text("ann", "Ann"));
    sync_both();
    {
        // The inner scope ends the writer before sync_both needs the store again.
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(
            "UPDATE addressbooks SET sync_token='https://invalid.example/sync/0' WHERE remote_id "
            "LIKE '%/sync-" +
            tag_ + "/'"));
    }
    // Added after the token was replaced. If the refusal merely ended the sync without a new
    // listing, the store would still hold Ann alone.
    dav("PUT", book_ + "bob.vcf", "text/vcard", vcard_text("bob", "Bob"));
    sync_both();
    EXPECT_EQ(stored_cards(), "ann=Ann bob=Bob");
    EXPECT_EQ(stored_cards(), server_cards());
    // The invented token must be gone too, or the next sync would present it again and be refused
    // once more.
    EXPECT_NE(stored(fmt::format("SELECT sync_token FROM addressbooks WHERE remote_id LIKE "
                                 "'%/sync-{}/'",
                                 tag_)),
              "https://invalid.example/sync/0");
}

}  // namespace
}  // namespace quillmere::sync
