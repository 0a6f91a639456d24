/*
 * Exercises how calendar transfers are stored, from the plan's JSON in a job row to the
 * checkpoints that move its items along. The first fixture writes job rows by hand and checks
 * reading a plan, saving progress and looking up events. The second builds whole staged jobs with
 * source events, item rows and counted bodies, then drives them through checkpoints, failures,
 * destination recording, finishing, starting and pausing. Three records have to agree throughout:
 * the plan in options_json, the job_items rows and the reference counts in blobs. Tests therefore
 * change state through the store calls and then compare the results by plain SQL and by loading
 * the plan again.
 */
#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/event_transfers.hpp"

namespace quillmere::store::testing {
namespace {

using records::EventTransferItem;
using records::EventTransferPlan;
using records::EventTransferStep;

// One stored event serves as the template for the plan items, which are built in memory. Apart
// from id 1 the item ids have no row in events, which is enough here because these tests look at
// the plan and the job tables.
class EventPlans : public CollabFixture {
  protected:
    void SetUp() override {
        CollabFixture::SetUp();
        // The body goes in first because the event row names it by the hash that blob() returns.
        const auto text = blob("BEGIN:VCALENDAR source");
        sql(
            fmt::format("INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) "
                        "VALUES(1,{},'uid',x'{}',0,60)",
                        local_calendar_, hex_of(text)));
        auto event = events::get_event(store(), 1);
        ASSERT_TRUE(event.has_value());
        source_.emplace(std::move(*event));
    }
    // Copies the template and gives the copy its own id and uid, so that the items of one plan can
    // be told apart. The copy's other fields stay those of event 1.
    EventTransferItem item(std::int64_t n) {
        auto e = *source_;
        e.id = lid(n);
        e.uid = fmt::format("uid-{}", n);
        return EventTransferItem{.source = std::move(e), .target = {}, .error = {}};
    }
    // Item ids start at 1 while indexes start at 0: plan_of(4) holds ids 1 to 4, with uid-4 at
    // sources[3]. The version can be set so that a test can write a plan that reading must refuse.
    EventTransferPlan plan_of(std::size_t items, std::uint8_t version = 1) {
        EventTransferPlan plan{
            .version = version, .target = calendar_record(local_calendar_), .sources = {}};
        for (std::size_t i = 0; i < items; ++i)
            plan.sources.push_back(item(static_cast<std::int64_t>(i) + 1));
        return plan;
    }
    std::optional<records::Event> source_;
    static std::string text_of(const EventTransferPlan& plan) {
        std::string out;
        plan.to_json(out);
        return out;
    }
    // Binds kind and options exactly as given, so the caller supplies the JSON quotes of the kind
    // and can also store malformed values. The total column is not set here; a test that reads it
    // has to set it.
    void add_job(std::int64_t id, std::string_view kind, std::string_view options) {
        auto w = store().writer();
        auto r = sql::execute(w->connection(),
                              "INSERT INTO jobs(id,kind,source_json,target_json,options_json,"
                              "created_at,updated_at) VALUES(?1,?2,'{}','{}',?3,0,0)",
                              id, std::string(kind), std::string(options));
        ASSERT_TRUE(r.has_value()) << r.error().debug_text();
    }
    // Parses the stored plan on a writer of its own, which is released on return.
    StoreResult<std::pair<records::JobKind, EventTransferPlan>> read(std::int64_t id) {
        auto w = store().writer();
        return event_transfers::read_plan(w->connection(), id);
    }
};

TEST_F(EventPlans, ReadingChecksKindVersionAndSize) {
    std::string with_extra = text_of(plan_of(1));
    // The last character of the text is the closing brace, so inserting at size() - 1 puts the
    // extra member inside the object: {...} becomes {...,"note":1}.
    with_extra.insert(with_extra.size() - 1, R"(,"note":1)");
    struct Case {
        const char* name;
        std::string kind;
        std::string options;
        // Empty means that reading must succeed; otherwise it is the error kind expected, with its
        // exact text in the next field.
        std::optional<StoreErrorKind> refused;
        std::string_view text;
    };
    // The cases keep views of this string, so it has to outlive them.
    const std::string unsupported = "Unsupported calendar transfer";
    // A plan may hold 1 to 256 items, so 0 and 257 are tried beside both limits. The mail job's
    // options are not JSON, yet it is refused as Invalid and not as Json: the kind is judged
    // before the options are parsed. The kind column itself holds a JSON string, which is why the
    // bare word fails as Json although the plan next to it is good.
    const std::vector<Case> cases = {
        {"one item", "\"CopyEvents\"", text_of(plan_of(1)), std::nullopt, ""},
        {"256 items", "\"MoveEvents\"", text_of(plan_of(256)), std::nullopt, ""},
        {"no items", "\"CopyEvents\"", text_of(plan_of(0)), StoreErrorKind::Invalid, unsupported},
        {"257 items", "\"CopyEvents\"", text_of(plan_of(257)), StoreErrorKind::Invalid,
         unsupported},
        {"version 2", "\"CopyEvents\"", text_of(plan_of(1, 2)), StoreErrorKind::Invalid,
         unsupported},
        {"a fourth member", "\"CopyEvents\"", with_extra, StoreErrorKind::Json, ""},
        {"mail job with options that are not JSON", "\"CopyMessages\"", "{not json",
         StoreErrorKind::Invalid, "Not a calendar transfer"},
        {"bare kind word", "CopyEvents", text_of(plan_of(1)), StoreErrorKind::Json, ""},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_job(++id, c.kind, c.options);
        auto r = read(id);
        if (!c.refused) {
            ASSERT_TRUE(r.has_value()) << r.error().debug_text();
            // Writing the plan out again must give the stored text byte for byte, so a field lost
            // or changed in reading shows up here.
            EXPECT_EQ(text_of(r->second), c.options);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), *c.refused);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // The cases used ids 1 to 8, so 999 has no row.
    auto missing = read(999);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

// Gives four items four different outcomes and checks that one call brings the job's counts, the
// item rows and the stored plan into line with them.
TEST_F(EventPlans, SavingProgressWritesCountsAndItemStates) {
    auto plan = plan_of(4);
    plan.sources[0].step = EventTransferStep::Done;
    plan.sources[0].target = records::RemoteRef{lid(local_), "dest-1", std::nullopt};
    plan.sources[1].step = EventTransferStep::Skipped;
    // Staged together with an error is how the plan expresses a failed item. The step itself has
    // no change, and the row's state is derived from the pair.
    plan.sources[2].step = EventTransferStep::Staged;
    plan.sources[2].error = "Server refused";
    plan.sources[2].attempts = 3;
    plan.sources[3].step = EventTransferStep::Imported;
    // The job is stored with a fresh plan, without the outcomes set above, so the comparison with
    // plan further down can hold only if saving rewrites options_json.
    add_job(1, "\"MoveEvents\"", text_of(plan_of(4)));
    // The recursive query yields 0 to 3, giving rows whose seq is the item's index and whose
    // local_id is i+1, the same ids that plan_of uses.
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<3) "
        "INSERT INTO job_items(job_id,seq,kind,local_id,state) SELECT 1,i,'event',i+1,'staged' "
        "FROM n");
    sql("UPDATE jobs SET total=4");
    {
        // The block releases this writer before read() below takes another.
        auto w = store().writer();
        ASSERT_TRUE(event_transfers::save_progress(w->connection(), 1, plan).has_value());
    }
    // The digits are total 4, done 1, failed 1 and skipped 1. The imported item is still open and
    // adds to none of the last three.
    EXPECT_EQ(value<std::string>("SELECT total||done||failed||skipped FROM jobs"), "4111");
    // In SQLite, joining text with NULL gives NULL and group_concat leaves NULLs out, so coalesce
    // keeps rows without a target or error in the result. The inner query puts the items in seq
    // order. The third item reads failed here although its step in the plan is Staged.
    EXPECT_EQ(value<std::string>("SELECT group_concat(state||':'||coalesce(target_remote_id,'-')||"
                                 "':'||attempts||':'||coalesce(last_error,'-'),' ') FROM "
                                 "(SELECT * FROM job_items ORDER BY seq)"),
              "done:dest-1:0:- skipped:-:0:- failed:-:3:Server refused imported:-:0:-");
    auto back = read(1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, plan);

    // Progress of a job without a row reports it and writes nothing.
    auto w = store().writer();
    // Only job 1 was added, so id 2 matches no row.
    auto missing = event_transfers::save_progress(w->connection(), 2, plan);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(EventPlans, FindingAnEventByItsServerId) {
    const auto text = blob("BEGIN:VCALENDAR");
    sql(
        fmt::format("INSERT INTO events(id,calendar_id,uid,remote_id,ical_blob_hash,start_utc,"
                    "end_utc) VALUES(5,{},'u5','r-5',x'{}',0,1)",
                    local_calendar_, hex_of(text)));
    auto w = store().writer();
    auto& c = w->connection();
    // The pair holds the event's id and the hash of its body, not the body itself: the value
    // compared below is what blob() returned.
    auto found = event_transfers::find_event_by_remote_id(c, local_calendar_, "r-5");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, 5);
    EXPECT_EQ(found->second, sqlite::Bytes(text.begin(), text.end()));
    auto absent = event_transfers::find_event_by_remote_id(c, local_calendar_, "r-6");
    ASSERT_FALSE(absent.has_value());
    // An unknown server id comes back as an error that carries SQL's no-rows condition, so a
    // caller has to tell it apart from a real database failure.
    EXPECT_TRUE(absent.error().sql_error().is_no_rows());
    // This lookup has two layers: the outer result says whether the query worked, the inner
    // optional whether a row matched. Asking for event 5 under another calendar id therefore
    // succeeds with an empty inner value.
    auto pair = events::blob_and_remote_id_of(c, 5, local_calendar_);
    ASSERT_TRUE(pair.has_value() && pair->has_value());
    EXPECT_EQ((*pair)->second, "r-5");
    EXPECT_FALSE(events::blob_and_remote_id_of(c, 5, local_calendar_ + 1)->has_value());
}

namespace et = event_transfers;
using records::RemoteRef;
using Step = EventTransferStep;

// Jobs over events of Local Folders into a calendar of a CalDAV account. Each source event
// holds its body; the item row holds one more reference of it as its staged copy.
class EventTransferSteps : public CollabFixture {
  protected:
    void SetUp() override {
        CollabFixture::SetUp();
        destination_ = server_account(AccountKind::CalDav, "dest@example.org");
        target_calendar_ = add_calendar(destination_, "/cal/work/");
    }

    // The uid is built from the id, as in uid-3 for event 3; the occurrence rows added in a later
    // test rely on this to share their master's uid.
    std::int64_t add_source(std::string_view body) {
        const auto digest = blob(body);
        const std::int64_t id = ++last_event_;
        sql(
            fmt::format("INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) "
                        "VALUES({},{},'uid-{}',x'{}',0,60)",
                        id, local_calendar_, id, hex_of(digest)));
        return id;
    }

    // A job of `kind` with one item per source, all staged.
    std::int64_t add_job(std::string_view kind, std::size_t items = 1) {
        // Builds the job in dependency order: source events first, since the plan embeds them as
        // read back from the store, then the job row with that plan, and last the item rows with
        // their body references.
        const std::int64_t job = ++last_job_;
        EventTransferPlan plan{
            .version = 1, .target = calendar_record(target_calendar_), .sources = {}};
        for (std::size_t i = 0; i < items; ++i) {
            // Job number and index make every body text different, so no two items share a blob
            // and a reference count can be traced to one item.
            const auto id = add_source(fmt::format("BEGIN:VCALENDAR {} {}", job, i));
            auto event = events::get_event(store(), id);
            EXPECT_TRUE(event.has_value());
            plan.sources.push_back(EventTransferItem{.source = *event, .target = {}, .error = {}});
        }
        std::string options;
        plan.to_json(options);
        {
            auto w = store().writer();
            // The quotes around the kind are added here, so callers pass the bare word, unlike
            // with add_job of the other fixture.
            auto r = sql::execute(w->connection(),
                                  "INSERT INTO jobs(id,kind,source_json,target_json,options_json,"
                                  "total,created_at,updated_at) VALUES(?1,?2,'{}','{}',?3,?4,0,0)",
                                  job, fmt::format("\"{}\"", kind), options,
                                  static_cast<std::int64_t>(items));
            EXPECT_TRUE(r.has_value());
        }
        // seq is the index in plan.sources, and the fingerprint is the hash of the source's body.
        // That link lets a checkpoint for an index find both the plan item and its row.
        for (std::size_t i = 0; i < items; ++i) {
            const auto& digest = plan.sources[i].source.ical_blob_ref;
            sql(
                fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) "
                            "VALUES({},{},'event',{},x'{}','staged')",
                            job, i, plan.sources[i].source.id.value(), hex_of(digest)));
            // The item's fingerprint counts as a holder of the blob beside the event. Without this
            // increment, giving back the staged copy would take away the event's own reference.
            sql(fmt::format("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'{}'",
                            hex_of(digest)));
        }
        return job;
    }

    // Makes a receipt that belongs to the destination account, with a valid revision by default,
    // so a case varies just the part it is about.
    RemoteRef receipt(std::string id, std::optional<std::string> rev = "r1") {
        return RemoteRef{lid(destination_), std::move(id), std::move(rev)};
    }

    StoreResult<void> step(std::int64_t job, Step from, Step to, std::optional<RemoteRef> r = {},
                           std::size_t index = 0) {
        return et::record_checkpoint(store(), job, index, from, to, r);
    }

    // Walks item 0 from staged along the copy or move path to `at`.
    void bring_to(std::int64_t job, Step at, bool move) {
        // Takes staged, imported, verified or source-deleted as its goal; the closing step to done
        // is left to the tests.
        if (at == Step::Staged)
            return;
        ASSERT_TRUE(
            step(job, Step::Staged, Step::Imported, receipt("/cal/work/a.ics")).has_value());
        if (at == Step::Imported)
            return;
        ASSERT_TRUE(step(job, Step::Imported, Step::Verified).has_value());
        if (at == Step::Verified)
            return;
        // A copy has no source-deleted step. A failed ASSERT in here ends only this helper, not
        // the test that called it, so the caller's own checks run on.
        ASSERT_TRUE(move);
        ASSERT_TRUE(step(job, Step::Verified, Step::SourceDeleted).has_value());
    }

    // Loads the plan afresh from the store, so what a test sees is what was written. If loading
    // fails, the error is reported first and value() then has nothing to return.
    EventTransferPlan plan(std::int64_t job) {
        auto p = et::load_transfer(store(), job);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().debug_text());
        return p.value();
    }

    // Gives state:target:attempts:held, where the last part is 1 while the row keeps its
    // fingerprint, that is its staged copy, and 0 once that was given back. A missing target reads
    // '-', because a NULL would blank the whole string.
    std::string item_row(std::int64_t job, std::size_t seq = 0) {
        return value<std::string>(
            fmt::format("SELECT state||':'||coalesce(target_remote_id,'-')||':'||attempts||':'||"
                        "(fingerprint IS NOT NULL) FROM job_items WHERE job_id={} AND seq={}",
                        job, seq));
    }

    std::int64_t destination_ = 0;
    std::int64_t target_calendar_ = 0;
    // Both counters are raised before use, so ids start at 1 and stay distinct when one test adds
    // several jobs. Ids that tests write by hand, such as 98 and up, keep clear of them.
    std::int64_t last_event_ = 0;
    std::int64_t last_job_ = 0;
};

// Folds a result into one string, "ok" or kind:text, so a single comparison checks the error's
// kind and its wording, and a mismatch prints both.
std::string outcome(const StoreResult<void>& r) {
    if (r)
        return "ok";
    return fmt::format("{}:{}", static_cast<int>(r.error().kind()), r.error().text());
}

// Builds the expected string for a refusal; its format has to stay the same as the one in
// outcome().
std::string refused(StoreErrorKind kind, std::string_view text) {
    return fmt::format("{}:{}", static_cast<int>(kind), text);
}

// Each case gets a new job, brings item 0 to a known step, tries one checkpoint and then checks
// the answer, the item row and the stored plan.
TEST_F(EventTransferSteps, CheckpointStepMachine) {
    const auto bad_pair = refused(StoreErrorKind::Invalid, "Invalid calendar transfer checkpoint");
    const auto bad_receipt =
        refused(StoreErrorKind::Invalid, "Invalid calendar destination receipt");
    const auto changed = refused(StoreErrorKind::Conflict, "Calendar transfer changed");
    const auto identity =
        refused(StoreErrorKind::Invalid, "Calendar repair cannot change destination identity");
    const auto immutable = refused(StoreErrorKind::Invalid, "Calendar receipt is immutable");
    // The id is one that other cases have accepted, so the account is what gets this receipt
    // refused.
    const auto other_account = RemoteRef{lid(local_), "/cal/work/a.ics", std::nullopt};
    struct Case {
        const char* name;
        bool move;
        // This is the step the item has really reached, while the next field is the step the
        // caller claims it has. They differ in "import twice", where the stored step has moved on,
        // and in "done again".
        Step at;
        Step from;
        Step to;
        std::optional<RemoteRef> receipt;
        std::string outcome;
        // The item row afterwards: state, target, attempts, fingerprint held.
        std::string row;
    };
    // Which pairs are allowed depends on the kind of job: a copy goes from verified to done, a
    // move has to pass source_deleted first. The pair is checked before the stored step: "done
    // again" claims Done on a verified item and gets the invalid-pair error, not the conflict.
    // Importing again from imported may renew the revision but not the id, and later steps take no
    // receipt. The fingerprint stays held, the final 1 in the row, until done turns it to 0.
    const std::vector<Case> cases = {
        {"import", false, Step::Staged, Step::Staged, Step::Imported, receipt("/cal/work/a.ics"),
         "ok", "imported:/cal/work/a.ics:0:1"},
        {"receipt of 4,096 bytes", false, Step::Staged, Step::Staged, Step::Imported,
         receipt(std::string(4096, 'x')), "ok", "imported:" + std::string(4096, 'x') + ":0:1"},
        {"receipt of 4,097 bytes", false, Step::Staged, Step::Staged, Step::Imported,
         receipt(std::string(4097, 'x')), bad_receipt, "staged:-:0:1"},
        {"empty receipt", false, Step::Staged, Step::Staged, Step::Imported, receipt(""),
         bad_receipt, "staged:-:0:1"},
        {"receipt with a tab", false, Step::Staged, Step::Staged, Step::Imported, receipt("a\tb"),
         bad_receipt, "staged:-:0:1"},
        {"receipt with U+0085", false, Step::Staged, Step::Staged, Step::Imported,
         receipt("a\u0085b"), bad_receipt, "staged:-:0:1"},
        {"receipt of another account", false, Step::Staged, Step::Staged, Step::Imported,
         other_account, bad_receipt, "staged:-:0:1"},
        {"import without receipt", false, Step::Staged, Step::Staged, Step::Imported, std::nullopt,
         bad_receipt, "staged:-:0:1"},
        {"staged to verified", false, Step::Staged, Step::Staged, Step::Verified, std::nullopt,
         bad_pair, "staged:-:0:1"},
        {"import twice", false, Step::Imported, Step::Staged, Step::Imported,
         receipt("/cal/work/b.ics"), changed, "imported:/cal/work/a.ics:0:1"},
        {"repair with a new revision", false, Step::Imported, Step::Imported, Step::Imported,
         receipt("/cal/work/a.ics", "r2"), "ok", "imported:/cal/work/a.ics:0:1"},
        {"repair with another id", false, Step::Imported, Step::Imported, Step::Imported,
         receipt("/cal/work/b.ics"), identity, "imported:/cal/work/a.ics:0:1"},
        {"verify with a receipt", false, Step::Imported, Step::Imported, Step::Verified,
         receipt("/cal/work/a.ics"), immutable, "imported:/cal/work/a.ics:0:1"},
        {"verify", false, Step::Imported, Step::Imported, Step::Verified, std::nullopt, "ok",
         "verified:/cal/work/a.ics:0:1"},
        {"copy done", false, Step::Verified, Step::Verified, Step::Done, std::nullopt, "ok",
         "done:/cal/work/a.ics:0:0"},
        {"copy source deleted", false, Step::Verified, Step::Verified, Step::SourceDeleted,
         std::nullopt, bad_pair, "verified:/cal/work/a.ics:0:1"},
        {"move done straight away", true, Step::Verified, Step::Verified, Step::Done, std::nullopt,
         bad_pair, "verified:/cal/work/a.ics:0:1"},
        {"move source deleted", true, Step::Verified, Step::Verified, Step::SourceDeleted,
         std::nullopt, "ok", "source_deleted:/cal/work/a.ics:0:1"},
        {"move done", true, Step::SourceDeleted, Step::SourceDeleted, Step::Done, std::nullopt,
         "ok", "done:/cal/work/a.ics:0:0"},
        {"move done with a receipt", true, Step::SourceDeleted, Step::SourceDeleted, Step::Done,
         receipt("/cal/work/a.ics"), immutable, "source_deleted:/cal/work/a.ics:0:1"},
        {"done again", false, Step::Verified, Step::Done, Step::Done, std::nullopt, bad_pair,
         "verified:/cal/work/a.ics:0:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = add_job(c.move ? "MoveEvents" : "CopyEvents");
        bring_to(job, c.at, c.move);
        EXPECT_EQ(outcome(step(job, c.from, c.to, c.receipt)), c.outcome);
        EXPECT_EQ(item_row(job), c.row);
        const auto after = plan(job);
        ASSERT_EQ(after.sources.size(), 1U);
        if (c.outcome == "ok") {
            EXPECT_EQ(after.sources[0].step, c.to);
            // The row shows the target's id alone, so the new revision of the repair case is
            // checked here. Steps without a receipt have no target to compare.
            if (c.receipt) {
                EXPECT_EQ(after.sources[0].target, c.receipt);
            }
        } else {
            // After a refusal the plan must still stand where bring_to left it.
            EXPECT_EQ(after.sources[0].step, c.at);
        }
    }
    // The job has one item, so index 1 is past its end and gives NotFound with no text.
    const auto job = add_job("CopyEvents");
    EXPECT_EQ(outcome(step(job, Step::Staged, Step::Imported, receipt("x"), 1)),
              refused(StoreErrorKind::NotFound, ""));
}

TEST_F(EventTransferSteps, AFailedAttemptStopsTheItem) {
    const auto job = add_job("CopyEvents", 2);
    // 600 scalar values of two bytes each: the first 512 are kept.
    std::string error;
    for (int i = 0; i < 600; ++i)
        error += "\u00e9";
    ASSERT_TRUE(et::advance(store(), job, 1, error).has_value());
    // The second failure raises the attempts to 2 and replaces the long error with the new one.
    ASSERT_TRUE(et::advance(store(), job, 1, "again").has_value());
    auto after = plan(job);
    EXPECT_EQ(after.sources[1].attempts, 2U);
    EXPECT_EQ(after.sources[1].error, "again");
    EXPECT_EQ(after.sources[1].step, Step::Staged);
    // The row says failed while the plan's step is still Staged, and the staged copy is still
    // held. A checkpoint from Staged is refused all the same, because a recorded failure closes
    // the item to further steps.
    EXPECT_EQ(item_row(job, 1), "failed:-:2:1");
    EXPECT_EQ(outcome(step(job, Step::Staged, Step::Imported, receipt("a"), 1)),
              refused(StoreErrorKind::Conflict, "Calendar transfer changed"));

    const auto other = add_job("CopyEvents");
    ASSERT_TRUE(et::advance(store(), other, 0, error).has_value());
    auto cut = plan(other).sources[0];
    // The limit counts characters, not bytes: 512 characters of two bytes are 1024 bytes. SQLite's
    // length() counts characters in text, so the query below gives 512 for the same error.
    EXPECT_EQ(cut.error, error.substr(0, 1024));
    EXPECT_EQ(cut.attempts, 1U);
    EXPECT_EQ(value<std::string>(fmt::format("SELECT failed||'/'||length(last_error) FROM jobs "
                                             "JOIN job_items ON job_id=id WHERE id={}",
                                             other)),
              "1/512");
    EXPECT_EQ(outcome(et::advance(store(), other, 1, "x")), refused(StoreErrorKind::NotFound, ""));
}

TEST_F(EventTransferSteps, ConfirmedMoveRemovesTheLocalSource) {
    // The source's stored body differs from the staged copy: nothing is removed.
    const auto changed = add_job("MoveEvents");
    bring_to(changed, Step::SourceDeleted, true);
    const auto source = plan(changed).sources[0].source.id.value();
    const auto other = blob("BEGIN:VCALENDAR edited");
    // The old body's reference is given back by hand to keep the counts true. This has to come
    // before the event is pointed at the new body, since the subquery finds the old hash through
    // the event.
    sql(
        fmt::format("UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT ical_blob_hash FROM "
                    "events WHERE id={})",
                    source));
    sql(fmt::format("UPDATE events SET ical_blob_hash=x'{}' WHERE id={}", hex_of(other), source));
    EXPECT_EQ(
        outcome(step(changed, Step::SourceDeleted, Step::Done)),
        refused(StoreErrorKind::Conflict, "Source appointment changed; refresh before cleanup"));
    // The refused step must leave the edited event in place.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM events WHERE id={}", source)), 1);

    // Already gone: the checkpoint goes through.
    const auto gone = add_job("MoveEvents");
    bring_to(gone, Step::SourceDeleted, true);
    const auto gone_id = plan(gone).sources[0].source.id.value();
    EXPECT_FALSE(events::delete_event(store(), gone_id).has_value());  // still held
    // delete_event has just refused, so the row is removed by plain SQL. Again the reference goes
    // first, while the event can still be asked for its hash.
    sql(
        fmt::format("UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT ical_blob_hash FROM "
                    "events WHERE id={})",
                    gone_id));
    sql(fmt::format("DELETE FROM events WHERE id={}", gone_id));
    EXPECT_EQ(outcome(step(gone, Step::SourceDeleted, Step::Done)), "ok");

    // A series master with occurrence rows of its own: the occurrences go first, in the same
    // write, each giving back its body.
    const auto series = add_job("MoveEvents");
    bring_to(series, Step::SourceDeleted, true);
    const auto master = plan(series).sources[0].source.id.value();
    // Adds events 100 and 101 with recurrence ids 20240501 and 20240502, the master's uid, and a
    // body of their own each.
    for (int i = 0; i < 2; ++i) {
        const auto body = blob(fmt::format("BEGIN:VCALENDAR occurrence {}", i));
        sql(
            fmt::format("INSERT INTO events(id,calendar_id,uid,recurrence_id,master_id,"
                        "ical_blob_hash,start_utc,end_utc) VALUES({},{},'uid-{}','2024050{}',{},"
                        "x'{}',0,60)",
                        100 + i, local_calendar_, master, i + 1, master, hex_of(body)));
    }
    EXPECT_EQ(outcome(step(series, Step::SourceDeleted, Step::Done)), "ok");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM events WHERE id={} OR master_id={}", master,
                                master)),
              0);
    // Looks for bodies that still count a reference though neither an event nor an item row names
    // them; the figure covers the earlier two jobs as well. The IS NOT NULL filters matter: with a
    // NULL in the list, NOT IN is never true and the count would be 0 whatever was left behind.
    EXPECT_EQ(count("SELECT count(*) FROM blobs WHERE refcount>0 AND hash NOT IN (SELECT "
                    "ical_blob_hash FROM events WHERE ical_blob_hash IS NOT NULL) AND hash NOT "
                    "IN (SELECT fingerprint FROM job_items WHERE fingerprint IS NOT NULL)"),
              0);
}

TEST_F(EventTransferSteps, SourceCheckComparesTheStoredEvent) {
    const auto job = add_job("MoveEvents", 3);
    // Loaded before the edits, to learn the ids of the source events. Item 0 stays as it was, item
    // 1 gets another revision and item 2 loses its event.
    const auto p = plan(job);
    sql(fmt::format("UPDATE events SET remote_rev='r9' WHERE id={}",
                    p.sources[1].source.id.value()));
    sql(
        fmt::format("UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT ical_blob_hash FROM "
                    "events WHERE id={})",
                    p.sources[2].source.id.value()));
    sql(fmt::format("DELETE FROM events WHERE id={}", p.sources[2].source.id.value()));
    EXPECT_EQ(outcome(et::check_source_unchanged(store(), job, 0)), "ok");
    // A new remote_rev alone counts as a change, even with the same body.
    EXPECT_EQ(outcome(et::check_source_unchanged(store(), job, 1)),
              refused(StoreErrorKind::Conflict, "Source appointment changed during transfer"));
    EXPECT_EQ(outcome(et::check_source_unchanged(store(), job, 2)),
              refused(StoreErrorKind::NotFound, ""));
    // Index 3 is past the last item and gives the same answer as an event that is gone.
    EXPECT_EQ(outcome(et::check_source_unchanged(store(), job, 3)),
              refused(StoreErrorKind::NotFound, ""));
}

TEST_F(EventTransferSteps, DestinationIsRecordedAsALocalEvent) {
    const auto job = add_job("CopyEvents", 2);
    const auto uid = plan(job).sources[0].source.uid;
    auto fields = event_fields(uid, 3600, 7200);
    const std::string first = "BEGIN:VCALENDAR destination 1";
    const std::string second = "BEGIN:VCALENDAR destination 2";

    // Item 0 is still staged, so there is no receipt to take the remote id and revision from.
    EXPECT_EQ(outcome(et::record_destination(store(), job, 0, bytes_of(first), fields)),
              refused(StoreErrorKind::Conflict, "Destination has not been imported"));
    ASSERT_TRUE(
        step(job, Step::Staged, Step::Imported, receipt("/cal/work/a.ics", "e1")).has_value());
    // The event fetched from the server has to carry the source's uid; with another uid nothing is
    // recorded.
    auto wrong = fields;
    wrong.uid = "someone-else";
    EXPECT_EQ(outcome(et::record_destination(store(), job, 0, bytes_of(first), wrong)),
              refused(StoreErrorKind::Conflict, "Destination UID changed"));

    // No event of the target calendar has the receipt's id: a new row.
    ASSERT_EQ(outcome(et::record_destination(store(), job, 0, bytes_of(first), fields)), "ok");
    // Reads the calendar's event as one string with the id in front. This works because the target
    // calendar holds a single event in this test.
    const auto row = fmt::format(
        "SELECT id||'|'||uid||'|'||remote_id||'|'||remote_rev||'|'||start_utc||'|'||"
        "coalesce(recurrence_id,'-')||'|'||hex(ical_blob_hash) FROM events WHERE calendar_id={}",
        target_calendar_);
    const auto inserted = value<std::string>(row);
    const auto first_hash = hex_of(blobs::digest_of(bytes_of(first)));
    // The id is chosen by the store, so the comparison starts at the first '|'. SQLite's hex()
    // writes capitals, hence upper().
    EXPECT_EQ(inserted.substr(inserted.find('|')),
              fmt::format("|{}|/cal/work/a.ics|e1|3600|-|{}", uid, upper(first_hash)));

    // Recorded again after a resume with a newer copy: the same row, its old body given back.
    fields.recurrence_id = "20240501T090000Z";
    ASSERT_EQ(outcome(et::record_destination(store(), job, 0, bytes_of(second), fields)), "ok");
    const auto reused = value<std::string>(row);
    // The text before the first '|' is the id; if it is equal, the row was updated and not
    // replaced.
    EXPECT_EQ(reused.substr(0, reused.find('|')), inserted.substr(0, inserted.find('|')));
    EXPECT_NE(reused.find("|20240501T090000Z|"), std::string::npos);
    // The first body has lost its one holder and the second has gained one, so recording twice
    // neither leaks a reference nor takes one too many.
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of(first))), 0);
    EXPECT_EQ(refcount(blobs::digest_of(bytes_of(second))), 1);
    EXPECT_EQ(
        count(fmt::format("SELECT count(*) FROM events WHERE calendar_id={}", target_calendar_)),
        1);
    // The plan is not rewritten.
    EXPECT_EQ(plan(job).sources[0].step, Step::Imported);
}

TEST_F(EventTransferSteps, FinishingSettlesTheJob) {
    // Running with an item still open: nothing changes.
    const auto open = add_job("CopyEvents", 2);
    sql(fmt::format("UPDATE jobs SET state='running' WHERE id={}", open));
    bring_to(open, Step::Verified, false);
    ASSERT_TRUE(step(open, Step::Verified, Step::Done).has_value());
    ASSERT_TRUE(
        step(open, Step::Staged, Step::Imported, receipt("/cal/work/b.ics"), 1).has_value());
    ASSERT_TRUE(step(open, Step::Imported, Step::Verified, std::nullopt, 1).has_value());
    // The answer tells the runner whether the job is settled. Item 0 is done but item 1 is only
    // verified, so it is false, and false is not an error.
    auto unsettled = et::finish_job(store(), open);
    ASSERT_TRUE(unsettled.has_value());
    EXPECT_FALSE(*unsettled);
    EXPECT_EQ(value<std::string>(fmt::format("SELECT state FROM jobs WHERE id={}", open)),
              "running");

    // Every item final, one of them failed: done with the summary, and the failed item's
    // staged copy is given back so that its source can be edited again.
    const auto failed = add_job("MoveEvents", 2);
    bring_to(failed, Step::SourceDeleted, true);
    ASSERT_TRUE(step(failed, Step::SourceDeleted, Step::Done).has_value());
    // Item 1 fails while staged, which makes it final without having been transferred.
    ASSERT_TRUE(et::advance(store(), failed, 1, "Server refused").has_value());
    const auto held = plan(failed).sources[1].source.id.value();
    // The staged copy still holds the source, so it cannot be deleted yet. The same call goes
    // through after finish_job has released the copy.
    EXPECT_FALSE(events::delete_event(store(), held).has_value());
    auto settled = et::finish_job(store(), failed);
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(*settled);
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT state||'|'||error||'|'||failed FROM jobs WHERE id={}", failed)),
              "done|Some appointments were not transferred. Review the details.|1");
    EXPECT_EQ(item_row(failed, 1), "failed:-:1:0");
    EXPECT_TRUE(events::delete_event(store(), held).has_value());

    // Cancelled: open and failed items are skipped, done ones stay; the job stays cancelled.
    const auto cancelled = add_job("CopyEvents", 3);
    bring_to(cancelled, Step::Verified, false);
    ASSERT_TRUE(step(cancelled, Step::Verified, Step::Done).has_value());
    ASSERT_TRUE(
        step(cancelled, Step::Staged, Step::Imported, receipt("/cal/work/b.ics"), 1).has_value());
    // The three items are now done, imported and failed, one for each way that cancelling can
    // treat them.
    ASSERT_TRUE(et::advance(store(), cancelled, 2, "Server refused").has_value());
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", cancelled));
    auto stopped = et::finish_job(store(), cancelled);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(*stopped);
    auto after = plan(cancelled);
    EXPECT_EQ(after.sources[0].step, Step::Done);
    EXPECT_EQ(after.sources[1].step, Step::Skipped);
    EXPECT_EQ(after.sources[2].step, Step::Skipped);
    EXPECT_FALSE(after.sources[2].error.has_value());
    // Reads cancelled, done 1, skipped 2, failed 0: the failed item moves over to the skipped
    // count and loses its error.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT state||done||skipped||failed FROM jobs WHERE id={}", cancelled)),
              "cancelled120");
    // A skipped item gives back its staged copy but keeps the target id, since the imported copy
    // was already recorded for it.
    EXPECT_EQ(item_row(cancelled, 1), "skipped:/cal/work/b.ics:0:0");

    // A confirmed removal still open refuses the cancellation and writes nothing.
    const auto confirmed = add_job("MoveEvents", 2);
    bring_to(confirmed, Step::SourceDeleted, true);
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", confirmed));
    // finish_job returns a bool on success, while outcome() takes a result without a value; the
    // lambda passes on the error alone.
    EXPECT_EQ(outcome([&]() -> StoreResult<void> {
                  auto r = et::finish_job(store(), confirmed);
                  if (!r)
                      return std::unexpected(r.error());
                  return {};
              }()),
              refused(StoreErrorKind::Conflict, "Finish confirmed deletion before cancellation"));
    // Item 1 could have been skipped by itself. That it is still staged with its copy held shows
    // that the refusal comes before anything is written.
    EXPECT_EQ(item_row(confirmed, 1), "staged:-:0:1");

    // Paused with an open item: settled as far as the runner is concerned.
    const auto paused = add_job("CopyEvents");
    sql(fmt::format("UPDATE jobs SET state='paused' WHERE id={}", paused));
    auto left = et::finish_job(store(), paused);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(*left);
    EXPECT_EQ(value<std::string>(fmt::format("SELECT state FROM jobs WHERE id={}", paused)),
              "paused");
}

TEST_F(EventTransferSteps, StartAndPauseTouchOnlyActiveJobs) {
    const auto queued = add_job("CopyEvents");
    const auto paused = add_job("MoveEvents");
    sql(fmt::format("UPDATE jobs SET state='paused',error='kept' WHERE id={}", paused));
    // Subscribed after the jobs are set up, so the changes read below come from the two start_job
    // calls.
    auto changes = store().changes().subscribe();
    ASSERT_TRUE(et::start_job(store(), queued).has_value());
    // Starting a paused job succeeds but leaves its state and error alone. It still announces the
    // same three changes as the job that did start, which is why the expected list repeats itself.
    ASSERT_TRUE(et::start_job(store(), paused).has_value());
    EXPECT_EQ(value<std::string>(fmt::format("SELECT state FROM jobs WHERE id={}", queued)),
              "running");
    EXPECT_EQ(
        value<std::string>(fmt::format("SELECT state||'|'||error FROM jobs WHERE id={}", paused)),
        "paused|kept");
    // A job change for the destination, then an event change for each account in id order.
    std::vector<std::string> seen;
    // Takes what is waiting and stops when the queue is empty; entries without a change in them
    // are passed over. Each is noted as entity:account:number of ids.
    while (auto change = changes.try_recv())
        if (change->has_value())
            seen.push_back(fmt::format("{}:{}:{}", static_cast<int>((*change)->entity),
                                       (*change)->account_id, (*change)->ids.size()));
    // The account ids come from the store, so their order is worked out here and not assumed.
    const auto first = std::min(local_, destination_);
    const auto second = std::max(local_, destination_);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        fmt::format("6:{}:1", destination_), fmt::format("2:{}:0", first),
                        fmt::format("2:{}:0", second), fmt::format("6:{}:1", destination_),
                        fmt::format("2:{}:0", first), fmt::format("2:{}:0", second)}));

    // The reason given for the pause is stored as the job's error.
    ASSERT_TRUE(et::pause_job(store(), queued, "The account is unavailable.").has_value());
    EXPECT_EQ(
        value<std::string>(fmt::format("SELECT state||'|'||error FROM jobs WHERE id={}", queued)),
        "paused|The account is unavailable.");

    // A job of another kind, added to show that start_job checks the kind as reading a plan does.
    // Id 98 below has no row at all.
    sql("INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "VALUES(99,'\"CopyMessages\"','{}','{}',0,0)");
    EXPECT_EQ(outcome(et::start_job(store(), 99)),
              refused(StoreErrorKind::Invalid, "Not a calendar transfer"));
    EXPECT_EQ(outcome(et::start_job(store(), 98)), refused(StoreErrorKind::NotFound, ""));
}

}  // namespace
}  // namespace quillmere::store::testing
