/*
 * Runs remote calendar synchronization against a real store and checks what is stored, removed,
 * refused and published. Most tests seed a calendar, which leaves checkpoint t1, then apply a
 * delta whose expected_token has to match that checkpoint. A catalog decides which calendars
 * exist, while a batch of deltas changes the events inside them. Refused calls are checked for
 * leftovers too: neither events nor counted blobs may remain from them.
 */
#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collection_apply.hpp"

namespace quillmere::store::testing {
namespace {

using remote::CalendarDelta;
using remote::CalendarResource;
using remote::RemoteCalendar;

// The 10,000 resource case stores this one text under UIDs u0 to u9999, so the UID inside the text
// does not have to agree with the resource's.
constexpr std::string_view kEventText =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Does not wait. An empty answer covers both no change and a receiver error, so call it only after
// the work that publishes has returned.
std::optional<StoreChange> next_change(runtime::BroadcastReceiver<StoreChange>& changes) {
    auto got = changes.try_recv();
    if (!got || !*got)
        return std::nullopt;
    return **got;
}

class CalendarApply : public CollabFixture {
  protected:
    // The base fixture has to be set up first, because the account is created in its store.
    void SetUp() override {
        CollabFixture::SetUp();
        account_ = server_account(AccountKind::CalDav, "cal@example.test");
    }

    // Ties the id to the test's account. Calendars leave the revision empty, while resources carry
    // the quoted entity tag, without which they are refused.
    RemoteRef ref(std::string id, std::optional<std::string> rev = {}) {
        return RemoteRef{lid(account_), std::move(id), std::move(rev)};
    }

    RemoteCalendar calendar(std::string id) {
        return RemoteCalendar{.name = "Cal " + id, .colour = "#112233", .remote = ref(id)};
    }

    // An empty ical argument means a default body built from the UID, so a case that wants empty
    // text must clear the field afterwards.
    CalendarResource resource(std::string id, std::string uid, std::string ical = "",
                              std::int64_t start = 1'800'000'000) {
        CalendarResource r{.remote = ref(id, "\"e1\""), .uid = uid, .ical = std::move(ical)};
        if (r.ical.empty())
            r.ical = fmt::format("BEGIN:VCALENDAR\r\nUID:{}\r\nEND:VCALENDAR\r\n", uid);
        // Moves uid, so it has to come after the lines that copy it or format it into the text.
        r.fields = event_fields(std::move(uid), start, start + 3600);
        return r;
    }

    // Leaves expected_token empty and complete unset, which suits a calendar that has never been
    // synchronized. A later delta must set expected_token to the checkpoint stored before it.
    CalendarDelta delta(std::string calendar_id, std::vector<CalendarResource> resources,
                        std::string checkpoint = "t1") {
        return CalendarDelta{.calendar = calendar(std::move(calendar_id)),
                             .checkpoint = std::move(checkpoint),
                             .resources = std::move(resources)};
    }

    // Passes a catalog, so stored calendars that it does not list are removed together with their
    // events.
    StoreResult<remote::ApplyOutcome> apply(const std::vector<RemoteCalendar>& catalog,
                                            const std::vector<CalendarDelta>& batch) {
        return remote::apply_calendar_catalog(store(), account_, std::span(catalog), batch);
    }
    // With no catalog at all, calendars are neither added nor removed. This is not the same as an
    // empty catalog, which removes every calendar of the account.
    StoreResult<remote::ApplyOutcome> apply_batch(const std::vector<CalendarDelta>& batch) {
        return remote::apply_calendar_catalog(store(), account_, std::nullopt, batch);
    }

    // Applies one calendar from scratch and answers the stored events' remote ids.
    void seed(std::string calendar_id, std::vector<CalendarResource> resources) {
        // The catalog names just this calendar, so seeding a second one would remove the first.
        const std::vector catalog{calendar(calendar_id)};
        auto r = apply(catalog, {delta(calendar_id, std::move(resources))});
        // A failed assertion here returns from the helper only, and the calling test carries on.
        ASSERT_TRUE(r) << r.error().debug_text();
    }

    // Ids come back sorted and joined by spaces. group_concat skips nulls, so occurrence rows
    // without a remote id do not show, and a calendar with no events or no row at all gives an
    // empty string.
    std::string events_of(std::string_view calendar_id) {
        return value<std::optional<std::string>>(
                   fmt::format("SELECT group_concat(remote_id,' ') FROM (SELECT e.remote_id FROM "
                               "events e JOIN calendars c ON c.id=e.calendar_id WHERE "
                               "c.remote_id='{}' ORDER BY e.remote_id)",
                               calendar_id))
            .value_or("");
    }

    // Released blobs can stay in the table with a count of 0, so only those still referenced are
    // counted.
    std::int64_t blobs_count() { return count("SELECT count(*) FROM blobs WHERE refcount>0"); }

    std::int64_t account_ = 0;
};

TEST_F(CalendarApply, MirrorsTheCatalogAndStoresEventsWithTheirBodies) {
    // Subscribed before seeding so that the change is not missed. Both events are expected in one
    // change.
    auto changes = store().changes().subscribe();
    seed("A", {resource("a1", "u1"), resource("a2", "u2")});
    EXPECT_EQ(events_of("A"), "a1 a2");
    EXPECT_EQ(value<std::string>("SELECT sync_token FROM calendars WHERE remote_id='A'"), "t1");
    EXPECT_EQ(value<std::string>("SELECT name FROM calendars WHERE remote_id='A'"), "Cal A");
    EXPECT_EQ(value<std::string>("SELECT remote_rev FROM events WHERE remote_id='a1'"), "\"e1\"");
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE ical_blob_hash IS NULL"), 0);
    auto published = next_change(changes);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->entity, ChangeEntity::Event);
    EXPECT_EQ(published->action, ChangeAction::Upserted);
    EXPECT_EQ(published->ids.size(), 2u);
}

// Each limit is tried at its exact value, which must pass, and one step above it, which must be
// refused.
TEST_F(CalendarApply, LimitsAtAndOverTheirEdges) {
    // The largest body a single resource may have, 4,194,304 bytes.
    const std::string full(remote::kMaxResourceBytes, 'x');
    struct Case {
        const char* name;
        // A function rather than ready data, so the large inputs are built when their case runs
        // and freed before the next one.
        std::function<StoreResult<remote::ApplyOutcome>()> run;
        // Empty when the input has to be accepted.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"1,000 calendars",
         [&] {
             std::vector<RemoteCalendar> catalog;
             for (int i = 0; i < 1000; ++i)
                 catalog.push_back(calendar(fmt::format("c{}", i)));
             return apply(catalog, {});
         },
         std::nullopt},
        {"1,001 calendars",
         [&] {
             std::vector<RemoteCalendar> catalog;
             for (int i = 0; i < 1001; ++i)
                 catalog.push_back(calendar(fmt::format("c{}", i)));
             // The catalog alone is over the limit. The resource is there so that a body written
             // too early would show up in the blob count.
             return apply(catalog, {delta("c0", {resource("r", "u")})});
         },
         "Calendar catalog exceeds limits"},
        {"10,000 resources",
         [&] {
             std::vector<CalendarResource> rs;
             for (int i = 0; i < 10'000; ++i)
                 rs.push_back(resource(fmt::format("r{}", i), fmt::format("u{}", i),
                                       std::string(kEventText)));
             return apply({calendar("big")}, {delta("big", std::move(rs))});
         },
         std::nullopt},
        {"10,001 resources",
         [&] {
             std::vector<CalendarResource> rs;
             for (int i = 0; i < 10'001; ++i)
                 rs.push_back(resource(fmt::format("r{}", i), fmt::format("u{}", i),
                                       std::string(kEventText)));
             return apply({calendar("big")}, {delta("big", std::move(rs))});
         },
         "Calendar synchronization exceeds limits"},
        {"64 MiB of text",
         [&] {
             // 16 bodies of 4,194,304 bytes make 67,108,864, exactly 64 MiB. The text is the same
             // in all of them, so the total is taken per resource and not per distinct body.
             std::vector<CalendarResource> rs;
             for (int i = 0; i < 16; ++i)
                 rs.push_back(resource(fmt::format("r{}", i), fmt::format("u{}", i), full));
             return apply({calendar("big")}, {delta("big", std::move(rs))});
         },
         std::nullopt},
        {"64 MiB and one byte",
         [&] {
             std::vector<CalendarResource> rs;
             for (int i = 0; i < 16; ++i)
                 rs.push_back(resource(fmt::format("r{}", i), fmt::format("u{}", i), full));
             // One more byte brings the total to 67,108,865. Every resource is within its own
             // limit, so only the sum can cause the refusal.
             rs.push_back(resource("r16", "u16", "x"));
             return apply({calendar("big")}, {delta("big", std::move(rs))});
         },
         "Calendar synchronization exceeds limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without calendars, since "big" would otherwise still hold the
        // checkpoint of an earlier case and the new delta expects none.
        sql(fmt::format("DELETE FROM calendars WHERE account_id={}", account_));
        // Measured per case, so the comparison does not depend on what accepted cases left behind.
        const auto blobs_before = blobs_count();
        auto r = c.run();
        if (!c.refusal) {
            EXPECT_TRUE(r) << r.error().debug_text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Invalid);
        EXPECT_EQ(error_text(r.error()), *c.refusal);
        EXPECT_EQ(blobs_count(), blobs_before);  // refused before any body was written
    }
    sql("DELETE FROM events");
    sql("UPDATE blobs SET refcount=0");
}

// Every refusal must leave the store as it was, which is also why the cases can follow one another
// without cleaning up.
TEST_F(CalendarApply, RefusesBadInputBeforeWriting) {
    const std::string too_long(remote::kMaxResourceBytes + 1, 'x');
    // A real account, so the resource is refused for belonging to someone else and not because its
    // account is unknown.
    const auto other = server_account(AccountKind::CalDav, "other@example.test");
    struct Case {
        const char* name;
        std::vector<RemoteCalendar> catalog;
        std::vector<CalendarDelta> batch;
        std::string refusal;
    };
    // Starts from a resource that would be accepted and applies one change, so that change is the
    // cause of the refusal.
    auto with = [&](auto change) {
        auto r = resource("r", "u");
        change(r);
        return std::vector{delta("A", {r})};
    };
    // UIDs are compared with case, so "U" does not match "u". A remote id given twice is refused
    // even with different UIDs, whereas different ids sharing a UID are accepted and reported as
    // duplicates.
    const std::vector<Case> cases = {
        {"end before start",
         {calendar("A")},
         with([](CalendarResource& r) { r.fields.end = r.fields.start - std::chrono::seconds(1); }),
         "Invalid remote calendar resource"},
        {"no entity tag",
         {calendar("A")},
         with([](CalendarResource& r) { r.remote.remote_rev.reset(); }),
         "Invalid remote calendar resource"},
        {"empty text",
         {calendar("A")},
         with([](CalendarResource& r) { r.ical.clear(); }),
         "Invalid remote calendar resource"},
        {"4,194,305 bytes",
         {calendar("A")},
         with([&](CalendarResource& r) { r.ical = too_long; }),
         "Invalid remote calendar resource"},
        {"UID not the event's",
         {calendar("A")},
         with([](CalendarResource& r) { r.fields.uid = "U"; }),
         "Invalid remote calendar resource"},
        {"resource of another account",
         {calendar("A")},
         with([&](CalendarResource& r) { r.remote.account_id = lid(other); }),
         "Invalid remote calendar resource"},
        {"one remote id twice",
         {calendar("A")},
         {delta("A", {resource("r", "u1"), resource("r", "u2")})},
         "Invalid remote calendar resource"},
        {"catalog entry twice", {calendar("A"), calendar("A")}, {}, "Invalid calendar catalog"},
        {"catalog entry without id", {calendar("")}, {}, "Invalid calendar catalog"},
        {"batch calendar not in the catalog",
         {calendar("A")},
         {delta("B", {})},
         "Invalid calendar catalog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = apply(c.catalog, c.batch);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.refusal);
        EXPECT_EQ(blobs_count(), 0);
        // The calendar itself must be absent as well, even where the catalog was valid and only a
        // resource was bad.
        EXPECT_EQ(
            count(fmt::format("SELECT count(*) FROM calendars WHERE account_id={}", account_)), 0);
    }
}

TEST_F(CalendarApply, CompleteListingReplacesTheCalendarAndIncrementalOnlyRemoves) {
    seed("A", {resource("a1", "u1"), resource("a2", "u2"), resource("a3", "u3")});
    // Read before the event is deleted, as the hash is needed later to find the released blob.
    const auto a1_body =
        value<std::string>("SELECT hex(ical_blob_hash) FROM events WHERE remote_id='a1'");

    // Not marked complete, so the missing a1 and a3 are left alone and only listed ids are
    // removed. An id that is not stored, such as "gone-already", is ignored.
    auto partial = delta("A", {}, "t2");
    partial.expected_token = "t1";
    partial.removed = {"a2", "gone-already"};
    ASSERT_TRUE(apply_batch({partial}));
    EXPECT_EQ(events_of("A"), "a1 a3");

    // The same empty resource list, now marked complete, means that the server has no events left,
    // so a1 and a3 go.
    auto full = delta("A", {}, "t3");
    full.expected_token = "t2";
    full.complete = true;
    // Subscribed after the partial delta, so its changes do not mix with those of the complete
    // one.
    auto changes = store().changes().subscribe();
    ASSERT_TRUE(apply_batch({full}));
    EXPECT_EQ(events_of("A"), "");
    // The blob row is still there, but its count has dropped to 0 with its only event.
    EXPECT_EQ(count(fmt::format("SELECT refcount FROM blobs WHERE hex(hash)='{}'", a1_body)), 0);
    auto upserted = next_change(changes);
    ASSERT_TRUE(upserted);
    EXPECT_TRUE(upserted->ids.empty());  // published even with nothing written
    auto removed = next_change(changes);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->action, ChangeAction::Removed);
    EXPECT_EQ(removed->ids.size(), 2u);
}

// A calendar with checkpoint t1 accepts neither a delta without an expected token nor one based on
// t0. In both cases the new event a9 must not be stored.
TEST_F(CalendarApply, CheckpointMustBeTheOneTheChangesCameFrom) {
    seed("A", {resource("a1", "u1")});
    const struct {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {{"first synchronization of a synchronized calendar", std::nullopt},
                 {"stale token", "t0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = delta("A", {resource("a9", "u9")}, "t2");
        d.expected_token = c.expected;
        auto r = apply_batch({d});
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), "Calendar checkpoint changed");
        EXPECT_EQ(events_of("A"), "a1");
    }
    // Without a catalog a delta can only address a calendar already stored, and Z is not.
    auto unknown = apply_batch({delta("Z", {})});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "Calendar is no longer in the catalog");
}

TEST_F(CalendarApply, CalendarGoneFromTheCatalogGoesWithItsEvents) {
    seed("A", {resource("a1", "u1")});
    // A is listed but has no delta, so it keeps its event. b1 has the same UID as a1 and is still
    // stored, because UIDs are matched within one calendar.
    auto kept = apply({calendar("A"), calendar("B")}, {delta("B", {resource("b1", "u1")})});
    ASSERT_TRUE(kept) << kept.error().debug_text();

    // Without a catalog nothing is removed.
    ASSERT_TRUE(apply_batch({}));
    EXPECT_EQ(count("SELECT count(*) FROM calendars WHERE remote_id IN ('A','B')"), 2);

    auto changes = store().changes().subscribe();
    ASSERT_TRUE(apply({calendar("B")}, {}));
    EXPECT_EQ(count("SELECT count(*) FROM calendars WHERE remote_id='A'"), 0);
    EXPECT_EQ(events_of("B"), "b1");
    (void)next_change(changes);
    // The removal is the second change. The one discarded above is published first, even though
    // the batch was empty.
    auto removed = next_change(changes);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->action, ChangeAction::Removed);
    EXPECT_EQ(removed->ids.size(), 1u);
}

// A failed local edit blocks as a pending one does, and only a settled one lets the delta through.
TEST_F(CalendarApply, PendingCalendarEditBlocksAndReleasesEveryStagedBody) {
    seed("A", {});
    for (const char* state : {"pending", "failed"}) {
        SCOPED_TRACE(state);
        sql(
            fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
                        "VALUES({},'\"UpsertEvent\"','{{}}','{}',0)",
                        account_, state));
        // The token is the right one, so the local edit is the only reason for the conflict.
        auto d = delta("A", {resource("a1", "u1"), resource("a2", "u2")}, "t2");
        d.expected_token = "t1";
        auto r = apply_batch({d});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Conflict);
        EXPECT_EQ(error_text(r.error()),
                  "Pending calendar changes must finish before inbound synchronization");
        // The two bodies of the refused delta must not stay referenced.
        EXPECT_EQ(blobs_count(), 0);
        EXPECT_EQ(events_of("A"), "");
        // Settled before the next round, otherwise the pending edit would still block and the
        // failed state would go untested.
        sql("UPDATE local_ops SET state='done'");
    }
    auto d = delta("A", {resource("a1", "u1")}, "t2");
    // Still t1, since the refused attempts did not move the checkpoint.
    d.expected_token = "t1";
    ASSERT_TRUE(apply_batch({d}));  // settled: applies
    EXPECT_EQ(events_of("A"), "a1");
}

TEST_F(CalendarApply, LocalAccountIsRefused) {
    // Nothing is asked for besides the account, so the refusal can only come from its kind.
    auto r = remote::apply_calendar_catalog(store(), local_, std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Forbidden);
}

TEST_F(CalendarApply, ResourcesSharingAUidKeepTheFirstRemoteId) {
    // "b" is listed before "a", yet "a" is kept: among resources sharing a UID the lowest remote
    // id wins, not the first in the list.
    auto r =
        apply({calendar("A")},
              {delta("A", {resource("b", "same"), resource("a", "same"), resource("c", "x")})});
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(events_of("A"), "a c");
    // Names the calendar, the id that was dropped and the shared UID.
    EXPECT_EQ(r->duplicates, (std::vector<remote::DuplicateResource>{{"A", "b", "same"}}));

    // A new server id for a UID already stored leaves the stored event in place.
    auto later = delta("A", {resource("z", "x")}, "t2");
    later.expected_token = "t1";
    // Succeeds although nothing is stored for z. The caller learns of the skipped resource from
    // duplicates alone.
    auto again = apply_batch({later});
    ASSERT_TRUE(again) << again.error().debug_text();
    EXPECT_EQ(events_of("A"), "a c");
    EXPECT_EQ(again->duplicates, (std::vector<remote::DuplicateResource>{{"A", "z", "x"}}));
}

TEST_F(CalendarApply, RemovingAMasterTakesItsOccurrenceRowsFirst) {
    seed("A", {resource("m", "series"), resource("other", "u2")});
    const auto master = count("SELECT id FROM events WHERE remote_id='m'");
    // A body of its own for the occurrence, so its release can be checked apart from the master's.
    const auto body = blob("occurrence body");
    // The occurrence has no remote id and hangs on its master through master_id, so a delta has no
    // way to name it for removal.
    sql(
        fmt::format("INSERT INTO events(id,calendar_id,uid,recurrence_id,master_id,ical_blob_hash,"
                    "start_utc,end_utc) SELECT 900,calendar_id,'series','20270101T100000Z',id,"
                    "x'{}',0,0 FROM events WHERE id={}",
                    hex_of(body), master));

    auto d = delta("A", {}, "t2");
    d.expected_token = "t1";
    // Names the master only. The occurrence has to go with it and give up its body, while the
    // unrelated event stays.
    d.removed = {"m"};
    auto r = apply_batch({d});
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(events_of("A"), "other");
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE id=900"), 0);
    EXPECT_EQ(refcount(body), 0);

    // The calendar's removal takes masters and occurrences alike.
    sql(
        fmt::format("INSERT INTO events(id,calendar_id,uid,recurrence_id,master_id,start_utc,"
                    "end_utc) SELECT 901,calendar_id,'u2','20270101T100000Z',id,0,0 FROM events "
                    "WHERE remote_id='other'"));
    // An empty catalog, not a missing one, so the account's last calendar goes with its remaining
    // events.
    ASSERT_TRUE(apply(std::vector<RemoteCalendar>{}, {}));
    EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
}

}  // namespace
}  // namespace quillmere::store::testing
