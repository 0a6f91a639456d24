// Calendars on Radicale and Cyrus, and an address book and a task list on Cyrus, synchronized
// once uninterrupted, counting the run's store steps and provider calls; then, from the same
// starting profile, once per such boundary by a child that is killed with SIGKILL right there and
// run again on the same profile. The end state must be what the uninterrupted run gives, and what
// dav_check.py reads on the server.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dav_texts.hpp"
#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/calendar/calendar_sync.hpp"
#include "quillmere/sync/collaboration/collaboration_sync.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "sync_peer.hpp"

namespace quillmere::sync {
namespace {

using testing::calendar_text;
using testing::kAmsterdam;
using testing::vcard_text;
using testing::vevent;
using testing::vtodo_text;

using contracts::identity::LocalId;
using contracts::model::AccountKind;

// Where a case's user lives: the peer and the peer.env keys of the user's name and password.
struct User {
    const char* peer;
    const char* user_key;
    const char* pass_key;
};

// bob rather than alice on Radicale: alice's large calendar, listed again in full by every run
// killed before its apply, would take most of the test's time.
constexpr User kBob{"radicale", "BOB_USER", "BOB_PASS"};
constexpr User kPia{"cyrus", "PIA_USER", "PIA_PASS"};

User user_named(std::string_view peer) {
    return peer == kBob.peer ? kBob : kPia;
}

// The child: the PIM phases of the profile named by the environment, each probe point a kill
// point. The account's kind picks the phases: calendars for CalDav, contacts then tasks for
// Tarvexo.
TEST(PimSyncCrashChild, Run) {
    const char* dir = std::getenv("QM_PIM_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash tests only";
    auto env = testing::peer_env(std::getenv("QM_PIM_PEER"));
    const User user = user_named(std::getenv("QM_PIM_PEER"));

    auto opened = store::Store::open(dir);
    ASSERT_TRUE(opened) << opened.error().debug_text();
    const auto account = LocalId::from_row_id(1).value();
    auto settings = store::accounts::account_settings(*opened, account.value());
    ASSERT_TRUE(settings) << settings.error().debug_text();
    runtime::Runtime rt;
    contracts::provider::ProviderHandle provider;
    if (settings->kind == AccountKind::CalDav)
        provider = std::make_shared<dav::CalDavProvider>(account);
    else
        provider = jmap::make_jmap_provider(
            account, std::make_shared<contracts::support::AccountSettings>(*settings));
    auto info = rt.block_on(provider->connect(
        contracts::support::Credentials::password(env[user.user_key], env[user.pass_key]),
        *settings));
    ASSERT_TRUE(info) << info.error().message();

    lib::set_probe([](lib::ProbePoint point) {
        test_support::kill_point(point == lib::ProbePoint::StoreStep ? "store step"
                                                                     : "provider call");
    });
    const mail::SyncContext context{
        .store = *opened, .provider = provider, .account_id = account, .pool = &rt.blocking()};
    if (settings->kind == AccountKind::CalDav) {
        calendar::CalendarSyncMemory memory;
        auto synced = rt.block_on(calendar::sync_calendars(context, memory));
        ASSERT_TRUE(synced) << synced.error().message();
    } else {
        auto contacts = rt.block_on(collaboration::sync_contacts(context));
        ASSERT_TRUE(contacts) << contacts.error().message();
        auto tasks = rt.block_on(collaboration::sync_tasks(context));
        ASSERT_TRUE(tasks) << tasks.error().message();
    }
}

// Everything of the profile's one account that synchronization writes, ids left out, as sorted
// lines: collections with their tokens, items with their server tags and stored fields, and the
// bodies' reference counts.
std::string profile_dump(const std::filesystem::path& dir) {
    auto opened = store::Store::open(dir);
    EXPECT_TRUE(opened) << opened.error().debug_text();
    if (!opened)
        return {};
    auto reader = opened->reader();
    const auto line = [](std::string_view tag, std::vector<std::string_view> columns,
                         std::string_view from) {
        std::string select = fmt::format("'{}'", tag);
        for (const auto c : columns)
            select += fmt::format("||char(9)||quote({})", c);
        return fmt::format("SELECT {} {}", select, from);
    };
    const std::vector<std::string> queries = {
        line("calendar", {"name", "remote_id", "sync_token", "is_default", "can_write"},
             "FROM calendars"),
        line("event",
             {"c.remote_id", "e.remote_id", "e.remote_rev", "e.uid", "e.recurrence_id",
              "e.master_id IS NULL", "hex(e.ical_blob_hash)", "e.title", "e.description",
              "e.location", "e.start_utc", "e.end_utc", "e.all_day", "e.tz", "e.rrule"},
             "FROM events e JOIN calendars c ON c.id=e.calendar_id"),
        line("book", {"name", "remote_id", "sync_token", "can_write"}, "FROM addressbooks"),
        line("contact",
             {"b.remote_id", "c.remote_id", "c.remote_rev", "c.uid", "hex(c.vcard_blob_hash)",
              "c.display_name", "c.emails_json"},
             "FROM contacts c JOIN addressbooks b ON b.id=c.addressbook_id"),
        line("list", {"name", "remote_id", "sync_token", "can_write"},
             "FROM task_lists WHERE account_id=1"),
        line("task",
             {"l.remote_id", "t.remote_id", "t.remote_rev", "t.uid", "hex(t.vtodo_blob_hash)",
              "t.title", "t.status"},
             "FROM tasks t JOIN task_lists l ON l.id=t.list_id WHERE l.account_id=1"),
        line("blob", {"hex(hash)", "refcount"}, "FROM blobs WHERE refcount>0"),
    };
    std::vector<std::string> lines;
    for (const auto& q : queries) {
        auto rows =
            store::sql::query_all(reader->connection(), q, store::sql::columns<std::string>);
        EXPECT_TRUE(rows) << q << ": " << (rows ? "" : rows.error().debug_text());
        if (rows)
            lines.insert(lines.end(), rows->begin(), rows->end());
    }
    std::ranges::sort(lines);
    return fmt::format("{}\n", fmt::join(lines, "\n"));
}

// A profile of one account, copied at the start of every round into a fresh profile per run of
// the round: the uninterrupted one, and one per boundary that is killed there and resumed; all
// must end as the uninterrupted one. Collections of their own on the server, named by the
// process, changed by another client (curl) between rounds.
class PimSyncCrash : public ::testing::Test {
  protected:
    void open_profiles(const User& user, const contracts::support::AccountSettings& settings) {
        user_ = user;
        crashed_ = dir_.path() / "start";
        auto opened = store::Store::open(crashed_);
        ASSERT_TRUE(opened) << opened.error().debug_text();
        auto created = store::accounts::create_account(*opened, settings, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        ASSERT_EQ(created->id.value(), 1);
    }
    void TearDown() override {
        for (const auto& url : created_)
            (void)std::system(fmt::format("curl -sS -o /dev/null --cacert {} -u {}:{} -X DELETE "
                                          "'{}' >/dev/null 2>&1",
                                          env_["CA_FILE"], name(), password(), url)
                                  .c_str());
    }

    std::string name() { return env_[user_.user_key]; }
    std::string password() { return env_[user_.pass_key]; }
    // The profile of the round's last run.
    std::filesystem::path crashed() const { return crashed_; }

    // Another client's request.
    void dav(const std::string& method, const std::string& url, const std::string& type = "",
             const std::string& body = "") {
        const auto file = dir_.path() / fmt::format("body-{}", ++requests_);
        std::ofstream(file) << body;
        testing::run_script(
            fmt::format("curl -sS -f -o /dev/null --cacert {} -u {}:{} -X {} {} {} '{}'",
                        env_["CA_FILE"], name(), password(), method,
                        type.empty() ? "" : fmt::format("-H 'Content-Type: {}'", type),
                        body.empty() ? "" : fmt::format("--data-binary @{}", file.string()), url));
    }
    void make_collection(const std::string& method, const std::string& url,
                         const std::string& body) {
        dav(method, url, "application/xml", body);
        created_.push_back(url);
    }
    std::string check(const std::string& verb, const std::string& url) {
        return testing::run_script(
            fmt::format("python3 -I -B {}/dav_check.py {} --url '{}' --user {} --password {} "
                        "--cafile {}",
                        QUILLMERE_PEER_SCRIPTS, verb, url, name(), password(), env_["CA_FILE"]));
    }

    // One synchronization of the profile as the last round left it, uninterrupted and then
    // killed at each of its boundaries in turn, each from a copy of that profile; every run ends
    // with what the uninterrupted one stored. The round's uninterrupted profile goes on.
    void round(const std::string& name) {
        const auto start = crashed_;
        const auto first = dir_.path() / fmt::format("run-{}", runs_ + 1);
        std::optional<std::string> expected;
        test_support::kill_at_every_boundary({
            .name = name,
            .child = "PimSyncCrashChild.Run",
            .arrange =
                [&] {
                    crashed_ = dir_.path() / fmt::format("run-{}", ++runs_);
                    std::filesystem::copy(start, crashed_,
                                          std::filesystem::copy_options::recursive);
                    return std::vector<std::string>{"QM_PIM_PROFILE=" + crashed_.string(),
                                                    "QM_PIM_PEER=" + std::string(user_.peer)};
                },
            .check =
                [&] {
                    auto dump = profile_dump(crashed_);
                    if (!expected)
                        expected = std::move(dump);
                    else
                        EXPECT_EQ(dump, *expected);
                },
        });
        crashed_ = first;
    }

    // A stored collection: its members as "href etag" lines, and the same lines from the
    // entity tags its sync token remembers.
    struct Stored {
        std::string members;
        std::string token;
    };
    Stored stored(std::string_view collections, std::string_view items, std::string_view parent,
                  const std::string& url) {
        auto opened = store::Store::open(crashed());
        EXPECT_TRUE(opened);
        if (!opened)
            return {};
        auto reader = opened->reader();
        auto rows = store::sql::query_all(
            reader->connection(),
            fmt::format("SELECT i.remote_id,i.remote_rev FROM {} i JOIN {} c ON c.id=i.{} WHERE "
                        "c.remote_id=?1 ORDER BY i.remote_id",
                        items, collections, parent),
            store::sql::columns<std::string, std::string>, url);
        EXPECT_TRUE(rows);
        Stored out;
        for (const auto& [href, etag] : rows ? *rows : decltype(rows)::value_type{})
            out.members += href + " " + etag + "\n";
        auto token = reader->connection().query_one<std::optional<std::string>>(
            fmt::format("SELECT sync_token FROM {} WHERE remote_id=?1", collections), url);
        EXPECT_TRUE(token && *token) << url;
        if (!token || !*token)
            return out;
        // Both DAV providers keep the entity tags of the last listing as "etags" in their token.
        const auto decoded = nlohmann::json::parse(**token, nullptr, false);
        EXPECT_TRUE(decoded.is_object() && decoded.contains("etags")) << **token;
        if (decoded.is_object() && decoded.contains("etags"))
            for (const auto& [href, etag] : decoded["etags"].items())
                out.token += href + " " + etag.get<std::string>() + "\n";
        return out;
    }
    // The collection's members as the reader finds them, in the same form.
    std::string server_tags(const std::string& url) {
        const auto tags = nlohmann::json::parse(check("etags", url));
        std::string out;
        for (const auto& [href, etag] : tags.items())
            out += href + " " + etag.get<std::string>() + "\n";
        return out;
    }
    void expect_at_server(std::string_view collections, std::string_view items,
                          std::string_view parent, const std::string& url) {
        SCOPED_TRACE(url);
        const auto server = server_tags(url);
        const auto kept = stored(collections, items, parent, url);
        EXPECT_EQ(kept.members, server);
        EXPECT_EQ(kept.token, server);
    }

    // "uid=text" of the stored items of one collection, sorted.
    std::string stored_texts(const std::string& query, const std::string& url) {
        auto opened = store::Store::open(crashed());
        EXPECT_TRUE(opened);
        if (!opened)
            return {};
        auto reader = opened->reader();
        auto v = reader->connection().query_one<std::optional<std::string>>(
            fmt::format("SELECT group_concat(x,' ') FROM ({} ORDER BY 1)", query), url);
        EXPECT_TRUE(v) << query;
        return v && *v ? **v : "";
    }

    testing::TempDir dir_;
    std::filesystem::path crashed_;
    int runs_ = 0;
    User user_ = kPia;
    std::map<std::string, std::string> env_;
    std::string tag_ = std::to_string(::getpid());
    std::vector<std::string> created_;
    int requests_ = 0;
};

// ---- calendars ----

std::string series(const std::string& uid) {
    return calendar_text(
        kAmsterdam,
        vevent(uid,
               "SUMMARY:Weekly\r\nDTSTART;TZID=Europe/Amsterdam:20270105T100000\r\n"
               "DTEND;TZID=Europe/Amsterdam:20270105T110000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n") +
            vevent(uid,
                   "RECURRENCE-ID;TZID=Europe/Amsterdam:20270112T100000\r\nSUMMARY:Moved\r\n"
                   "DTSTART;TZID=Europe/Amsterdam:20270112T140000\r\nDTEND;TZID=Europe/"
                   "Amsterdam:20270112T150000\r\n"));
}
std::string all_day(const std::string& uid, std::string_view summary) {
    return calendar_text(
        "", vevent(uid, fmt::format("SUMMARY:{}\r\nDTSTART;VALUE=DATE:20270401\r\nDTEND;VALUE="
                                    "DATE:20270402\r\n",
                                    summary)));
}
std::string zoned(const std::string& uid, std::string_view summary) {
    return calendar_text(kAmsterdam,
                         vevent(uid, fmt::format("SUMMARY:{}\r\nDTSTART;TZID=Europe/Amsterdam:"
                                                 "20270610T120000\r\nDTEND;TZID=Europe/Amsterdam:"
                                                 "20270610T130000\r\n",
                                                 summary)));
}
std::string timed(const std::string& uid, std::string_view summary) {
    return calendar_text("", vevent(uid, fmt::format("SUMMARY:{}\r\nDTSTART:20270301T080000Z\r\n"
                                                     "DTEND:20270301T083000Z\r\n",
                                                     summary)));
}

struct CalendarServer {
    const char* name;
    User user;
    std::function<std::string(std::map<std::string, std::string>&, const std::string&)> url;
};

void PrintTo(const CalendarServer& server, std::ostream* out) {
    *out << server.name;
}

// A CalDav account whose URL is a calendar "Werk" of its own, beside a second one, "Thuis"; the
// account lists every calendar of the user, these two among them.
class CalDavSyncCrash : public PimSyncCrash, public ::testing::WithParamInterface<CalendarServer> {
  protected:
    void SetUp() override {
        env_ = testing::peer_env(GetParam().user.peer);
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        user_ = GetParam().user;
        werk_ = GetParam().url(env_, "werk-" + tag_);
        thuis_ = GetParam().url(env_, "thuis-" + tag_);
        for (const auto& [url, display] : {std::pair{werk_, "Werk"}, {thuis_, "Thuis"}})
            make_collection(
                "MKCALENDAR", url,
                fmt::format("<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:"
                            "caldav\"><D:set><D:prop><D:displayname>{}</D:displayname><C:"
                            "supported-calendar-component-set><C:comp name=\"VEVENT\"/></C:"
                            "supported-calendar-component-set></D:prop></D:set></C:mkcalendar>",
                            display));
        contracts::support::AccountSettings settings;
        settings.kind = AccountKind::CalDav;
        settings.email = name() + "@example.test";
        settings.display_name = "Werk";
        settings.colour = "#336699";
        settings.endpoints[std::string(contracts::support::endpoint::kCaldavUrl)] = werk_;
        open_profiles(user_, settings);
    }

    void put(const std::string& calendar, const std::string& file, const std::string& text) {
        dav("PUT", calendar + file, "text/calendar", text);
    }
    void expect_at_server(const std::string& url, const std::string& titles) {
        PimSyncCrash::expect_at_server("calendars", "events", "calendar_id", url);
        EXPECT_EQ(stored_texts("SELECT e.uid||'='||e.title x FROM events e JOIN calendars c ON "
                               "c.id=e.calendar_id WHERE c.remote_id=?1",
                               url),
                  titles)
            << url;
    }

    std::string werk_, thuis_;
};

TEST_P(CalDavSyncCrash, KilledAtEveryStepEndsAsAnUninterruptedRun) {
    put(werk_, "series.ics", series("series-" + tag_));
    put(werk_, "allday.ics", all_day("allday-" + tag_, "Holiday"));
    put(werk_, "zoned.ics", zoned("zoned-" + tag_, "Lunch"));
    put(thuis_, "dentist.ics", timed("dentist-" + tag_, "Dentist"));

    round(std::string(GetParam().name) + " calendars, first");
    ASSERT_FALSE(HasFatalFailure());
    expect_at_server(werk_,
                     fmt::format("allday-{0}=Holiday series-{0}=Weekly zoned-{0}=Lunch", tag_));
    expect_at_server(thuis_, fmt::format("dentist-{}=Dentist", tag_));

    // One event added, one changed, one deleted, in both calendars between them.
    put(thuis_, "market.ics", timed("market-" + tag_, "Market"));
    put(werk_, "allday.ics", all_day("allday-" + tag_, "Day off"));
    dav("DELETE", werk_ + "zoned.ics");
    round(std::string(GetParam().name) + " calendars, changed");
    ASSERT_FALSE(HasFatalFailure());
    expect_at_server(werk_, fmt::format("allday-{0}=Day off series-{0}=Weekly", tag_));
    expect_at_server(thuis_, fmt::format("dentist-{0}=Dentist market-{0}=Market", tag_));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CalDavSyncCrash,
    ::testing::Values(
        CalendarServer{"Radicale", kBob,
                       [](std::map<std::string, std::string>& env, const std::string& name) {
                           return env["BASE_URL"] + "/bob/" + name + "/";
                       }},
        CalendarServer{"Cyrus", kPia,
                       [](std::map<std::string, std::string>& env, const std::string& name) {
                           return env["CALDAV_HOME_URL"] + "pia/" + name + "/";
                       }}),
    [](const ::testing::TestParamInfo<CalendarServer>& info) {
        return std::string(info.param.name);
    });

// ---- contacts and tasks ----

// pia's Tarvexo account on Cyrus with an address book and a task list of its own, through the
// provider's CardDAV and CalDAV views.
class CyrusCollaborationSyncCrash : public PimSyncCrash {
  protected:
    void SetUp() override {
        env_ = testing::peer_env(kPia.peer);
        ::setenv("SSL_CERT_FILE", env_["CA_FILE"].c_str(), 1);
        user_ = kPia;
        book_ = fmt::format("{}/dav/addressbooks/user/pia/crash-{}/", env_["BASE_URL"], tag_);
        list_ = fmt::format("{}/dav/calendars/user/pia/crash-{}/", env_["BASE_URL"], tag_);
        make_collection("MKCOL", book_,
                        "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
                        "<D:set><D:prop><D:resourcetype><D:collection/><C:addressbook/></D:"
                        "resourcetype><D:displayname>Crash book</D:displayname></D:prop></D:set>"
                        "</D:mkcol>");
        make_collection("MKCALENDAR", list_,
                        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                        "<D:set><D:prop><D:displayname>Crash tasks</D:displayname><C:supported-"
                        "calendar-component-set><C:comp name=\"VTODO\"/></C:supported-calendar-"
                        "component-set></D:prop></D:set></C:mkcalendar>");
        contracts::support::AccountSettings settings;
        settings.kind = AccountKind::Tarvexo;
        settings.email = "pia@example.test";
        settings.display_name = "Pia";
        settings.colour = "#336699";
        settings.endpoints["jmap_session_url"] = env_["JMAP_SESSION_URL"];
        open_profiles(kPia, settings);
    }

    // "uid=name" as the reader finds them in one collection below a home, sorted.
    std::string server_items(const std::string& verb, const std::string& home,
                             const std::string& collection, const char* field) {
        std::istringstream lines(check(verb, home));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) {
            const auto item = nlohmann::json::parse(line);
            if (item.at("href").get<std::string>().find(collection) == std::string::npos)
                continue;
            out.push_back(item.at("uid").get<std::string>() + "=" +
                          item.at(field).get<std::string>());
        }
        std::ranges::sort(out);
        return fmt::format("{}", fmt::join(out, " "));
    }
    void expect_at_server(const std::string& cards, const std::string& todos) {
        const std::string own = "/crash-" + tag_ + "/";
        PimSyncCrash::expect_at_server("addressbooks", "contacts", "addressbook_id", book_);
        PimSyncCrash::expect_at_server("task_lists", "tasks", "list_id", list_);
        const auto stored_cards = stored_texts(
            "SELECT c.uid||'='||c.display_name x FROM contacts c JOIN addressbooks b ON "
            "b.id=c.addressbook_id WHERE b.remote_id=?1",
            book_);
        EXPECT_EQ(stored_cards, cards);
        EXPECT_EQ(stored_cards,
                  server_items("cards", env_["CARDDAV_HOME_URL"] + "pia/", own, "fn"));
        const auto stored_todos = stored_texts(
            "SELECT t.uid||'='||t.title x FROM tasks t JOIN task_lists l ON l.id=t.list_id WHERE "
            "l.remote_id=?1",
            list_);
        EXPECT_EQ(stored_todos, todos);
        EXPECT_EQ(stored_todos,
                  server_items("todos", env_["CALDAV_HOME_URL"] + "pia/", own, "summary"));
    }

    std::string book_, list_;
};

TEST_F(CyrusCollaborationSyncCrash, KilledAtEveryStepEndsAsAnUninterruptedRun) {
    for (const auto& [uid, name] : {std::pair{"ann", "Ann"}, {"bob", "Bob"}})
        dav("PUT", book_ + uid + ".vcf", "text/vcard", vcard_text(uid, name));
    for (const auto& [uid, name] : {std::pair{"plan", "Plan"}, {"ship", "Ship"}})
        dav("PUT", list_ + uid + ".ics", "text/calendar", vtodo_text(uid, name));

    round("contacts and tasks, first");
    ASSERT_FALSE(HasFatalFailure());
    expect_at_server("ann=Ann bob=Bob", "plan=Plan ship=Ship");

    // One item of each kind added, one changed, one deleted.
    dav("PUT", book_ + "cas.vcf", "text/vcard", vcard_text("cas", "Cas"));
    dav("PUT", book_ + "ann.vcf", "text/vcard", vcard_text("ann", "Anna"));
    dav("DELETE", book_ + "bob.vcf");
    dav("PUT", list_ + "test.ics", "text/calendar", vtodo_text("test", "Test"));
    dav("PUT", list_ + "plan.ics", "text/calendar", vtodo_text("plan", "Plan again"));
    dav("DELETE", list_ + "ship.ics");
    round("contacts and tasks, changed");
    ASSERT_FALSE(HasFatalFailure());
    expect_at_server("ann=Anna cas=Cas", "plan=Plan again test=Test");
}

}  // namespace
}  // namespace quillmere::sync
