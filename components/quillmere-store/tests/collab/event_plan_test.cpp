#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/event_transfers.hpp"

namespace quillmere::store::testing {
namespace {

using records::EventTransferItem;
using records::EventTransferPlan;
using records::EventTransferStep;

class EventPlans : public CollabFixture {
  protected:
    void SetUp() override {
        CollabFixture::SetUp();
        const auto text = blob("BEGIN:VCALENDAR source");
        sql(
            fmt::format("INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) "
                        "VALUES(1,{},'uid',x'{}',0,60)",
                        local_calendar_, hex_of(text)));
        auto event = events::get_event(store(), 1);
        ASSERT_TRUE(event.has_value());
        source_.emplace(std::move(*event));
    }
    EventTransferItem item(std::int64_t n) {
        auto e = *source_;
        e.id = lid(n);
        e.uid = fmt::format("uid-{}", n);
        return EventTransferItem{.source = std::move(e), .target = {}, .error = {}};
    }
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
    void add_job(std::int64_t id, std::string_view kind, std::string_view options) {
        auto w = store().writer();
        auto r = sql::execute(w->connection(),
                              "INSERT INTO jobs(id,kind,source_json,target_json,options_json,"
                              "created_at,updated_at) VALUES(?1,?2,'{}','{}',?3,0,0)",
                              id, std::string(kind), std::string(options));
        ASSERT_TRUE(r.has_value()) << r.error().debug_text();
    }
    StoreResult<std::pair<records::JobKind, EventTransferPlan>> read(std::int64_t id) {
        auto w = store().writer();
        return event_transfers::read_plan(w->connection(), id);
    }
};

TEST_F(EventPlans, ReadingChecksKindVersionAndSize) {
    std::string with_extra = text_of(plan_of(1));
    with_extra.insert(with_extra.size() - 1, R"(,"note":1)");
    struct Case {
        const char* name;
        std::string kind;
        std::string options;
        std::optional<StoreErrorKind> refused;
        std::string_view text;
    };
    const std::string unsupported = "Unsupported calendar transfer";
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
            EXPECT_EQ(text_of(r->second), c.options);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), *c.refused);
        EXPECT_EQ(r.error().text(), c.text);
    }
    auto missing = read(999);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(EventPlans, SavingProgressWritesCountsAndItemStates) {
    auto plan = plan_of(4);
    plan.sources[0].step = EventTransferStep::Done;
    plan.sources[0].target = records::RemoteRef{lid(local_), "dest-1", std::nullopt};
    plan.sources[1].step = EventTransferStep::Skipped;
    plan.sources[2].step = EventTransferStep::Staged;
    plan.sources[2].error = "Server refused";
    plan.sources[2].attempts = 3;
    plan.sources[3].step = EventTransferStep::Imported;
    add_job(1, "\"MoveEvents\"", text_of(plan_of(4)));
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<3) "
        "INSERT INTO job_items(job_id,seq,kind,local_id,state) SELECT 1,i,'event',i+1,'staged' "
        "FROM n");
    sql("UPDATE jobs SET total=4");
    {
        auto w = store().writer();
        ASSERT_TRUE(event_transfers::save_progress(w->connection(), 1, plan).has_value());
    }
    EXPECT_EQ(value<std::string>("SELECT total||done||failed||skipped FROM jobs"), "4111");
    EXPECT_EQ(value<std::string>("SELECT group_concat(state||':'||coalesce(target_remote_id,'-')||"
                                 "':'||attempts||':'||coalesce(last_error,'-'),' ') FROM "
                                 "(SELECT * FROM job_items ORDER BY seq)"),
              "done:dest-1:0:- skipped:-:0:- failed:-:3:Server refused imported:-:0:-");
    auto back = read(1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, plan);

    // Progress of a job without a row reports it and writes nothing.
    auto w = store().writer();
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
    auto found = event_transfers::find_event_by_remote_id(c, local_calendar_, "r-5");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, 5);
    EXPECT_EQ(found->second, sqlite::Bytes(text.begin(), text.end()));
    auto absent = event_transfers::find_event_by_remote_id(c, local_calendar_, "r-6");
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(absent.error().sql_error().is_no_rows());
    auto pair = events::blob_and_remote_id_of(c, 5, local_calendar_);
    ASSERT_TRUE(pair.has_value() && pair->has_value());
    EXPECT_EQ((*pair)->second, "r-5");
    EXPECT_FALSE(events::blob_and_remote_id_of(c, 5, local_calendar_ + 1)->has_value());
}

}  // namespace
}  // namespace quillmere::store::testing
