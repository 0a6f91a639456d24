/*
 * Checks that opening an account waits out a locked credential store: it says once that it is
 * waiting, tries again after each pause, withdraws the text once access is granted, and then
 * answers with the credentials. The opening runs as a task on the runtime, while the test thread
 * locks or unlocks the store, advances the manual clock and collects the broadcast statuses.
 */
#include "quillmere/core/scheduler/sign_in_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/core_fixture.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using scheduler::AccountSyncStatus;
using Opened = std::expected<scheduler::OpenedAccount, CoreError>;

// Gives up after about 10 s of real time, 2000 sleeps of 5 ms. The condition is asked once more at
// the end, so one that came true during the last sleep still counts.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(5ms);
    return done();
}

class SignInStatusTest : public StartedCoreFixture {
  protected:
    void SetUp() override {
        StartedCoreFixture::SetUp();
        alice_ =
            add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@example.org");
        target_.emplace(scheduler::StatusTarget{
            .store = core_->store,
            .account_id = alice_,
            .status = std::make_shared<scheduler::StatusChannel>(
                runtime::watch(sync::actor::plain_status(alice_, "connecting")).first),
            .events = events_,
            .pool = &core_->blocking(),
            .clock = clock_});
    }

    // Opens the account in a task of its own; `done` is set once it answered.
    void start_opening() {
        // The lambda captures nothing and takes all it needs by value. Its parameters are kept in
        // the coroutine's frame, while the closure itself is gone as soon as start_opening
        // returns.
        auto body = [](lib::Core core, std::shared_ptr<accounts::ProviderFactory> factory,
                       LocalId id, scheduler::StatusTarget target,
                       std::shared_ptr<std::optional<Opened>> out,
                       std::shared_ptr<std::atomic<bool>> done) -> runtime::Task<void> {
            auto opened = co_await scheduler::refresh_sign_in_status(
                std::move(core), std::move(factory), id, std::move(target));
            *out = std::move(opened);
            // Set after the answer is in place, so a test that has seen true may read `opened_`.
            done->store(true);
        };
        runtime_.spawn(body(*core_, factory_, alice_, *target_, opened_, done_));
    }

    // Drains the receiver, so each call returns only what was published since the call before.
    std::vector<AccountSyncStatus> heard() {
        std::vector<AccountSyncStatus> out;
        while (auto next = heard_.try_recv())
            if (*next)
                out.push_back(**next);
        return out;
    }

    LocalId alice_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    runtime::Broadcast<AccountSyncStatus> events_{scheduler::kAccountStatusSlots};
    // Declared after events_, because members are initialised in order and this one subscribes to
    // it.
    runtime::BroadcastReceiver<AccountSyncStatus> heard_ = events_.subscribe();
    std::optional<scheduler::StatusTarget> target_;
    std::shared_ptr<std::optional<Opened>> opened_ = std::make_shared<std::optional<Opened>>();
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SignInStatusTest, AnUnlockedStoreOpensAtOnceAndSaysNothing) {
    start_opening();
    ASSERT_TRUE(soon([&] { return done_->load(); }));
    ASSERT_TRUE(**opened_) << (*opened_)->error().message;
    ASSERT_NE((**opened_)->credentials.as_password(), nullptr);
    EXPECT_EQ((**opened_)->credentials.as_password()->password, "s3cret-pass");
    EXPECT_TRUE(heard().empty());
}

TEST_F(SignInStatusTest, WaitsForALockedCredentialStoreAndSaysSo) {
    secrets_->set_locked(true);
    start_opening();
    // Once the task waits on the clock, its first try is over and its status has been sent.
    ASSERT_TRUE(soon([&] { return clock_->waiting() >= 1; }));
    auto said = heard();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].status, "connecting");
    EXPECT_EQ(said[0].detail,
              "Waiting for access to saved credentials. Unlock your system credential store or "
              "approve its access prompt. Quillmere will continue automatically.");
    EXPECT_EQ(target_->status->borrow().detail, said[0].detail);

    // Still locked at the next try: it keeps waiting without saying it again.
    clock_->advance(scheduler::kCredentialAccessRetry);
    // Gives the woken task time to try again and go back to waiting before the clock is asked.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(soon([&] { return clock_->waiting() >= 1; }));
    EXPECT_FALSE(done_->load());
    EXPECT_TRUE(heard().empty());

    secrets_->set_locked(false);
    // Unlocking alone does not wake the task: 1 ms short of the pause it must still be unanswered.
    clock_->advance(scheduler::kCredentialAccessRetry - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done_->load()) << "asked again only after the pause";
    clock_->advance(1ms);
    ASSERT_TRUE(soon([&] { return done_->load(); }));
    ASSERT_TRUE(**opened_) << (*opened_)->error().message;
    ASSERT_NE((**opened_)->credentials.as_password(), nullptr);
    EXPECT_EQ((**opened_)->credentials.as_password()->username, "alice@example.org");
    // One new status in all: "connecting" again, this time without a detail, which replaces the
    // waiting text.
    said = heard();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].status, "connecting");
    EXPECT_EQ(said[0].detail, std::nullopt) << "access granted";
}

}  // namespace
}  // namespace quillmere::core::testing
