/*
 * Follows a local event change from the moment it is queued for the server until its replay
 * settles or fails. Queueing stores a payload with the event's server identity and takes a
 * reference on its blob; replay then compares that payload with the current rows before it
 * finishes. The tests arrange rows by SQL to reach each refusal and check that nothing was left
 * behind. Because the base fixture compares blob counts with their holders after each test, tests
 * that add or drop holders by hand must also correct the counts. The closing test covers the
 * guards on direct edits.
 */
#include <gtest/gtest.h>

#include <functional>

#include "collab_fixture.hpp"
#include "quillmere/store/collaboration_queue.hpp"
#include "quillmere/store/event_transfers.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/rows/event_rows.hpp"

namespace quillmere::store::testing {
namespace {

// A Tarvexo calendar with one uploaded event (server id and revision), written through the
// store's own event row writer.
class ChangeQueue : public CollabFixture {
  protected:
    // The base set-up must run first, as it prepares the store and local account. The server
    // identity is set afterwards by SQL because the row writer leaves a server calendar's new
    // event without a remote id. The blob starts with one reference, which stands for this event
    // row.
    void SetUp() override {
        CollabFixture::SetUp();
        account_ = server_account(AccountKind::Tarvexo, "t@example.test");
        calendar_ = add_calendar(account_, "cal-remote");
        text_ = blob("BEGIN:VCALENDAR uploaded");
        event_ = insert_event(calendar_, "ev-1", text_);
        sql(fmt::format("UPDATE events SET remote_id='srv-1',remote_rev='rev-1' WHERE id={}",
                        event_));
    }

    // Inserts a bare row and lets the store's writer fill in the rest. No blob reference is taken
    // on the way: one fresh blob covers one event, and a test that reuses a digest must raise the
    // refcount itself.
    std::int64_t insert_event(std::int64_t calendar, std::string uid, const Digest& text) {
        auto w = store().writer();
        EXPECT_TRUE(w.has_value());
        auto& c = w->connection();
        // Chooses the next id by hand, starting at 1 in an empty table, so the same id can serve
        // the insert, the writer and the caller.
        const auto id = count("SELECT coalesce(max(id),0)+1 FROM events");
        exec(c, fmt::format("INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) "
                            "VALUES({},{},'{}',0,10)",
                            id, calendar, uid));
        EXPECT_TRUE(events::write_event_row(c, id, text, event_fields(uid, 0, 10)).has_value());
        return id;
    }

    // Queues inside an immediate transaction, which takes SQLite's write lock at the start. A
    // refusal rolls back, so neither an operation nor a changed refcount can remain from it.
    StoreResult<void> queue(std::int64_t event, const Digest& digest) {
        auto w = store().writer();
        EXPECT_TRUE(w.has_value());
        auto& c = w->connection();
        exec(c, "BEGIN IMMEDIATE");
        auto r = outbox::queue_collaboration_change(c, event, digest, false);
        exec(c, r ? "COMMIT" : "ROLLBACK");
        return r;
    }

    // Writes a queue row directly, with just the three payload fields item, tasks and events. The
    // kind is stored as a JSON string, quotes included, so a query on it must match those quotes
    // too. The doubled braces are fmt's escape for literal ones.
    void add_change(std::string_view kind, std::string_view state, std::string item, bool tasks,
                    bool with_events) {
        sql(fmt::format(
            "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
            "VALUES({},'\"{}\"',"
            "'{{\"item\":\"{}\",\"tasks\":{},\"events\":{}}}','{}',0)",
            account_, kind, item, tasks ? "true" : "false", with_events ? "true" : "false", state));
    }

    std::int64_t account_ = 0;
    std::int64_t calendar_ = 0;
    std::int64_t event_ = 0;
    Digest text_{};
};

TEST_F(ChangeQueue, QueuedDeletionCarriesTheServerIdentity) {
    ASSERT_TRUE(queue(event_, text_).has_value());
    // One reference from set-up plus one for the payload gives 2, so the content survives even if
    // the row lets go of it first.
    EXPECT_EQ(refcount(text_), 2);  // the row and the queued payload
    EXPECT_EQ(value<std::string>("SELECT kind FROM local_ops"), "\"DeleteEvent\"");
    const auto payload = value<std::string>("SELECT payload_json FROM local_ops");
    // The digest is written as a JSON array and not as hex text.
    EXPECT_EQ(payload.substr(0, 9), "{\"blob\":[");
    auto op = records::CollaborationOperation::from_json(payload);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->version, 1);
    EXPECT_TRUE(op->remove);
    EXPECT_TRUE(op->events);
    EXPECT_EQ(op->item.value(), event_);
    // The collection is identified without a revision, while the event itself carries the revision
    // last seen from the server.
    EXPECT_EQ(op->collection, (records::RemoteRef{lid(account_), "cal-remote", std::nullopt}));
    EXPECT_EQ(op->existing, (records::RemoteRef{lid(account_), "srv-1", "rev-1"}));
    EXPECT_EQ(op->blob, text_);
    // Queueing a deletion keeps the row; it goes when the replay finishes.
    EXPECT_EQ(count("SELECT count(*) FROM events"), 1);

    // The queued change replays while the event is as it was.
    auto w = store().writer();
    auto target = outbox::collaboration_replay_target(w->connection(), account_, *op);
    EXPECT_TRUE(target.has_value()) << (target ? "" : target.error().debug_text());
}

// Each case arranges one obstacle and then tries to queue a deletion. An empty text marks the case
// that must succeed, and its kind is then not looked at.
TEST_F(ChangeQueue, RefusalsOfQueueingAndEditing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        StoreErrorKind kind;
        std::string_view text;
    };
    const std::string item = std::to_string(event_);
    const std::string pending =
        "This item has a pending server change; synchronize before editing again";
    const std::vector<Case> cases = {
        {"pending update", [&] { add_change("UpsertEvent", "pending", item, false, true); },
         StoreErrorKind::Conflict, pending},
        {"failed deletion", [&] { add_change("DeleteEvent", "failed", item, false, true); },
         StoreErrorKind::Conflict, pending},
        {"in-flight update", [&] { add_change("UpsertEvent", "inflight", item, false, true); },
         StoreErrorKind::Conflict, pending},
        {"done update and a task with the same number",
         [&] {
             // Neither row blocks the event: the first is already done, and the second has the
             // same number but belongs to a task. Item numbers are therefore compared together
             // with the sort of item.
             add_change("UpsertEvent", "done", item, false, true);
             add_change("UpsertTask", "pending", item, true, false);
         },
         StoreErrorKind::Conflict, ""},
        {"never uploaded",
         [&] { sql(fmt::format("UPDATE events SET remote_id=NULL WHERE id={}", event_)); },
         StoreErrorKind::Conflict, "The new item has not reached the server yet"},
        {"calendar without server id",
         [&] { sql(fmt::format("UPDATE calendars SET remote_id=NULL WHERE id={}", calendar_)); },
         StoreErrorKind::Conflict, "The new item has not reached the server yet"},
        {"no server revision",
         [&] { sql(fmt::format("UPDATE events SET remote_rev=NULL WHERE id={}", event_)); },
         StoreErrorKind::Conflict, "The item has no server revision yet; synchronize first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty queue and full server ids, so an obstacle from the case
        // before can't cause the refusal being tested.
        sql("DELETE FROM local_ops");
        sql(fmt::format("UPDATE events SET remote_id='srv-1',remote_rev='rev-1' WHERE id={}",
                        event_));
        sql(fmt::format("UPDATE calendars SET remote_id='cal-remote' WHERE id={}", calendar_));
        c.arrange();
        // Counted after the arrangement, so the comparison below sees only what queueing itself
        // added.
        const auto ops = count("SELECT count(*) FROM local_ops");
        auto r = queue(event_, text_);
        if (c.text.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().debug_text();
            // Deleting the operation by SQL does not give back its blob reference. The count is
            // put back to 1 by hand, otherwise the next refusal would find 2.
            sql("DELETE FROM local_ops WHERE kind='\"DeleteEvent\"'");
            sql(fmt::format("UPDATE blobs SET refcount=1 WHERE hash=x'{}'", hex_of(text_)));
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(count("SELECT count(*) FROM local_ops"), ops);
        EXPECT_EQ(refcount(text_), 1);
    }
    sql("DELETE FROM local_ops");
}

TEST_F(ChangeQueue, NewServerEventStaysUnuploaded) {
    // The row writer gives a server calendar's new event no id of its own, so the queueing
    // sees that the server does not have it yet.
    const auto fresh = insert_event(calendar_, "ev-new", text_);
    // Two event rows now name the same blob, the one from set-up and the new one, so the count is
    // raised from 1 to 2 to match.
    sql(fmt::format("UPDATE blobs SET refcount=2 WHERE hash=x'{}'", hex_of(text_)));
    EXPECT_EQ(count(fmt::format("SELECT remote_id IS NULL FROM events WHERE id={}", fresh)), 1);
    auto r = queue(fresh, text_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "The new item has not reached the server yet");
    // The local account's rows still take their own id.
    const auto local_event = insert_event(local_calendar_, "ev-local", text_);
    // The third row on the same blob makes the count 3. The refused queueing above contributed
    // nothing.
    sql(fmt::format("UPDATE blobs SET refcount=3 WHERE hash=x'{}'", hex_of(text_)));
    EXPECT_EQ(
        value<std::string>(fmt::format("SELECT remote_id FROM events WHERE id={}", local_event)),
        std::to_string(local_event));
}

// The event has both a pending change and a place in a transfer job. The transfer check answers
// with its own message, whatever the queue holds.
TEST_F(ChangeQueue, StagedEventIsRefusedFirst) {
    add_change("UpsertEvent", "pending", std::to_string(event_), false, true);
    const auto fingerprint = blob("staged copy");
    sql("INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "VALUES(1,'\"MoveEvents\"','{}','{}',0,0)");
    // No state is given, so the item is not finished and its fingerprint counts as a holder. That
    // matches the one reference that blob() left on the staged copy.
    sql(
        fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) "
                    "VALUES(1,0,'event',{},x'{}')",
                    event_, hex_of(fingerprint)));
    auto w = store().writer();
    auto r = event_transfers::ensure_event_not_in_transfer(w->connection(), event_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Appointment is being transferred; wait or cancel its job");
    exec(w->connection(), "DELETE FROM local_ops");
}

// The queued change replayed: a deletion settles with the row and both references gone; an
// upsert whose event was edited again locally is refused and then failed by the conflict.
TEST_F(ChangeQueue, ReplayedChangesSettle) {
    ASSERT_TRUE(queue(event_, text_).has_value());
    // Subscribed after queueing and before the replay, so the first change received further down
    // belongs to the replay.
    auto changes = store().changes().subscribe();
    // This object carries the active change between begin and finish, and is used again for the
    // second change below.
    outbox::ActiveReplay a(store(), account_);
    auto op = outbox::begin_replay(a);
    ASSERT_TRUE(op && *op) << (op ? "none" : op.error().debug_text());
    ASSERT_TRUE(std::holds_alternative<outbox::ReplayCollaboration>(**op));
    // A deletion leaves no item behind, so a receipt with a new revision is refused. The refusal
    // does not end the replay: the next call, without a receipt, can still finish it.
    auto with_receipt =
        outbox::finish_collaboration_replay(a, records::RemoteRef{lid(account_), "srv-1", "rev-2"});
    ASSERT_FALSE(with_receipt);
    EXPECT_EQ(error_text(with_receipt.error()), "Invalid collaboration receipt");
    ASSERT_TRUE(outbox::finish_collaboration_replay(a, std::nullopt));
    EXPECT_TRUE(a.empty);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM events WHERE id={}", event_)), 0);
    // The count falls from 2 to 0: one reference for the deleted row and one for the settled
    // payload.
    EXPECT_EQ(refcount(text_), 0);
    auto seen = changes.try_recv();
    ASSERT_TRUE(seen && seen->has_value());
    EXPECT_EQ(**seen,
              (StoreChange{
                  std::nullopt, {event_}, account_, ChangeAction::Removed, ChangeEntity::Event}));
    // Settled changes hold no reference on their content.
    sql("DELETE FROM local_ops WHERE state='done'");

    const Digest first = blob("BEGIN:VCALENDAR second");
    const std::int64_t second = insert_event(calendar_, "ev-2", first);
    sql(fmt::format("UPDATE events SET remote_id='srv-2',remote_rev='rev-1' WHERE id={}", second));
    // Built by hand because queue() produces deletions, and this part needs an upsert. Its blob
    // and revision match the row as it stands now.
    const records::CollaborationOperation upsert{
        .version = 1,
        .item = lid(second),
        .tasks = false,
        .events = true,
        .send_scheduling_messages = false,
        .remove = false,
        .collection = {lid(account_), "cal-remote", std::nullopt},
        .existing = records::RemoteRef{lid(account_), "srv-2", "rev-1"},
        .blob = first,
    };
    {
        // The inner scope gives the writer back before the replay begins.
        auto w = store().writer();
        auto& c = w->connection();
        exec(c, "BEGIN IMMEDIATE");
        ASSERT_TRUE(outbox::insert_local_op(c, account_, outbox::LocalChangeKind::UpsertEvent,
                                            contracts::json::to_json(upsert)));
        // The direct insert takes no reference for the payload, so it is added here: 1 for the row
        // and 1 for the operation. Both steps share a transaction, so the count and its holder
        // appear together.
        exec(c,
             fmt::format("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'{}'", hex_of(first)));
        exec(c, "COMMIT");
    }
    ASSERT_TRUE(outbox::begin_replay(a));
    const Digest edited = blob("BEGIN:VCALENDAR edited again");
    {
        // Edits the event while its change is in flight. The row moves to the new blob and gives
        // up its reference on the old one, which drops from 2 to 1 and stays alive for the
        // operation.
        auto w = store().writer();
        auto& c = w->connection();
        ASSERT_TRUE(events::write_event_row(c, second, edited, event_fields("ev-2", 0, 10)));
        ASSERT_TRUE(blobs::release_blob_ref(c, first));
    }
    // The server's answer would bring rev-2, but the row no longer names the blob that was sent.
    // Accepting it would mark the newer local text as uploaded.
    auto stale =
        outbox::finish_collaboration_replay(a, records::RemoteRef{lid(account_), "srv-2", "rev-2"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(error_text(stale.error()), "Collaboration replay source changed");
    // The refused finish leaves the change active, which is what allows it to be failed next.
    EXPECT_FALSE(a.empty);
    ASSERT_TRUE(outbox::fail_collaboration_replay(a));
    // The finished deletion was removed earlier, so this query sees a single row. The failed
    // operation stays in the queue and keeps its blob reference.
    EXPECT_EQ(value<std::string>("SELECT state||'|'||last_error FROM local_ops"),
              "failed|Collaboration revision conflict; local content retained");
    // The refused receipt wrote nothing: the event still has the revision from before the replay.
    EXPECT_EQ(value<std::string>(fmt::format("SELECT remote_rev FROM events WHERE id={}", second)),
              "rev-1");
}

// Starts from an operation that matches the rows exactly and spoils one aspect per case. Malformed
// operations get the "Invalid" text, while sound ones whose rows have moved on get "source
// changed", so the two groups can be told apart.
TEST_F(ChangeQueue, ReplayTargetChecks) {
    const records::CollaborationOperation good{
        .version = 1,
        .item = lid(event_),
        .tasks = false,
        .events = true,
        .send_scheduling_messages = false,
        .remove = true,
        .collection = {lid(account_), "cal-remote", std::nullopt},
        .existing = records::RemoteRef{lid(account_), "srv-1", "rev-1"},
        .blob = text_,
    };
    struct Case {
        const char* name;
        std::function<void(records::CollaborationOperation&)> change;
        std::string_view arrange_sql;
        std::string_view text;
    };
    // Written ahead of the cases so that the edited row can name a real blob.
    const std::string other_text = hex_of(blob("edited again"));
    const std::string edited =
        fmt::format("UPDATE events SET ical_blob_hash=x'{}' WHERE id={}", other_text, event_);
    const std::string moved =
        fmt::format("UPDATE calendars SET remote_id='elsewhere' WHERE id={}", calendar_);
    const std::string invalid = "Invalid collaboration replay target";
    const std::vector<Case> cases = {
        {"as queued", [](auto&) {}, "", ""},
        {"version 1 with scheduling", [](auto& op) { op.send_scheduling_messages = true; }, "",
         invalid},
        {"task with scheduling",
         [](auto& op) {
             // Version 2 is used because the case above already shows version 1 refusing the
             // scheduling flag for an event.
             op.version = 2;
             op.events = false;
             op.tasks = true;
             op.send_scheduling_messages = true;
         },
         "", invalid},
        {"events and tasks", [](auto& op) { op.tasks = true; }, "", invalid},
        {"version 3", [](auto& op) { op.version = 3; }, "", invalid},
        {"existing without revision", [](auto& op) { op.existing->remote_rev.reset(); }, "",
         invalid},
        {"empty collection id", [](auto& op) { op.collection.remote_id.clear(); }, "", invalid},
        {"edited again", [](auto&) {}, edited, "Collaboration replay source changed"},
        {"moved to another collection", [](auto&) {}, moved, "Collaboration replay source changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = store().writer();
        auto& conn = w->connection();
        // The arranged SQL runs in a transaction that is rolled back after the check, so each case
        // sees the original rows. The operation is likewise copied afresh from the good one.
        exec(conn, "BEGIN");
        if (!c.arrange_sql.empty())
            exec(conn, c.arrange_sql);
        auto op = good;
        c.change(op);
        auto r = outbox::collaboration_replay_target(conn, account_, op);
        exec(conn, "ROLLBACK");
        if (c.text.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().debug_text();
            // On success the operation comes back unchanged.
            EXPECT_EQ(*r, op);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.text);
        }
    }
    // The row that named this blob existed only inside the rolled-back transaction. With no holder
    // left, its count must go to 0 for the check after the test.
    sql(fmt::format("UPDATE blobs SET refcount=0 WHERE hash=x'{}'", other_text));
    // Another account's change never matches.
    auto w = store().writer();
    // The operation is the valid one, but it names the server account while the call is made for
    // the local one.
    auto r = outbox::collaboration_replay_target(w->connection(), local_, good);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), invalid);
}

TEST_F(ChangeQueue, EditGuards) {
    // The target of a write: local always, Tarvexo with the remote flag, IMAP never.
    const auto imap = server_account(AccountKind::Imap, "i@example.test");
    const auto imap_calendar = add_calendar(imap, "x");
    const auto read_only = add_calendar(local_, "ro", false);
    auto w = store().writer();
    auto& c = w->connection();
    // An empty refused value means the write is allowed. Read-only is Forbidden even for a local
    // calendar, a server calendar without the flag is Unsupported, and an unknown id is NotFound.
    struct Case {
        std::int64_t calendar;
        bool remote_allowed;
        std::optional<StoreErrorKind> refused;
    };
    for (const auto& t :
         {Case{local_calendar_, false, std::nullopt},
          Case{read_only, false, StoreErrorKind::Forbidden},
          Case{calendar_, false, StoreErrorKind::Unsupported}, Case{calendar_, true, std::nullopt},
          Case{imap_calendar, true, StoreErrorKind::Unsupported},
          Case{999, false, StoreErrorKind::NotFound}}) {
        auto r = calendars::write_target(c, t.calendar, t.remote_allowed);
        if (!t.refused) {
            ASSERT_TRUE(r.has_value()) << t.calendar;
        } else {
            ASSERT_FALSE(r.has_value()) << t.calendar;
            EXPECT_EQ(r.error().kind(), *t.refused) << t.calendar;
        }
    }

    // Indexed rows turn stale; a start of 10:00:00.900 is stored as its whole second.
    exec(c, fmt::format("UPDATE events SET os_index_state='indexed' WHERE id={}", event_));
    auto f = event_fields("ev-1", 0, 10);
    // 36,000 seconds is 10:00:00 after midnight. The extra 900 ms must be cut off, since rounding
    // to the nearest second would store 36,001.
    f.start = at_unix(36'000) + std::chrono::milliseconds(900);
    ASSERT_TRUE(events::write_event_row(c, event_, text_, f).has_value());
    EXPECT_EQ(
        one<std::string>(c, "SELECT os_index_state FROM events WHERE id=" + std::to_string(event_)),
        "stale");
    EXPECT_EQ(
        one<std::int64_t>(c, "SELECT start_utc FROM events WHERE id=" + std::to_string(event_)),
        36'000);

    // Split series: an exception record beside its master is refused; a single event passes.
    auto single =
        sql::query_single(c,
                          "SELECT events.*,calendars.account_id FROM events JOIN "
                          "calendars ON calendars.id=events.calendar_id WHERE events.id=?1",
                          lib::event_from_row, event_);
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE(events::check_series_intact(c, *single).has_value());
    // The copy exists only in memory. It keeps the uid and calendar of the stored event but has
    // another id and a recurrence id, so the stored row plays the master beside it.
    auto exception = *single;
    exception.id = lid(event_ + 100);
    exception.recurrence_id = "20240101T000000Z";
    auto split = events::check_series_intact(c, exception);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().text(), "Editing a series split across event records");

    // A blob without references left.
    const Digest nothing{};
    // Giving back a reference that isn't there is reported as an error and not passed over
    // silently.
    auto released = events::release_event_blob(c, nothing);
    ASSERT_FALSE(released.has_value());
    EXPECT_EQ(released.error().text(), "Event blob is not retained");
}

}  // namespace
}  // namespace quillmere::store::testing
