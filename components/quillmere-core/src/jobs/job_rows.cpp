/*
 * Loads and updates job rows for the job runners. Each coroutine moves its store handle and
 * arguments into a lambda and awaits it on a blocking pool through lib::store_call, while
 * update_job_while_active calls the store directly on the caller's thread. That function and
 * record_failure publish a store change, and only after the store reports that a row was altered.
 * Store errors go back to the caller rather than being handled here.
 */
#include "quillmere/core/jobs/job_rows.hpp"

#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::core::jobs {

namespace {

void publish_job_change(const store::Store& store, std::int64_t id, LocalId account) {
    store::changes::publish(store, store::StoreChange{.folder_id = std::nullopt,
                                                      .ids = {id},
                                                      .account_id = account.value(),
                                                      .action = store::ChangeAction::Changed,
                                                      .entity = store::ChangeEntity::Job});
}

}  // namespace

// Paused counts as inactive along with Done, Failed and Cancelled, although a paused job can be
// queued again later.
bool job_is_active(JobState state) {
    return state == JobState::Queued || state == JobState::Running;
}

// Blocks on the store, so it belongs on a thread that may wait. True means the row was written and
// announced; false means it exists but is no longer active, so nothing was written.
store::StoreResult<bool> update_job_while_active(const store::Store& store, std::int64_t id,
                                                 LocalId account, JobState state, JobCounts counts,
                                                 std::optional<std::string> error) {
    auto changed = store::transfers::update_active_job(store, id, state, counts, std::move(error));
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    // An unchanged row has two possible causes, and a second read tells them apart. A job paused
    // between two progress writes still has a state, so the caller gets false; a missing row gives
    // the store's error.
    if (!*changed) {
        // Only a row that is gone fails; any other state just ends the runner's writes.
        if (auto state = store::transfers::get_job_state(store, id); !state)
            return std::unexpected(std::move(state.error()));
        return false;
    }
    publish_job_change(store, id, account);
    return true;
}

// The store and id are taken by value because the coroutine may suspend past the life of the
// caller's arguments. The pool is only referenced and has to outlive the task.
runtime::Task<std::expected<Job, CoreError>> load_job_row(runtime::BlockingPool& pool,
                                                          store::Store store, LocalId id) {
    auto read = [store = std::move(store), id] {
        return store::transfers::get_job(store, id.value());
    };
    co_return co_await lib::store_call(pool, std::move(read), lib::kStorageWorkerStopped);
}

runtime::Task<std::expected<JobState, CoreError>> load_job_state(runtime::BlockingPool& pool,
                                                                 store::Store store, LocalId id) {
    auto read = [store = std::move(store), id] {
        return store::transfers::get_job_state(store, id.value());
    };
    co_return co_await lib::store_call(pool, std::move(read), lib::kStorageWorkerStopped);
}

// Succeeds without publishing when the job was no longer active, so callers can't tell from the
// result whether the message was stored.
runtime::Task<std::expected<void, CoreError>> record_failure(runtime::BlockingPool& pool,
                                                             store::Store store, LocalId id,
                                                             std::string message) {
    auto record = [store = std::move(store), id,
                   message = std::move(message)]() -> store::StoreResult<void> {
        // Read for the account id that the change needs, and to report a missing row as an error.
        // Its state is not consulted: fail_active_job decides whether the job may still fail.
        auto job = store::transfers::get_job(store, id.value());
        if (!job)
            return std::unexpected(std::move(job.error()));
        // The counts stay as they stand; a pause, cancellation or settlement is kept.
        auto changed = store::transfers::fail_active_job(store, id.value(), message);
        if (!changed)
            return std::unexpected(std::move(changed.error()));
        if (*changed)
            publish_job_change(store, job->id.value(), job->target.account_id);
        return {};
    };
    co_return co_await lib::store_call(pool, std::move(record), lib::kStorageWorkerStopped);
}

// A missing row is an error here, not false. run_job_task ends on either.
runtime::Task<std::expected<bool, CoreError>> job_is_queued(runtime::BlockingPool& pool,
                                                            store::Store store, LocalId id) {
    auto read = [store = std::move(store), id]() -> store::StoreResult<bool> {
        auto job = store::transfers::get_job(store, id.value());
        if (!job)
            return std::unexpected(std::move(job.error()));
        return job->state == JobState::Queued;
    };
    co_return co_await lib::store_call(pool, std::move(read), lib::kStorageWorkerStopped);
}

// Passes the given counts to the store with the new state, so callers hand over those they just
// loaded; zeros would lose the progress of a restarted job.
runtime::Task<std::expected<void, CoreError>> mark_job_running(runtime::BlockingPool& pool,
                                                               store::Store store, LocalId id,
                                                               JobCounts counts) {
    auto mark = [store = std::move(store), id, counts] {
        return store::transfers::update_job(store, id.value(), JobState::Running, counts,
                                            std::nullopt);
    };
    co_return co_await lib::store_call(pool, std::move(mark), lib::kStorageWorkerStopped);
}

// Goes through control_job, not update_job, and so carries no counts. run_message_transfer calls
// it for a held job after reading the row again.
runtime::Task<std::expected<void, CoreError>> resume_held_job(runtime::BlockingPool& pool,
                                                              store::Store store, LocalId id) {
    auto resume = [store = std::move(store), id] {
        return store::transfers::control_job(store, id.value(), JobState::Queued);
    };
    co_return co_await lib::store_call(pool, std::move(resume), lib::kStorageWorkerStopped);
}

}  // namespace quillmere::core::jobs
