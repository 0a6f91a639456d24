// One run whose stored plan no longer reads must not lock the user out of the others.
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "quillmere/store/sqlite.hpp"

namespace quillmere::app::testing {
namespace {

// Adds to the command fixture a way to damage a stored run behind the service's back.
class UnreadableRunTest : public CommandTest {
  protected:
    // Opens a second connection to the same database file. A lone brace is not complete JSON, so
    // the plan can no longer be parsed while the rest of the row stays intact. The id goes into
    // the statement as a bare number.
    void spoil_plan(const std::string& run) {
        auto conn = store::sqlite::Connection::open((profile_ / "migration.db").string());
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->exec("UPDATE runs SET plan='{' WHERE id=" + run).has_value());
    }
};

TEST_F(UnreadableRunTest, RunListSkipsItAndCancelEndsItSoANewRunCanStart) {
    auto source = add_account(AccountKind::Imap, "old@example.test");
    auto target = add_account(AccountKind::Tarvexo, "new@example.test");
    source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    target->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    // Left without its closing brace on purpose: the catalog call adds just that, while the start
    // calls add the selections, which bring the brace with them.
    const std::string pair =
        "{\"source\":\"" + id_text(source) + "\",\"target\":\"" + id_text(target) + "\"";
    const std::string selections = R"(,"selections":[{"key":"mail:inbox","target":null}]})";
    ASSERT_TRUE(call("migration_catalog", pair + "}").has_value());

    // An earlier run that completed, and the newest one, whose plan no longer reads.
    auto first = call("migration_start", pair + selections);
    ASSERT_TRUE(first.has_value()) << first.error().value;
    // Waits for the end of the first run, so that the later refusal can only be due to the second.
    ASSERT_TRUE(wait_until([&] {
        auto view = call("migration_status", R"({"id":"1"})");
        return view && member(*view, "state") == "\"completed\"";
    }));
    auto journal = service_->journal();
    // Created through the journal itself, which returns the id needed to spoil the plan.
    auto second = await(journal.create_run(inbox_plan(source->account(), target->account())));
    ASSERT_TRUE(second.has_value());
    spoil_plan(*second);

    auto runs = call("migration_runs", "{}");
    ASSERT_TRUE(runs.has_value()) << runs.error().value;
    auto listed = contracts::json::parse_value(*runs);
    ASSERT_TRUE(listed.has_value());
    // Two runs are stored but one is listed: the unreadable one is left out and the call still
    // succeeds.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"].dump(), "\"1\"");

    // The run missing from the list still counts as open, so a new start is refused.
    auto blocked = call("migration_start", pair + selections);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(member(blocked.error().value, "message"),
              "\"Finish or cancel the current migration first\"");
    // Cancelled by id alone; the answer may fail to show the run, the run is ended anyway.
    call("migration_control", "{\"id\":\"" + *second + "\",\"action\":\"cancel\"}");
    // The state is read from the journal, because the answer to the cancel is not relied on.
    auto state = await(journal.run_state(*second));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->state, contracts::migration::RunState::Cancelled);
    // The very request refused above must now go through.
    auto third = call("migration_start", pair + selections);
    ASSERT_TRUE(third.has_value()) << third.error().value;
    EXPECT_EQ(member(*third, "state"), "\"running\"");
}

}  // namespace
}  // namespace quillmere::app::testing
