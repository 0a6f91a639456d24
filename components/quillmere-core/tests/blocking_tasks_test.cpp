/*
 * Checks store jobs that run on the runtime's blocking threads while a coroutine waits for them.
 * Their results are layered: the outer one tells whether the job ran at all, the inner one what
 * the store answered. A job that has been handed over finishes even when its caller stops waiting.
 */
#include "quillmere/core/lib/blocking_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quillmere/core/lib/store_errors.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountStatus;

class BlockingTasksTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        open_store();
        AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = "alice@example.org";
        auto account = store::accounts::create_account(*store_, settings, std::nullopt);
        ASSERT_TRUE(account);
        id_.emplace(account->id);
    }

    AccountStatus status() {
        auto listed = store::accounts::list_accounts(*store_);
        EXPECT_TRUE(listed);
        // front() needs a listed account, which SetUp has created.
        return listed->front().status;
    }

    // Empty until SetUp has created the account; the tests dereference it without a check.
    std::optional<LocalId> id_;
};

TEST_F(BlockingTasksTest, StatusWriteFinishesAfterItsCallerHasGone) {
    // Optional, so the test can give the writer back midway with reset().
    std::optional<store::StoreWriter> writer;
    {
        auto taken = store_->writer();
        ASSERT_TRUE(taken);
        writer.emplace(std::move(*taken));
    }
    // The job waits for the writer the test holds; the caller stops waiting meanwhile.
    auto abandoned = runtime_.block_on(
        runtime::with_timeout(lib::store_account_status(runtime_.blocking(), *store_, *id_,
                                                        AccountStatus::auth_required()),
                              50ms));
    EXPECT_FALSE(abandoned);
    // The write cannot start while the test holds the writer, but reads still go through.
    EXPECT_EQ(status(), AccountStatus::offline());

    writer.reset();
    for (int i = 0; i < 300 && status() != AccountStatus::auth_required(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status(), AccountStatus::auth_required());
}

TEST_F(BlockingTasksTest, StoreFailuresComeBackForTheCallerToMap) {
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, id_->value()));
    auto settings =
        runtime_.block_on(lib::read_account_settings(runtime_.blocking(), *store_, *id_));
    ASSERT_TRUE(settings) << "the job ran: not a lost worker";
    ASSERT_FALSE(*settings);
    EXPECT_EQ(settings->error().kind(), store::StoreErrorKind::NotFound);
    EXPECT_EQ(lib::store_error_to_core_error(settings->error()),
              error_of(ErrorCode::NotFound, "Item not found", false));

    auto identity =
        runtime_.block_on(lib::read_microsoft_identity(runtime_.blocking(), *store_, *id_));
    // Three layers here: the job ran, the store answered, and the answer is that there is no
    // identity, although the account itself is gone.
    ASSERT_TRUE(identity && *identity);
    EXPECT_FALSE(**identity) << "no identity is no failure";

    // From here on no job can run, so the outer layer is the one that fails.
    runtime_.blocking().stop();
    auto lost = runtime_.block_on(
        lib::record_connection(runtime_.blocking(), *store_, *id_, ConnectionInfo{}));
    EXPECT_FALSE(lost);
}

}  // namespace
}  // namespace quillmere::core::testing
