/*
 * Drives the local provider's calendar calls and checks their answers against rows in the store.
 * Events get there in two ways: `save` goes through the provider, while `insert_events` writes
 * rows directly when a test needs many of them, a chosen row id or a state that saving would not
 * give. Listings are the main thread: the first has no cursor and returns a checkpoint, and
 * passing that checkpoint back with the same window yields only what changed since. Other tests
 * cover exact text round trips, row ids, access refusals, account removal and damaged blobs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "collections_fixture.hpp"

namespace quillmere::local::testing {
namespace {

using collections::UtcTime;
using contracts::provider::ItemChanges;
using contracts::provider::RemoteCalendar;
using contracts::provider::RemoteEvent;
using contracts::provider::TimeRange;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The same instant as the default DTSTART of `one_event`, so saved events and directly written
// rows can share one window.
constexpr std::int64_t kMarch1 = 1772355600;  // 2026-03-01T09:00:00Z

// Builds a range from whole Unix seconds.
TimeRange window(std::int64_t start, std::int64_t end) {
    return TimeRange{sys_seconds{seconds{start}}, sys_seconds{seconds{end}}};
}

class CalendarTest : public CollectionsFixture {
  protected:
    // Without a cursor this is a full listing; with one it gives the changes since that
    // checkpoint. The history belongs to a window, so a cursor must be used with the range it came
    // from.
    contracts::provider::ProviderResult<ItemChanges<RemoteEvent>> list(
        RemoteRef calendar, std::optional<std::string> cursor,
        TimeRange range = contracts::provider::all_time()) {
        return run(local().list_events(std::move(calendar), std::move(cursor), range));
    }

    // Saving a text whose UID is already in the calendar updates that event and returns the same
    // reference. A failed save marks the test as failed and hands back "0", which names no row, so
    // later calls on it answer not found.
    RemoteRef save(RemoteRef calendar, std::string ical) {
        auto saved =
            run(local().save_event(std::move(calendar), std::move(ical), std::nullopt, false));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
        return saved ? *saved : ref("0");
    }

    // Keeps the listing's order, so comparing the result with a vector checks the order as well.
    static std::vector<std::string> uids(const std::vector<RemoteEvent>& events) {
        std::vector<std::string> out;
        for (const auto& event : events)
            out.push_back(event.uid);
        return out;
    }
};

TEST_F(CalendarTest, CalendarsAreListedInRowOrderWithoutRowIdsOrTokens) {
    auto fresh = run(local().list_calendars());
    ASSERT_TRUE(fresh);
    // Compared as a whole, so an added or changed field in the listing shows up here. The
    // reference carries no revision.
    const RemoteCalendar expected{.name = "Calendar",
                                  .colour = "#185b94",
                                  .remote = {account(), "calendar", std::nullopt},
                                  .is_default = true,
                                  .can_write = true,
                                  .is_shared = false,
                                  .owner = std::nullopt};
    EXPECT_EQ(*fresh, std::vector<RemoteCalendar>{expected});

    // "b-read-only" is inserted before "a-later", so sorting by name would swap them and fail the
    // checks below.
    add_calendar("b-read-only", false);
    add_calendar("a-later");
    // Gives the rows a token. The first entry must still equal `expected`, whose reference has
    // none, which shows that the token is not handed out.
    exec("UPDATE calendars SET sync_token='token-1'");
    auto listed = run(local().list_calendars());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_EQ((*listed)[0], expected);
    EXPECT_EQ((*listed)[1].remote.remote_id, "b-read-only");
    EXPECT_FALSE((*listed)[1].can_write);
    EXPECT_EQ((*listed)[2].remote.remote_id, "a-later");

    // An account without calendars gets a successful empty list, not an error.
    exec("DELETE FROM calendars");
    auto none = run(local().list_calendars());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Full pages of the store must lead to another read; rows of equal start come by row id.
TEST_F(CalendarTest, LargeCalendarsAreListedWholeInStartThenRowOrder) {
    for (const int count : {500, 1001}) {
        const std::string name = fmt::format("c{}", count);
        add_calendar(name);
        std::vector<EventRow> rows;
        // Only seven start times are used, so many rows tie: rows 0, 7 and 14 all start at
        // `kMarch1`. Without ties the order by row id would go untested.
        for (int i = 0; i < count; ++i)
            rows.push_back({.uid = fmt::format("e{}", i),
                            .start = kMarch1 + (i % 7) * 3600,
                            .end = kMarch1 + (i % 7) * 3600 + 1800});
        insert_events(calendar_row(name), rows, one_event("shared@example.org"));

        auto listed = list(ref(name), std::nullopt);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->changed.size(), static_cast<std::size_t>(count)) << name;
        EXPECT_TRUE(listed->more_changed.empty());
        EXPECT_TRUE(listed->removed.empty());
        // The size check alone would pass if one event were listed twice and another left out; the
        // set of ids rules that out.
        std::set<std::string> ids;
        std::vector<std::pair<std::int64_t, std::int64_t>> order;
        for (const auto& event : listed->changed) {
            ids.insert(event.remote.remote_id);
            // Pairs compare by start first and by row id second, so one sorted check covers both
            // parts of the order. The start is read from the store by the row id that the
            // reference carries.
            const std::int64_t id = row_id(event.remote);
            order.emplace_back(query<std::int64_t>("SELECT start_utc FROM events WHERE id=?1", id),
                               id);
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(std::ranges::is_sorted(order));

        // Nothing changed since the listing, so its checkpoint must lead to three empty lists,
        // even for a calendar of 1001 events.
        auto again = list(ref(name), listed->checkpoint);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->changed.empty() && again->more_changed.empty() &&
                    again->removed.empty());
    }
}

TEST_F(CalendarTest, TheWindowsEdges) {
    const std::int64_t from = kMarch1;
    const std::int64_t to = kMarch1 + 86400;
    // An event that ends exactly at the window's start is listed, one that ends a second earlier
    // is not, and one that starts exactly at the window's end is not. The repeating event is
    // listed although its first start lies a day after the window's end. The listed cases stand in
    // order of start, as the result is compared in that order.
    const std::vector<std::pair<EventRow, bool>> cases = {
        {{.uid = "ends-at-start", .start = from - 3600, .end = from}, true},
        {{.uid = "inside", .start = from + 60, .end = from + 120}, true},
        {{.uid = "ends-before", .start = from - 7200, .end = from - 1}, false},
        {{.uid = "starts-at-end", .start = to, .end = to + 3600}, false},
        {{.uid = "series-after", .start = to + 86400, .end = to + 90000, .rrule = "FREQ=DAILY"},
         true},
    };
    std::vector<EventRow> rows;
    std::vector<std::string> expected;
    for (const auto& [row, listed] : cases) {
        rows.push_back(row);
        if (listed)
            expected.push_back(row.uid);
    }
    insert_events(calendar_row(), rows, one_event("shared@example.org"));
    auto listed = list(calendar(), std::nullopt, window(from, to));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(uids(listed->changed), expected);
}

TEST_F(CalendarTest, EachWindowHasItsOwnHistory) {
    const UtcTime zero{};
    const auto at = [&](std::chrono::nanoseconds offset) { return zero + offset; };
    using std::chrono::milliseconds;
    // A negative bound keeps its minus sign after the separator, hence the double dash in
    // "-3--60-600". Rounding must go down, not towards zero: -500 ms becomes -1, while cutting it
    // to 0 would give the same key as the first row and mix two histories.
    const std::tuple<std::int64_t, UtcTime, UtcTime, std::string_view> keys[] = {
        {3, at(seconds{0}), at(seconds{600}), "local-cal-3-0-600"},
        {3, at(seconds{-60}), at(seconds{600}), "local-cal-3--60-600"},
        // Below the second each bound goes down to the whole second, before 1970 too.
        {3, at(milliseconds{999}), at(milliseconds{600'500}), "local-cal-3-0-600"},
        {3, at(milliseconds{-500}), at(seconds{600}), "local-cal-3--1-600"},
    };
    for (const auto& [calendar_id, start, end, key] : keys)
        EXPECT_EQ(collections::calendar_history_key(calendar_id, start, end), key);

    save(calendar(), one_event("a@example.org"));
    // The saved event starts at `kMarch1`, in the middle of this two-day window and 30 days before
    // the April one begins.
    const TimeRange march = window(kMarch1 - 86400, kMarch1 + 86400);
    const TimeRange april = window(kMarch1 + 30 * 86400, kMarch1 + 31 * 86400);
    auto in_march = list(calendar(), std::nullopt, march);
    ASSERT_TRUE(in_march);
    EXPECT_EQ(in_march->changed.size(), 1U);
    auto in_april = list(calendar(), std::nullopt, april);
    ASSERT_TRUE(in_april);
    EXPECT_TRUE(in_april->changed.empty());
    // A cursor of one window names nothing in the other's history.
    EXPECT_EQ(list(calendar(), in_march->checkpoint, april).error(), ProviderError::conflict());
    EXPECT_EQ(list(calendar(), in_april->checkpoint, march).error(), ProviderError::conflict());
    // The two refused calls above must not have harmed the March history: its own checkpoint still
    // works and reports no change.
    auto march_again = list(calendar(), in_march->checkpoint, march);
    ASSERT_TRUE(march_again);
    EXPECT_TRUE(march_again->changed.empty() && march_again->removed.empty());
}

// Sorts changes by what the cursor already knew. An event new since then goes to `changed`, a
// known one with new content to `more_changed`, and a deleted one to `removed` by its remote id
// alone. The untouched event appears in none of them.
TEST_F(CalendarTest, ChangesSinceTheCursorAndTheirLists) {
    const RemoteRef kept = save(calendar(), one_event("kept@example.org"));
    const RemoteRef edited = save(calendar(), one_event("edited@example.org"));
    const RemoteRef gone = save(calendar(), one_event("gone@example.org"));
    auto first = list(calendar(), std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->changed.size(), 3U);

    // Same UID, new summary: this edits the second event and does not add a fifth. Its reference
    // stays as it was, which the check on `more_changed` relies on.
    save(calendar(), one_event("edited@example.org", "20260301T090000Z", "20260301T100000Z",
                               "SUMMARY:New title\r\n"));
    const RemoteRef added = save(calendar(), one_event("added@example.org"));
    ASSERT_TRUE(run(local().delete_event(gone, false)));
    auto next = list(calendar(), first->checkpoint);
    ASSERT_TRUE(next);
    EXPECT_EQ(uids(next->changed), std::vector<std::string>{"added@example.org"});
    EXPECT_EQ(next->changed[0].remote, added);
    EXPECT_EQ(uids(next->more_changed), std::vector<std::string>{"edited@example.org"});
    EXPECT_EQ(next->more_changed[0].remote, edited);
    EXPECT_EQ(next->removed, std::vector<std::string>{gone.remote_id});
    EXPECT_NE(kept, edited);
}

TEST_F(CalendarTest, ExportAndGetHandBackTheStoredTextByteForByte) {
    const std::string texts[] = {
        fixture_text("master-override.ics"),
        // Bare line feeds and a folded line stay as they were.
        "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Quillmere tests//EN\nBEGIN:VEVENT\n"
        "UID:lf@example.org\nDTSTAMP:20260101T000000Z\nDTSTART:20260301T090000Z\n"
        "DTEND:20260301T100000Z\nSUMMARY:A summary folded\n  over two lines\nEND:VEVENT\n"
        "END:VCALENDAR\n",
    };
    for (const auto& text : texts) {
        // Both texts are saved to the same calendar, so the second round lists two events and has
        // to pick out its own by reference.
        const RemoteRef event = save(calendar(), text);
        auto exported = run(local().export_event(event));
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_EQ(*exported, text);
        auto got = run(local().get_event(event));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, text);
        auto listed = list(calendar(), std::nullopt);
        ASSERT_TRUE(listed);
        const auto found = std::ranges::find(listed->changed, event, &RemoteEvent::remote);
        // Must stop the test here, as the next line reads through the iterator.
        ASSERT_NE(found, listed->changed.end());
        EXPECT_EQ(found->ical, text);
    }
}

TEST_F(CalendarTest, RemoteIdsNameRowsByTheRowIdRule) {
    insert_events(calendar_row(), {{.uid = "five", .start = kMarch1, .end = kMarch1, .id = 5}},
                  one_event("five@example.org"));
    for (const auto& [text, row] : kRowIdCases) {
        // Zero can stand for "no row" on both sides because 0 is itself not a valid row id, as the
        // cases "0" and "000" show.
        EXPECT_EQ(collections::item_row_id(text).value_or(0), row.value_or(0)) << text;
        auto exported = run(local().export_event(ref(std::string(text))));
        auto got = run(local().get_event(ref(std::string(text))));
        // Only "0005" gets here. The largest 64-bit number is a valid row id too, but no such row
        // exists, so it ends in the other branch with not found.
        if (row == 5) {
            ASSERT_TRUE(exported) << text;
            EXPECT_EQ(*exported, one_event("five@example.org"));
            EXPECT_EQ(got, exported);
        } else {
            EXPECT_EQ(exported.error(), ProviderError::not_found()) << text;
            EXPECT_EQ(got.error(), ProviderError::not_found()) << text;
            // Deletion is tried only for ids that must fail, so row 5 is still there for the
            // remaining cases and for the deletion after the loop.
            EXPECT_EQ(run(local().delete_event(ref(std::string(text)), false)).error(),
                      ProviderError::not_found())
                << text;
        }
    }
    ASSERT_TRUE(run(local().delete_event(ref("0005"), false)));
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM events"), 0);
}

TEST_F(CalendarTest, DeleteTwiceReadOnlyAndForeignEvents) {
    const RemoteRef event = save(calendar(), one_event("a@example.org"));
    // Read before the deletion, because afterwards no event row is left to give the digest.
    const auto digest = query<store::sqlite::Bytes>("SELECT ical_blob_hash FROM events");
    ASSERT_TRUE(run(local().delete_event(event, false)));
    // Deleting the event releases its text but leaves the blob's row in place with a count of 0.
    EXPECT_EQ(query<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1", digest), 0);
    EXPECT_EQ(run(local().delete_event(event, false)).error(), ProviderError::not_found());

    add_calendar("read-only", false);
    // The row gets the fixed id 40, so the refused deletion can name it and the count after it can
    // show that it is still there.
    insert_events(calendar_row("read-only"),
                  {{.uid = "ro", .start = kMarch1, .end = kMarch1, .id = 40}},
                  one_event("ro@example.org"));
    EXPECT_EQ(run(local().delete_event(ref("40"), false)).error(), kDenied);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM events WHERE id=40"), 1);

    // A row of another account's calendar, named with this account's id.
    add_other_account();
    insert_events(calendar_row("other-cal"),
                  {{.uid = "other", .start = kMarch1, .end = kMarch1, .id = 41}},
                  one_event("other@example.org"));
    // The row exists but its calendar belongs to another account, so the answer is denied and not
    // not found.
    EXPECT_EQ(run(local().export_event(ref("41"))).error(), kDenied);
    EXPECT_EQ(run(local().get_event(ref("41"))).error(), kDenied);
    EXPECT_EQ(run(local().delete_event(ref("41"), false)).error(), kDenied);
    EXPECT_EQ(run(local().export_event(foreign("41"))).error(), kDenied);
    EXPECT_EQ(list(foreign("calendar"), std::nullopt).error(), kDenied);
    // Unlike events, calendars are looked up within the account of the reference, so another
    // account's calendar is simply not found.
    EXPECT_EQ(list(ref("other-cal"), std::nullopt).error(), ProviderError::not_found());
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM events WHERE id=41"), 1);
}

TEST_F(CalendarTest, SchedulingInvitationsAndFreeBusyAreRefused) {
    const auto scheduling = ProviderError::unsupported("Local scheduling");
    // Refused before the reference is looked at.
    EXPECT_EQ(run(local().delete_event(foreign("1"), true)).error(), scheduling);
    // With `false` in the second argument this id would be not found, as in the row id test. The
    // scheduling refusal comes first.
    EXPECT_EQ(run(local().delete_event(ref("no-row"), true)).error(), scheduling);
    EXPECT_EQ(run(local().reply_to_invitation(
                      ref("1"), contracts::provider::ParticipationStatus::Accepted, "yes"))
                  .error(),
              scheduling);
    EXPECT_EQ(run(local().free_busy({"ann@example.org"}, contracts::provider::all_time())).error(),
              ProviderError::unsupported("Local free/busy"));
}

// While the account is being removed the store hides its events: the listing must not read
// that as every event deleted, nor store an empty snapshot.
TEST_F(CalendarTest, NoListingWhileTheAccountIsBeingRemoved) {
    const RemoteRef event = save(calendar(), one_event("a@example.org"));
    auto first = list(calendar(), std::nullopt);
    ASSERT_TRUE(first);
    // Counted after the first listing, so that whatever it stored is already included.
    const auto settings = query<std::int64_t>("SELECT count(*) FROM settings");
    exec(fmt::format("INSERT INTO settings(key,value_json) VALUES('{}','true')",
                     store::accounts::removal_key(account().value())));
    // Refused with a cursor and without one: the first could report false deletions, the second
    // could begin a history from nothing.
    EXPECT_EQ(list(calendar(), first->checkpoint).error(), ProviderError::not_found());
    EXPECT_EQ(list(calendar(), std::nullopt).error(), ProviderError::not_found());
    // The one extra row is the removal mark inserted above. A snapshot stored under a new key by a
    // refused listing would make it two.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM settings"), settings + 1);

    exec(fmt::format("DELETE FROM settings WHERE key='{}'",
                     store::accounts::removal_key(account().value())));
    // With the mark gone, the old checkpoint must still hold: no deletions are reported and the
    // checkpoint is unchanged, so the refused calls left the history alone.
    auto after = list(calendar(), first->checkpoint);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->removed.empty());
    EXPECT_EQ(after->checkpoint, first->checkpoint);
    EXPECT_TRUE(run(local().export_event(event)));
}

// One damaged item fails the whole listing and its export; nothing is handed out for it.
TEST_F(CalendarTest, DamagedStoredTexts) {
    // A lone 0xE9 followed by "@" is not valid UTF-8. The escape ends there because "@" is not a
    // hex digit.
    const std::string latin1 = one_event("caf\xe9@example.org");
    // Name, damage done to the blob's file, and the error expected from both listing and export.
    // The first case leaves the file alone, as its text is already the fault.
    const std::tuple<std::string_view, std::function<void(const std::string&)>, ProviderError>
        cases[] = {
            {"not UTF-8", [](const std::string&) {}, ProviderError::protocol(lib::kNotUtf8)},
            {"file gone", [&](const std::string& path) { std::filesystem::remove(path); },
             ProviderError::protocol(lib::kStorageFailed)},
            {"content changed",
             [&](const std::string& path) {
                 std::filesystem::remove(path);
                 std::ofstream(path, std::ios::binary) << "other";
             },
             ProviderError::conflict()},
        };
    // A fresh id per case lets the export name the damaged row without a query.
    std::int64_t id = 100;
    for (const auto& [name, damage, error] : cases) {
        exec("DELETE FROM events");
        // The case name becomes the UID, so each case has its own text and blob file, and damage
        // done in one round does not reach the next.
        const std::string text = name == "not UTF-8" ? latin1 : one_event(std::string(name));
        insert_events(calendar_row(), {{.uid = "x", .start = kMarch1, .end = kMarch1, .id = id}},
                      text);
        // A sound event beside the damaged one, to show that the listing fails as a whole and does
        // not return what it could read.
        save(calendar(), one_event("healthy@example.org"));
        // The file is found by the digest of the text, so it exists only once `insert_events` has
        // written the blob.
        damage(store::blobs::blob_path(store(), contracts::support::sha256(text)).string());
        EXPECT_EQ(list(calendar(), std::nullopt).error(), error) << name;
        EXPECT_EQ(run(local().export_event(ref(std::to_string(id)))).error(), error) << name;
        ++id;
    }
}

}  // namespace
}  // namespace quillmere::local::testing
