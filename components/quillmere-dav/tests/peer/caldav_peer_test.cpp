// The CalDAV provider against the real servers: Radicale (user alice) and Cyrus's CalDAV (user
// lars). Each test writes only into calendars it makes itself and removes them again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "fixture_support.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/dav/resources.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::dav {
namespace {

namespace cp = contracts::provider;
using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// One account id is shared by every provider and every expected RemoteRef, so whole refs and
// calendars can be compared with ==.
const LocalId kAccount = *LocalId::from_row_id(41);

// Prefers the detail text of a protocol or network error and falls back to message() for other
// kinds. It only feeds failure output; the tests compare the error values themselves.
std::string text_of(const cp::ProviderError& error) {
    if (const auto* p = error.get_if<cp::ProviderError::Protocol>())
        return p->text;
    if (const auto* n = error.get_if<cp::ProviderError::Network>())
        return n->text;
    return error.message();
}

// The static local is computed on the first call and then stays fixed for the process, so a UID or
// URL built early in a test still matches one built later. The clock part is milliseconds modulo
// 100000000, which repeats after about 27.8 hours; the process id in front separates runs beyond
// that. With pid 4321 and a clock of 1714986000123 the tag is "4321-86000123".
const std::string& run_tag() {
    static const std::string tag =
        std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() %
                       100000000);
    return tag;
}

// Builds a one-hour event with CRLF line ends. DTSTAMP is fixed, so equal arguments give
// byte-equal text, which the repeated import relies on. The values go in unescaped: a summary with
// a comma, semicolon or line break has to be escaped by the caller, and start has to be a UTC time
// in the basic form of the default.
std::string event(const std::string& uid, const std::string& summary,
                  const std::string& start = "20240506T090000Z") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere "
           "tests//NL\r\nBEGIN:VEVENT\r\nUID:" +
           uid + "\r\nDTSTAMP:20240101T090000Z\r\nDTSTART:" + start +
           "\r\nDURATION:PT1H\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What differs between the two servers for one user.
struct Server {
    // Used only to label failures and traces.
    std::string name;
    std::string origin;  // https://127.0.0.1:PORT
    std::string user;
    std::string password;
    // One of the entry URLs a provider must be able to start from, next to the root, the principal
    // and a calendar.
    std::string well_known;
    std::string principal;
    // Ends in a slash, because make_calendar appends the name of the new collection directly.
    std::string home;
    // A calendar of the user's that the seed made.
    std::string seeded_calendar;
    // Another user's principal.
    std::string other_principal;
    // Request log of the server, when it keeps one per request.
    std::optional<std::string> request_log;
};

// Two clients work side by side here. The provider under test goes through connect and run, while
// raw sends plain HTTP requests and plays the other client that prepares, changes and removes
// data. GoogleTest builds a new fixture for each test, so the runtime, the temporary directory and
// the list of made calendars are not shared between tests.
class CalDavPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto radicale = net::testing::read_peer_env("radicale");
        auto cyrus = net::testing::read_peer_env("cyrus");
        // Both servers are required, even for a test that uses one of them. The skip returns from
        // SetUp and the body does not run, but TearDown still does; it then finds no calendars to
        // remove.
        if (!radicale || !cyrus)
            GTEST_SKIP() << "radicale or cyrus peer is not running";
        // SSL_CERT_FILE names a single file, so the CA certificates of both servers are joined
        // into one bundle. The newline after each keeps an END line from running into the next
        // BEGIN line when a file lacks a final line break.
        bundle_ = dir_.path() / "cas.pem";
        std::ofstream out(bundle_);
        for (const auto* env : {&*radicale, &*cyrus}) {
            std::ifstream in(env->at("CA_FILE"));
            out << in.rdbuf() << "\n";
        }
        // Closing flushes the bundle to disk before anything can read it through the environment
        // variable.
        out.close();
        // Set before the HTTP client is made and before any provider connects, so that TLS setup
        // in either can find the bundle.
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", bundle_.string());
        http_ = std::make_shared<net::HttpClient>(rt_.executor());

        const std::string r = radicale->at("BASE_URL");
        // The values follow the field order of Server. Nearly all are strings, so two swapped
        // entries would still compile. Principal and home are the same URL on this server.
        radicale_ = Server{"Radicale",
                           r,
                           "alice",
                           radicale->at("ALICE_PASS"),
                           r + "/.well-known/caldav",
                           r + "/alice/",
                           r + "/alice/",
                           radicale->at("CALENDAR_URL"),
                           r + "/bob/",
                           radicale->at("LOG_FILE")};
        // Kept whole because one test also needs PRIVATE_CALENDAR_URL, which has no field in
        // Server.
        radicale_env_ = *radicale;
        const std::string c = cyrus->at("BASE_URL");
        // Here the principal and the calendar home lie under different collections. There is no
        // request log, so checks that count requests are left out for this server.
        cyrus_ = Server{"Cyrus",
                        c,
                        "lars",
                        cyrus->at("LARS_PASS"),
                        c + "/.well-known/caldav",
                        cyrus->at("PRINCIPAL_URL") + "lars/",
                        cyrus->at("CALDAV_HOME_URL") + "lars/",
                        cyrus->at("CALDAV_HOME_URL") + "lars/Default/",
                        cyrus->at("PRINCIPAL_URL") + "kim/",
                        std::nullopt};
    }

    // Removes each recorded calendar along with the events in it. raw reports a failed exchange
    // but leaves the status unchecked, so a calendar that was never created, or is already gone,
    // does not fail the test here.
    void TearDown() override {
        for (const auto& [server, url] : made_)
            raw(*server, "DELETE", url);
    }

    // Blocks the test thread until the task ends. Calls therefore run strictly one after another,
    // and a log position taken between two calls separates their requests.
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    // Returns a provider that is not connected yet; a test calls connect on it before it lists or
    // writes.
    std::shared_ptr<CalDavProvider> provider() {
        return std::make_shared<CalDavProvider>(kAccount);
    }

    ProviderResult<cp::ConnectionInfo> connect(CalDavProvider& p, const Server& s,
                                               const std::string& url,
                                               std::optional<std::string> password = std::nullopt) {
        AccountSettings settings;
        settings.kind = AccountKind::CalDav;
        settings.email = s.user + "@example.test";
        settings.endpoints[std::string(contracts::support::endpoint::kCaldavUrl)] = url;
        auto credentials = Credentials::password(s.user, password.value_or(s.password));
        return run(p.connect(std::move(credentials), std::move(settings)));
    }

    // Sends one authenticated request outside the provider and waits for the answer. A transport
    // error is recorded as a non-fatal failure and yields a default response, so the caller
    // carries on. An HTTP error status is returned as it is, for the caller to judge.
    net::HttpResponse raw(const Server& s, std::string method, std::string url,
                          std::optional<std::string> body = std::nullopt,
                          std::vector<net::HttpHeader> headers = {}) {
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = std::move(url);
        request.headers = {lib::basic_authorization(s.user, s.password)};
        for (auto& h : headers)
            request.headers.push_back(std::move(h));
        if (body)
            request.body = std::move(*body);
        auto response = rt_.block_on(http_->send(std::move(request)));
        EXPECT_TRUE(response) << (response ? "" : response.error().message);
        return response ? *response : net::HttpResponse{};
    }

    // A calendar of the user's for this test only, removed after it.
    std::string make_calendar(const Server& s, const std::string& name,
                              const std::string& components = "<C:comp name=\"VEVENT\"/>") {
        // The name "listing" becomes ".../listing-4321-86000123/" below the home. The tag is the
        // same throughout a run, so calendars that exist at the same time on one server need
        // different names. The display name stays bare, and name and components are put into the
        // XML unescaped.
        const std::string url = s.home + name + "-" + run_tag() + "/";
        auto r =
            raw(s, "MKCALENDAR", url,
                "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                "<D:set><D:prop><D:displayname>" +
                    name + "</D:displayname><C:supported-calendar-component-set>" + components +
                    "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>",
                {{"Content-Type", "application/xml"}});
        EXPECT_EQ(r.status, 201) << s.name << ": " << r.body;
        // Recorded even when the status check above failed, since EXPECT does not end the
        // function. The address of s is stored, so callers must pass one of the fixture's own
        // Server members and not a temporary.
        made_.emplace_back(&s, url);
        return url;
    }

    // Writes without a precondition, so it creates the resource (201) or replaces whatever is
    // there (204). The result is the ETag header, or empty text when the server sends none.
    std::string put(const Server& s, const std::string& url, const std::string& text) {
        auto r = raw(s, "PUT", url, text, {{"Content-Type", "text/calendar; charset=utf-8"}});
        EXPECT_TRUE(r.status == 201 || r.status == 204) << s.name << " " << r.status << r.body;
        return std::string(r.header("ETag").value_or(""));
    }

    // GET requests the server logged for paths under `path`, since the log's `from` line.
    std::size_t log_lines(const Server& s) {
        // The current line count serves as a mark: taken before a step, it lets later counts skip
        // everything logged earlier. Without a log the mark is 0 and goes unused.
        if (!s.request_log)
            return 0;
        std::ifstream in(*s.request_log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    std::optional<std::size_t> gets_since(const Server& s, std::size_t from,
                                          const std::string& path) {
        // An absent value means there is no log to count in, which differs from a count of 0.
        // Callers skip their check in the first case and compare in the second.
        if (!s.request_log)
            return std::nullopt;
        std::ifstream in(*s.request_log);
        std::size_t n = 0;
        std::size_t gets = 0;
        for (std::string line; std::getline(in, line);)
            if (n++ >= from && line.find("GET request for '" + path) != std::string::npos)
                ++gets;
        return gets;
    }

    // Declared before the members that depend on it and so destroyed after them: the environment
    // override goes first, then the directory with the bundle.
    net::testing::TempDir dir_;
    std::filesystem::path bundle_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    // Declared before http_, which is built on its executor, so the runtime outlives the fixture's
    // hold on the client.
    runtime::Runtime rt_;
    std::shared_ptr<net::HttpClient> http_;
    Server radicale_;
    Server cyrus_;
    std::map<std::string, std::string> radicale_env_;
    // The pointers refer to radicale_ or cyrus_ in this fixture and stay valid until it is
    // destroyed.
    std::vector<std::pair<const Server*, std::string>> made_;
};

// Reduces a URL to its path, since that is what the log searches match on. The parse result is
// dereferenced unchecked, so the URL has to be valid.
std::string path_of(const std::string& url) {
    return std::string(net::Url::parse(url)->path());
}

TEST_F(CalDavPeerTest, RadicaleConnectsFromEveryEntryPointAndListsItsEventCalendars) {
    const std::string r = radicale_.origin;
    // The order counts: the listing is filtered but not sorted before it is compared with this
    // vector. The refs carry no revision.
    const std::vector<RemoteCalendar> expected{
        {"Werk", "", {kAccount, r + "/alice/calendar/", std::nullopt}, true, true, false, {}},
        {"Groot", "", {kAccount, r + "/alice/groot/", std::nullopt}, false, true, false, {}},
        {"Privé – Übersicht",
         "",
         {kAccount, radicale_env_.at("PRIVATE_CALENDAR_URL"), std::nullopt},
         false,
         true,
         false,
         {}},
    };
    // The root, the well-known path (Radicale answers 301 to "/"), the principal and a calendar.
    for (const auto& entry :
         {r + "/", radicale_.well_known, radicale_.principal, radicale_.seeded_calendar}) {
        // A new provider for each entry, so that nothing found through one entry point can help
        // the next.
        auto p = provider();
        auto connected = connect(*p, radicale_, entry);
        ASSERT_TRUE(connected) << entry << ": " << text_of(connected.error());
        EXPECT_TRUE(connected->capabilities.calendar);
        EXPECT_TRUE(connected->capabilities.calendar_ical_native);
        EXPECT_FALSE(connected->capabilities.tasks);
        EXPECT_TRUE(connected->identities.empty());
        auto calendars = run(p->list_calendars());
        ASSERT_TRUE(calendars) << entry << ": " << text_of(calendars.error());
        // In URL order; the VTODO-only collection and the address book are not calendars here.
        // Calendars other tests made meanwhile are left out of the comparison.
        std::vector<RemoteCalendar> seeded;
        for (const auto& c : *calendars) {
            // Checked for every listed calendar, including those outside the expected set, so
            // another user's calendar would be noticed.
            EXPECT_TRUE(c.remote.remote_id.starts_with(r + "/alice/")) << c.remote.remote_id;
            if (std::any_of(expected.begin(), expected.end(), [&](const RemoteCalendar& e) {
                    return e.remote.remote_id == c.remote.remote_id;
                }))
                seeded.push_back(c);
        }
        // Compares all fields and the order. A seeded calendar that is missing or listed twice
        // fails as well.
        EXPECT_EQ(seeded, expected) << entry;
    }
}

// The same entry points on Cyrus: the root, the well-known path, the principal, the home and a
// calendar all reach the same calendars.
TEST_F(CalDavPeerTest, CyrusConnectsFromEveryEntryPoint) {
    // Made before the loop because its URL is itself one of the entry points.
    const std::string calendar = make_calendar(cyrus_, "entry");
    std::optional<std::vector<RemoteCalendar>> first;
    for (const auto& entry :
         {cyrus_.origin + "/", cyrus_.well_known, cyrus_.principal, cyrus_.home, calendar}) {
        auto p = provider();
        auto connected = connect(*p, cyrus_, entry);
        ASSERT_TRUE(connected) << entry << ": " << text_of(connected.error());
        auto calendars = run(p->list_calendars());
        ASSERT_TRUE(calendars) << entry << ": " << text_of(calendars.error());
        const RemoteCalendar* made = nullptr;
        // The pointer leads into the calendars vector, which is not changed while made is in use.
        for (const auto& c : *calendars)
            if (c.remote.remote_id == calendar)
                made = &c;
        ASSERT_NE(made, nullptr) << entry;
        EXPECT_EQ(made->name, "entry") << entry;
        EXPECT_TRUE(made->can_write) << entry;
        // Strictly ascending, which proves both the order and the absence of duplicates.
        for (std::size_t i = 1; i < calendars->size(); ++i)
            EXPECT_LT((*calendars)[i - 1].remote.remote_id, (*calendars)[i].remote.remote_id);
        if (!first)
            first = *calendars;
        // The first pass compares the listing with itself and later passes with that reference.
        // The whole listing is compared, so the user's calendars have to stay the same during the
        // loop.
        EXPECT_EQ(*calendars, *first) << entry;
    }
}

TEST_F(CalDavPeerTest, SignInFailuresOnBothServers) {
    struct Row {
        const Server* server;
        std::string url;
        std::optional<std::string> password;
        cp::ProviderError expected;
    };
    // A missing password means the correct one. The first two rows therefore fail on the password,
    // the last two on access with a valid sign-in.
    const Row rows[] = {
        {&radicale_, radicale_.origin + "/", "wrong",
         cp::ProviderError::auth(cp::AuthKind::SignInRequired)},
        {&cyrus_, cyrus_.origin + "/", "wrong",
         cp::ProviderError::auth(cp::AuthKind::SignInRequired)},
        // Another user's principal: both refuse it.
        {&radicale_, radicale_.other_principal, std::nullopt,
         cp::ProviderError::auth(cp::AuthKind::PermissionDenied)},
        {&cyrus_, cyrus_.other_principal, std::nullopt,
         cp::ProviderError::auth(cp::AuthKind::PermissionDenied)},
    };
    for (const auto& row : rows) {
        auto p = provider();
        auto connected = connect(*p, *row.server, row.url, row.password);
        ASSERT_FALSE(connected) << row.server->name << " " << row.url;
        EXPECT_EQ(connected.error(), row.expected)
            << row.server->name << " " << row.url << ": " << text_of(connected.error());
        // A failed connect must not leave a usable session. Listing reports SignInRequired in all
        // four rows, also where connect itself reported PermissionDenied.
        auto listed = run(p->list_calendars());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), cp::ProviderError::auth(cp::AuthKind::SignInRequired));
    }
}

TEST_F(CalDavPeerTest, ListingsFollowAnotherClientsChangesByEntityTag) {
    for (const Server* s : {&radicale_, &cyrus_}) {
        SCOPED_TRACE(s->name);
        const std::string calendar = make_calendar(*s, "listing");
        // Written with raw requests, so the provider meets these events for the first time in its
        // own listing.
        put(*s, calendar + "a.ics", event("a-" + run_tag(), "A"));
        put(*s, calendar + "b.ics", event("b-" + run_tag(), "B"));
        put(*s, calendar + "c.ics", event("c-" + run_tag(), "C"));
        // A VTODO beside the events is not listed.
        if (s == &radicale_) {
            const std::string todo =
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//NL\r\nBEGIN:VTODO\r\n"
                "UID:t-" +
                run_tag() +
                "\r\nDTSTAMP:20240101T090000Z\r\nSUMMARY:T\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
            auto made =
                make_calendar(*s, "mixed", "<C:comp name=\"VEVENT\"/><C:comp name=\"VTODO\"/>");
            put(*s, made + "t.ics", todo);
        }
        auto p = provider();
        auto connected = connect(*p, *s, s->home);
        ASSERT_TRUE(connected) << text_of(connected.error());
        const RemoteRef ref{kAccount, calendar, std::nullopt};

        // Without a checkpoint nothing is known yet, so all three events arrive in changed and the
        // other two lists stay empty.
        auto first = run(p->list_events(ref, std::nullopt, cp::all_time()));
        ASSERT_TRUE(first) << text_of(first.error());
        EXPECT_EQ(first->changed.size(), 3u);
        EXPECT_TRUE(first->more_changed.empty());
        EXPECT_TRUE(first->removed.empty());
        for (const auto& e : first->changed) {
            EXPECT_TRUE(e.remote.remote_id.starts_with(calendar)) << e.remote.remote_id;
            // Changes are recognised by entity tag, so each event needs a tag, and a strong one.
            EXPECT_TRUE(e.remote.remote_rev && lib::is_strong_etag(*e.remote.remote_rev));
            EXPECT_NE(e.ical.find("UID:" + e.uid), std::string::npos) << e.ical;
        }

        // Unchanged: the same checkpoint text and no GET.
        auto mark = log_lines(*s);
        auto same = run(p->list_events(ref, first->checkpoint, cp::all_time()));
        ASSERT_TRUE(same) << text_of(same.error());
        EXPECT_TRUE(same->changed.empty());
        EXPECT_TRUE(same->more_changed.empty());
        EXPECT_TRUE(same->removed.empty());
        // Equal state must give equal checkpoint text, so a caller can compare checkpoints
        // directly.
        EXPECT_EQ(same->checkpoint, first->checkpoint);
        if (auto gets = gets_since(*s, mark, path_of(calendar))) {
            EXPECT_EQ(*gets, 0u);
        }

        // Another client changes a, adds d and deletes c.
        put(*s, calendar + "a.ics", event("a-" + run_tag(), "A changed"));
        put(*s, calendar + "d.ics", event("d-" + run_tag(), "D"));
        raw(*s, "DELETE", calendar + "c.ics");
        // The mark is taken again after the other client's requests, so only what the next listing
        // sends is counted.
        mark = log_lines(*s);
        // Starts from the first checkpoint. The new d comes back in changed, the known a with its
        // new tag in more_changed, and c as a bare URL in removed. The untouched b appears in none
        // of them.
        auto next = run(p->list_events(ref, first->checkpoint, cp::all_time()));
        ASSERT_TRUE(next) << text_of(next.error());
        ASSERT_EQ(next->changed.size(), 1u);
        EXPECT_EQ(next->changed[0].remote.remote_id, calendar + "d.ics");
        ASSERT_EQ(next->more_changed.size(), 1u);
        EXPECT_EQ(next->more_changed[0].remote.remote_id, calendar + "a.ics");
        EXPECT_NE(next->more_changed[0].ical.find("A changed"), std::string::npos);
        EXPECT_EQ(next->removed, std::vector<std::string>{calendar + "c.ics"});
        if (auto gets = gets_since(*s, mark, path_of(calendar))) {
            EXPECT_EQ(*gets, 2u) << "one GET for the changed, one for the added";
        }

        // A checkpoint of another calendar, or none that reads.
        for (const std::string& bad : {std::string(), next->checkpoint + "x"}) {
            auto refused = run(p->list_events(ref, bad, cp::all_time()));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), cp::ProviderError::conflict());
        }
        // This checkpoint is well formed but belongs to the test's calendar. Using it for the
        // seeded one must be refused, since its entries describe other resources.
        const RemoteRef seeded{kAccount, s->seeded_calendar, std::nullopt};
        auto other = run(p->list_events(seeded, next->checkpoint, cp::all_time()));
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), cp::ProviderError::conflict());
    }
}

// A calendar beyond one part is listed in time windows: every event once, also those before
// 1970 and after 2100, a yearly series without end that touches every later window and an event
// of several weeks across window edges.
TEST_F(CalDavPeerTest, RadicaleListsACalendarBeyondOnePartInTimeWindows) {
    const std::string calendar = make_calendar(radicale_, "windows");
    std::set<std::string> uids;
    // Records the UID as name, dash and tag. The text passed in must carry exactly that UID, or
    // the comparison of sets further down fails.
    auto add = [&](const std::string& name, const std::string& text) {
        put(radicale_, calendar + name + ".ics", text);
        uids.insert(name + "-" + run_tag());
    };
    // Spreads 60 events over the year with days up to 28 and hours from 8 to 16, so every date
    // exists in every month. For i = 13 the month is 2, the day 14 and the hour 12, giving
    // 20240214T120000Z.
    for (int i = 0; i < 60; ++i) {
        char start[32];
        std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000Z", 1 + i % 12, 1 + i % 28,
                      8 + i % 9);
        add("plain" + std::to_string(i), event("plain" + std::to_string(i) + "-" + run_tag(),
                                               "Afspraak " + std::to_string(i), start));
    }
    add("oud", event("oud-" + run_tag(), "Oud", "19600301T100000Z"));
    add("ver", event("ver-" + run_tag(), "Ver", "22000301T100000Z"));
    const std::string head =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//NL\r\nBEGIN:VEVENT\r\n";
    add("jaarlijks",
        head + "UID:jaarlijks-" + run_tag() +
            "\r\nDTSTAMP:20240101T090000Z\r\nDTSTART;VALUE=DATE:20000312\r\n"
            "RRULE:FREQ=YEARLY\r\nSUMMARY:Jaarlijks\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    add("lang", head + "UID:lang-" + run_tag() +
                    "\r\nDTSTAMP:20240101T090000Z\r\nDTSTART:20240301T000000Z\r\n"
                    "DTEND:20240520T000000Z\r\nSUMMARY:Lang\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

    // The calendar now holds 64 events (60 plain and 4 special), far above a part of 10, which
    // forces the listing into windows.
    auto p = std::make_shared<CalDavProvider>(kAccount, CalDavOptions{.listing_part = 10});
    ASSERT_TRUE(connect(*p, radicale_, radicale_.home));
    const RemoteRef ref{kAccount, calendar, std::nullopt};
    const auto mark = log_lines(radicale_);
    auto listed = run(p->list_events(ref, std::nullopt, cp::all_time()));
    ASSERT_TRUE(listed) << text_of(listed.error());
    // A multiset keeps repeats, so an event returned by two windows makes the size differ from
    // that of uids. Comparing the sets afterwards shows that none is missing or foreign.
    std::multiset<std::string> seen;
    for (const auto& e : listed->changed)
        seen.insert(e.uid);
    EXPECT_EQ(seen.size(), uids.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), uids);
    // Parts of at most 10 events: more than one REPORT per 10 events.
    std::ifstream in(*radicale_.request_log);
    std::size_t n = 0;
    std::size_t reports = 0;
    for (std::string line; std::getline(in, line);)
        reports += n++ >= mark &&
                   line.find("REPORT request for '" + path_of(calendar)) != std::string::npos;
    // 64 / 10 is 6 in integer division, so at least 7 REPORT requests are needed to pass.
    EXPECT_GT(reports, uids.size() / 10);

    // The next listing from that checkpoint, windowed again, finds nothing new.
    auto again = run(p->list_events(ref, listed->checkpoint, cp::all_time()));
    ASSERT_TRUE(again) << text_of(again.error());
    // Events that touch several windows must not look new, changed or removed when the windows are
    // walked again.
    EXPECT_TRUE(again->changed.empty() && again->more_changed.empty() && again->removed.empty());

    // Beyond the bound of the whole listing.
    auto bounded = std::make_shared<CalDavProvider>(
        kAccount, CalDavOptions{.listing_part = 10, .max_events = 50});
    ASSERT_TRUE(connect(*bounded, radicale_, radicale_.home));
    // With 64 events against a bound of 50 the listing fails as a whole and returns no partial
    // result.
    auto beyond = run(bounded->list_events(ref, std::nullopt, cp::all_time()));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(),
              cp::ProviderError::protocol("CalDAV calendar holds more than 50 events"));

    // Series without end that all touch every window from 2000 on cannot be parted.
    for (int i = 0; i < 4; ++i)
        put(radicale_, calendar + "reeks" + std::to_string(i) + ".ics",
            head + "UID:reeks" + std::to_string(i) + "-" + run_tag() +
                "\r\nDTSTAMP:20240101T090000Z\r\nDTSTART:20000101T090000Z\r\nDURATION:PT1H\r\n"
                "RRULE:FREQ=DAILY\r\nSUMMARY:Reeks\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    auto narrow = std::make_shared<CalDavProvider>(kAccount, CalDavOptions{.listing_part = 3});
    ASSERT_TRUE(connect(*narrow, radicale_, radicale_.home));
    // The four daily series recur at the same hour. However narrow a window around that hour
    // becomes, it still holds 4 events against a part of 3, so splitting cannot help and has to
    // end in an error.
    auto crowded = run(narrow->list_events(ref, std::nullopt, cp::all_time()));
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error(),
              cp::ProviderError::protocol("CalDAV calendar holds more than 3 events at one time"));
}

TEST_F(CalDavPeerTest, WritesSurviveTheServersOwnSerialisation) {
    for (const Server* s : {&radicale_, &cyrus_}) {
        SCOPED_TRACE(s->name);
        const std::string calendar = make_calendar(*s, "writes");
        auto p = provider();
        auto connected = connect(*p, *s, s->home);
        ASSERT_TRUE(connected) << text_of(connected.error());
        const RemoteRef ref{kAccount, calendar, std::nullopt};
        const std::string uid = "import-" + run_tag() + "@example.test";
        const std::string text = event(uid, "Geïmporteerd");

        // Taken before the first import, so the count below covers both imports and expects a
        // single PUT.
        auto mark = log_lines(*s);
        auto first = run(p->import_event(ref, text, uid));
        ASSERT_TRUE(first) << text_of(first.error());
        EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
        const auto& made = first->remote();
        // The resource name is derived from the UID, so importing the same event again leads to
        // the same URL.
        EXPECT_EQ(made.remote_id,
                  calendar + lib::resource_name(lib::ResourceKind::EventCalendar, uid));
        // The server stores its own form of the text.
        auto stored = raw(*s, "GET", made.remote_id);
        EXPECT_EQ(stored.status, 200);

        auto second = run(p->import_event(ref, text, uid));
        ASSERT_TRUE(second) << text_of(second.error());
        // Equal content has to be recognised although the stored text may differ from what was
        // sent.
        EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
        EXPECT_EQ(second->remote().remote_id, made.remote_id);
        if (s->request_log) {
            std::ifstream in(*s->request_log);
            std::size_t n = 0;
            std::size_t puts = 0;
            for (std::string line; std::getline(in, line);)
                puts += n++ >= mark && line.find("PUT request for '" + path_of(made.remote_id)) !=
                                           std::string::npos;
            EXPECT_EQ(puts, 1u) << "the second import writes nothing";
        }
        // Other text under the same UID.
        auto clash = run(p->import_event(ref, event(uid, "Anders"), uid));
        ASSERT_FALSE(clash);
        // An import does not overwrite: a differing event under a known UID is refused, and the
        // stored one stays as it was.
        EXPECT_EQ(clash.error(), cp::ProviderError::conflict());

        // Save as an update of the imported event, then read it back.
        auto saved = run(p->save_event(ref, event(uid, "Bijgewerkt"), made, false));
        // made still carries the tag from the first import. That the save is accepted with it
        // shows that neither the repeated nor the refused import touched the resource. saved holds
        // the ref for the steps that follow.
        ASSERT_TRUE(saved) << text_of(saved.error());
        auto read = run(p->get_event(*saved));
        ASSERT_TRUE(read) << text_of(read.error());
        EXPECT_NE(read->find("Bijgewerkt"), std::string::npos) << *read;
        // The first tag is stale now.
        auto stale = run(p->save_event(ref, event(uid, "Te laat"), made, false));
        // The save above replaced the resource, so the tag in made no longer matches. Were this
        // write accepted, the newer text would be lost.
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), cp::ProviderError::conflict());

        // Delete twice: the second finds nothing and succeeds too.
        auto gone = run(p->delete_event(*saved, false));
        ASSERT_TRUE(gone) << text_of(gone.error());
        // Uses the same ref, tag included, although the resource is gone, so a repeated delete is
        // harmless.
        auto again = run(p->delete_event(*saved, false));
        ASSERT_TRUE(again) << text_of(again.error());
        // Reads without a revision, so the answer depends only on whether the resource exists.
        auto missing = run(p->get_event(RemoteRef{kAccount, saved->remote_id, std::nullopt}));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), cp::ProviderError::not_found());
    }
}

}  // namespace
}  // namespace quillmere::dav
