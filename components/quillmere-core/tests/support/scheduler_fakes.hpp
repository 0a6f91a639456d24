/*
 * Lets a test play both sides of the account scheduler: the step that opens an account and the
 * step that starts its actor. An open takes its outcome from a queue and yields a provider whose
 * connects draw on a second queue; the spawner then wraps such a provider in a task that idles
 * until told to finish. Queues and counters are shared, so they carry on from one provider to the
 * next. The test's view of an actor holds the provider and status sender weakly, so their expiry
 * shows that they have been released.
 */
#pragma once

// Stand-ins around the account scheduler: a synchronization actor the test drives by hand and
// an account opener whose outcomes (and whose providers' connect outcomes) the test scripts.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/runtime/notify.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {

using scheduler::AccountSyncStatus;
using ConnectOutcome = contracts::provider::ProviderResult<ConnectionInfo>;
using contracts::provider::ProviderHandle;

// Wraps the error so that it can stand in the same queue as successful outcomes.
inline ConnectOutcome refused(contracts::provider::ProviderError error) {
    return std::unexpected(std::move(error));
}

// A provider whose connects answer the scripted outcomes in turn, the last one repeating.
class ScriptedProvider final : public contracts::provider::AccountProvider {
  public:
    explicit ScriptedProvider(std::shared_ptr<std::deque<ConnectOutcome>> outcomes,
                              std::shared_ptr<std::atomic<int>> connects)
        : outcomes_(std::move(outcomes)), connects_(std::move(connects)) {}

    AccountKind kind() const override { return AccountKind::Imap; }
    contracts::provider::ProviderTask<ConnectionInfo> connect(Credentials,
                                                              AccountSettings) override {
        // Counted before the outcome is chosen, so refused connects count too. The counter is
        // shared, so it gives the total over all providers of one opener.
        ++*connects_;
        std::lock_guard guard(mutex_);
        // With a refusal and then a success queued, the first connect is refused and removes its
        // entry; the second and later ones succeed, because the last entry stays. An empty queue
        // means success with a default ConnectionInfo.
        ConnectOutcome next =
            outcomes_->empty() ? ConnectOutcome(ConnectionInfo{}) : outcomes_->front();
        if (outcomes_->size() > 1)
            outcomes_->pop_front();
        co_return next;
    }
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override {
        co_return contracts::provider::CapabilitySet{};
    }
    contracts::provider::MailProvider* as_mail() override { return nullptr; }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

  private:
    std::mutex mutex_;
    std::shared_ptr<std::deque<ConnectOutcome>> outcomes_;
    std::shared_ptr<std::atomic<int>> connects_;
};

// Opens accounts with ScriptedProviders; `open_failures` are answered first, one per pass.
struct ScriptedOpener {
    std::mutex mutex;
    std::deque<CoreError> open_failures;
    // One queue for all providers of this opener: an outcome used up by one is not offered to the
    // next.
    std::shared_ptr<std::deque<ConnectOutcome>> connects =
        std::make_shared<std::deque<ConnectOutcome>>();
    std::shared_ptr<std::atomic<int>> connect_calls = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> opens{0};
    // When set, the next open waits for it (once).
    std::shared_ptr<runtime::Notify> gate;

    // `self` must be the shared pointer that owns this object; the lambda keeps it alive. The
    // coroutine reads it from the lambda's captures, so the context has to outlive any open still
    // in progress.
    scheduler::ConnectionContext context(std::shared_ptr<ScriptedOpener> self) {
        return {.open = [self](std::shared_ptr<accounts::ProviderFactory>, LocalId,
                               scheduler::StatusTarget)
                    -> runtime::Task<std::expected<scheduler::OpenedAccount, CoreError>> {
            // Raised before the gate, so a test can see that an open has arrived while it is still
            // held there.
            ++self->opens;
            std::shared_ptr<runtime::Notify> gate;
            {
                std::lock_guard guard(self->mutex);
                // Taking the gate out under the lock makes exactly one open wait for it. The wait
                // happens after the lock is released, so other opens can go on.
                gate = std::exchange(self->gate, nullptr);
            }
            if (gate)
                co_await gate->notified();
            {
                // Looked at after the gate, so a test can hold an open, queue a failure under
                // `mutex`, and then let it go. With one failure queued, that open fails and the
                // next one gives an account.
                std::lock_guard guard(self->mutex);
                if (!self->open_failures.empty()) {
                    CoreError failure = self->open_failures.front();
                    self->open_failures.pop_front();
                    co_return std::unexpected(std::move(failure));
                }
            }
            AccountSettings settings;
            settings.kind = AccountKind::Imap;
            co_return scheduler::OpenedAccount{
                std::make_shared<ScriptedProvider>(self->connects, self->connect_calls),
                std::move(settings), Credentials{}};
        }};
    }
};

// One actor started by the scheduler, as the test sees it.
struct FakeActor {
    // Weak, so that the test's record of the actor does not keep the status channel open.
    std::weak_ptr<runtime::WatchSender<AccountSyncStatus>> sender;
    std::shared_ptr<runtime::Notify> run_now = std::make_shared<runtime::Notify>();
    std::shared_ptr<std::atomic<bool>> throttled = std::make_shared<std::atomic<bool>>(false);
    // Notifying this ends the actor's task, which then releases its sender and provider.
    std::shared_ptr<runtime::Notify> finish = std::make_shared<runtime::Notify>();
    std::weak_ptr<contracts::provider::AccountProvider> provider;
    LocalId account_id = LocalId::from_row_id(1).value();

    // Publishes `status` (and `detail`) as the actor's own.
    bool publish(std::string status, std::optional<std::string> detail = std::nullopt) const {
        // Holds the sender for the length of the send, so it cannot vanish halfway; false means
        // that the actor has already let it go.
        auto tx = sender.lock();
        if (!tx)
            return false;
        tx->send(sync::actor::plain_status(account_id, std::move(status), std::move(detail)));
        return true;
    }
    bool gone() const { return sender.expired(); }
};

// The actors' spawner: each actor holds its provider and its status channel's sending side
// until the test finishes it or the scheduler drops its handle.
class FakeActors {
  public:
    explicit FakeActors(runtime::Runtime& runtime) : runtime_(runtime) {}

    sync::actor::SpawnActor spawner() {
        // Captures `this`, so the FakeActors object and its runtime must outlive the spawner.
        return [this](store::Store, contracts::provider::ProviderHandle provider,
                      LocalId account_id) {
            auto actor = std::make_shared<FakeActor>();
            // The channel starts out at "syncing", so the receiver has a status before the test
            // publishes one.
            auto [tx, rx] = runtime::watch(sync::actor::plain_status(account_id, "syncing"));
            auto sender = std::make_shared<runtime::WatchSender<AccountSyncStatus>>(std::move(tx));
            actor->sender = sender;
            actor->provider = provider;
            actor->account_id = account_id;
            // The unnamed parameters are there to be owned: a coroutine keeps its parameters in
            // its frame until it is destroyed. As the lambda captures nothing, the task does not
            // depend on the local `body`.
            auto body = [](std::shared_ptr<runtime::WatchSender<AccountSyncStatus>>,
                           contracts::provider::ProviderHandle,
                           std::shared_ptr<runtime::Notify> finish) -> runtime::Task<void> {
                co_await finish->notified();
            };
            // Moving the sender leaves the task as its lasting owner, so gone() turns true once
            // the task has ended and its frame is freed.
            runtime::TaskHandle task =
                runtime_.spawn_owned(body(std::move(sender), std::move(provider), actor->finish));
            {
                std::lock_guard guard(mutex_);
                actors_.push_back(actor);
            }
            // The handle shares `run_now` and `throttled` with the FakeActor, so the test sees the
            // same signals as the scheduler.
            return sync::actor::SyncActorHandle(actor->run_now, actor->throttled, std::move(rx),
                                                std::move(task));
        };
    }

    // Counts the actors ever started: finished ones stay in the list, so indexes follow the order
    // of spawning and do not shift.
    std::size_t count() {
        std::lock_guard guard(mutex_);
        return actors_.size();
    }
    std::shared_ptr<FakeActor> at(std::size_t i) {
        std::lock_guard guard(mutex_);
        // Null for an actor not yet started, so a test can poll for it.
        return i < actors_.size() ? actors_[i] : nullptr;
    }

  private:
    runtime::Runtime& runtime_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeActor>> actors_;
};

}  // namespace quillmere::core::testing
