/*
 * Saves, lists and deletes calendar events in the fixture's store, checking both what each call
 * returns and the rows and blob reference counts it leaves. The fixture helpers carry the calls:
 * one hands back the raw result for tests that expect a refusal, another insists on success and
 * yields the numeric id, a third reduces a listing to its uids in order. Tests on refused saves
 * take the sum of the blob reference counts beforehand and compare it afterwards, so a text kept
 * by a refused save would show. Raw SQL builds the states the helpers do not, such as a transfer
 * job or a lost reference.
 */
#include "quillmere/store/events.hpp"

#include <gtest/gtest.h>

#include "collab_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Events : public CollabFixture {
  protected:
    // Hands the result back unjudged, so a test can look into a refusal. A cal of 0 selects the
    // fixture's local calendar; another value is taken as a calendar id.
    StoreResult<events::SaveOutcome> save(const events::EventFields& f, std::string_view text,
                                          std::optional<LocalId> expected = std::nullopt,
                                          bool return_existing = false, std::int64_t cal = 0) {
        const auto calendar = calendar_record(cal ? cal : local_calendar_);
        return events::upsert_event(store(), calendar, f, bytes_of(text), expected,
                                    return_existing);
    }
    // Reads the remote id text as a number: a local event's remote id is its row id in decimal,
    // which SavingAnExistingIdentity checks. A failed save is reported with EXPECT and yields 0,
    // because ASSERT cannot be used in a function that returns a value.
    std::int64_t saved_id(const events::EventFields& f, std::string_view text) {
        auto s = save(f, text);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().debug_text());
        return s ? std::stoll(s->remote.remote_id) : 0;
    }
    // Keeps the order of the listing, so callers can compare it as a whole. A failed listing also
    // ends up as an empty vector, but the EXPECT has marked the test as failed by then.
    std::vector<std::string> listed(std::int64_t from, std::int64_t to, std::uint32_t limit = 50) {
        auto list =
            events::list_events(store(), local_calendar_, {at_unix(from), at_unix(to)}, 0, limit);
        EXPECT_TRUE(list.has_value()) << (list ? "" : list.error().debug_text());
        std::vector<std::string> uids;
        for (const auto& e : list.value_or(std::vector<events::Event>{}))
            uids.push_back(e.uid);
        return uids;
    }
    // The sum over no rows is NULL in SQL; coalesce turns that into 0.
    std::int64_t blob_total() { return count("SELECT coalesce(sum(refcount),0) FROM blobs"); }
};

// An event that ends exactly at the window's start is listed, one that starts exactly at its end
// is not.
TEST_F(Events, WindowListsOverlapsAndEverySeries) {
    const std::int64_t from = 1'700'000'000;
    const std::int64_t to = from + 86'400;
    saved_id(event_fields("ends-at-from", from - 3600, from), "A");
    saved_id(event_fields("starts-at-to", to, to + 3600), "B");
    auto series =
        event_fields("old-series", from - 10 * 365 * 86'400, from - 10 * 365 * 86'400 + 60);
    // Two yearly occurrences from ten years back are over long before the window opens. The series
    // is listed all the same, so a caller must expand the rule itself to learn whether anything
    // falls inside.
    series.rrule = "FREQ=YEARLY;COUNT=2";
    saved_id(series, "C");
    saved_id(event_fields("inside-late", from + 7200, from + 9000), "D");
    saved_id(event_fields("inside-early", from + 60, from + 120), "E");
    // The order is by start, not by saving: inside-late was saved before inside-early but starts
    // at from + 7200 against from + 60.
    EXPECT_EQ(listed(from, to), (std::vector<std::string>{"old-series", "ends-at-from",
                                                          "inside-early", "inside-late"}));

    // Fractions of a second are dropped from the window as from stored instants.
    auto list = events::list_events(store(), local_calendar_,
                                    {at_unix(from) + std::chrono::milliseconds(900),
                                     at_unix(to) + std::chrono::milliseconds(900)},
                                    0, 50);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 4u);

    // An account whose removal is under way shows none of its events.
    sql(fmt::format(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}','1')", local_));
    // The settings key ends in the account id. The event rows are untouched, so this key alone
    // empties the list.
    EXPECT_TRUE(listed(from, to).empty());
}

// 501 rows are one more than the largest page. A limit of 0 gives an empty page and does not mean
// "no limit"; a limit of 10,000 is cut to 500.
TEST_F(Events, PageLimits) {
    // 501 events that share one text.
    sql("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) "
        "VALUES(zeroblob(32),1,1,501,0)");
    // Event i runs from 100+i to 200+i, so all of them lie inside the window 0 to 10,000, and
    // u501, which starts at 601, sorts last.
    sql(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
                    "INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) "
                    "SELECT i,{},'u'||i,zeroblob(32),100+i,200+i FROM n",
                    local_calendar_));
    EXPECT_TRUE(listed(0, 10'000, 0).empty());
    EXPECT_EQ(listed(0, 10'000, 10'000).size(), 500u);
    // Skipping 500 rows leaves the single event that the capped first page could not hold.
    auto tail =
        events::list_events(store(), local_calendar_, {at_unix(0), at_unix(10'000)}, 500, 10'000);
    ASSERT_TRUE(tail.has_value());
    ASSERT_EQ(tail->size(), 1u);
    EXPECT_EQ(tail->front().uid, "u501");
}

// An event is recognised by its uid together with its recurrence id. The two records here share
// the uid "series" and differ in the recurrence id, so they get rows of their own.
TEST_F(Events, SavingAnExistingIdentity) {
    auto occurrence = event_fields("series", 1000, 2000);
    occurrence.recurrence_id = "20240101T100000Z";
    const auto master = saved_id(event_fields("series", 1000, 2000), "master v1");
    const auto changed = saved_id(occurrence, "occurrence v1");
    EXPECT_NE(master, changed);

    // Rewritten in place: same id, same remote id, the old text's reference given back.
    auto again = event_fields("series", 3000, 4000);
    again.title = "Moved";
    EXPECT_EQ(saved_id(again, "master v2"), master);
    auto event = events::get_event(store(), master);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->title, "Moved");
    EXPECT_EQ(event->remote.remote_id, std::to_string(master));
    EXPECT_EQ(event->start, at_unix(3000));
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("master v1"))), 0);

    // return_existing answers the stored event and writes nothing.
    const auto before = blob_total();
    // The text differs from the stored one on purpose: had it been written, the total would move
    // or the count for "occurrence v1" would drop.
    auto existing = save(occurrence, "occurrence v2", std::nullopt, true);
    ASSERT_TRUE(existing.has_value());
    EXPECT_TRUE(existing->already_present);
    EXPECT_EQ(existing->remote.remote_id, std::to_string(changed));
    EXPECT_EQ(existing->remote.account_id.value(), local_);
    EXPECT_EQ(blob_total(), before);
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("occurrence v1"))), 1);

    // The same text twice keeps one reference.
    EXPECT_EQ(saved_id(occurrence, "occurrence v1"), changed);
    // A save that took a new reference without giving back the old one would leave 2 here.
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("occurrence v1"))), 1);
}

// A save may name the id it expects to overwrite. The uid in the fields must then belong to that
// very event, or the save is a conflict.
TEST_F(Events, ExpectedIdMustNameTheEventOfTheText) {
    const auto first = saved_id(event_fields("one", 0, 10), "one");
    const auto second = saved_id(event_fields("two", 0, 10), "two");
    const auto before = blob_total();
    struct Case {
        const char* uid;
        std::int64_t expected;
    };
    // The first uid exists nowhere; the second exists but belongs to the other event. Both give
    // the same error, so neither creates a row nor overwrites the wrong one.
    for (const auto& c : {Case{"absent", first}, Case{"two", first}}) {
        auto r = save(event_fields(c.uid, 0, 10), "new text", lid(c.expected));
        ASSERT_FALSE(r.has_value()) << c.uid;
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Conflict);
        EXPECT_EQ(r.error().text(), "Event UID does not match the existing event");
    }
    EXPECT_EQ(blob_total(), before);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 2);
    // The same uid with its own id goes through, so the conflicts above come from the mismatch and
    // not from passing an id.
    auto ok = save(event_fields("two", 0, 10), "two v2", lid(second));
    EXPECT_TRUE(ok.has_value());
}

TEST_F(Events, RefusedTargetsLeaveBlobCountsAlone) {
    const auto imap = server_account(AccountKind::Imap, "i@example.test");
    const auto server_calendar = add_calendar(imap, "cal-1");
    const auto read_only = add_calendar(local_, "ro", false);
    saved_id(event_fields("kept", 0, 10), "kept");
    const auto before = blob_total();
    struct Case {
        std::int64_t calendar;
        StoreErrorKind kind;
        std::string_view text;
    };
    // The two refusals differ in kind: a calendar of a server account is Unsupported here, a local
    // one without write permission is Forbidden.
    for (const auto& c : {Case{server_calendar, StoreErrorKind::Unsupported,
                               "Remote calendar writes require durable synchronization"},
                          Case{read_only, StoreErrorKind::Forbidden, ""}}) {
        auto r = save(event_fields("x", 0, 10), "refused", std::nullopt, false, c.calendar);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(blob_total(), before);
        EXPECT_EQ(refcount(blobs::digest_of(bytes_of("refused"))), 0);
    }
    // A calendar record naming another account than the calendar's own.
    auto wrong = calendar_record(local_calendar_);
    // The calendar row belongs to the local account while the record passed in claims the IMAP
    // one. The save is refused, so the caller's record is not taken at its word.
    wrong.account_id = lid(imap);
    auto r = events::upsert_event(store(), wrong, event_fields("y", 0, 10), bytes_of("y"),
                                  std::nullopt, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Forbidden);
}

TEST_F(Events, DeletionGuards) {
    const auto master = saved_id(event_fields("series", 0, 10), "master");
    auto occurrence = event_fields("series", 20, 30);
    occurrence.recurrence_id = "20240101T100000Z";
    const auto changed = saved_id(occurrence, "occurrence");
    // The link is set by SQL so that the master has another row depending on it.
    sql(fmt::format("UPDATE events SET master_id={} WHERE id={}", master, changed));

    auto split = events::delete_event(store(), master);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().text(), "Deleting a series split across event records");
    // The dependent occurrence can be deleted by itself, and the reference to its text goes with
    // it.
    EXPECT_TRUE(events::delete_event(store(), changed).has_value());
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of("occurrence"))), 0);

    // Staged by a calendar transfer: the job item holds a reference of its own.
    const auto staged = saved_id(event_fields("staged", 0, 10), "staged");
    const auto fingerprint = blob("staged copy");
    sql("INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "VALUES(1,'\"CopyEvents\"','{}','{}',0,0)");
    // The item points at the event through kind 'event' and local_id; its fingerprint is the
    // digest of a different text from the event's own.
    sql(
        fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) "
                    "VALUES(1,0,'event',{},x'{}')",
                    staged, hex_of(fingerprint)));
    auto busy = events::delete_event(store(), staged);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text(), "Appointment is being transferred; wait or cancel its job");

    auto missing = events::delete_event(store(), 999);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);

    // A row whose text has no reference left stays.
    const auto orphan = saved_id(event_fields("orphan", 0, 10), "orphan");
    // The event still points at the text while the count says nobody does. Deletion refuses
    // instead of counting below zero, and the event row stays.
    sql(fmt::format("UPDATE blobs SET refcount=0 WHERE hash=x'{}'",
                    hex_of(blobs::digest_of(bytes_of("orphan")))));
    auto unretained = events::delete_event(store(), orphan);
    ASSERT_FALSE(unretained.has_value());
    EXPECT_EQ(unretained.error().text(), "Event blob is not retained");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM events WHERE id={}", orphan)), 1);
    sql(fmt::format("DELETE FROM events WHERE id={}", orphan));
}

// SQLite's default choice is the largest rowid plus one, which would hand the id of the deleted
// newest row straight to the next event. As a local remote id is built from the row id, an old
// reference would then name a different event.
TEST_F(Events, IdsOfDeletedEventsAreNeverReused) {
    saved_id(event_fields("a", 0, 10), "a");
    const auto newest = saved_id(event_fields("b", 0, 10), "b");
    ASSERT_TRUE(events::delete_event(store(), newest).has_value());
    EXPECT_GT(saved_id(event_fields("c", 0, 10), "c"), newest);
}

}  // namespace
}  // namespace quillmere::store::testing
