// Contacts (and tasks, where the program reads them) of a Radicale account migrated into a
// Cyrus account through the migration service, with the program's format readers.

#include <fstream>

#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/jmap/testing/dav_source.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"
#include "quillmere/net/http_client.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

namespace cp = contracts::provider;
using migration::model::DataKind;
using migration::model::Selection;

// Reads the settings of one test server from <peer>/peer.env under QUILLMERE_PEERS_DIR. It answers
// nullopt both when the variable is unset and when the file cannot be opened, and SetUp turns
// either into a skip.
std::optional<std::map<std::string, std::string>> peer_env(const std::string& peer) {
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    if (root == nullptr)
        return std::nullopt;
    std::ifstream in(std::filesystem::path(root) / peer / "peer.env");
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> env;
    // The split is at the first '=', so "A=b=c" stores "b=c" under "A". Lines without '=' are
    // passed over, a repeated key keeps its last value, and nothing is trimmed or unquoted.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

// Builds the real providers: the Radicale source and the Cyrus destination.
class PeerFactory final : public core::accounts::ProviderFactory {
  public:
    std::expected<cp::ProviderHandle, CoreError> build_provider(
        LocalId id, core::accounts::SharedSettings settings, AccountKind kind) override {
        // Held for the whole build, so the id and origin written by set_source are seen together,
        // never one new and the other old.
        std::lock_guard lock(mutex_);
        ++builds_;
        // An empty optional equals no id, so until set_source has run even the source account
        // would get a JMAP provider.
        if (id == source_)
            return jmap::testing::make_dav_source(id, kind, source_origin_);
        return jmap::make_jmap_provider(id, std::move(settings));
    }
    // Has to run before the source account's provider is first built. The factory is shared with a
    // service that is already started, so the change reaches it without a restart.
    void set_source(LocalId id, std::string origin) {
        std::lock_guard lock(mutex_);
        source_ = id;
        source_origin_ = std::move(origin);
    }

  private:
    std::mutex mutex_;
    std::optional<LocalId> source_;
    std::string source_origin_;
    int builds_ = 0;
};

class DavMigrationTest : public ServiceTest {
  protected:
    void SetUp() override {
        cyrus_ = peer_env("cyrus");
        radicale_ = peer_env("radicale");
        // GTEST_SKIP returns from SetUp and the test body does not run, which is why the tests can
        // dereference cyrus_ and radicale_ without checking them.
        if (!cyrus_ || !radicale_)
            GTEST_SKIP() << "cyrus or radicale peer is not running";
        // SSL_CERT_FILE names a single file, while the two servers each bring their own CA file,
        // so both are joined into one bundle.
        const auto bundle = root_ / "cas.pem";
        std::filesystem::create_directories(root_);
        std::ofstream out(bundle);
        for (const auto* env : {&*cyrus_, &*radicale_}) {
            std::ifstream in(env->at("CA_FILE"));
            // The added newline keeps the END line of one certificate apart from the BEGIN line of
            // the next when a CA file lacks a final line break.
            out << in.rdbuf() << "\n";
        }
        // Closing flushes the bundle to disk. This comes before the service starts, since TLS code
        // opens the file by its path.
        out.close();
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        auto o = options();
        o.provider_factory = factory_;
        o.formats = formats::make_content_formats();
        auto started = runtime_.block_on(MigrationService::start(runtime_, std::move(o)));
        ASSERT_TRUE(started.has_value()) << started.error().message;
        service_ = std::move(*started);
    }

    // One run of `selections` to its end; the run's id.
    std::string run_once(LocalId source, LocalId target, const std::vector<Selection>& selections) {
        // The catalog is read anew for each run, so the plan is checked against the collections as
        // they are now, including those a test has just created.
        auto catalog = await(service_->catalog(source, target));
        EXPECT_TRUE(catalog.has_value());
        auto source_account = await(service_->load_account(source));
        auto target_account = await(service_->load_account(target));
        auto plan = migration::verify::validate_plan(*source_account, *target_account, *catalog,
                                                     selections);
        EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().fmt());
        // The run has to be in the journal before ensure_task receives its id, and the loop below
        // follows it through the journal alone.
        auto run = await(service_->journal().create_run(*plan));
        EXPECT_TRUE(run.has_value());
        ensure_task(*run);
        // A run still going after 90 seconds leaves the state at "running", which the check after
        // the loop reports. The steady clock keeps the limit unaffected by changes to the system
        // time.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::string state = "running";
        while (state == "running" && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto view = await(service_->journal().run_view(*run));
            state =
                view ? std::string(contracts::migration::state_name(view->state)) : "<unreadable>";
        }
        EXPECT_NE(state, "running");
        // The journal can show an end state while the run's task is still finishing. Waiting for
        // an empty registry keeps a following pass from overlapping with it.
        EXPECT_TRUE(wait_until([&] { return registry().empty(); }));
        return *run;
    }

    // A request of another client: frank on Cyrus, or alice on Radicale.
    net::HttpResponse dav(std::string method, std::string url, std::string body,
                          std::vector<net::HttpHeader> headers, std::string user = "frank") {
        // Goes past the migration service, so the tests see what the server itself holds. The user
        // name picks the password: "frank" takes the Cyrus one, any other name takes alice's.
        net::HttpClient http(runtime_.executor());
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = std::move(url);
        request.auth =
            net::HttpAuth{net::HttpAuth::Scheme::Basic, user,
                          user == "frank" ? cyrus_->at("FRANK_PASS") : radicale_->at("ALICE_PASS")};
        request.headers = std::move(headers);
        if (!body.empty())
            request.body = std::move(body);
        auto response = runtime_.block_on(http.send(std::move(request)));
        EXPECT_TRUE(response);
        // A request that got no response has already been recorded as a failure. The default
        // response lets the caller go on to its own check of status or body.
        return response ? *response : net::HttpResponse{};
    }
    // Resources of that extension directly inside a collection.
    std::size_t stored(const std::string& collection, const std::string& extension) {
        // Depth 1 lists the collection and its direct members, nothing deeper.
        auto listed = dav("PROPFIND", collection, "", {{"Depth", "1"}});
        std::size_t n = 0;
        // Matches the end of an href's text, such as "jan.vcf" followed by "<", whatever XML
        // prefix the server uses. The collection's own href ends in "/" and is therefore not
        // counted.
        const auto mark = "." + extension + "<";
        for (auto at = listed.body.find(mark); at != std::string::npos;
             at = listed.body.find(mark, at + 1))
            ++n;
        return n;
    }
    std::pair<LocalId, LocalId> accounts() {
        auto source = store_account(AccountKind::Imap, "alice@example.test", "alice",
                                    radicale_->at("ALICE_PASS"));
        // The account is stored as Imap, but from here on the factory answers its id with the DAV
        // source. This needs the id from store_account, so it cannot come earlier.
        factory_->set_source(source, radicale_->at("BASE_URL") + "/");
        auto target = store_account(AccountKind::Tarvexo, "frank@example.test", "frank",
                                    cyrus_->at("FRANK_PASS"),
                                    {{"jmap_session_url", cyrus_->at("JMAP_SESSION_URL")}});
        return {source, target};
    }
    // Pairs a source collection, found by kind and display name, with a destination of the same
    // kind. `destination` must equal the remote id exactly, which is why the tests build their
    // collection URLs with the trailing slash. No match on either side gives nullopt.
    std::optional<Selection> selection(LocalId source, LocalId target, DataKind kind,
                                       const std::string& name, const std::string& destination) {
        auto catalog = await(service_->catalog(source, target));
        EXPECT_TRUE(catalog.has_value());
        if (!catalog)
            return std::nullopt;
        for (const auto& c : catalog->collections)
            if (c.kind == kind && c.name == name)
                for (const auto& d : catalog->destinations)
                    if (d.kind == kind && d.remote.remote_id == destination)
                        return Selection{c.key, d.remote};
        return std::nullopt;
    }

    std::optional<std::map<std::string, std::string>> cyrus_;
    std::optional<std::map<std::string, std::string>> radicale_;
    std::shared_ptr<PeerFactory> factory_ = std::make_shared<PeerFactory>();
};

// Process id and the last five digits of the clock, so pid 4321 at second 1700012345 gives
// "4321-12345". It keeps collections left by an interrupted test from colliding with new ones.
std::string run_tag() {
    return std::to_string(::getpid()) + "-" + std::to_string(wall_seconds() % 100000);
}

TEST_F(DavMigrationTest, RadicaleContactsReachCyrusOnce) {
    auto [source, target] = accounts();
    const auto book =
        cyrus_->at("BASE_URL") + "/dav/addressbooks/user/frank/qm-mig-" + run_tag() + "/";
    auto made = dav("MKCOL", book,
                    "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set>"
                    "<D:prop><D:resourcetype><D:collection/><C:addressbook/></D:resourcetype>"
                    "</D:prop></D:set></D:mkcol>",
                    {{"Content-Type", "application/xml"}});
    ASSERT_EQ(made.status, 201) << made.body;

    // An earlier run that stopped after its import and before it stored the receipt left jan,
    // under the name that run chose.
    const auto jan = dav("GET", radicale_->at("CONTACTS_URL") + "jan.vcf", "", {}, "alice").body;
    // Checks that the fixture really is the expected card, as the rest of the test relies on the
    // source holding the same one.
    ASSERT_NE(jan.find("UID:jan-30@example.test"), std::string::npos) << jan;
    // If-None-Match "*" lets the PUT create but not overwrite. The resource name differs from
    // jan.vcf, so the copy cannot be recognised by its name.
    auto earlier = dav("PUT", book + "earlier.vcf", jan,
                       {{"Content-Type", "text/vcard"}, {"If-None-Match", "*"}});
    ASSERT_EQ(earlier.status, 201);

    // Comes after the MKCOL because the new book must already be in the catalog that selection
    // reads.
    auto contacts = selection(source, target, DataKind::Contacts, "Contacten", book);
    ASSERT_TRUE(contacts) << "no Contacten source or destination book in the catalog";

    // Cyrus keeps the 3.0 card as it was sent, but stores the 4.0 card as 3.0 and splits the
    // TYPE=WORK,VOICE lists into one TYPE each: the same data, so every card verifies, every
    // pass, and none is written twice.
    for (int pass = 1; pass <= 2; ++pass) {
        // Each pass is a new run with its own id. The first finds one of the three cards in place,
        // the second finds all three, and both must still count three as verified.
        const auto run = run_once(source, target, {*contacts});
        auto view = await(service_->journal().run_view(run));
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->state, contracts::migration::RunState::Completed) << "pass " << pass;
        EXPECT_EQ(view->counts.total, 3u) << "pass " << pass;
        EXPECT_EQ(view->counts.verified, 3u) << "pass " << pass;
        EXPECT_EQ(view->counts.failed, 0u) << "pass " << pass;
        auto failures = await(service_->journal().failures(run));
        ASSERT_TRUE(failures.has_value());
        for (const auto& f : *failures)
            ADD_FAILURE() << f.source_id << ": " << f.reason;
        // One copy of each card: the earlier import was found, nothing is written twice.
        EXPECT_EQ(stored(book, "vcf"), 3u) << "pass " << pass;
    }
    dav("DELETE", book, "", {});
}

// Cyrus keeps a 3.0 card as it was sent, but its own 4.0 form of one with an inline PNG says
// "image/image/png": read back in the version written, the card verifies.
TEST_F(DavMigrationTest, ThreeZeroCardWithAnInlinePhotoVerifies) {
    auto [source, target] = accounts();
    const auto tag = run_tag();
    const auto name = "Foto " + tag;
    // The source book is made for this test alone, so the run's total is exactly one card. Its
    // display name carries the tag and is what selection looks for.
    const auto from = radicale_->at("BASE_URL") + "/alice/qm-photo-" + tag + "/";
    auto source_book = dav("MKCOL", from,
                           "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
                           "<D:set><D:prop><D:resourcetype><D:collection/><C:addressbook/>"
                           "</D:resourcetype><D:displayname>" +
                               name + "</D:displayname></D:prop></D:set></D:mkcol>",
                           {{"Content-Type", "application/xml"}}, "alice");
    ASSERT_EQ(source_book.status, 201) << source_book.body;
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5Erk"
        "Jggg==";
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:photo-" + tag +
        "@example.test\r\nFN:Fien Foto\r\nN:Foto;Fien;;;\r\nEMAIL;TYPE=INTERNET:fien@example.test"
        "\r\nPHOTO;ENCODING=b;TYPE=image/png:" +
        png + "\r\nEND:VCARD\r\n";
    auto put = dav("PUT", from + "fien.vcf", card,
                   {{"Content-Type", "text/vcard"}, {"If-None-Match", "*"}}, "alice");
    ASSERT_EQ(put.status, 201) << put.body;
    const auto book = cyrus_->at("BASE_URL") + "/dav/addressbooks/user/frank/qm-photo-" + tag + "/";
    auto made = dav("MKCOL", book,
                    "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set>"
                    "<D:prop><D:resourcetype><D:collection/><C:addressbook/></D:resourcetype>"
                    "</D:prop></D:set></D:mkcol>",
                    {{"Content-Type", "application/xml"}});
    ASSERT_EQ(made.status, 201) << made.body;
    auto contacts = selection(source, target, DataKind::Contacts, name, book);
    ASSERT_TRUE(contacts) << "no " << name << " source or destination book in the catalog";

    const auto run = run_once(source, target, {*contacts});
    auto view = await(service_->journal().run_view(run));
    ASSERT_TRUE(view.has_value());
    auto failures = await(service_->journal().failures(run));
    ASSERT_TRUE(failures.has_value());
    for (const auto& f : *failures)
        ADD_FAILURE() << f.source_id << ": " << f.reason;
    EXPECT_EQ(view->counts.total, 1u);
    EXPECT_EQ(view->counts.verified, 1u);
    EXPECT_EQ(view->state, contracts::migration::RunState::Completed);
    // The photo arrived as it was: the stored card holds the source's line.
    const auto listed = dav("PROPFIND", book, "", {{"Depth", "1"}});
    // The migration chose the stored card's name, so it is taken from the listing.
    const auto href = listed.body.find(".vcf<");
    ASSERT_NE(href, std::string::npos) << listed.body;
    // Walks back to the '>' that opens the href text. In "<D:href>/a/x.vcf<" the '>' is at 7, so
    // start is 8; ".vcf<" is at 12, and 12 + 4 - 8 gives the 8 characters "/a/x.vcf".
    const auto start = listed.body.rfind('>', href) + 1;
    // Asks for version 3.0 explicitly, because the server's 4.0 form words the photo's type
    // differently and the comparison below would miss.
    const auto copy =
        dav("GET", cyrus_->at("BASE_URL") + listed.body.substr(start, href + 4 - start), "",
            {{"Accept", "text/vcard; version=3.0"}});
    std::string unfolded = copy.body;
    // Undoes vCard line folding by dropping each CRLF and the space after it, so "PHO\r\n TO"
    // becomes "PHOTO". A long PHOTO line that came back folded would otherwise not match the
    // unbroken text searched for.
    for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n "))
        unfolded.erase(at, 3);
    EXPECT_NE(unfolded.find("PHOTO;ENCODING=b;TYPE=image/png:" + png), std::string::npos)
        << copy.body;
    dav("DELETE", book, "", {});
    dav("DELETE", from, "", {}, "alice");
}

TEST_F(DavMigrationTest, RadicaleTasksReachCyrusOnce) {
    auto [source, target] = accounts();
    const auto list =
        cyrus_->at("BASE_URL") + "/dav/calendars/user/frank/qm-migt-" + run_tag() + "/";
    // The list is declared for VTODO components only, making it a destination for tasks.
    auto made =
        dav("MKCALENDAR", list,
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><C:supported-calendar-component-set><C:comp name=\"VTODO\"/>"
            "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>",
            {{"Content-Type", "application/xml"}});
    ASSERT_EQ(made.status, 201) << made.body;
    auto tasks = selection(source, target, DataKind::Tasks, "Werk", list);
    ASSERT_TRUE(tasks) << "no Werk source or destination task list in the catalog";
    // The list starts empty here, so the first pass has to write both tasks. The second must
    // verify the same two and leave the count of .ics resources at 2.
    for (int pass = 1; pass <= 2; ++pass) {
        const auto run = run_once(source, target, {*tasks});
        auto view = await(service_->journal().run_view(run));
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->counts.total, 2u) << "pass " << pass;
        auto failures = await(service_->journal().failures(run));
        ASSERT_TRUE(failures.has_value());
        for (const auto& f : *failures)
            ADD_FAILURE() << "pass " << pass << ": " << f.source_id << ": " << f.reason;
        EXPECT_EQ(view->counts.verified, 2u) << "pass " << pass;
        EXPECT_EQ(view->state, contracts::migration::RunState::Completed) << "pass " << pass;
        EXPECT_EQ(stored(list, "ics"), 2u) << "pass " << pass;
    }
    dav("DELETE", list, "", {});
}

}  // namespace
}  // namespace quillmere::app::testing
