#include "quillmere/core/tasks/store_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "temp_store.hpp"

namespace quillmere::core::tasks {
namespace {

using contracts::model::AccountKind;

class StoreAndReportTasksTest : public ::testing::Test {
  protected:
    core::testing::TempStore temp{"core-store-tasks"};
    std::filesystem::path& dir = temp.dir;
    std::optional<store::Store>& store = temp.store;
    runtime::Runtime rt;
};

TEST_F(StoreAndReportTasksTest, SettingsOfPresentAndRemovedAccounts) {
    AccountSettings imap;
    imap.kind = AccountKind::Imap;
    imap.email = "alice@example.org";
    auto account = store::accounts::create_account(*store, imap, std::nullopt);
    ASSERT_TRUE(account);
    auto loaded = rt.block_on(load_account_settings(rt.blocking(), *store, account->id));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->email, "alice@example.org");

    ASSERT_TRUE(store::accounts::delete_account_rows(*store, account->id.value()));
    auto mapped = rt.block_on(load_account_settings(rt.blocking(), *store, account->id));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().code, ErrorCode::NotFound);
    auto raw = rt.block_on(read_stored_settings(rt.blocking(), *store, account->id));
    ASSERT_TRUE(raw.has_value());  // the job ran
    ASSERT_FALSE(raw->has_value());
    EXPECT_EQ(raw->error().kind(), store::StoreErrorKind::NotFound);

    auto profiles = rt.block_on(check_profile_choice(rt.blocking(), *store, {}));
    EXPECT_TRUE(profiles.has_value());
}

TEST_F(StoreAndReportTasksTest, ReportFileReplacesTheWholeContent) {
    auto path = dir / "report.json";
    std::ofstream(path) << std::string(1000, 'x');
    auto written = rt.block_on(write_report_file(rt.blocking(), path, "{\n  \"a\": 1\n}"));
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->has_value());
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "{\n  \"a\": 1\n}");

    auto failed = rt.block_on(write_report_file(rt.blocking(), dir / "missing" / "r.json", "x"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->has_value());
}

}  // namespace
}  // namespace quillmere::core::tasks
