/*
 * Checks calendar synchronization against real Radicale and Cyrus servers. Each test gets a
 * calendar of its own, which curl fills and changes as a second client would; sync_calendars then
 * brings it into a temporary store. The store's rows are compared with what dav_check.py reads
 * from the same URL, so both sides are seen independently of the provider. SetUp must create the
 * calendar before connecting, because the account's settings hold its address. The sync memory
 * lasts for a whole test, so a second sync builds on the first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "dav_texts.hpp"
#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/calendar/calendar_sync.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using testing::calendar_text;
using testing::kAmsterdam;
using testing::vevent;

using contracts::identity::LocalId;

// Ten weekly events from 5 January 2027 at 10:00, with the second one, 12 January, moved to 14:00.
// RECURRENCE-ID names the original start, and the shared UID makes both parts one resource. The
// store is expected to show one title for it, "Weekly".
std::string series(const std::string& tag) {
    return calendar_text(
        kAmsterdam,
        vevent("series-" + tag,
               "SUMMARY:Weekly\r\nDTSTART;TZID=Europe/Amsterdam:20270105T100000\r\n"
               "DTEND;TZID=Europe/Amsterdam:20270105T110000\r\nRRULE:FREQ=WEEKLY;"
               "COUNT=10\r\n") +
            vevent("series-" + tag,
                   "RECURRENCE-ID;TZID=Europe/Amsterdam:20270112T100000\r\nSUMMARY:Moved\r\n"
                   "DTSTART;TZID=Europe/Amsterdam:20270112T140000\r\nDTEND;TZID=Europe/"
                   "Amsterdam:20270112T150000\r\n"));
}
// DTEND is exclusive for dates, so this covers 1 April alone. Calling it again with another
// summary keeps the UID, which makes the second upload an edit and not a new event.
std::string all_day(const std::string& tag, std::string_view summary = "Holiday") {
    return calendar_text("",
                         vevent("allday-" + tag, fmt::format("SUMMARY:{}\r\nDTSTART;VALUE=DATE:"
                                                             "20270401\r\nDTEND;VALUE=DATE:20270402"
                                                             "\r\n",
                                                             summary)));
}
// A single event with a zone but no recurrence rule, which tells the two apart in
// expect_events_match.
std::string zoned(const std::string& tag) {
    return calendar_text(kAmsterdam, vevent("zoned-" + tag,
                                            "SUMMARY:Lunch\r\nDTSTART;TZID=Europe/Amsterdam:"
                                            "20270610T120000\r\nDTEND;TZID=Europe/Amsterdam:"
                                            "20270610T130000\r\n"));
}

struct Server {
    const char* name;
    const char* peer;
    std::string user_key;  // the peer.env keys of the user's name and password
    std::string pass_key;
    // The map is not const because operator[] is used on it, which inserts an empty string for a
    // missing key.
    std::function<std::string(std::map<std::string, std::string>&, const std::string&)> url;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Server;
// without it a failure would print the parameter's raw bytes.
void PrintTo(const Server& server, std::ostream* out) {
    *out << server.name;
}

// A CalDav account on each real server ("Werk", a fresh calendar of its own), changed by
// another client (curl) and read back with dav_check.py.
class CalDavCalendarSync : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        env_ = testing::peer_env(GetParam().peer);
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        user_ = env_[GetParam().user_key];
        pass_ = env_[GetParam().pass_key];
        // The process id keeps concurrent runs apart. With process 4711 the calendar is named
        // werk-4711 and the UIDs end in -4711.
        tag_ = std::to_string(::getpid());
        // Both url functions end the address with a slash, and the tests rely on that when they
        // append names such as series.ics.
        url_ = GetParam().url(env_, "werk-" + tag_);
        dav("MKCALENDAR", url_, "application/xml",
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><D:displayname>Werk</D:displayname><C:supported-calendar-component-set>"
            "<C:comp name=\"VEVENT\"/></C:supported-calendar-component-set></D:prop></D:set>"
            "</C:mkcalendar>");

        auto opened = store::Store::open(dir_.path() / "profile");
        // A fatal failure in SetUp skips the test body, but TearDown still runs and removes the
        // calendar.
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        contracts::support::AccountSettings settings;
        settings.kind = contracts::model::AccountKind::CalDav;
        settings.email = user_ + "@example.test";
        settings.display_name = "Werk";
        settings.colour = "#336699";
        settings.endpoints[std::string(contracts::support::endpoint::kCaldavUrl)] = url_;
        // The account row comes first because its id is needed to build the provider.
        auto created = store::accounts::create_account(*store_, settings, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = std::make_shared<dav::CalDavProvider>(account_);
        auto info = rt_.block_on(
            provider_->connect(contracts::support::Credentials::password(user_, pass_), settings));
        ASSERT_TRUE(info) << info.error().message();
    }

    // The outcome is ignored, so a calendar that was never created or cannot be deleted does not
    // fail the test.
    void TearDown() override {
        (void)std::system(fmt::format("curl -sS -o /dev/null --cacert {} -u {}:{} -X DELETE '{}' "
                                      ">/dev/null 2>&1",
                                      env_["CA_FILE"], user_, pass_, url_)
                              .c_str());
    }

    // Sends one request as the other client. The -f option makes curl exit with an error on HTTP
    // status 400 and above, and --data-binary keeps the CRLF line ends that calendar text needs.
    void dav(const std::string& method, const std::string& url, const std::string& type = "",
             const std::string& body = "") {
        const auto file = dir_.path() / fmt::format("body-{}", ++requests_);
        // The temporary stream is destroyed at the end of this statement, so the body is flushed
        // to disk before curl reads it.
        std::ofstream(file) << body;
        testing::run_script(fmt::format(
            "curl -sS -f -o /dev/null --cacert {} -u {}:{} -X {} {} {} '{}'", env_["CA_FILE"],
            user_, pass_, method, type.empty() ? "" : fmt::format("-H 'Content-Type: {}'", type),
            body.empty() ? "" : fmt::format("--data-binary @{}", file.string()), url));
    }

    nlohmann::json check(const std::string& verb) {
        // Output that is not one JSON document makes parse throw, which GoogleTest reports as a
        // failure.
        return nlohmann::json::parse(testing::run_script(fmt::format(
            "python3 -I -B {}/dav_check.py {} --url '{}' --user {} --password {} --cafile {}",
            QUILLMERE_PEER_SCRIPTS, verb, url_, user_, pass_, env_["CA_FILE"])));
    }

    // The server's resources with their entity tags, and what the store holds, both as
    // "href etag" lines.
    std::string server_tags() {
        const auto tags = check("etags");
        std::string out;
        // A JSON object iterates in key order here, so the lines come out sorted by href, as the
        // query in stored_tags orders them.
        for (const auto& [href, etag] : tags.items())
            out += href + " " + etag.get<std::string>() + "\n";
        return out;
    }
    std::string stored_tags() {
        auto reader = store_->reader();
        auto rows = store::sql::query_all(
            reader->connection(),
            "SELECT e.remote_id,e.remote_rev FROM events e JOIN calendars c ON c.id=e.calendar_id "
            "WHERE c.remote_id=?1 ORDER BY e.remote_id",
            store::sql::columns<std::string, std::string>, url_);
        EXPECT_TRUE(rows);
        std::string out;
        // The check above does not stop the function, so a failed query falls back to an empty
        // list instead of being dereferenced.
        for (const auto& [href, etag] : rows ? *rows : decltype(rows)::value_type{})
            out += href + " " + etag + "\n";
        return out;
    }
    // Per UID, what the reader and the store agree on: zone, all-day, recurrence rule and
    // whether the resource carries overrides.
    void expect_events_match() {
        auto server = check("events");
        auto reader = store_->reader();
        auto rows = store::sql::query_all(
            reader->connection(),
            "SELECT e.uid,e.tz,e.all_day,e.rrule,e.title FROM events e JOIN calendars c ON "
            "c.id=e.calendar_id WHERE c.remote_id=?1 ORDER BY e.uid",
            store::sql::columns<std::string, std::optional<std::string>, bool,
                                std::optional<std::string>, std::string>,
            url_);
        ASSERT_TRUE(rows);
        // Equal counts plus the lookup of every stored UID below mean that neither side has an
        // event the other lacks, given that UIDs are distinct.
        ASSERT_EQ(rows->size(), server.size());
        for (const auto& [uid, tz, day, rrule, title] : *rows) {
            SCOPED_TRACE(uid);
            // Must come before server[uid], which would otherwise insert a null entry for an
            // unknown UID.
            ASSERT_TRUE(server.contains(uid));
            const auto& s = server[uid].at(0);
            EXPECT_EQ(day, s.at("all_day").get<bool>());
            // Zone and rule are compared by presence alone, not by their text.
            EXPECT_EQ(tz.has_value(), !s.at("zone").is_null());
            EXPECT_EQ(rrule.has_value(), !s.at("rrule").is_null());
            // Looks at the server's side: the series must carry its override and the other events
            // none.
            EXPECT_EQ(uid == "series-" + tag_, !s.at("overrides").empty());
        }
    }

    std::string titles() {
        auto reader = store_->reader();
        // The inner query sorts the "uid=title" pairs before they are joined. With no events
        // group_concat gives NULL, hence the optional, and the result is an empty string.
        auto v = reader->connection().query_one<std::optional<std::string>>(fmt::format(
            "SELECT group_concat(x,' ') FROM (SELECT e.uid||'='||e.title x FROM events e JOIN "
            "calendars c ON c.id=e.calendar_id WHERE c.remote_id='{}' ORDER BY 1)",
            url_));
        return v && *v ? **v : "";
    }

    // Passes the same memory_ on each call, so the second sync in a test starts from what the
    // first left there.
    void sync() {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = account_,
                                        .pool = &rt_.blocking()};
        auto r = rt_.block_on(calendar::sync_calendars(context, memory_));
        ASSERT_TRUE(r) << r.error().message();
    }

    // Members are destroyed in reverse order, so the directory outlives the store whose files lie
    // in it, and the runtime outlives the provider.
    testing::TempDir dir_;
    runtime::Runtime rt_;
    std::map<std::string, std::string> env_;
    std::string user_, pass_, url_, tag_;
    int requests_ = 0;
    std::optional<store::Store> store_;
    // Holds row id 1 until SetUp puts the created account's id here.
    LocalId account_ = LocalId::from_row_id(1).value();
    contracts::provider::ProviderHandle provider_;
    calendar::CalendarSyncMemory memory_;
};

TEST_P(CalDavCalendarSync, FirstSyncThenAnotherClientsChange) {
    dav("PUT", url_ + "series.ics", "text/calendar", series(tag_));
    dav("PUT", url_ + "allday.ics", "text/calendar", all_day(tag_));
    dav("PUT", url_ + "zoned.ics", "text/calendar", zoned(tag_));

    sync();
    EXPECT_EQ(stored_tags(), server_tags());
    expect_events_match();
    EXPECT_EQ(titles(), fmt::format("allday-{0}=Holiday series-{0}=Weekly zoned-{0}=Lunch", tag_));

    // The same path and UID with a new summary: one event is edited, one deleted, and the series
    // stays untouched, so the second sync must handle all three cases.
    dav("PUT", url_ + "allday.ics", "text/calendar", all_day(tag_, "Day off"));
    dav("DELETE", url_ + "zoned.ics");
    sync();
    EXPECT_EQ(stored_tags(), server_tags());
    expect_events_match();
    EXPECT_EQ(titles(), fmt::format("allday-{0}=Day off series-{0}=Weekly", tag_));
}

// The name function gives the tests readable suffixes, such as /Radicale; GoogleTest accepts
// letters, digits and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Servers, CalDavCalendarSync,
    ::testing::Values(Server{"Radicale", "radicale", "ALICE_USER", "ALICE_PASS",
                             [](std::map<std::string, std::string>& env, const std::string& name) {
                                 return env["BASE_URL"] + "/alice/" + name + "/";
                             }},
                      Server{"Cyrus", "cyrus", "PIA_USER", "PIA_PASS",
                             [](std::map<std::string, std::string>& env, const std::string& name) {
                                 // CALDAV_HOME_URL has to end with a slash, since the user's name
                                 // is appended directly; the Radicale address adds its own.
                                 return env["CALDAV_HOME_URL"] + "pia/" + name + "/";
                             }}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::sync
