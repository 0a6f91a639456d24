#include <gtest/gtest.h>

#include <future>

#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/file_lock.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/content_cache.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;

class CoreStartTest : public CoreFixture {
  protected:
    std::vector<contracts::model::Account> accounts(const lib::Core& core) {
        auto listed = runtime_.block_on(lib::run_blocking(core));
        EXPECT_TRUE(listed) << listed.error().message;
        return listed ? *listed : std::vector<contracts::model::Account>{};
    }
};

TEST_F(CoreStartTest, FreshProfileInMigrationMode) {
    auto core = start_core();
    ASSERT_TRUE(core) << core.error().message;

    EXPECT_TRUE(std::filesystem::exists(profile_ / store::kDatabaseFile));
    const auto listed = accounts(*core);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].kind, AccountKind::Local);
    EXPECT_EQ(listed[0].display_name, store::accounts::kLocalFoldersName);
    EXPECT_EQ(core->local_account.id, listed[0].id);
    // The provider the start opened is kept for the jobs, with the account's fixed capabilities.
    ASSERT_NE(core->local_account.provider, nullptr);
    EXPECT_EQ(core->local_account.provider->account_id(), core->local_account.id);
    EXPECT_EQ(listed[0].capabilities, local::local_capabilities());

    EXPECT_FALSE(core->desktop);
    EXPECT_FALSE(core->background_work);
    EXPECT_FALSE(core->credentials->desktop);
    EXPECT_EQ(core->scheduler->factory(), factory_);
    EXPECT_TRUE(core->account_worker->started.load());
    // Nothing is scheduled in migration mode: no account has a scheduler slot.
    EXPECT_FALSE(scheduler::slot_status(*core->scheduler, core->local_account.id).value());
    EXPECT_TRUE(core->lifecycle->active);
    EXPECT_EQ(core->file_job_permit->available(), 1U);
    EXPECT_EQ(core->transfer_permit->available(), 1U);
    EXPECT_EQ(core->attachment_permit->available(), 1U);
    ASSERT_NE(core->image_downloader, nullptr);
    EXPECT_NE(core->image_downloader->fetcher, nullptr);
    EXPECT_EQ(core->image_downloader->permits->available(), 2U);
    EXPECT_TRUE(core->image_downloader->loads->loads.empty());
    EXPECT_EQ(core->send_queue_floor, 1U) << "no send queued: the sequence's next id";
}

TEST_F(CoreStartTest, GoogleSignInComesOnlyFromTheMigrationsRegistration) {
    auto registration = std::make_shared<const google_oauth::GoogleDesktopRegistration>(
        google_oauth::GoogleDesktopRegistration{
            .client_id = "1234-migration.apps.googleusercontent.com", .client_secret = "shh"});
    {
        auto core = start_core(lib::CoreMode::migration(registration));
        ASSERT_TRUE(core) << core.error().message;
        const auto& sign_in = core->credentials->google_sign_in;
        ASSERT_NE(sign_in, nullptr);
        EXPECT_EQ(core->credentials->google_client_id, registration->client_id);
        EXPECT_EQ(sign_in->registration.client_id, registration->client_id);
        EXPECT_EQ(sign_in->scopes, google_oauth::read_only_scopes());
        EXPECT_EQ(sign_in->profile_key, accounts::profile_key(core->store.dir()));
    }
    auto without = start_core(lib::CoreMode::migration());
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(without->credentials->google_sign_in, nullptr);
    EXPECT_FALSE(without->credentials->google_client_id);
}

TEST_F(CoreStartTest, ExistingProfileKeepsItsAccountsAndSwitchesSynchronisationOff) {
    LocalId imap = LocalId::parse("1").value();
    {
        auto store = store::Store::open(profile_);
        ASSERT_TRUE(store) << store.error().debug_text();
        imap = add_password_account(*store, *keychain_, AccountKind::Imap, "alice@example.org");
        ASSERT_TRUE(store::configuration::set_enabled(*store, true, std::nullopt));
    }
    for (int run = 0; run < 2; ++run) {
        auto core = start_core();
        ASSERT_TRUE(core) << core.error().message;
        const auto listed = accounts(*core);
        ASSERT_EQ(listed.size(), 2U) << "Local Folders once, on every start";
        EXPECT_EQ(listed[0].id, imap);
        EXPECT_EQ(listed[1].kind, AccountKind::Local);

        auto meta = store::configuration::read_meta(core->store);
        ASSERT_TRUE(meta);
        EXPECT_FALSE(meta->enabled);
        EXPECT_EQ(meta->state, "off");
    }
}

TEST_F(CoreStartTest, WaitsWhileAnotherOpeningHoldsTheStartupLock) {
    std::filesystem::create_directories(profile_);
    auto held = os::FileLock::try_lock(profile_ / store::kStartupLockFile);
    ASSERT_TRUE(held);

    auto started = std::async(std::launch::async, [&] { return start_core(); });
    EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
    held->unlock();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    auto core = started.get();
    ASSERT_TRUE(core) << core.error().message;
    EXPECT_EQ(accounts(*core).size(), 1U);
}

TEST_F(CoreStartTest, DesktopModeOpensTheStoreWithTheDesktopBudget) {
    for (int run = 0; run < 2; ++run) {
        auto core = start_core(lib::CoreMode::desktop());
        ASSERT_TRUE(core) << core.error().message;
        EXPECT_TRUE(core->desktop);
        EXPECT_EQ(accounts(*core).size(), 1U);
        auto status = store::content_cache::cache_status(core->store);
        ASSERT_TRUE(status && *status);
        EXPECT_EQ((*status)->limit, 26'843'545'600u);
        auto device = store::content_cache::usage_and_budget(core->store);
        ASSERT_TRUE(device);
        EXPECT_FALSE(*device);
    }

    auto mobile = runtime_.block_on(lib::start(runtime_, lib::CoreMode::migration(), profile_,
                                               keychain_, factory_, false, true));
    ASSERT_TRUE(mobile) << mobile.error().message;
    auto status = store::content_cache::cache_status(mobile->store);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->limit, 1'073'741'824u);
}

TEST_F(CoreStartTest, LostStorageWorkerIsReported) {
    const CoreError stopped = error_of(ErrorCode::Protocol, "Storage worker stopped", false);
    auto core = start_core();
    ASSERT_TRUE(core) << core.error().message;

    runtime_.blocking().stop();
    auto listed = runtime_.block_on(lib::run_blocking(*core));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), stopped);

    auto again = start_core();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), stopped);
}

}  // namespace
}  // namespace quillmere::core::testing
