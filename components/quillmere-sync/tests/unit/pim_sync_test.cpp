/*
 * Runs the calendar, contact and task synchronization phases against a scripted provider and a
 * real store in a temporary directory, then compares results, stored rows and the listing tokens
 * the provider saw. The fixture drives one phase at a time: a test queues answers on the provider,
 * runs the phase on the runtime and reads the store back through SQL. Table tests build a fresh
 * store for a row by calling SetUp again, so their scripts must run after that call. Two further
 * tests need no store and check resource parsing and the event window directly. The last part runs
 * all three phases in a child process, kills it at successive probe points and requires a second
 * run to reach the state of an undisturbed one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "child_test.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/sync/calendar/calendar_sync.hpp"
#include "quillmere/sync/collaboration/collaboration_sync.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "scripted_pim.hpp"

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;
using contracts::provider::AuthKind;
using contracts::provider::ProviderError;

class PimDir {
  public:
    PimDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-pim-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in tmpl itself, so the buffer has to be writable and path_
        // is taken from it only afterwards.
        if (!::mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~PimDir() {
        // The error_code overload reports a failed removal through ec, so nothing is thrown out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The body goes in directly before END:VEVENT, so each of its lines must bring its own CRLF. UID
// and DTSTAMP are always written here and must not be repeated in the body.
std::string ics(std::string_view uid, std::string_view body =
                                          "SUMMARY:Meeting\r\n"
                                          "DTSTART:20270105T100000Z\r\n"
                                          "DTEND:20270105T110000Z\r\n") {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT"
        "\r\nUID:{}\r\nDTSTAMP:20260101T000000Z\r\n{}END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, body);
}

std::string vcard(std::string_view uid, std::string_view name) {
    return fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\nEND:VCARD\r\n", uid, name);
}

// Unlike ics(), this takes no free body: the UID and title are the only parts a test can vary.
std::string vtodo(std::string_view uid, std::string_view title) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VTODO"
        "\r\nUID:{}\r\nSUMMARY:{}\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        uid, title);
}

// Adds the time of day to midnight UTC of the date, so utc(2027, 1, 5, 9) is 09:00 UTC on 5
// January 2027, whatever the zone of the machine.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0,
                                          int s = 0) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}

class PimSync : public ::testing::Test {
  protected:
    // Also run again inside a test, for a fresh store per table row.
    void SetUp() override {
        // The old store is closed before the next line replaces dir_, because replacing it deletes
        // the directory that store has its files in.
        store_.reset();
        dir_ = std::make_unique<PimDir>();
        // What an earlier pass remembered must not reach the next table row, which starts with a
        // new store.
        memory_ = {};
        auto opened = store::Store::open(dir_->path());
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        account_ = make_account("pim@example.test");
        // Built after the account, because the provider is given the account's id. A test that
        // changes provider_ before calling SetUp again loses those changes.
        provider_ = std::make_shared<ScriptedPim>(account_, contracts::model::AccountKind::Tarvexo);
        provider_->caps.calendar = provider_->caps.contacts = provider_->caps.tasks = true;
    }

    // Everything but the address is fixed, so a test can call this a second time to put another
    // account of the same kind in the store.
    LocalId make_account(std::string email) {
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::Tarvexo;
        s.email = std::move(email);
        s.display_name = "Work";
        s.colour = "#336699";
        s.sync_window = contracts::model::SyncWindow::last_days(30);
        s.endpoints = {{"jmap_session_url", "https://jmap.example.test/session"}};
        auto created = store::accounts::create_account(*store_, s, std::nullopt);
        EXPECT_TRUE(created) << created.error().debug_text();
        return created->id;
    }

    // Made anew for each phase, so it takes the store, provider and account that the latest SetUp
    // put in place.
    mail::SyncContext context() {
        return mail::SyncContext{.store = *store_,
                                 .provider = provider_,
                                 .account_id = account_,
                                 .pool = &rt_.blocking()};
    }

    lib::SyncResult<void> calendars() {
        // The context is a named local so that it lives until block_on has returned, for as long
        // as the phase may refer to it.
        const auto c = context();
        // memory_ belongs to the fixture and is handed to each pass, so successive calls in one
        // test share it. The empty catalog test runs several passes in a row this way.
        return rt_.block_on(calendar::sync_calendars(c, memory_, clock_));
    }
    lib::SyncResult<void> contacts() {
        const auto c = context();
        return rt_.block_on(collaboration::sync_contacts(c));
    }
    lib::SyncResult<void> tasks() {
        const auto c = context();
        return rt_.block_on(collaboration::sync_tasks(c));
    }

    cp::RemoteCalendar server_calendar(std::string id) {
        return cp::RemoteCalendar{.name = id, .colour = "#112233", .remote = provider_->ref(id)};
    }
    // A given text is used as it stands and need not contain the uid, which lets a test send
    // something that does not parse. Without one, a valid event is built around the uid.
    cp::RemoteEvent event(std::string id, std::string uid, std::optional<std::string> text = {}) {
        // The body must be made before the next statement moves uid away.
        auto body = text ? *text : ics(uid);
        return cp::RemoteEvent{provider_->ref(std::move(id), "\"1\""), std::move(uid),
                               std::move(body)};
    }
    // Only changed items and the checkpoint are set. A test that also needs removals adds them to
    // the result before queueing it.
    static cp::ItemChanges<cp::RemoteEvent> events(std::vector<cp::RemoteEvent> list,
                                                   std::string checkpoint = "c1") {
        return {.changed = std::move(list), .checkpoint = std::move(checkpoint)};
    }
    cp::RemoteAddressBook book(std::string id) {
        return cp::RemoteAddressBook{.remote = provider_->ref(id), .name = id, .can_write = true};
    }
    cp::RemoteTaskList task_list(std::string id) {
        return cp::RemoteTaskList{.remote = provider_->ref(id), .name = id, .can_write = true};
    }
    cp::RemoteContact contact(std::string id, std::string uid, std::string name = "Ann") {
        // uid is copied and not moved, because vcard() still reads it in the next initializer.
        return cp::RemoteContact{provider_->ref(std::move(id), "\"1\""), uid, vcard(uid, name)};
    }

    // The outer result tells whether the query ran, the inner optional whether the value was NULL.
    // Both end as an empty string, but only a failed query also fails the test. group_concat over
    // no rows gives NULL, so "nothing stored" compares equal to "".
    std::string text(std::string_view query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::optional<std::string>>(query);
        EXPECT_TRUE(v) << query;
        return v && *v ? **v : "";
    }
    std::int64_t count(std::string_view query) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>(query);
        EXPECT_TRUE(v) << query;
        // No count(*) returns -1, so a failed query cannot pass for an expected zero.
        return v ? *v : -1;
    }
    // The writer is local and so is given up before the caller starts the next phase. An ASSERT
    // here leaves only this helper, while the calling test goes on with a recorded failure.
    void sql(std::string_view query) {
        auto w = store_->writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->connection().exec(query)) << query;
    }
    // The stored events, as calendar:remote id, in order.
    std::string stored_events() {
        // The inner query sorts the pairs before they are joined, so the expected text, such as
        // "A:a1 A:a2", does not depend on the order in which rows were written.
        return text(
            "SELECT group_concat(x,' ') FROM (SELECT c.remote_id||':'||e.remote_id x FROM events e "
            "JOIN calendars c ON c.id=e.calendar_id ORDER BY 1)");
    }
    // One entry for each listing the provider was asked for, in the order of the calls, with "-"
    // for a listing without a token. "A=t1 A=-" thus means that A was listed with t1 and then
    // again from scratch. Entries pile up over passes until a test clears provider_->listings.
    std::string listed_tokens() {
        std::string out;
        for (const auto& l : provider_->listings)
            out +=
                fmt::format("{}{}={}", out.empty() ? "" : " ", l.collection, l.token.value_or("-"));
        return out;
    }
    // Holding the account's lock makes any store step of the phase fail with Busy.
    store::outbox::OutboundLock hold_lock() {
        auto lock = store::outbox::lock_outbound(*store_, account_.value());
        EXPECT_TRUE(lock);
        // The lock is moved out to the caller, who has to keep it in a variable while the phases
        // run.
        return std::move(*lock);
    }

    // Members are destroyed in reverse order, so the store goes first, then the runtime whose pool
    // it was used with, and the directory last. Keep dir_ above store_.
    std::unique_ptr<PimDir> dir_;
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    // Holds id 1 only until SetUp puts in the id of the account it creates.
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedPim> provider_;
    calendar::CalendarSyncMemory memory_;
    // A fixed date gives a fixed event window, 2021 to 2032, which takes in the January 2027 dates
    // of the sample events. A test may put its own clock here before it runs a pass.
    calendar::WallClock clock_ = [] { return utc(2026, 12, 14); };
};

// ---- resource parsing ----

TEST(ParseResources, OneTableOfResources) {
    const auto account = LocalId::from_row_id(5).value();
    // The uid given here is the one the provider claims, while the text carries its own.
    // resource("s", ics("S")) makes the two differ, and the refusal expected for it shows that the
    // comparison is case-sensitive. The remote id is derived from the uid, so "o" becomes "r-o".
    auto resource = [&](std::string uid, std::string text) {
        return cp::RemoteEvent{RemoteRef{account, "r-" + uid, "\"1\""}, uid, std::move(text)};
    };
    // RECURRENCE-ID is what makes an event an override of one occurrence. These lines serve twice:
    // in front of a master, and alone with no master.
    const std::string override_lines =
        "RECURRENCE-ID:20270112T100000Z\r\nSUMMARY:Moved\r\nDTSTART:20270112T120000Z\r\nDTEND:"
        "20270112T130000Z\r\n";
    // The override stands first, so a parser that took the first VEVENT for the master would
    // report the title "Moved" and a start at 12:00 UTC.
    const std::string master_after_overrides =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
        "BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20260101T000000Z\r\n" +
        override_lines +
        "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Weekly\r\n"
        "DTSTART;TZID=Europe/Amsterdam:20270105T100000\r\nDTEND;TZID=Europe/Amsterdam:"
        "20270105T110000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // With a refusal set, the list as a whole must fail with that message and check is never
    // called, so it may be null. Without one, check must be set, and it sees only the records that
    // came from this case's own input.
    struct Case {
        const char* name;
        cp::RemoteEvent input;
        std::optional<std::string> refusal;  // the whole list fails
        std::function<void(const calendar::ParsedResources&)> check;
    };
    const std::vector<Case> cases = {
        {"master after its overrides", resource("s", master_after_overrides), std::nullopt,
         [](const calendar::ParsedResources& p) {
             // Both VEVENTs share a UID and make a single record, whose fields come from the
             // master.
             ASSERT_EQ(p.records.size(), 1u);
             const auto& f = p.records[0].fields;
             EXPECT_EQ(f.title, "Weekly");
             EXPECT_EQ(f.tz, "Europe/Amsterdam");
             EXPECT_EQ(f.rrule, "FREQ=WEEKLY");
             EXPECT_FALSE(f.recurrence_id);
             // Amsterdam is one hour ahead of UTC in January, so 10:00 local time is 09:00 UTC.
             EXPECT_TRUE(f.start == contracts::json::UtcTime(utc(2027, 1, 5, 9)));
             // The override is not lost: it stays in the text kept with the master's record.
             EXPECT_NE(p.records[0].ical.find("RECURRENCE-ID"), std::string::npos);
         }},
        {"UID differing only in case", resource("s", ics("S")),
         "Invalid data or provider response: Remote calendar resource UID mismatch", nullptr},
        {"text that is no calendar", resource("s", "BEGIN:VCARD\r\nEND:VCARD\r\n"),
         "Invalid data or provider response: Cannot parse remote calendar resource", nullptr},
        {"no SUMMARY", resource("n", ics("n", "DTSTART:20270105T100000Z\r\n")), std::nullopt,
         [](const calendar::ParsedResources& p) {
             ASSERT_EQ(p.records.size(), 1u);
             EXPECT_EQ(p.records[0].fields.title, "");
             EXPECT_FALSE(p.records[0].fields.all_day);
             EXPECT_FALSE(p.records[0].fields.rrule);
         }},
        {"a date DTSTART", resource("d", ics("d", "DTSTART;VALUE=DATE:20270105\r\n")), std::nullopt,
         [](const calendar::ParsedResources& p) {
             ASSERT_EQ(p.records.size(), 1u);
             EXPECT_TRUE(p.records[0].fields.all_day);
             // A date start without DTEND or DURATION lasts one day.
             EXPECT_TRUE(p.records[0].fields.end - p.records[0].fields.start == 24h);
         }},
        {"an override only", resource("o", ics("o", override_lines)), std::nullopt,
         [](const calendar::ParsedResources& p) {
             // A lone override is set aside with its remote id and reason, and does not fail the
             // list as a mismatched UID does. The records around it still come through.
             EXPECT_TRUE(p.records.empty());
             ASSERT_EQ(p.skipped.size(), 1u);
             EXPECT_EQ(p.skipped[0].remote_id, "r-o");
             EXPECT_EQ(p.skipped[0].error.message(),
                       "Not supported: Detached calendar resources without a master");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto good = resource("g", ics("g"));
        // Each input sits between two good resources, which shows whether a bad one takes its
        // neighbours down with it. The input is copied, since the table is const.
        std::vector<cp::RemoteEvent> list{good, c.input, resource("h", ics("h"))};
        auto parsed = calendar::parse_resources(std::move(list));
        if (c.refusal) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), *c.refusal);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        // The good resources around the case are kept, in order.
        ASSERT_GE(parsed->records.size(), 2u);
        EXPECT_EQ(parsed->records.front().uid, "g");
        EXPECT_EQ(parsed->records.back().uid, "h");
        // Cuts off the first and last record, g and h. This needs the check above for at least two
        // records; with exactly two, as for the lone override, the middle is empty.
        calendar::ParsedResources middle{
            .records = {parsed->records.begin() + 1, parsed->records.end() - 1},
            .skipped = parsed->skipped};
        c.check(middle);
    }
}

// Both bounds are the first of January: 14 December 2026 gives 2026 - 5 = 2021 and 2026 + 6 =
// 2032, with the month, day and 15:30 dropped.
TEST(EventWindow, FiveYearsBackToSixAhead) {
    const auto w = calendar::event_window(utc(2026, 12, 14, 15, 30));
    // The system clock may count in finer units than seconds, so the value is divided down to
    // whole seconds to match the type of the window's bounds.
    EXPECT_EQ(w.start, std::chrono::sys_seconds(utc(2021, 1, 1).time_since_epoch() / 1s * 1s));
    EXPECT_EQ(w.end, std::chrono::sys_seconds(utc(2032, 1, 1).time_since_epoch() / 1s * 1s));
}

// ---- calendars ----

TEST_F(PimSync, CalendarsFirstSynchronizationThenIncremental) {
    provider_->calendars = {server_calendar("A"), server_calendar("B")};
    // Only A gets a scripted answer. B is left to what the provider returns when nothing is
    // queued.
    provider_->events["A"].push_back(events({event("a1", "u1"), event("a2", "u2")}, "a-1"));
    auto r = calendars();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stored_events(), "A:a1 A:a2");
    EXPECT_EQ(listed_tokens(), "A=- B=-");

    auto next = events({event("a3", "u3")}, "a-2");
    // a1 is named as removed, while a2 is not mentioned at all. An incremental answer must delete
    // the first and leave the second alone.
    next.removed = {"a1"};
    provider_->events["A"].push_back(std::move(next));
    // Cleared so that the next comparison shows the tokens of the second pass only.
    provider_->listings.clear();
    ASSERT_TRUE(calendars());
    // Each calendar is asked with the checkpoint its previous listing returned; cp is the one B
    // got from its unscripted answer.
    EXPECT_EQ(listed_tokens(), "A=a-1 B=cp");
    EXPECT_EQ(stored_events(), "A:a2 A:a3");
}

TEST_F(PimSync, CalendarScriptedServerFaults) {
    // Sixteen of these texts add up to exactly the byte limit, 16 x 4,194,304 = 67,108,864. As
    // their ids and uids come on top of that and the case still passes the limit, only the texts
    // are counted.
    const auto big_text = std::string(calendar::kMaxListedBytes / 16, 'x');
    struct Case {
        const char* name;
        std::function<void()> script;
        std::optional<std::string> error;  // the pass's result text; none for success
        std::string stored;                // calendar:remote id of the stored events
        std::string listed;                // calendars listed, with their tokens
    };
    // Three calendars with one event each, for instance A1 with the uid A-uid. This and the
    // scripts below look up provider_ when they are called, because SetUp puts a new provider
    // there for every row.
    auto three = [&] {
        provider_->calendars = {server_calendar("A"), server_calendar("B"), server_calendar("C")};
        for (std::string id : {"A", "B", "C"})
            provider_->events[id].push_back(events({event(id + "1", id + "-uid")}));
    };
    // three() has already queued a good answer for the calendar. It has to be cleared, or the
    // phase would take that one first and never meet the failure.
    auto fail = [&](std::string id, ProviderError e) {
        provider_->events[id].clear();
        provider_->events[id].push_back(std::unexpected(std::move(e)));
    };
    const std::vector<Case> cases = {
        {"capability without a view",
         [&] {
             // The capability flag and the view are switched off separately, here and in the next
             // row. Lacking either one, the pass succeeds without listing or storing anything.
             three();
             provider_->calendar_view = false;
         },
         std::nullopt, "", ""},
        {"view without the capability",
         [&] {
             three();
             provider_->caps.calendar = false;
         },
         std::nullopt, "", ""},
        {"NotFound on the second of three",
         [&] {
             // An error that concerns one calendar does not stop the others: A and C are stored,
             // and the pass then fails with B's error, prefixed with the calendar's id.
             three();
             fail("B", ProviderError::not_found());
         },
         "B: Item not found", "A:A1 C:C1", "A=- B=- C=-"},
        {"Protocol, then Unsupported",
         [&] {
             // When several calendars fail, the pass reports the first failure, here A's, and
             // still goes on to store C.
             three();
             fail("A", ProviderError::protocol("bad answer"));
             fail("B", ProviderError::unsupported("Listing"));
         },
         "A: Invalid data or provider response: bad answer", "C:C1", "A=- B=- C=-"},
        {"Network after NotFound ends the pass",
         [&] {
             // A network failure ends the pass at once. Its message takes the place of A's earlier
             // one and has no calendar prefix, and C is never asked.
             three();
             fail("A", ProviderError::not_found());
             fail("B", ProviderError::network("reset"));
         },
         ProviderError::network("reset").message(), "", "A=- B=-"},
        {"permission denied skips one calendar",
         [&] {
             three();
             fail("B", ProviderError::auth(AuthKind::PermissionDenied));
         },
         "B: " + ProviderError::auth(AuthKind::PermissionDenied).message(), "A:A1 C:C1",
         "A=- B=- C=-"},
        {"sign-in required ends the pass",
         [&] {
             // Unlike a denied permission on one calendar, a required sign-in stops the pass. A
             // was stored before B was asked and stays stored, since calendars are applied one by
             // one.
             three();
             fail("B", ProviderError::auth(AuthKind::SignInRequired));
         },
         ProviderError::auth(AuthKind::SignInRequired).message(), "A:A1", "A=- B=-"},
        // Texts that do not parse: passing the limit shows as the parse failure.
        {"10,000 resources pass the limit",
         [&] {
             // With 10,001 such texts the limit is reported and not the parse failure, so the
             // limit is checked before any parsing. That is why reaching the parse error proves
             // that 10,000 are accepted.
             provider_->calendars = {server_calendar("A")};
             std::vector<cp::RemoteEvent> list;
             for (int i = 0; i < 10'000; ++i)
                 list.push_back(event(fmt::format("r{}", i), "u", "x"));
             provider_->events["A"].push_back(events(std::move(list)));
         },
         "A: Invalid data or provider response: Cannot parse remote calendar resource", "", "A=-"},
        {"10,001 resources",
         [&] {
             provider_->calendars = {server_calendar("A")};
             std::vector<cp::RemoteEvent> list;
             for (int i = 0; i < 10'001; ++i)
                 list.push_back(event(fmt::format("r{}", i), "u", "x"));
             provider_->events["A"].push_back(events(std::move(list)));
         },
         "A: Invalid data or provider response: Calendar synchronization exceeds limits", "",
         "A=-"},
        {"67,108,864 bytes pass the limit",
         [&] {
             provider_->calendars = {server_calendar("A")};
             std::vector<cp::RemoteEvent> list;
             for (int i = 0; i < 16; ++i)
                 list.push_back(event(fmt::format("r{}", i), "u", big_text));
             provider_->events["A"].push_back(events(std::move(list)));
         },
         "A: Invalid data or provider response: Cannot parse remote calendar resource", "", "A=-"},
        {"67,108,865 bytes",
         [&] {
             provider_->calendars = {server_calendar("A")};
             std::vector<cp::RemoteEvent> list;
             for (int i = 0; i < 16; ++i)
                 list.push_back(event(fmt::format("r{}", i), "u", big_text));
             // One more byte after the sixteen big texts goes over the limit. Seventeen resources
             // are far below the count limit, so the byte limit alone can be the cause.
             list.push_back(event("last", "u", "x"));
             provider_->events["A"].push_back(events(std::move(list)));
         },
         "A: Invalid data or provider response: Calendar synchronization exceeds limits", "",
         "A=-"},
        {"an override-only resource beside good ones",
         [&] {
             // The good events of the same calendar are stored although the pass returns an error.
             // The message names the calendar and, in brackets, the resource left out.
             provider_->calendars = {server_calendar("A")};
             provider_->events["A"].push_back(
                 events({event("a1", "u1"),
                         event("lone", "inv",
                               ics("inv",
                                   "RECURRENCE-ID:20270112T100000Z\r\nDTSTART:20270112T120000Z"
                                   "\r\n")),
                         event("a2", "u2")}));
         },
         "A (lone): Not supported: Detached calendar resources without a master", "A:a1 A:a2",
         "A=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own store and provider, and the script must come after this call, as
        // it writes to the new provider.
        SetUp();
        c.script();
        auto r = calendars();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
        EXPECT_EQ(stored_events(), c.stored);
        EXPECT_EQ(listed_tokens(), c.listed);
        if (c.listed.empty()) {  // no step ran: nothing was written
            EXPECT_EQ(count("SELECT count(*) FROM calendars WHERE remote_id IS NOT NULL AND "
                            "account_id<>(SELECT id FROM accounts WHERE kind='local')"),
                      0);
        }
        // Taking the lock works only once the pass has let go of it, so this also covers the rows
        // in which the pass failed.
        EXPECT_TRUE(store::outbox::lock_outbound(*store_, account_.value()));  // released
    }
}

TEST_F(PimSync, RefusedCalendarTokenIsListedOnceMoreWithoutIt) {
    provider_->calendars = {server_calendar("A")};
    provider_->events["A"].push_back(events({event("a1", "u1"), event("a2", "u2")}, "t1"));
    ASSERT_TRUE(calendars());
    provider_->listings.clear();
    // Queued answers are used in order. A Conflict in reply to a stored token counts as a refused
    // token, so the calendar is listed again without one and takes the next answer.
    provider_->events["A"].push_back(std::unexpected(ProviderError::conflict()));
    provider_->events["A"].push_back(events({event("a2", "u2")}, "t2"));
    auto r = calendars();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(listed_tokens(), "A=t1 A=-");
    EXPECT_EQ(stored_events(), "A:a2");  // the full listing dropped what it did not list
    // The new checkpoint replaces the refused token, so the next pass is incremental again.
    EXPECT_EQ(text("SELECT sync_token FROM calendars WHERE remote_id='A'"), "t2");

    // A Conflict without a token is not repeated.
    sql("UPDATE calendars SET sync_token=NULL");
    sql("DELETE FROM events");
    provider_->listings.clear();
    // Only one answer is queued. A repeated listing would show below as a second "A=-".
    provider_->events["A"].push_back(std::unexpected(ProviderError::conflict()));
    auto again = calendars();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "A: Item changed or conflicts with existing data");
    EXPECT_EQ(listed_tokens(), "A=-");
}

TEST_F(PimSync, PendingEventEditFailsThePassUntilSettled) {
    provider_->calendars = {server_calendar("A")};
    provider_->events["A"].push_back(events({event("a1", "u1")}));
    // Puts an unfinished local change in the queue directly. The kind is stored as a JSON string,
    // quotes included, and the doubled braces are how fmt writes a plain {}.
    sql(
        fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES("
                    "{},'\"UpsertEvent\"','{{}}','pending',0)",
                    account_.value()));
    auto r = calendars();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Local synchronization conflict: Pending calendar changes must finish before "
              "inbound synchronization. Try again.");
    // The pass is refused before it leaves a trace: there is no calendar row, and no blob is
    // referenced. Blob rows with a count of zero are not looked at.
    EXPECT_EQ(count("SELECT count(*) FROM calendars WHERE remote_id='A'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE refcount>0"), 0);

    // Marking the change done is all it takes for the same pass to go through.
    sql("UPDATE local_ops SET state='done'");
    ASSERT_TRUE(calendars());
    EXPECT_EQ(stored_events(), "A:a1");
}

TEST_F(PimSync, OneEmptyCatalogKeepsTheCalendarsTwoRemoveThem) {
    provider_->calendars = {server_calendar("A")};
    provider_->events["A"].push_back(events({event("a1", "u1")}));
    ASSERT_TRUE(calendars());

    // Once empty, then the calendars again: nothing is lost.
    provider_->calendar_lists.push_back(std::vector<cp::RemoteCalendar>{});
    // The queued empty catalog serves this pass only; the next one gets provider_->calendars
    // again. A single empty answer is treated as a possible server fault, so it is reported and
    // nothing is deleted.
    auto empty = calendars();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "Invalid data or provider response: The server listed no calendars; the local ones "
              "are kept unless it lists none again");
    EXPECT_EQ(stored_events(), "A:a1");
    ASSERT_TRUE(calendars());
    EXPECT_EQ(stored_events(), "A:a1");

    // Empty twice: the second pass applies it.
    provider_->calendar_lists.push_back(std::vector<cp::RemoteCalendar>{});
    provider_->calendar_lists.push_back(std::vector<cp::RemoteCalendar>{});
    // This empty answer fails although an earlier pass also saw one. The pass in between listed
    // calendars and so started the count afresh: only two empty catalogs in a row remove anything.
    EXPECT_FALSE(calendars());
    EXPECT_TRUE(calendars());
    EXPECT_EQ(
        count(fmt::format("SELECT count(*) FROM calendars WHERE account_id={}", account_.value())),
        0);
    EXPECT_EQ(stored_events(), "");
}

TEST_F(PimSync, EventWindowIsTakenOncePerPass) {
    provider_->calendars = {server_calendar("A"), server_calendar("B")};
    int reads = 0;
    // The first read falls in the last second of 2026 and later ones in 2027. A pass that read the
    // clock for each calendar would give B a window one year later than A's.
    clock_ = [&reads] {
        return ++reads == 1 ? utc(2026, 12, 31, 23, 59, 59) : utc(2027, 1, 1, 0, 0, 1);
    };
    ASSERT_TRUE(calendars());
    ASSERT_EQ(provider_->listings.size(), 2u);
    for (const auto& l : provider_->listings) {
        ASSERT_TRUE(l.window);
        EXPECT_EQ(*l.window, calendar::event_window(utc(2026, 12, 31)));
    }
    EXPECT_EQ(reads, 1);
}

// ---- contacts and tasks ----

TEST_F(PimSync, ContactsAndTasksScriptedServerFaults) {
    // Every row expects an empty store afterwards, whether the phase succeeds or fails, so there
    // is no field for stored content.
    struct Case {
        const char* name;
        std::function<void()> script;
        bool tasks_phase;
        std::optional<std::string> error;
        std::string listed;
    };
    // Five address books with one contact each, all of them good, so that a row only has to change
    // the part it is about.
    auto five = [&] {
        for (std::string id : {"b1", "b2", "b3", "b4", "b5"}) {
            provider_->books.push_back(book(id));
            provider_->contacts[id].push_back(cp::ItemChanges<cp::RemoteContact>{
                .changed = {contact(id + "-c", id + "-u")}, .checkpoint = "k1"});
        }
    };
    const std::vector<Case> cases = {
        {"contacts capability without a view",
         [&] {
             five();
             provider_->contacts_view = false;
         },
         false, std::nullopt, ""},
        {"contacts view without the capability",
         [&] {
             five();
             provider_->caps.contacts = false;
         },
         false, std::nullopt, ""},
        {"tasks capability without a view", [&] { provider_->tasks_view = false; }, true,
         std::nullopt, ""},
        {"a failure at the third of five writes nothing",
         [&] {
             // b1 and b2 were listed without trouble, yet none of their contacts are kept. Unlike
             // the calendars, the books are all listed before the first write, so one failure
             // leaves the store as it was.
             five();
             provider_->contacts["b3"].clear();
             provider_->contacts["b3"].push_back(std::unexpected(ProviderError::network("reset")));
         },
         false, ProviderError::network("reset").message(), "b1=- b2=- b3=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.script();
        auto r = c.tasks_phase ? tasks() : contacts();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
        EXPECT_EQ(listed_tokens(), c.listed);
        EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE remote_id IS NOT NULL"), 0);
        // The book rows themselves must be missing too, not just their contacts.
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM addressbooks WHERE account_id={}",
                                    account_.value())),
                  0);
        EXPECT_TRUE(store::outbox::lock_outbound(*store_, account_.value()));  // released
    }
}

TEST_F(PimSync, ContactsFromStoredTokensWithOneRepeatAfterARefusedToken) {
    provider_->books = {book("B")};
    // The answer carries its contacts in two parts, changed and more_changed, and both have to be
    // stored.
    provider_->contacts["B"].push_back(
        cp::ItemChanges<cp::RemoteContact>{.changed = {contact("c1", "u1")},
                                           .more_changed = {contact("c2", "u2")},
                                           .checkpoint = "k1"});
    ASSERT_TRUE(contacts());
    EXPECT_EQ(listed_tokens(), "B=-");
    EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE remote_id IN ('c1','c2')"), 2);

    // These rows do not start afresh. They run in order on one store, and the first two expect the
    // token k1 left by the listing above, which holds because a failed phase keeps the old token.
    // The row that succeeds and stores k2 must stay last.
    struct Case {
        const char* name;
        std::vector<cp::ProviderResult<cp::ItemChanges<cp::RemoteContact>>> answers;
        std::optional<std::string> error;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"NotFound with a token is not repeated",
         {std::unexpected(ProviderError::not_found())},
         "Item not found",
         "B=k1"},
        {"a second failure after the refused token ends the phase",
         {std::unexpected(ProviderError::conflict()),
          std::unexpected(ProviderError::protocol("bad"))},
         "Invalid data or provider response: bad",
         "B=k1 B=-"},
        {"the refused token is listed once more without it",
         {std::unexpected(ProviderError::conflict()),
          cp::ItemChanges<cp::RemoteContact>{.changed = {contact("c2", "u2", "Bo")},
                                             .checkpoint = "k2"}},
         std::nullopt,
         "B=k1 B=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->listings.clear();
        // A row has to use up all its answers, since any left over would be served to the next
        // row.
        for (const auto& a : c.answers)
            provider_->contacts["B"].push_back(a);
        auto r = contacts();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
            // The failed phase must not move the token, or the changes it did not apply would
            // never be listed again.
            EXPECT_EQ(text("SELECT sync_token FROM addressbooks WHERE remote_id='B'"), "k1");
        } else {
            ASSERT_TRUE(r) << r.error().message();
        }
        EXPECT_EQ(listed_tokens(), c.listed);
    }
    // The full listing replaced the book's content.
    EXPECT_EQ(text("SELECT group_concat(remote_id||'='||display_name) FROM contacts WHERE "
                   "remote_id IS NOT NULL"),
              "c2=Bo");
    // The token comes from the repeated listing and not from the refused one.
    EXPECT_EQ(text("SELECT sync_token FROM addressbooks WHERE remote_id='B'"), "k2");
}

TEST_F(PimSync, TaskListsOfOtherAccountsAreNotMatched) {
    const auto other = make_account("other@example.test");
    // The other account has a list with the same remote id and a token of its own. A lookup by
    // remote id alone would find this row, and the listing below would read "L=theirs-token".
    sql(
        fmt::format("INSERT INTO task_lists(account_id,remote_id,name,sync_token) VALUES({},'L',"
                    "'Theirs','theirs-token')",
                    other.value()));
    provider_->lists = {task_list("L")};
    provider_->tasks["L"].push_back(cp::ItemChanges<cp::RemoteTask>{
        .changed = {cp::RemoteTask{provider_->ref("t1", "\"1\""), vtodo("v1", "Plan")}},
        .checkpoint = "l1"});
    ASSERT_TRUE(tasks());
    EXPECT_EQ(listed_tokens(), "L=-");
    EXPECT_EQ(text(fmt::format("SELECT group_concat(t.title) FROM tasks t JOIN task_lists l ON "
                               "l.id=t.list_id WHERE l.account_id={}",
                               account_.value())),
              "Plan");

    // A server without lists still applies: the list the server dropped becomes read-only.
    provider_->lists.clear();
    // One empty answer is enough here, whereas calendars need two in a row. Nothing is deleted by
    // it: the list only loses its write permission, and its task remains.
    ASSERT_TRUE(tasks());
    EXPECT_EQ(count(fmt::format("SELECT can_write FROM task_lists WHERE account_id={}",
                                account_.value())),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM tasks"), 1);
}

TEST_F(PimSync, ContactsSharingAUidAreAppliedAndReported) {
    provider_->books = {book("B")};
    // The contact to be kept, a.vcf, is listed second, so the outcome cannot be put down to the
    // first arrival winning.
    provider_->contacts["B"].push_back(cp::ItemChanges<cp::RemoteContact>{
        .changed = {contact("z.vcf", "dup", "Zed"), contact("a.vcf", "dup", "Abe")},
        .checkpoint = "k1"});
    auto r = contacts();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "B (z.vcf): Invalid data or provider response: Another item of the collection has "
              "the UID dup");
    EXPECT_EQ(text("SELECT group_concat(display_name) FROM contacts WHERE remote_id IS NOT NULL"),
              "Abe");
    // The checkpoint is stored despite the reported error, so the next pass carries on from k1 and
    // does not list everything again.
    EXPECT_EQ(text("SELECT sync_token FROM addressbooks WHERE remote_id='B'"), "k1");
}

TEST_F(PimSync, HeldLockEndsEachPhaseWithBusy) {
    provider_->calendars = {server_calendar("A")};
    provider_->books = {book("B")};
    // Must stay a named variable, so that the lock is held until the end of the test.
    auto lock = hold_lock();
    const std::vector<std::function<lib::SyncResult<void>()>> phases = {
        [&] { return calendars(); }, [&] { return contacts(); }, [&] { return tasks(); }};
    for (const auto& run : phases) {
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Account is processing another operation.");
    }
    // The phases gave up before listing anything, so the lock is taken ahead of the provider's
    // listings.
    EXPECT_TRUE(provider_->listings.empty());
}

// ---- interrupted phases ----

// The phases of one cycle against a fixed script, in a store at `dir`: what the crash test
// runs in a child process, killed at the probe point it names, and then once more whole.
class PimPass {
  public:
    explicit PimPass(const std::filesystem::path& dir) {
        auto opened = store::Store::open(dir);
        EXPECT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        // The directory may come from a run that was killed, or from a finished one whose state is
        // to be read. An account found there is used again, and only a new store gets one created.
        auto accounts = store::accounts::list_accounts(*store_);
        EXPECT_TRUE(accounts);
        for (const auto& a : *accounts)
            if (a.kind == contracts::model::AccountKind::Tarvexo)
                account_ = a.id;
        if (!account_) {
            contracts::support::AccountSettings s;
            s.kind = contracts::model::AccountKind::Tarvexo;
            s.email = "crash@example.test";
            s.display_name = "Work";
            s.colour = "#336699";
            s.sync_window = contracts::model::SyncWindow::last_days(30);
            s.endpoints = {{"jmap_session_url", "https://jmap.example.test/session"}};
            auto created = store::accounts::create_account(*store_, s, std::nullopt);
            EXPECT_TRUE(created);
            account_ = created->id;
        }
        provider_ =
            std::make_shared<ScriptedPim>(*account_, contracts::model::AccountKind::Tarvexo);
        // The script is built the same for every PimPass and nothing of it is kept on disk, so a
        // run after a kill is offered the same answers as the first. Whatever tokens the store
        // holds by then, the outcome must be the same.
        auto& p = *provider_;
        p.caps.calendar = p.caps.contacts = p.caps.tasks = true;
        p.books = {cp::RemoteAddressBook{.remote = p.ref("B1"), .name = "B1", .can_write = true},
                   cp::RemoteAddressBook{.remote = p.ref("B2"), .name = "B2", .can_write = true}};
        p.lists = {cp::RemoteTaskList{.remote = p.ref("L1"), .name = "L1", .can_write = true}};
        p.calendars = {cp::RemoteCalendar{.name = "A", .colour = "#112233", .remote = p.ref("A")},
                       cp::RemoteCalendar{.name = "C", .colour = "#112233", .remote = p.ref("C")}};
        for (std::string id : {"B1", "B2"})
            p.contacts[id].push_back(cp::ItemChanges<cp::RemoteContact>{
                .changed = {cp::RemoteContact{p.ref(id + "-1", "\"1\""), id + "u1",
                                              vcard(id + "u1", "Ann")},
                            cp::RemoteContact{p.ref(id + "-2", "\"1\""), id + "u2",
                                              vcard(id + "u2", "Bo")}},
                .checkpoint = id + "-k"});
        p.tasks["L1"].push_back(cp::ItemChanges<cp::RemoteTask>{
            .changed = {cp::RemoteTask{p.ref("t1", "\"1\""), vtodo("v1", "Plan")}},
            .checkpoint = "L1-k"});
        for (std::string id : {"A", "C"})
            p.events[id].push_back(cp::ItemChanges<cp::RemoteEvent>{
                .changed = {cp::RemoteEvent{p.ref(id + "-e", "\"1\""), id + "e", ics(id + "e")}},
                .checkpoint = id + "-c"});
    }

    // The order of the phases fixes which step a given probe number hits. The memory starts empty
    // on each run, as it would after a restart, and the clock is fixed so that runs on different
    // days use one event window.
    void run() {
        const mail::SyncContext context{.store = *store_,
                                        .provider = provider_,
                                        .account_id = *account_,
                                        .pool = &rt_.blocking()};
        calendar::CalendarSyncMemory memory;
        const calendar::WallClock clock = [] { return utc(2026, 12, 14); };
        EXPECT_TRUE(rt_.block_on(collaboration::sync_contacts(context)));
        EXPECT_TRUE(rt_.block_on(calendar::sync_calendars(context, memory, clock)));
        EXPECT_TRUE(rt_.block_on(collaboration::sync_tasks(context)));
    }

    // Everything the phases write, with each blob's reference count.
    std::string state() {
        auto r = store_->reader();
        std::string out;
        for (const char* query :
             {"SELECT group_concat(x,'|') FROM (SELECT remote_id||' '||sync_token x FROM calendars "
              "WHERE remote_id IS NOT NULL UNION ALL SELECT remote_id||' '||sync_token FROM "
              "addressbooks WHERE remote_id IS NOT NULL UNION ALL SELECT remote_id||' '||"
              "coalesce(sync_token,'-') FROM task_lists ORDER BY 1)",
              "SELECT group_concat(x,'|') FROM (SELECT remote_id||' '||remote_rev||' '||uid||' '||"
              "hex(ical_blob_hash) x FROM events UNION ALL SELECT remote_id||' '||uid||' '||"
              "display_name||' '||hex(vcard_blob_hash) FROM contacts WHERE remote_id IS NOT NULL "
              "UNION ALL SELECT remote_id||' '||uid||' '||title FROM tasks ORDER BY 1)",
              "SELECT group_concat(x,'|') FROM (SELECT hex(hash)||' '||refcount x FROM blobs WHERE "
              "refcount>0 ORDER BY 1)"}) {
            auto v = r->connection().query_one<std::optional<std::string>>(query);
            EXPECT_TRUE(v) << query;
            // A line break closes the result of each query, so an empty one still takes up its
            // line.
            out += (v && *v ? **v : "") + "\n";
        }
        return out;
    }

  private:
    // Declared before the store so that it is destroyed after it.
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    std::optional<LocalId> account_;
    std::shared_ptr<ScriptedPim> provider_;
};

// Counts the probe points still to pass. It is atomic so that it holds whichever thread reaches a
// point.
std::atomic<int> probe_countdown{0};

// With a countdown of 3, two points are passed and the third kills the process. SIGKILL cannot be
// caught, so no destructor runs and the store is never closed in an orderly way.
void kill_at_countdown(lib::ProbePoint) {
    if (--probe_countdown == 0)
        ::raise(SIGKILL);
}

// Run by the crash test in a child process only.
TEST(PimCrashChild, RunsOnePass) {
    // Without the variable, as in an ordinary run of the whole suite, the test skips itself.
    const char* dir = std::getenv("QM_PIM_CRASH_DIR");
    if (!dir)
        GTEST_SKIP() << "run by PimCrash only";
    if (const char* at = std::getenv("QM_PIM_CRASH_AT"); at && std::atoi(at) > 0) {
        // The countdown is set before the probe is installed, so the first point reached already
        // counts from the right number. A value of 0 installs no probe and the phases run to their
        // end.
        probe_countdown = std::atoi(at);
        lib::set_probe(kill_at_countdown);
    }
    PimPass(dir).run();
}

// Runs the child; true when it was killed at its probe point.
bool run_child(const std::filesystem::path& dir, int kill_at) {
    // The name must match the suite and test name of the child test above. The environment carries
    // the directory and the probe number, where 0 asks for a run without a kill.
    return test_support::run_child_test(
        "PimCrashChild.RunsOnePass",
        {"QM_PIM_CRASH_DIR=" + dir.string(), "QM_PIM_CRASH_AT=" + std::to_string(kill_at)}, true);
}

TEST(PimCrash, KilledAtEachStepThenRunAgainEndsAsAnUninterruptedRun) {
    PimDir reference_dir;
    ASSERT_FALSE(run_child(reference_dir.path(), 0));
    // Building a PimPass opens the finished store and finds its account; as run() is not called,
    // reading the state changes nothing.
    const auto reference = PimPass(reference_dir.path()).state();
    // Makes sure that the reference holds real content, since otherwise two empty states would
    // compare equal below.
    ASSERT_NE(reference.find("A-e"), std::string::npos);

    int points = 0;
    // There is no upper bound, because the number of points is not known here. With 20 points, the
    // child started with 21 finishes unharmed and ends the loop.
    for (int at = 1;; ++at) {
        SCOPED_TRACE(at);
        // Each kill gets a new directory, so that only one interruption lies behind the state
        // being compared.
        PimDir dir;
        if (!run_child(dir.path(), at))
            break;  // the pass ended before reaching this point
        ++points;
        // The second run works on what the killed one left behind, with no probe, and has to
        // finish.
        ASSERT_FALSE(run_child(dir.path(), 0));
        EXPECT_EQ(PimPass(dir.path()).state(), reference);
    }
    // Guards the loop itself: if the probe were never reached, the first child would finish, the
    // loop would end at once and nothing would have been compared.
    EXPECT_GE(points, 15);  // every provider call and store step of the three phases
}

}  // namespace
}  // namespace quillmere::sync::testing
