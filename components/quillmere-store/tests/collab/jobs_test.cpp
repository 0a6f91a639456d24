/*
 * Checks how transfer jobs are read, paged and updated, and how a job item gives back its blob
 * reference. Rows are mostly written with raw SQL and read through the library, so the stored text
 * form is pinned by the tests and not by the library's own writer. Damaged columns must surface as
 * SQL errors, distinct from the NotFound given for an absent job. Tests that hold the store's
 * writer pass its connection to the functions under test.
 */
#include "quillmere/store/jobs.hpp"

#include <gtest/gtest.h>

#include "collab_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Jobs : public CollabFixture {
  protected:
    // A job row written as the job runner's codecs store it.
    void add_job(std::int64_t id, std::string_view kind_text, std::string_view state = "queued",
                 std::string_view options = "{}") {
        // Doubled braces are how fmt writes a literal brace. The account id is stored as JSON
        // text, not as a number, and the same scope serves as source and target.
        const std::string scope =
            fmt::format(R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],)"
                        R"("addressbook_ids":[],"recursive":false}})",
                        local_);
        // The kind column holds a JSON string, so kind_text must bring its own double quotes, as
        // in "\"CopyMessages\"". The state is a plain word without them.
        sql(
            fmt::format("INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,"
                        "created_at,updated_at) VALUES({},'{}','{}','{}','{}','{}',100,200)",
                        id, kind_text, scope, scope, options, state));
    }
};

TEST_F(Jobs, DecodingAndPaging) {
    add_job(1, "\"CopyMessages\"", "running", R"({"plan":[1,2]})");
    auto job = transfers::get_job(store(), 1);
    ASSERT_TRUE(job.has_value()) << job.error().debug_text();
    EXPECT_EQ(job->kind, records::JobKind::CopyMessages);
    EXPECT_EQ(job->state, records::JobState::Running);
    EXPECT_EQ(job->source.account_id.value(), local_);
    EXPECT_EQ(job->options["plan"][1], 2);
    EXPECT_EQ(job->created_at.time_since_epoch().count(), 100);

    // Copies job 1 to the ids 2 to 600, which makes 600 jobs, all but the first created at 0.
    sql("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<600) "
        "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "SELECT i,kind,source_json,target_json,0,0 FROM n, jobs WHERE jobs.id=1");
    // A limit of 1000 is cut to 500. The page starts at id 600 although job 1 has the latest
    // created_at, so the newest creation time does not decide what comes first.
    auto page = transfers::list_jobs(store(), 0, 1000);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->size(), 500u);
    EXPECT_EQ(page->front().id.value(), 600);
    EXPECT_TRUE(transfers::list_jobs(store(), 0, 0)->empty());
    EXPECT_EQ(transfers::list_jobs(store(), 599, 1)->front().id.value(), 1);

    // Columns that do not decode fail the row, never read as a missing job.
    struct Case {
        const char* name;
        std::string_view column;
        std::string_view value;
        sqlite::Condition condition;
    };
    // The state CHECK admits only the six names; let the decoder see one it refuses.
    sql("PRAGMA ignore_check_constraints=1");
    // The values are SQL literals. The kind fails for want of its JSON quotes, the state because
    // names are matched with their letter case, and the counter because it may not be negative.
    for (const auto& c :
         {Case{"bare kind word", "kind", "'CopyMessages'", sqlite::Condition::Conversion},
          Case{"unknown state", "state", "'Queued'", sqlite::Condition::Conversion},
          Case{"negative counter", "total", "-1", sqlite::Condition::OutOfRange},
          Case{"options not JSON", "options_json", "'{'", sqlite::Condition::Conversion}}) {
        SCOPED_TRACE(c.name);
        sql(fmt::format("UPDATE jobs SET {}={} WHERE id=1", c.column, c.value));
        auto bad = transfers::get_job(store(), 1);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().kind(), StoreErrorKind::Sql);
        EXPECT_EQ(bad.error().sql_error().condition, c.condition);
        // One bad row fails the page that contains it; it is not left out silently. Offset 599 of
        // 600 rows reaches job 1.
        EXPECT_FALSE(transfers::list_jobs(store(), 599, 1).has_value());  // the oldest row
        // Restores the four columns so that the next case meets one damaged column and not two.
        sql("UPDATE jobs SET kind='\"CopyMessages\"',state='running',total=0,options_json='{}' "
            "WHERE id=1");
    }
}

// The check a runner makes before each item reads the state column only: options that no
// longer decode (or are large) do not touch it, a state name it does not know fails it.
TEST_F(Jobs, TheStateIsReadWithoutTheOptions) {
    auto missing = transfers::get_job_state(store(), 3);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);

    // The options are a lone brace, which is not JSON, so reading the whole job fails below while
    // reading its state succeeds.
    add_job(3, "\"ImportFile\"", "paused", "{");
    auto paused = transfers::get_job_state(store(), 3);
    ASSERT_TRUE(paused.has_value()) << paused.error().debug_text();
    EXPECT_EQ(*paused, records::JobState::Paused);
    EXPECT_FALSE(transfers::get_job(store(), 3).has_value());

    sql("UPDATE jobs SET state='cancelled' WHERE id=3");
    EXPECT_EQ(transfers::get_job_state(store(), 3).value(), records::JobState::Cancelled);

    // Lets the capitalised name past the table's own CHECK so that the decoder has to refuse it.
    sql("PRAGMA ignore_check_constraints=1");
    sql("UPDATE jobs SET state='Running' WHERE id=3");
    auto unknown = transfers::get_job_state(store(), 3);
    ASSERT_FALSE(unknown.has_value());
    // Being Sql and not NotFound, the error lets a caller tell a damaged row from a job that is
    // gone.
    EXPECT_EQ(unknown.error().kind(), StoreErrorKind::Sql);
}

TEST_F(Jobs, UpdatesOfMissingAndPresentJobs) {
    // Subscribed before the failing calls, so that a change announced by either of them would be
    // waiting at the check below.
    auto changes = store().changes().subscribe();
    auto missing = transfers::update_job(store(), 5, records::JobState::Done, {1, 1, 0, 0}, "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
    auto no_options = transfers::save_job_options(store(), 5, lib::JsonValue::object());
    ASSERT_FALSE(no_options.has_value());
    EXPECT_EQ(no_options.error().kind(), StoreErrorKind::NotFound);
    EXPECT_FALSE(changes.try_recv().has_value());

    add_job(5, "\"MoveMessages\"");
    ASSERT_TRUE(
        transfers::update_job(store(), 5, records::JobState::Failed, {4, 1, 2, 3}, "Disk full")
            .has_value());
    // The columns are joined in order: the counters {4, 1, 2, 3} are total, done, failed and
    // skipped, which gives "failed", then 4123, then the error text.
    EXPECT_EQ(value<std::string>("SELECT state||total||done||failed||skipped||error FROM jobs"),
              "failed4123Disk full");
    auto change = changes.try_recv();
    // There are two layers to check: whether anything was waiting, and whether it holds a change.
    ASSERT_TRUE(change.has_value() && change->has_value());
    EXPECT_EQ((*change)->entity, ChangeEntity::Job);
    EXPECT_EQ((*change)->account_id, local_);
    EXPECT_EQ((*change)->ids, (std::vector<std::int64_t>{5}));

    lib::JsonValue options = lib::JsonValue::object();
    // The keys go in as b, then a, but are stored as a, then b, so the saved text does not depend
    // on the order of insertion.
    options["b"] = 1;
    options["a"] = "x";
    ASSERT_TRUE(transfers::save_job_options(store(), 5, options).has_value());
    EXPECT_EQ(value<std::string>("SELECT options_json FROM jobs"), R"({"a":"x","b":1})");
}

// Releasing is safe to repeat: the second call for item 0 and the call for item 9, which does not
// exist, succeed and change nothing.
TEST_F(Jobs, ReleasingAnItemFingerprintOnce) {
    add_job(4, "\"CopyEvents\"");
    const auto staged = blob("staged");
    // Two items share one blob, so it needs a count of 2. The first release brings it to 1; a
    // second real release would bring it to 0.
    sql(fmt::format("UPDATE blobs SET refcount=2 WHERE hash=x'{}'", hex_of(staged)));
    sql(fmt::format(
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(4,0,'event',1,x'{}'),"
        "(4,1,'event',2,x'{}')",
        hex_of(staged), hex_of(staged)));
    auto w = store().writer();
    ASSERT_TRUE(transfers::release_item_fingerprint(w->connection(), 4, 0).has_value());
    ASSERT_TRUE(transfers::release_item_fingerprint(w->connection(), 4, 0).has_value());
    ASSERT_TRUE(transfers::release_item_fingerprint(w->connection(), 4, 9).has_value());
    // The hash is taken from item 1, whose fingerprint was not released. The query runs on the
    // writer's own connection, which sees its own changes even before a commit.
    EXPECT_EQ(one<std::int64_t>(w->connection(),
                                "SELECT refcount FROM blobs WHERE hash=(SELECT fingerprint FROM "
                                "job_items WHERE seq=1)"),
              1);
}

TEST_F(Jobs, SettingsKeysAndTransferSources) {
    sql("INSERT INTO settings(key,value_json) VALUES('local-mail-1:abc','1')");
    ASSERT_TRUE(settings::delete_key(store(), "local-mail-1:abc").has_value());
    // Deleting a key that is already gone counts as success, so callers need not check for it
    // first.
    ASSERT_TRUE(settings::delete_key(store(), "local-mail-1:abc").has_value());
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'local-mail-%'"), 0);

    // No transfer source exists for id 1. This comes back as an SQL error that is_no_rows
    // recognises.
    auto w = store().writer();
    auto none = transfers::transfer_source_of(w->connection(), 1);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().sql_error().is_no_rows());
}

}  // namespace
}  // namespace quillmere::store::testing
