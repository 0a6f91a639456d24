#include "quillmere/core/jobs/job_rows.hpp"

#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::core::jobs {

namespace {

std::string_view state_name(JobState state) {
    switch (state) {
        case JobState::Queued:
            return "queued";
        case JobState::Running:
            return "running";
        case JobState::Paused:
            return "paused";
        case JobState::Failed:
            return "failed";
        case JobState::Done:
            return "done";
        case JobState::Cancelled:
            return "cancelled";
    }
    return "failed";
}

void publish_job_change(const store::Store& store, std::int64_t id, LocalId account) {
    store::changes::publish(store, store::StoreChange{.folder_id = std::nullopt,
                                                      .ids = {id},
                                                      .account_id = account.value(),
                                                      .action = store::ChangeAction::Changed,
                                                      .entity = store::ChangeEntity::Job});
}

}  // namespace

bool job_is_active(JobState state) {
    return state == JobState::Queued || state == JobState::Running;
}

store::StoreResult<bool> update_job_while_active(const store::Store& store, std::int64_t id,
                                                 LocalId account, JobState state, JobCounts counts,
                                                 std::optional<std::string> error) {
    std::int64_t changed = 0;
    {
        auto writer = store.writer();
        if (!writer)
            return std::unexpected(std::move(writer.error()));
        auto updated = store::sql::execute(
            writer->connection(),
            "UPDATE jobs SET state=?1,total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
            "updated_at=unixepoch() WHERE id=?7 AND state IN('queued','running')",
            std::string(state_name(state)), std::int64_t{counts.total}, std::int64_t{counts.done},
            std::int64_t{counts.failed}, std::int64_t{counts.skipped}, error, id);
        if (!updated)
            return std::unexpected(std::move(updated.error()));
        changed = *updated;
    }
    if (changed == 0) {
        // Only a row that is gone fails; any other state just ends the runner's writes.
        if (auto state = store::transfers::get_job_state(store, id); !state)
            return std::unexpected(std::move(state.error()));
        return false;
    }
    publish_job_change(store, id, account);
    return true;
}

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

runtime::Task<std::expected<void, CoreError>> record_failure(runtime::BlockingPool& pool,
                                                             store::Store store, LocalId id,
                                                             std::string message) {
    auto record = [store = std::move(store), id,
                   message = std::move(message)]() -> store::StoreResult<void> {
        auto job = store::transfers::get_job(store, id.value());
        if (!job)
            return std::unexpected(std::move(job.error()));
        std::int64_t changed = 0;
        {
            auto writer = store.writer();
            if (!writer)
                return std::unexpected(std::move(writer.error()));
            // The counts stay as they stand; a pause, cancellation or settlement is kept.
            auto updated = store::sql::execute(
                writer->connection(),
                "UPDATE jobs SET state='failed',error=?1,updated_at=unixepoch() "
                "WHERE id=?2 AND state IN('queued','running','failed')",
                message, id.value());
            if (!updated)
                return std::unexpected(std::move(updated.error()));
            changed = *updated;
        }
        if (changed != 0)
            publish_job_change(store, job->id.value(), job->target.account_id);
        return {};
    };
    co_return co_await lib::store_call(pool, std::move(record), lib::kStorageWorkerStopped);
}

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

runtime::Task<std::expected<void, CoreError>> mark_job_running(runtime::BlockingPool& pool,
                                                               store::Store store, LocalId id,
                                                               JobCounts counts) {
    auto mark = [store = std::move(store), id, counts] {
        return store::transfers::update_job(store, id.value(), JobState::Running, counts,
                                            std::nullopt);
    };
    co_return co_await lib::store_call(pool, std::move(mark), lib::kStorageWorkerStopped);
}

runtime::Task<std::expected<void, CoreError>> resume_held_job(runtime::BlockingPool& pool,
                                                              store::Store store, LocalId id) {
    auto resume = [store = std::move(store), id] {
        return store::transfers::control_job(store, id.value(), JobState::Queued);
    };
    co_return co_await lib::store_call(pool, std::move(resume), lib::kStorageWorkerStopped);
}

}  // namespace quillmere::core::jobs
