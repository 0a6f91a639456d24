// The run view and failure list computed from the journal.
#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

class ViewTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        run_ = create(plan({mail("INBOX", ref(2, "dst-inbox")), mail("Sent", ref(2, "dst-sent"))}));
    }
    std::string run_;
};

TEST_F(ViewTest, NewRunHasFourZeroKindsAndItsCollections) {
    auto view = ok(journal().run_view(run_));
    EXPECT_EQ(view.id, run_);
    EXPECT_EQ(view.source, id(1));
    EXPECT_EQ(view.target, id(2));
    EXPECT_EQ(view.state, journal::RunState::Running);
    EXPECT_EQ(view.phase, "inventory");
    EXPECT_EQ(view.source_email, "old@example.test");
    EXPECT_EQ(view.target_email, "new@example.test");
    EXPECT_FALSE(view.inventory_complete);
    EXPECT_EQ(view.counts, model::Counts{});
    ASSERT_EQ(view.kinds.size(), 4u);
    const DataKind order[] = {DataKind::Mail, DataKind::Calendar, DataKind::Contacts,
                              DataKind::Tasks};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(view.kinds[i].kind, order[i]);
        EXPECT_EQ(view.kinds[i].counts, model::Counts{});
    }
    EXPECT_EQ(view.collections_done, 0u);
    EXPECT_EQ(view.collections_total, 2u);
}

TEST_F(ViewTest, CountsFollowTheItemStates) {
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"),
                                       entry(DataKind::Mail, "c"), entry(DataKind::Mail, "d")},
                                      std::nullopt));
    exec(
        "UPDATE items SET state='verified',present=1,size=100 WHERE key='mail:a';"
        "UPDATE items SET state='verified',size=50,attachments=2 WHERE key='mail:b';"
        "UPDATE items SET state='failed',size=70,attachments=5,error='x' WHERE key='mail:c';"
        "UPDATE items SET size=999,attachments=9 WHERE key='mail:d'");
    auto view = ok(journal().run_view(run_));
    model::Counts expected{4, 2, 1, 1, 150, 2};
    EXPECT_EQ(view.kinds[0].counts, expected);
    EXPECT_EQ(view.counts, expected);
    EXPECT_EQ(view.kinds[1].counts, model::Counts{});
    EXPECT_EQ(view.collections_done, 1u);
    EXPECT_EQ(view.current_collection, "INBOX");
}

TEST_F(ViewTest, RunningInsideItsRetryWaitShowsAsWaiting) {
    auto now = journal::ops::now_seconds();
    struct Case {
        std::string_view stored;
        std::int64_t retry_at;
        journal::RunState shown;
    };
    const Case cases[] = {{"running", now + 30, journal::RunState::Waiting},
                          {"running", now - 30, journal::RunState::Running},
                          {"paused", now + 30, journal::RunState::Paused},
                          {"waiting", now - 30, journal::RunState::Waiting}};
    for (const auto& c : cases) {
        exec("UPDATE runs SET state='" + std::string(c.stored) +
             "',retry_at=" + std::to_string(c.retry_at));
        auto view = ok(journal().run_view(run_));
        EXPECT_EQ(view.state, c.shown) << c.stored;
        EXPECT_EQ(view.retry_at, c.retry_at);
        EXPECT_EQ(quoted("SELECT state FROM runs"), "'" + std::string(c.stored) + "'");
    }
}

TEST_F(ViewTest, UnreadableRetryInfoFailsTheView) {
    exec("UPDATE runs SET retry_info='{\"side\":1}'");
    EXPECT_EQ(error_of(journal().run_view(run_)), "Invalid migration record");
    exec("UPDATE runs SET retry_info=NULL");
    EXPECT_EQ(ok(journal().run_view(run_)).retry_info, std::nullopt);
}

TEST_F(ViewTest, FailuresInKeyOrderAndTheReport) {
    auto report = ok(journal().report(run_));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.scope, journal::kReportScope);
    EXPECT_EQ(report.scope.size(), 203u);
    EXPECT_EQ(report.run.id, run_);

    ok(journal().store_inventory_page(
        run_, "mail:INBOX", "INBOX",
        {entry(DataKind::Mail, "zeta"), entry(DataKind::Mail, "alpha")}, std::nullopt));
    ok(journal().finish_item(run_, "mail:zeta", std::string("Too large")));
    ok(journal().finish_item(run_, "mail:alpha", std::string("Import refused")));
    auto failures = ok(journal().failures(run_));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], (model::Failure{"mail", "alpha", "Import refused"}));
    EXPECT_EQ(failures[1], (model::Failure{"mail", "zeta", "Too large"}));
    EXPECT_EQ(ok(journal().report(run_)).failures, failures);
    EXPECT_TRUE(ok(journal().failures("77")).empty());

    exec("UPDATE items SET error=NULL WHERE key='mail:zeta'");
    EXPECT_EQ(error_of(journal().failures(run_)), unavailable());
    EXPECT_EQ(error_of(journal().report(run_)), unavailable());
    exec("UPDATE items SET error='x', source='{}' WHERE key='mail:zeta'");
    EXPECT_EQ(error_of(journal().failures(run_)), "Invalid migration record");
}

}  // namespace
}  // namespace quillmere::migration::testing
