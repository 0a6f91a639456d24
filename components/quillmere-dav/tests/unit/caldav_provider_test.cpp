// The CalDAV provider against the scripted DAV server, for what neither real server will do. The
// Basic user name chooses the server's scenario (see dav_fixture.py).

#include "quillmere/dav/caldav_provider.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fixture_support.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/dav/resources.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::dav {
namespace {

namespace cp = contracts::provider;
using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;
using cp::ProviderError;

// Two distinct local accounts. Providers in these tests are built for 12; 13 appears only in
// references that must be refused because they belong to someone else.
const LocalId kAccount = *LocalId::from_row_id(12);
const LocalId kOtherAccount = *LocalId::from_row_id(13);

// Picks the most specific text an error carries, for failure messages: the protocol or network
// text, else the name of the unsupported feature, else the general message. Assertions compare the
// ProviderError itself, so this text never decides whether a test passes.
std::string text_of(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    if (const auto* n = error.get_if<ProviderError::Network>())
        return n->text;
    if (const auto* u = error.get_if<ProviderError::Unsupported>())
        return u->feature;
    return error.message();
}

// Builds a calendar with one event. Everything but the UID and summary is fixed, timestamps
// included, so equal arguments give byte-identical text; the cases for a repeated save or import
// depend on that. Both arguments go in unescaped and must not contain line breaks. Lines end in
// CRLF, as iCalendar requires.
std::string event(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere "
           "tests//NL\r\nBEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20240101T090000Z\r\nDTSTART:20240506T090000Z\r\nDURATION:PT1H\r\n" +
           "SUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Shares one scripted HTTPS server among all tests of the suite, while each test gets its own
// runtime and trust setting. The server's request log is kept by user name and grows over the
// whole run, so a test that expects an exact count needs a scenario name no other test uses, or a
// baseline taken beforehand.
class CalDavProviderTest : public ::testing::Test {
  protected:
    // Order matters here: the directory must exist before the certificates are written into it,
    // and the certificates before the server is started with their paths. The server picks its
    // port and reports it through the port file, so port_, and with it base(), means nothing until
    // this has finished.
    static void SetUpTestSuite() {
        dir_ = new net::testing::TempDir();
        ca_ = new net::testing::TestCa(net::testing::make_test_ca(dir_->path(), "caldav"));
        const auto ports = dir_->path() / "ports";
        const auto log = dir_->path() / "server.log";
        // Python's -I keeps the environment and user site packages out of the fixture, and -B
        // stops it from writing bytecode files next to the script.
        child_ =
            new net::testing::Child({"/usr/bin/python3", "-I", "-B",
                                     std::string(QUILLMERE_JMAP_FIXTURE_DIR) + "/dav_fixture.py",
                                     "--cert", ca_->server_cert.string(), "--key",
                                     ca_->server_key.string(), "--port-file", ports.string()},
                                    log);
        // Waits until the server has written its port. The child and its log are handed over as
        // well, so the wait is tied to that process and not to the file alone.
        std::istringstream in(net::testing::wait_for_file(ports, *child_, log));
        in >> port_;
    }
    // Reverse order of creation: the server goes first because it was started on files in the
    // directory, and the directory goes last.
    static void TearDownTestSuite() {
        delete child_;
        delete ca_;
        delete dir_;
    }
    // Makes TLS clients that honour SSL_CERT_FILE accept the test authority's certificate. Without
    // it the HTTPS connections to the local server would fail verification. The setting is held by
    // a member, so it lasts as long as the test object.
    void SetUp() override {
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", ca_->ca_file.string());
    }

    static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }
    // The final slash is part of the calendar's identity: tests append resource names such as
    // a.ics directly to this string, and the same URL without the slash is expected to give
    // not_found.
    static std::string events_url() { return base() + "/dav/cals/e1/"; }

    // Drives one provider or HTTP task to its end on this test's runtime and returns its result,
    // so the asynchronous calls can be written as plain sequential steps, also inside table
    // initialisers.
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    // Fills in just the account kind and the CalDAV URL. The URL is stored as given, even when
    // empty or malformed, because the refusal rows need such values to reach connect.
    static AccountSettings settings_for(const std::string& url) {
        AccountSettings settings;
        settings.kind = AccountKind::CalDav;
        settings.endpoints[std::string(contracts::support::endpoint::kCaldavUrl)] = url;
        return settings;
    }

    // A provider connected as `scenario` at /dav/.
    std::shared_ptr<CalDavProvider> connected(const std::string& scenario,
                                              std::optional<std::string> url = std::nullopt) {
        // The scenario doubles as the user name. A failed connect is recorded with EXPECT, since
        // ASSERT cannot be used in a function that returns a value; the caller then still gets the
        // provider, and its next call will most likely fail too.
        auto p = std::make_shared<CalDavProvider>(kAccount);
        auto info = run(p->connect(Credentials::password(scenario, "secret"),
                                   settings_for(url.value_or(base() + "/dav/"))));
        EXPECT_TRUE(info) << scenario << ": " << (info ? "" : text_of(info.error()));
        return p;
    }

    // The requests the server saw for `scenario`, "METHOD PATH" each.
    std::vector<std::string> requests(const std::string& scenario) {
        net::HttpClient http(rt_.executor());
        net::HttpRequest request;
        request.url = base() + "/log?user=" + scenario;
        auto answer = run(http.send(std::move(request)));
        std::vector<std::string> out;
        std::istringstream in(answer ? answer->body : "");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string port, method, path;
            words >> port >> method >> path;
            if (!method.empty())
                out.push_back(method + " " + path);
        }
        return out;
    }
    // The space after the method makes the match whole-word. The total covers everything logged
    // under this name since the server started, including what connect and discovery sent.
    std::size_t count(const std::string& scenario, const std::string& method) {
        std::size_t n = 0;
        for (const auto& r : requests(scenario))
            n += r.starts_with(method + " ");
        return n;
    }

    // A calendar reference carries no revision; only references to single events have an ETag in
    // these tests.
    static RemoteRef calendar() { return RemoteRef{kAccount, events_url(), std::nullopt}; }

    static inline net::testing::TempDir* dir_ = nullptr;
    static inline net::testing::TestCa* ca_ = nullptr;
    static inline net::testing::Child* child_ = nullptr;
    static inline int port_ = 0;
    // Declared before rt_, so it is destroyed after it: the certificate setting stays in place
    // until the runtime is gone.
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    runtime::Runtime rt_;
};

TEST_F(CalDavProviderTest, ConnectRefusesBadSettingsBeforeAnyRequest) {
    struct Row {
        std::string name;
        AccountSettings settings;
        Credentials credentials;
        ProviderError expected;
    };
    auto imap = settings_for(base() + "/dav/");
    imap.kind = AccountKind::Imap;
    const auto good = Credentials::password("refusals", "secret");
    const auto signin = ProviderError::auth(cp::AuthKind::SignInRequired);
    const auto plain =
        ProviderError::protocol("CalDAV needs a plain HTTPS URL without credentials");
    // The rows separate a missing URL ("is required") from one that is present but empty
    // ("Invalid"), and both from a well-formed URL that breaks the HTTPS-only rule. Credentials
    // that are not a usable name and password all end in SignInRequired, whatever the URL.
    const Row rows[] = {
        {"another kind", imap, good, ProviderError::protocol("Expected CalDAV account")},
        {"no URL", AccountSettings{.kind = AccountKind::CalDav}, good,
         ProviderError::protocol("CalDAV URL is required")},
        {"empty URL", settings_for(""), good, ProviderError::protocol("Invalid CalDAV URL")},
        {"plain HTTP", settings_for("http://127.0.0.1:" + std::to_string(port_) + "/dav/"), good,
         plain},
        {"user in the URL",
         settings_for("https://refusals@127.0.0.1:" + std::to_string(port_) + "/"), good, plain},
        {"query", settings_for(base() + "/dav/?x=1"), good, plain},
        {"fragment", settings_for(base() + "/dav/#top"), good, plain},
        {"bearer", settings_for(base() + "/dav/"), Credentials::bearer("token"), signin},
        {"empty password", settings_for(base() + "/dav/"), Credentials::password("refusals", ""),
         signin},
        {"no credentials", settings_for(base() + "/dav/"), Credentials::none(), signin},
    };
    // A new provider for each row, so no refusal can be influenced by what an earlier row left
    // behind.
    for (const auto& row : rows) {
        CalDavProvider p(kAccount);
        auto info = run(p.connect(row.credentials, row.settings));
        ASSERT_FALSE(info) << row.name;
        EXPECT_EQ(info.error(), row.expected) << row.name << ": " << text_of(info.error());
    }
    // This has to come before the connect below, which signs in under the same user name and does
    // send requests.
    EXPECT_TRUE(requests("refusals").empty());

    // A scheme in capitals passes; a later failed connect leaves nothing connected.
    CalDavProvider p(kAccount);
    auto upper =
        run(p.connect(good, settings_for("HTTPS://127.0.0.1:" + std::to_string(port_) + "/dav/")));
    ASSERT_TRUE(upper) << text_of(upper.error());
    ASSERT_TRUE(run(p.list_calendars()));
    // The provider is connected and has already listed calendars at this point, so the two calls
    // below show that the failed attempt dropped the earlier connection and any discovered state:
    // both ask for sign-in instead of answering from the old session.
    auto again = run(p.connect(Credentials::bearer("token"), settings_for(base() + "/dav/")));
    ASSERT_FALSE(again);
    auto listed = run(p.list_calendars());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), signin);
    auto events = run(p.list_events(calendar(), std::nullopt, cp::all_time()));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error(), signin);
}

TEST_F(CalDavProviderTest, DiscoveryReadsPrivilegesAndHomes) {
    struct Row {
        std::string scenario;
        std::string name;
        bool can_write;
    };
    // The noname and blankname rows differ on purpose: without a display name the provider falls
    // back to "Calendar", while a name that is present but blank stays an empty string.
    const Row rows[] = {
        {"plain", "Agenda", true},
        // Only the aggregate privilege: it holds write.
        {"allonly", "Agenda", true},
        // A narrower privilege is not write.
        {"writecontent", "Agenda", false},
        {"readonly", "Agenda", false},
        // Two homes list one calendar: one record, the values seen last.
        {"twohomes", "Agenda", true},
        // A calendar path without the final "/" is never listed.
        {"noslash", "Agenda", true},
        {"noname", "Calendar", true},
        {"blankname", "", true},
        // The home also names a calendar on another server: it is left out, the rest offered.
        {"elsewhere", "Agenda", true},
        // The URL of the calendar itself: no principal, no home, the URL is the home.
        {"direct", "Agenda", true},
    };
    // Every row but "direct" starts at /dav/ and has to find the calendar through discovery.
    // "direct" is given the collection URL itself and must still end up with the same single
    // record.
    for (const auto& row : rows) {
        auto p = row.scenario == "direct" ? connected(row.scenario, events_url())
                                          : connected(row.scenario);
        auto calendars = run(p->list_calendars());
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(calendars) << row.scenario << ": " << text_of(calendars.error());
        // The VTODO-only collection is not listed.
        ASSERT_EQ(calendars->size(), 1u) << row.scenario;
        const auto& c = calendars->front();
        EXPECT_EQ(c.remote, (RemoteRef{kAccount, events_url(), std::nullopt})) << row.scenario;
        EXPECT_EQ(c.name, row.name) << row.scenario;
        EXPECT_EQ(c.can_write, row.can_write) << row.scenario;
        // The only calendar is the default one even when it cannot be written, as the readonly row
        // shows.
        EXPECT_TRUE(c.is_default);
        EXPECT_FALSE(c.is_shared);
        // Calendars on another server are reported through this separate call, not through
        // list_calendars, which is why the size check above still expects one record for
        // "elsewhere".
        const auto elsewhere = p->calendars_elsewhere();
        if (row.scenario == "elsewhere") {
            ASSERT_EQ(elsewhere.size(), 1u);
            EXPECT_EQ(elsewhere[0].name, "Gedeeld");
            EXPECT_EQ(elsewhere[0].remote.remote_id, "https://other.example.test/dav/cals/g/");
        } else {
            EXPECT_TRUE(elsewhere.empty()) << row.scenario;
        }
    }
}

TEST_F(CalDavProviderTest, ListingRowsOfTheScriptedServer) {
    // Without an error the listing must succeed with exactly the given resources, in that order.
    // With an error the list of resources is left empty and not looked at.
    struct Row {
        std::string scenario;
        std::optional<ProviderError> error;
        // Listed as created (path suffix) with a UID, or unreadable with its reason.
        std::vector<std::pair<std::string, bool>> created;
    };
    const auto duplicate = ProviderError::protocol("Duplicate or excessive CalDAV resources");
    const Row rows[] = {
        {"plain", std::nullopt, {{"a.ics", true}, {"b.ics", true}, {"c.ics", true}}},
        // Plain tokens are used quoted.
        {"plaintag", std::nullopt, {{"a.ics", true}, {"b.ics", true}, {"c.ics", true}}},
        {"weak", ProviderError::protocol("CalDAV resource lacks a usable ETag"), {}},
        {"listself", ProviderError::protocol("CalDAV resource is outside its collection"), {}},
        {"twice", duplicate, {}},
        // 10,001 in every time window too (the server ignores them): no part can be listed.
        {"excess",
         ProviderError::protocol("CalDAV calendar holds more than 10,000 events at one time"),
         {}},
        // Removed between the REPORT and its GET: left out.
        {"vanishing", std::nullopt, {{"a.ics", true}, {"c.ics", true}}},
        // Changed since the REPORT: read once more, listed with the new tag.
        {"changing", std::nullopt, {{"a.ics", true}, {"b.ics", true}, {"c.ics", true}}},
        // The whole listing is beyond one answer: listed again in time windows, each event once.
        {"biglisting", std::nullopt, {{"a.ics", true}, {"b.ics", true}, {"c.ics", true}}},
        // Does not read: an item of its own with the reason; the rest of the calendar lists.
        {"unreadable", std::nullopt, {{"a.ics", true}, {"b.ics", true}, {"c.ics", false}}},
        // Refused to this account: an item of its own too; the rest of the calendar lists.
        {"refused", std::nullopt, {{"a.ics", true}, {"b.ics", false}, {"c.ics", true}}},
    };
    for (const auto& row : rows) {
        auto p = connected(row.scenario);
        auto listed = run(p->list_events(calendar(), std::nullopt, cp::all_time()));
        if (row.error) {
            ASSERT_FALSE(listed) << row.scenario;
            EXPECT_EQ(listed.error(), *row.error)
                << row.scenario << ": " << text_of(listed.error());
            // These faults are visible in the REPORT answers alone, so the provider must give up
            // before it downloads a single event.
            EXPECT_EQ(count(row.scenario, "GET"), 0u) << row.scenario;
            if (row.scenario == "excess") {
                // The whole calendar, then three windows that narrow nothing: no further halving.
                EXPECT_EQ(count(row.scenario, "REPORT"), 4u);
            }
            // A failed listing holds no value, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(listed) << row.scenario << ": " << text_of(listed.error());
        ASSERT_EQ(listed->changed.size(), row.created.size()) << row.scenario;
        EXPECT_TRUE(listed->more_changed.empty());
        EXPECT_TRUE(listed->removed.empty());
        // Compared by position, so the order of the changed list matters as well as its content.
        for (std::size_t i = 0; i < row.created.size(); ++i) {
            const auto& e = listed->changed[i];
            EXPECT_EQ(e.remote.remote_id, events_url() + row.created[i].first) << row.scenario;
            // Items that could not be read still need a strong tag here: the reference has to be
            // complete even when uid and ical are empty.
            ASSERT_TRUE(e.remote.remote_rev);
            EXPECT_TRUE(lib::is_strong_etag(*e.remote.remote_rev)) << *e.remote.remote_rev;
            EXPECT_EQ(!e.uid.empty(), row.created[i].second) << row.scenario << " " << i;
            EXPECT_EQ(!e.ical.empty(), row.created[i].second) << row.scenario << " " << i;
            // The one that does not read says why, not what it holds.
            std::optional<std::string> why;
            // For a readable item the reason stays nullopt, and the comparison below then requires
            // that the provider reports none. A refused item carries the HTTP status and the
            // server's condition, an unparsable one the general text for an invalid resource.
            if (!row.created[i].second) {
                why =
                    row.scenario == "refused"
                        ? std::string("CalDAV server refused this item (HTTP 403, need-privileges)")
                        : ProviderError::protocol("Invalid calendar resource").message();
            }
            EXPECT_EQ(e.unreadable, why) << row.scenario << " " << i;
            // Only readable resources are in the checkpoint, so the next listing tries the others.
            EXPECT_EQ(listed->checkpoint.find(e.remote.remote_id) != std::string::npos,
                      row.created[i].second)
                << row.scenario;
        }
        if (row.scenario == "biglisting") {
            // The whole calendar, then the three windows of the first halving; one GET each.
            EXPECT_EQ(count(row.scenario, "REPORT"), 4u);
            EXPECT_EQ(count(row.scenario, "GET"), 3u);
        }
        if (row.scenario == "changing") {
            // Index 1 is b.ics. Its revision must come from the second read, because a tag from
            // the first REPORT would no longer match the text that was stored.
            EXPECT_EQ(listed->changed[1].remote.remote_rev, "\"changed\"");
        }
        // Handed back unchanged: one REPORT, no GET, the same text.
        const auto gets = count(row.scenario, "GET");
        // Every listed scenario has to accept its own checkpoint. The stricter check, that nothing
        // is downloaded again, is limited to the two scenarios where nothing changes and every
        // item was readable; unread items are absent from the checkpoint and are tried again.
        auto again = run(p->list_events(calendar(), listed->checkpoint, cp::all_time()));
        ASSERT_TRUE(again) << row.scenario << ": " << text_of(again.error());
        if (row.scenario == "plain" || row.scenario == "plaintag") {
            EXPECT_TRUE(again->changed.empty() && again->more_changed.empty());
            EXPECT_EQ(again->checkpoint, listed->checkpoint);
            EXPECT_EQ(count(row.scenario, "GET"), gets) << row.scenario;
        }
    }
}

// A 403 on one resource fails that resource with the server's reason; a 403 on discovery holds
// for the whole account.
TEST_F(CalDavProviderTest, RefusalsOfOneEventFailThatEventOnly) {
    // The refusal of one item is its own kind of error, distinct from PermissionDenied, which is
    // what the "denied" account gets further down.
    const auto item =
        ProviderError::refused("CalDAV server refused this item (HTTP 403, need-privileges)");
    auto p = connected("refused");
    const auto listed = run(p->list_events(calendar(), std::nullopt, cp::all_time()));
    ASSERT_TRUE(listed) << text_of(listed.error());
    // The reference is taken from the listing, so this also shows that a refused event keeps a
    // reference that later calls can use.
    std::optional<RemoteRef> b;
    for (const auto& e : listed->changed)
        if (e.remote.remote_id.ends_with("/b.ics"))
            b = e.remote;
    ASSERT_TRUE(b);
    const RemoteRef stored{kAccount, events_url() + "b.ics", "\"1\""};
    struct Row {
        std::string name;
        ProviderResult<void> result;
    };
    // Drops the value and keeps the error, so that calls with different result types fit in one
    // table.
    auto outcome = [](auto r) -> ProviderResult<void> {
        if (!r)
            return std::unexpected(r.error());
        return {};
    };
    // The calls run while the table is being built, in row order; the loop afterwards only
    // inspects their results.
    const Row rows[] = {
        {"get", outcome(run(p->get_event(*b)))},
        {"save", outcome(run(p->save_event(calendar(), event("ev-b", "Nieuw"), stored, false)))},
        {"delete", outcome(run(p->delete_event(stored, false)))},
    };
    for (const auto& row : rows) {
        ASSERT_FALSE(row.result) << row.name;
        EXPECT_EQ(row.result.error(), item) << row.name << ": " << text_of(row.result.error());
    }
    // The other events still read.
    EXPECT_TRUE(run(p->get_event(RemoteRef{kAccount, events_url() + "a.ics", std::nullopt})));

    // The 403 may surface in connect or in the first listing. Either is accepted, as long as the
    // first error is PermissionDenied for the account.
    CalDavProvider denied(kAccount);
    auto info = run(
        denied.connect(Credentials::password("denied", "secret"), settings_for(base() + "/dav/")));
    ProviderResult<void> first = outcome(std::move(info));
    if (first)
        first = outcome(run(denied.list_calendars()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), ProviderError::auth(cp::AuthKind::PermissionDenied))
        << text_of(first.error());
}

TEST_F(CalDavProviderTest, TenThousandResourcesAreTheBound) {
    // A checkpoint that already holds the padding, so that only the three real events are read.
    std::string checkpoint = "{\"calendar\":\"" + events_url() + "\",\"etags\":{";
    // Adds 9,997 entries, which with the three real events makes exactly 10,000, the largest
    // number accepted; the "excess" scenario has one more and fails. The file name is zero-padded
    // but the tag is not: entry 42 is x00042.vcf with the tag "x42". The tag's own quotes are
    // escaped for JSON, and a comma precedes each entry but the first.
    for (int i = 0; i < 10'000 - 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "x%05d.vcf", i);
        checkpoint += (i == 0 ? "\"" : ",\"") + events_url() + name + "\":\"\\\"x" +
                      std::to_string(i) + "\\\"\"";
    }
    checkpoint += "}}";
    auto p = connected("many");
    auto listed = run(p->list_events(calendar(), checkpoint, cp::all_time()));
    ASSERT_TRUE(listed) << text_of(listed.error());
    // The padding tags must match what the server reports. A mismatch would turn padding into
    // changed items with a GET each, and an entry the server did not report would show up as
    // removed.
    EXPECT_EQ(listed->changed.size(), 3u);
    EXPECT_TRUE(listed->removed.empty());
    EXPECT_EQ(count("many", "GET"), 3u);
}

TEST_F(CalDavProviderTest, ReferencesAndCheckpointsAreCheckedFirst) {
    auto p = connected("references");
    // Taken after connect, which sends requests of its own, so the comparison below covers the
    // refused listings alone.
    const auto before = requests("references").size();
    struct Row {
        std::string name;
        RemoteRef calendar;
        std::optional<std::string> checkpoint;
        ProviderError expected;
    };
    const Row rows[] = {
        {"another account",
         {kOtherAccount, events_url(), std::nullopt},
         std::nullopt,
         ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"another origin",
         {kAccount, "https://elsewhere.test/dav/cals/e1/", std::nullopt},
         std::nullopt,
         ProviderError::protocol("CalDAV returned an untrusted URL")},
        {"no final slash",
         {kAccount, base() + "/dav/cals/e1", std::nullopt},
         std::nullopt,
         ProviderError::not_found()},
    };
    // The account, the origin and the form of the path can be judged from the reference itself,
    // which is why these refusals need no request.
    for (const auto& row : rows) {
        auto listed = run(p->list_events(row.calendar, row.checkpoint, cp::all_time()));
        ASSERT_FALSE(listed) << row.name;
        EXPECT_EQ(listed.error(), row.expected) << row.name << ": " << text_of(listed.error());
    }
    EXPECT_EQ(requests("references").size(), before) << "nothing was sent";

    // Not one of the discovered calendars (the VTODO-only one).
    auto tasks = run(p->list_events(RemoteRef{kAccount, base() + "/dav/cals/t1/", std::nullopt},
                                    std::nullopt, cp::all_time()));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error(), ProviderError::not_found());
    // Three checkpoints that cannot be used: text that is not JSON, one that belongs to another
    // calendar, and an array without its second element. An empty string is not the same as
    // nullopt, which asks for a full listing; each of these gives a conflict.
    for (const std::string& bad :
         {std::string(), std::string("{\"calendar\":\"https://x.test/\",\"etags\":{}}"),
          std::string("[\"") + events_url() + "\"]"}) {
        auto refused = run(p->list_events(calendar(), bad, cp::all_time()));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), ProviderError::conflict()) << bad;
    }
    // The array form of a checkpoint reads the same.
    auto array = run(p->list_events(calendar(), "[\"" + events_url() + "\",{}]", cp::all_time()));
    ASSERT_TRUE(array) << text_of(array.error());
    EXPECT_EQ(array->changed.size(), 3u);
}

TEST_F(CalDavProviderTest, WritesSettleOnTheServersAnswer) {
    const auto uid = std::string("ev-new@example.test");
    const auto text = event(uid, "Nieuw");

    // A server that adds a property of its own: the read-back carries the same events.
    {
        auto p = connected("rewriting");
        auto first = run(p->import_event(calendar(), text, uid));
        ASSERT_TRUE(first) << text_of(first.error());
        EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
        // The resource name is derived from the UID, so importing the same event again leads to
        // the same URL. That is how the second import finds the first and answers Existing; the
        // single PUT shows it wrote nothing.
        EXPECT_EQ(first->remote().remote_id,
                  events_url() + lib::resource_name(lib::ResourceKind::EventCalendar, uid));
        auto second = run(p->import_event(calendar(), text, uid));
        ASSERT_TRUE(second) << text_of(second.error());
        EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
        EXPECT_EQ(count("rewriting", "PUT"), 1u);
    }
    // A retried create: the resource holds the same text already.
    {
        auto p = connected("retried");
        auto first = run(p->save_event(calendar(), text, std::nullopt, false));
        ASSERT_TRUE(first) << text_of(first.error());
        // Passing no stored reference means create. Since the UID and text are the same, the
        // repeat must return the first reference and revision instead of a conflict.
        auto second = run(p->save_event(calendar(), text, std::nullopt, false));
        ASSERT_TRUE(second) << text_of(second.error());
        EXPECT_EQ(second->remote_id, first->remote_id);
        EXPECT_EQ(second->remote_rev, first->remote_rev);
        // A UID with "/" and "?" still names one resource of 64 hex digits.
        const std::string odd = "a/b?c#d@example.test";
        auto named = run(p->import_event(calendar(), event(odd, "Vreemd"), odd));
        ASSERT_TRUE(named) << text_of(named.error());
        const auto& id = named->remote().remote_id;
        // 64 hex digits plus the four characters of ".ics".
        ASSERT_EQ(id.size(), events_url().size() + 64 + 4) << id;
        EXPECT_TRUE(id.starts_with(events_url()) && id.ends_with(".ics")) << id;
        EXPECT_EQ(id.substr(events_url().size(), 64).find_first_not_of("0123456789abcdef"),
                  std::string::npos)
            << id;
        // One byte over the bound: refused before any PUT.
        std::string big = event("big@example.test", "Groot");
        // The added line costs 14 bytes beyond its filler: 12 for "DESCRIPTION:" and 2 for the
        // line break. Subtracting the current size and those 14 brings the total to exactly
        // 4,194,305, one more than the limit of 4 * 1024 * 1024.
        big.insert(big.find("SUMMARY:"),
                   "DESCRIPTION:" + std::string(4'194'305 - big.size() - 14, 'x') + "\r\n");
        ASSERT_EQ(big.size(), 4'194'305u);
        // Earlier saves in this block may already have sent PUTs, so only the difference across
        // the refused save counts.
        const auto puts = count("retried", "PUT");
        auto refused = run(p->save_event(calendar(), big, std::nullopt, false));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ProviderError::too_large(4'194'304));
        EXPECT_EQ(count("retried", "PUT"), puts);
    }
    // No write privilege: the delete is refused after discovery, nothing deleted.
    {
        auto p = connected("readonly");
        auto refused =
            run(p->delete_event(RemoteRef{kAccount, events_url() + "a.ics", "\"1\""}, false));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ProviderError::auth(cp::AuthKind::PermissionDenied));
        EXPECT_EQ(count("readonly", "DELETE"), 0u);
    }
    struct Row {
        std::string scenario;
        ProviderError expected;
    };
    const Row rows[] = {
        // The server stored something else.
        {"mangling", ProviderError::conflict()},
        // A 303 would turn the write into a GET elsewhere.
        {"seeother", ProviderError::protocol("CalDAV server rejected the request")},
        {"readonly", ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"writecontent", ProviderError::auth(cp::AuthKind::PermissionDenied)},
    };
    for (const auto& row : rows) {
        auto p = connected(row.scenario);
        auto saved = run(p->save_event(calendar(), text, std::nullopt, false));
        ASSERT_FALSE(saved) << row.scenario;
        EXPECT_EQ(saved.error(), row.expected) << row.scenario << ": " << text_of(saved.error());
    }
    // Covers the whole run, including the save just above: the missing privilege must stop the
    // write before anything is sent.
    EXPECT_EQ(count("readonly", "PUT"), 0u);

    auto p = connected("checks");
    // Connecting has already been logged at this point; the loop over the log further down starts
    // from this index.
    const auto before = requests("checks").size();
    // Despite the word inside the quotes this is a strong tag, since a weak one starts with W/.
    // The scheduling and reply rows use it as it stands; the other rows take only its path and
    // supply a tag of their own.
    const RemoteRef a{kAccount, events_url() + "a.ics", "\"weak\""};
    struct Refusal {
        std::string name;
        ProviderResult<void> result;
        ProviderError expected;
    };
    auto outcome = [](auto r) -> ProviderResult<void> {
        if (!r)
            return std::unexpected(r.error());
        return {};
    };
    const auto conflict = ProviderError::conflict();
    // As the table is built each call runs to its end, in row order, so all requests they might
    // cause are in the log before the first check.
    const Refusal refusals[] = {
        // A revision from the journal never reaches a header unless it is a strong tag.
        {"If-Match with a line break",
         outcome(run(p->get_event(RemoteRef{kAccount, a.remote_id, "\"a\"\r\nX-Evil: 1"}))),
         conflict},
        {"update with a weak tag",
         outcome(run(p->save_event(calendar(), event("ev-a", "X"),
                                   RemoteRef{kAccount, a.remote_id, "W/\"1\""}, false))),
         conflict},
        {"delete with a plain token",
         outcome(run(p->delete_event(RemoteRef{kAccount, a.remote_id, "token"}, false))), conflict},
        {"delete without a tag",
         outcome(run(p->delete_event(RemoteRef{kAccount, a.remote_id, std::nullopt}, false))),
         conflict},
        {"import of another UID", outcome(run(p->import_event(calendar(), text, "other"))),
         ProviderError::protocol("Calendar UID mismatch")},
        {"import of no event",
         outcome(run(p->import_event(
             calendar(), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nEND:VCALENDAR\r\n", uid))),
         ProviderError::protocol("Invalid calendar resource")},
        {"event of another account",
         outcome(run(p->get_event(RemoteRef{kOtherAccount, a.remote_id, std::nullopt}))),
         ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {"scheduling on save", outcome(run(p->save_event(calendar(), text, std::nullopt, true))),
         ProviderError::unsupported("CalDAV scheduling has not been verified")},
        {"scheduling on delete", outcome(run(p->delete_event(a, true))),
         ProviderError::unsupported("CalDAV scheduling has not been verified")},
        {"invitation reply",
         outcome(run(p->reply_to_invitation(a, cp::ParticipationStatus::Accepted, std::nullopt))),
         ProviderError::unsupported("CalDAV invitation response")},
        {"free-busy", outcome(run(p->free_busy({"a@example.test"}, cp::all_time()))),
         ProviderError::unsupported("CalDAV free-busy")},
    };
    for (const auto& r : refusals) {
        ASSERT_FALSE(r.result) << r.name;
        EXPECT_EQ(r.result.error(), r.expected) << r.name << ": " << text_of(r.result.error());
    }
    const auto seen = requests("checks");
    // Other methods are allowed, because a call may still run discovery before it refuses. What
    // must not appear is a request that reads, writes or deletes an event.
    for (std::size_t i = before; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i].starts_with("GET ") || seen[i].starts_with("PUT ") ||
                     seen[i].starts_with("DELETE "))
            << seen[i];

    // Without a connection the scheduling refusal still comes first.
    CalDavProvider bare(kAccount);
    auto unconnected = run(bare.save_event(calendar(), text, std::nullopt, true));
    ASSERT_FALSE(unconnected);
    EXPECT_EQ(unconnected.error(),
              ProviderError::unsupported("CalDAV scheduling has not been verified"));

    // A 304 without Location is a redirect that leads nowhere.
    auto q = connected("notmodified");
    auto read = run(q->get_event(RemoteRef{kAccount, events_url() + "a.ics", std::nullopt}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ProviderError::protocol("CalDAV redirect lacks location"));
}

}  // namespace
}  // namespace quillmere::dav
