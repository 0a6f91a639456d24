/*
 * Exercises the token cache shared by all grants, with a scripted refresher in place of the
 * network. A test queues answers per grant name and asks for a token, either blocking or through a
 * future. The state under test then answers from its cache, fails at once because the grant needs
 * a sign-in, or calls back into the refresher. A held step stops a refresh halfway, so that a
 * second caller or a removal can be started behind it before the test releases it. The refresher's
 * event list shows the order in which refreshes, stores and deletions took place, and expiry
 * follows a ManualClock.
 */
#include "quillmere/core/oauth/token_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::oauth {
namespace {

using testing::ManualClock;
using Answer = std::expected<os::Secret, CoreError>;
using Refreshed = std::expected<FreshToken, RefreshFailure<CoreError>>;

// Serves both as the error that callers pass to access_token and as the answer of a refresh with
// nothing scripted.
const CoreError kSignInAgain = CoreError::make(
    ErrorCode::AuthRequired, "Google access has expired or was revoked. Sign in again.", false);

// A refresher whose answers the test scripts, optionally held open until released. It reads
// and writes a keychain of its own, as the real refreshers do under the grant's lock.
class ScriptedRefresher {
  public:
    struct Step {
        Refreshed answer;
        bool hold = false;
    };

    // Steps for a name are used up in the order they were queued, one per refresh.
    void script(std::string name, Step step) {
        std::lock_guard guard(mutex_);
        steps_[name].push_back(std::move(step));
    }

    // Releases the held refresh of `name`.
    void release(const std::string& name) {
        std::lock_guard guard(mutex_);
        // The gate exists from the moment the refresh has reached its hold, so a test waits for
        // holding(name) before it releases.
        auto found = gates_.find(name);
        ASSERT_NE(found, gates_.end());
        (void)std::move(found->second).send(true);
        gates_.erase(found);
    }

    bool holding(const std::string& name) {
        std::lock_guard guard(mutex_);
        return gates_.contains(name);
    }

    int calls(const std::string& name) {
        std::lock_guard guard(mutex_);
        return calls_[name];
    }

    void log(std::string event) {
        std::lock_guard guard(mutex_);
        events.push_back(std::move(event));
    }

    // The event and the erase happen under one lock, so the list and the keychain agree on the
    // order of a deletion and a store.
    void delete_grant(const std::string& name) {
        std::lock_guard guard(mutex_);
        events.push_back("deleted " + name);
        keychain.erase(name);
    }

    runtime::Task<Refreshed> refresh(std::string name) {
        std::optional<runtime::OneshotReceiver<bool>> gate;
        // Stands when nothing is scripted: the refresh fails without marking the grant, so an
        // unexpected extra refresh shows up as an error as well as in calls().
        Step step{std::unexpected(RefreshFailure<CoreError>{kSignInAgain, false}), false};
        {
            std::lock_guard guard(mutex_);
            ++calls_[name];
            auto& queue = steps_[name];
            if (!queue.empty()) {
                step = std::move(queue.front());
                queue.erase(queue.begin());
            }
            // The gate is registered under the same lock as the call count and the event, so once
            // holding() is true both are already recorded.
            if (step.hold) {
                auto [sender, receiver] = runtime::oneshot<bool>();
                gates_.emplace(name, std::move(sender));
                gate.emplace(std::move(receiver));
            }
            events.push_back("refresh " + name);
        }
        // Awaited after the lock above is released. Suspending with mutex_ held would keep
        // release() from ever opening the gate.
        if (gate)
            co_await gate->recv();
        // The grant is written after the gate and on success alone, which leaves a window between
        // "refresh" and "stored" for a test to act in.
        if (step.answer) {
            std::lock_guard guard(mutex_);
            keychain[name] = "grant after refresh";
            events.push_back("stored " + name);
        }
        co_return step.answer;
    }

    // Public, and read by the tests without the mutex, so they look at these two once the
    // refreshes and removals they started have finished.
    std::map<std::string, std::string> keychain;
    std::vector<std::string> events;

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Step>> steps_;
    // Holds one gate per name, so a test can hold a single refresh of a grant at a time.
    std::map<std::string, runtime::OneshotSender<bool>> gates_;
    std::map<std::string, int> calls_;
};

Refreshed token(std::string_view text, int expires_in = 3600) {
    return FreshToken{os::Secret(text), std::chrono::seconds(expires_in)};
}

class TokenStateTest : public ::testing::Test {
  public:
    runtime::Task<Answer> ask(std::string name, std::string email = "ann@example.org") {
        // Copies `name` into the closure, which has to happen before the next statement moves it
        // away.
        auto refresh = [this, name] { return refresher_.refresh(name); };
        co_return co_await state_->access_token(std::move(name), std::optional(email),
                                                std::move(refresh), kSignInAgain);
    }

    Answer ask_now(std::string name, std::string email = "ann@example.org") {
        return rt_.block_on(ask(std::move(name), std::move(email)));
    }

    // Starts the request without blocking the test thread, which stays free to release a held
    // refresh. The coroutine keeps a plain pointer to the test object.
    std::future<Answer> ask_later(std::string name) {
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        rt_.spawn([](TokenStateTest* self, std::string n,
                     std::shared_ptr<std::promise<Answer>> p) -> runtime::Task<void> {
            p->set_value(co_await self->ask(std::move(n)));
        }(this, std::move(name), done));
        return answer;
    }

    void wait_for(const std::function<bool()>& condition) {
        // Polls for up to 20 seconds, then checks once more. A failure ends this function but not
        // the test that called it.
        for (int i = 0; i < 4000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(condition());
    }

    // The removal's step: delete from the refresher's keychain under the grant's lock.
    runtime::Task<std::expected<void, CoreError>> remove(std::string name) {
        auto delete_grant = [this, name]() -> runtime::Task<std::expected<void, CoreError>> {
            refresher_.delete_grant(name);
            co_return std::expected<void, CoreError>{};
        };
        co_return co_await state_->forget_grant(std::move(name), std::move(delete_grant),
                                                google_oauth::invalid_configuration());
    }

    void TearDown() override { rt_.shutdown(); }

    runtime::Runtime rt_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<GoogleTokenState> state_ = std::make_shared<GoogleTokenState>(clock_);
    ScriptedRefresher refresher_;
};

TEST_F(TokenStateTest, CachedUntilSixtySecondsBeforeExpiryAndRefreshedAtIt) {
    // Tokens are renewed 60 seconds before they expire, so a lifetime of 61 leaves one second of
    // use: still served at 999 ms, replaced at 1,000 ms.
    refresher_.script("a", {token("first", 61)});
    refresher_.script("a", {token("second")});
    EXPECT_EQ(ask_now("a")->bytes(), "first");
    clock_->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(ask_now("a")->bytes(), "first");
    EXPECT_EQ(refresher_.calls("a"), 1);
    clock_->advance(std::chrono::milliseconds(1));  // expires_at equals now
    EXPECT_EQ(ask_now("a")->bytes(), "second");
    EXPECT_EQ(refresher_.calls("a"), 2);
    // A lifetime of 60 seconds or less is handed out once and refreshed at the next call.
    state_->cache("b", "ann@example.org", {os::Secret("short"), std::chrono::seconds(60)});
    // 60 minus the 60-second margin leaves nothing, so the token cached above is already due and
    // this scripted one is fetched.
    refresher_.script("b", {token("b-new")});
    EXPECT_EQ(ask_now("b")->bytes(), "b-new");
}

TEST_F(TokenStateTest, TwoCallersOneRefresh) {
    refresher_.script("a", {token("shared"), /*hold=*/true});
    auto first = ask_later("a");
    wait_for([&] { return refresher_.holding("a"); });
    // Asked while the first refresh is held. One answer is scripted, so a second refresh would
    // return the sign-in error instead of "shared".
    auto second = ask_later("a");
    refresher_.release("a");
    EXPECT_EQ(first.get()->bytes(), "shared");
    EXPECT_EQ(second.get()->bytes(), "shared");
    EXPECT_EQ(refresher_.calls("a"), 1);
}

TEST_F(TokenStateTest, OneGrantsHeldRefreshDoesNotHoldAnother) {
    refresher_.script("a", {token("a-token"), /*hold=*/true});
    refresher_.script("b", {token("b-token")});
    refresher_.script("b", {token("b-again")});
    auto a = ask_later("a");
    wait_for([&] { return refresher_.holding("a"); });

    // ask_now blocks the test thread, and "a" is released further down, so if grants shared one
    // lock this call would never return.
    EXPECT_EQ(ask_now("b")->bytes(), "b-token");  // refresh of B
    EXPECT_EQ(ask_now("b")->bytes(), "b-token");  // look-up of B
    state_->invalidate("b", "b-token");
    EXPECT_EQ(ask_now("b")->bytes(), "b-again");
    refresher_.log("b done");
    refresher_.release("a");
    EXPECT_EQ(a.get()->bytes(), "a-token");
    // "refresh b" appears twice for three requests, as the second was served from the cache.
    // "stored a" comes last although its refresh began first.
    EXPECT_EQ(refresher_.events,
              (std::vector<std::string>{"refresh a", "refresh b", "stored b", "refresh b",
                                        "stored b", "b done", "stored a"}));
}

TEST_F(TokenStateTest, RefusedGrantFailsAtOnceUntilItsOwnSignIn) {
    // The `true` marks the grant as needing a sign-in. The second request is then refused from
    // that mark without reaching the refresher.
    refresher_.script("a", {std::unexpected(RefreshFailure<CoreError>{kSignInAgain, true})});
    EXPECT_EQ(ask_now("a"), Answer(std::unexpected(kSignInAgain)));
    EXPECT_EQ(ask_now("a"), Answer(std::unexpected(kSignInAgain)));
    EXPECT_EQ(refresher_.calls("a"), 1) << "no request while the grant needs a sign-in";

    // A refusal that does not mark the grant is answered without remembering it.
    const CoreError offline =
        CoreError::make(ErrorCode::Network, "Could not contact Google. Try again.", true);
    refresher_.script("b", {std::unexpected(RefreshFailure<CoreError>{offline, false})});
    refresher_.script("b", {token("b-token")});
    EXPECT_EQ(ask_now("b"), Answer(std::unexpected(offline)));
    EXPECT_EQ(ask_now("b")->bytes(), "b-token");

    // Another grant's sign-in leaves the mark; this grant's own clears it.
    auto write = [] {
        // The inner lambda captures nothing, so its coroutine does not depend on the closure,
        // which is gone once `write` returns.
        return []() -> runtime::Task<std::expected<void, CoreError>> {
            co_return std::expected<void, CoreError>{};
        }();
    };
    // Both sign-ins below pass the same starting number, and the second still succeeds, so storing
    // one grant's sign-in does not make another's stale.
    const std::uint64_t start = state_->generation();
    ASSERT_TRUE(rt_.block_on(state_->store_sign_in(
        "b", start, "ann@example.org", {os::Secret("b-signed"), std::chrono::seconds(3600)}, write,
        google_oauth::cancelled_by_credential_change())));
    EXPECT_TRUE(state_->needs_sign_in("a"));
    ASSERT_TRUE(rt_.block_on(state_->store_sign_in(
        "a", start, "ann@example.org", {os::Secret("a-signed"), std::chrono::seconds(3600)}, write,
        google_oauth::cancelled_by_credential_change())));
    EXPECT_FALSE(state_->needs_sign_in("a"));
    EXPECT_EQ(ask_now("a")->bytes(), "a-signed");
}

TEST_F(TokenStateTest, TokenCachedForAnotherAddressIsRefusedAndKept) {
    refresher_.script("a", {token("ann-token")});
    EXPECT_EQ(ask_now("a")->bytes(), "ann-token");
    // The address is compared before the cached token is handed out. A mismatch neither starts a
    // refresh nor drops the entry, as the request after it shows.
    EXPECT_EQ(ask_now("a", "bob@example.org"), Answer(std::unexpected(kSignInAgain)));
    EXPECT_EQ(refresher_.calls("a"), 1);
    EXPECT_EQ(ask_now("a")->bytes(), "ann-token");
}

TEST_F(TokenStateTest, SignInBegunBeforeACredentialChangeLoses) {
    const std::uint64_t start = state_->generation();
    // The generation is shared by all grants: removing "other" moves it on by one, and that is
    // enough to cancel a sign-in for "a" that began before.
    ASSERT_TRUE(rt_.block_on(remove("other")));
    EXPECT_EQ(state_->generation(), start + 1);
    bool wrote = false;
    auto write = [&wrote] {
        // Set as soon as `write` is called, even if the task it returns were never run, so a false
        // value shows that the check comes before the write.
        wrote = true;
        return []() -> runtime::Task<std::expected<void, CoreError>> {
            co_return std::expected<void, CoreError>{};
        }();
    };
    auto stored = rt_.block_on(state_->store_sign_in(
        "a", start, "ann@example.org", {os::Secret("late"), std::chrono::seconds(3600)}, write,
        google_oauth::cancelled_by_credential_change()));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              CoreError::make(ErrorCode::Cancelled,
                              "Google sign-in was cancelled by a credential change. Start again.",
                              false));
    EXPECT_FALSE(wrote) << "nothing is written";
    EXPECT_FALSE(state_->cached("a"));
}

TEST_F(TokenStateTest, RemovalDuringAHeldRefreshWinsInTheEnd) {
    refresher_.keychain["a"] = "grant";
    refresher_.script("a", {token("a-token"), /*hold=*/true});
    auto refreshing = ask_later("a");
    wait_for([&] { return refresher_.holding("a"); });

    auto removed = std::make_shared<std::promise<std::expected<void, CoreError>>>();
    auto removal = removed->get_future();
    rt_.spawn(
        [](TokenStateTest* self,
           std::shared_ptr<std::promise<std::expected<void, CoreError>>> p) -> runtime::Task<void> {
            p->set_value(co_await self->remove("a"));
        }(this, removed));
    // The removal needs the lock that the held refresh owns, so it must still be pending after 50
    // ms.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the removal waits for the grant's refresh";
    refresher_.release("a");
    // The refresh still hands its token to the caller that was waiting; the removal then clears
    // what it stored.
    EXPECT_TRUE(refreshing.get());
    EXPECT_TRUE(removal.get());

    EXPECT_FALSE(refresher_.keychain.contains("a")) << "the keychain entry stays deleted";
    EXPECT_FALSE(state_->cached("a")) << "the cache stays empty";
    // This order is the point of the test: had the deletion run first, the refresh would have
    // written the grant back afterwards.
    EXPECT_EQ(refresher_.events, (std::vector<std::string>{"refresh a", "stored a", "deleted a"}));
    // The removal leaves the grant marked as needing a sign-in, so this request fails without a
    // second refresh.
    EXPECT_EQ(ask_now("a"), Answer(std::unexpected(kSignInAgain)));
    EXPECT_EQ(refresher_.calls("a"), 1);
}

TEST_F(TokenStateTest, RemovingOneAccountKeepsTheOthers) {
    refresher_.script("a", {token("a-token")});
    refresher_.script("b", {token("b-token")});
    ASSERT_TRUE(ask_now("a"));
    ASSERT_TRUE(ask_now("b"));
    ASSERT_TRUE(rt_.block_on(remove("a")));
    EXPECT_FALSE(state_->cached("a"));
    EXPECT_TRUE(state_->needs_sign_in("a"));
    // Served from the cache: "b" has one scripted answer, already used, so a removal that emptied
    // the whole cache would turn this into an error.
    EXPECT_EQ(ask_now("b")->bytes(), "b-token");
    EXPECT_FALSE(state_->needs_sign_in("b"));
}

TEST_F(TokenStateTest, InvalidatingAnOlderTokenKeepsTheNewer) {
    state_->cache("a", "ann@example.org", {os::Secret("newer"), std::chrono::seconds(3600)});
    // The token text is compared with the cached one, so a caller reporting an old token cannot
    // throw away its replacement.
    state_->invalidate("a", "older");
    ASSERT_TRUE(state_->cached("a"));
    EXPECT_EQ(state_->cached("a")->access_token.bytes(), "newer");
    state_->invalidate("b", "newer");  // nothing cached there: nothing happens
    state_->invalidate("a", "newer");
    EXPECT_FALSE(state_->cached("a"));
}

}  // namespace
}  // namespace quillmere::core::oauth
