/*
 * Carries one run from attempt to attempt until the journal no longer calls it working. run_task
 * reads the state, waits out any retry time and calls attempt_run, which opens both accounts and
 * hands them to the engine; a failure goes to suspend_after, which records it and sets the next
 * try. Open providers are cached by account in providers_, and the progress of a current attempt
 * is kept in activities_, from where show_activity lays it over the journal's view. Each of these
 * maps has its own mutex.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "quillmere/app/errors/to_core_error.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/core/accounts/refused_sign_in.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/net/traffic.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::app::service {

namespace {

using contracts::provider::ProviderHandle;

// A waiting task sleeps in steps of this length rather than until the retry time, so a run that is
// stopped or given another time meanwhile is noticed within about a second.
constexpr std::chrono::milliseconds kCheckPause{1000};
constexpr std::int64_t kRetryDelaySeconds = 30;

// A run the engine stopped for a sign-in names the side whose server refused it: that account
// shows the refusal until it connects again.
runtime::Task<void> note_refused_side(const migration::journal::MigrationJournal& journal,
                                      core::lib::Core core, std::string run_id,
                                      migration::model::Plan plan) {
    auto view = co_await journal.run_view(std::move(run_id));
    // Acts only on a run that the engine itself stopped for authentication; a view that cannot be
    // read is passed over in silence.
    if (!view || view->state != migration::journal::run_state::kAuthRequired || !view->retry_info ||
        view->retry_info->reason != "authentication")
        co_return;
    // Any side other than the source's text counts as the target.
    const migration::model::LocalId refused =
        view->retry_info->side == migration::journal::side_text(migration::journal::Side::Source)
            ? plan.source
            : plan.target;
    co_await core::accounts::record_refused_sign_in(std::move(core), refused);
}

}  // namespace

// run_id must be the normalised text that ensure_run_task uses as key, since the task erases its
// own entry by it.
runtime::Task<void> MigrationService::run_task(Handle service, std::string run_id) {
    for (;;) {
        std::optional<std::int64_t> retry_at;
        {
            // The guard covers the state check only. Keeping it through the sleep or the attempt
            // would block ensure_run_task and run_tasks for all runs.
            auto guard = co_await service->run_tasks_mutex_.lock();
            auto view = co_await service->journal_.run_view(run_id);
            // A failed read ends the task as well; the scanner starts another if the journal still
            // lists the run as active.
            if (!view || !migration::journal::is_working(view->state)) {
                // Ending is decided under the lock, so no ensure_run_task sees this entry live
                // after the task has given up on its run.
                service->run_tasks_.erase(run_id);
                co_return;
            }
            retry_at = view->retry_at;
        }
        // A retry time equal to the present second is due: with retry_at 1030 the task sleeps at
        // 1029 and goes on at 1030.
        if (retry_at && *retry_at > service->clock_->now_seconds()) {
            co_await service->clock_->sleep(kCheckPause);
            continue;
        }
        // Nothing returned means the engine came to its own end, whatever state it left; the next
        // turn of the loop reads that state from the journal.
        auto failure = co_await service->attempt_run(run_id);
        if (failure)
            co_await service->suspend_after(run_id, std::move(*failure));
    }
}

runtime::Task<std::optional<core::CoreError>> MigrationService::attempt_run(
    std::string run_id) const {
    auto plan = co_await journal_.load_plan(run_id);
    if (!plan)
        co_return errors::to_core_error(plan.error());
    auto source = co_await provider_for(plan->source);
    if (!source)
        co_return std::move(source.error());
    auto destination = co_await provider_for(plan->target);
    if (!destination)
        co_return std::move(destination.error());
    // The context takes the handles with it into the engine, so copies are kept for ending the
    // sessions afterwards.
    const ProviderHandle source_kept = *source;
    const ProviderHandle destination_kept = *destination;
    migration::engine::EngineContext context{journal_, std::move(*source), std::move(*destination),
                                             formats_, clock_};
    // One activity per attempt, shown for as long as the attempt lasts however it ends: a step
    // the engine left unended dies with its attempt.
    struct Shown {
        std::mutex& mutex;
        std::map<std::string, std::shared_ptr<migration::engine::RunActivity>>& shown;
        // Refers to the coroutine's own parameter, so run_id must not be moved from while shown is
        // alive.
        const std::string& run_id;
        std::shared_ptr<migration::engine::RunActivity> activity;
        void hide() {
            // A plain mutex, unlike the awaited ones: it is held briefly and never across a
            // co_await.
            std::lock_guard lock(mutex);
            // Removes the entry only if it is still this attempt's. After a first hide the pointer
            // is null and matches nothing, so the destructor's second call does no harm.
            if (auto found = shown.find(run_id); found != shown.end() && found->second == activity)
                shown.erase(found);
            activity.reset();
        }
        ~Shown() { hide(); }
    } shown{activities_mutex_, activities_, run_id,
            std::make_shared<migration::engine::RunActivity>()};
    context.activity = shown.activity;
    // Done before the activity is put in the map, so show_activity cannot ask for the traffic of
    // one that has not started counting.
    shown.activity->start_traffic(migration::engine::RunActivity::Clock::now(),
                                  quillmere::net::traffic_bytes());
    {
        std::lock_guard lock(activities_mutex_);
        activities_.insert_or_assign(run_id, shown.activity);
    }
    auto ran = co_await migration::engine::run(std::move(context), run_id);
    shown.hide();
    // The sessions the attempt kept open end as their protocol ends them, not by a dropped
    // connection; the next attempt signs in anew.
    co_await source_kept->end_sessions();
    co_await destination_kept->end_sessions();
    if (!ran)
        co_return errors::to_core_error(ran.error());
    co_await note_refused_side(journal_, core_, run_id, *plan);
    co_return std::nullopt;
}

runtime::Task<void> MigrationService::suspend_after(std::string run_id,
                                                    core::CoreError failure) const {
    // A refused sign-in gets no retry time, as trying again would meet the same refusal. Any other
    // failure at second 1000 is retried from 1030.
    const bool auth_required = core::accounts::is_refused_sign_in(failure);
    std::optional<std::int64_t> retry_at;
    if (!auth_required)
        retry_at = clock_->now_seconds() + kRetryDelaySeconds;
    // A failed suspension is dropped: the next state check decides what happens.
    auto suspended = co_await journal_.suspend_run(
        std::move(run_id), auth_required, std::move(failure.message), retry_at, std::nullopt);
    (void)suspended;
    // The whole cache is emptied, not just this run's two accounts, so other runs also open anew
    // at their next provider_for. Declared outside the block so that it outlives the guard.
    std::map<migration::model::LocalId, ProviderHandle> dropped;
    {
        auto guard = co_await providers_mutex_.lock();
        dropped.swap(providers_);
    }
    // The objects go here, outside the lock; other holders keep their shares.
}

std::shared_ptr<migration::engine::RunActivity> MigrationService::activity(
    const std::string& run_id) const {
    // The caller gets a share of its own, so the activity stays valid even if the attempt hides it
    // right after the lock is released. Null means no attempt is under way.
    std::lock_guard lock(activities_mutex_);
    auto found = activities_.find(run_id);
    return found == activities_.end() ? nullptr : found->second;
}

void MigrationService::show_activity(migration::model::RunView& view) const {
    // Cleared first, so that every early return below leaves no stale progress in the view.
    view.activity.reset();
    view.transfer.reset();
    if (view.state != migration::journal::run_state::kRunning)
        return;
    // Keyed as the run tasks are: "05" and "5" name one run.
    auto id = migration::model::LocalId::parse(view.id);
    auto kept = id ? activity(id->to_string()) : nullptr;
    if (!kept)
        return;
    const auto moved = kept->traffic(migration::engine::RunActivity::Clock::now(),
                                     quillmere::net::traffic_bytes());
    view.transfer = contracts::migration::Transfer{moved.bytes, moved.rate};
    // The items of a batch verified before the journal has them.
    if (auto counted = kept->counted()) {
        // The totals are summed again from the kinds, with the larger of journal and activity for
        // the kind in progress. With mail at 40 in the journal and 55 in the activity, and
        // calendar at 10, the total becomes 65; were the journal at 60, mail would stay at 60 and
        // never step back.
        view.counts.verified = 0;
        view.counts.already_present = 0;
        for (auto& entry : view.kinds) {
            if (entry.kind == counted->kind) {
                entry.counts.verified = std::max(entry.counts.verified, counted->verified);
                entry.counts.already_present =
                    std::max(entry.counts.already_present, counted->already_present);
            }
            view.counts.verified += entry.counts.verified;
            view.counts.already_present += entry.counts.already_present;
        }
    }
    // Without a current step the view still keeps the transfer and the counts set above.
    auto now = kept->now();
    if (!now)
        return;
    using Kind = migration::engine::RunActivity::Kind;
    using Shown = contracts::migration::ActivityKind;
    // Every kind besides Checking and Verifying is shown as Present.
    const Shown kind = now->kind == Kind::Checking    ? Shown::Checking
                       : now->kind == Kind::Verifying ? Shown::Verifying
                                                      : Shown::Present;
    view.activity = contracts::migration::Activity{kind, now->done, now->total};
}

MigrationService::Task<migration::model::Account> MigrationService::load_account(
    migration::model::LocalId id) const {
    auto accounts = co_await core::lib::run_blocking(core_);
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    auto found = std::find_if(accounts->begin(), accounts->end(),
                              [id](const migration::model::Account& a) { return a.id == id; });
    if (found == accounts->end())
        co_return std::unexpected(core::protocol_error(kAccountGone));
    co_return std::move(*found);
}

MigrationService::Task<ProviderHandle> MigrationService::open_provider(
    migration::model::LocalId id) const {
    // drop_providers takes a pair, so a single account is passed twice; the second lookup finds
    // nothing. The old provider leaves the cache even if the opening below fails.
    co_await drop_providers({id, id});
    auto opened = co_await runtime::with_timeout(core::accounts::open_provider(core_, id),
                                                 provider_deadline_);
    // The outer result tells only whether the deadline passed; an error from the opening itself is
    // in the inner one.
    if (!opened)
        co_return std::unexpected(core::protocol_error(kConnectionTimedOut));
    if (!*opened)
        co_return std::unexpected(std::move(opened->error()));
    ProviderHandle provider = std::move(**opened);
    // Takes a provider that another call may have stored while this one was opening. Declared
    // outside the block, it is let go after the mutex is released.
    ProviderHandle replaced;
    {
        auto guard = co_await providers_mutex_.lock();
        auto& slot = providers_[id];
        replaced = std::exchange(slot, provider);
    }
    co_return provider;
}

MigrationService::Task<ProviderHandle> MigrationService::provider_for(
    migration::model::LocalId id) const {
    {
        // Released before open_provider, which takes the same mutex and may last up to the
        // deadline. Only successes are cached, so after a failure the next call tries again.
        auto guard = co_await providers_mutex_.lock();
        auto found = providers_.find(id);
        if (found != providers_.end())
            co_return found->second;
    }
    auto opened = co_await open_provider(id);
    co_return opened;
}

runtime::Task<void> MigrationService::drop_providers(AccountPair accounts) const {
    // Declared ahead of the guard's block, so the handles moved here are destroyed once the mutex
    // is free.
    std::vector<ProviderHandle> dropped;
    {
        auto guard = co_await providers_mutex_.lock();
        for (const auto id : {accounts.first, accounts.second}) {
            if (auto found = providers_.find(id); found != providers_.end()) {
                dropped.push_back(std::move(found->second));
                providers_.erase(found);
            }
        }
    }
    // The objects go here, outside the lock.
}

}  // namespace quillmere::app::service
