// The frame every journal operation runs in: on a blocking thread, under the journal's lock.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "journal/operations.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::migration::journal {

struct MigrationJournal::State {
    explicit State(sqlite::Connection connection) : conn(std::move(connection)) {}
    std::mutex mutex;
    // Set when an operation ended abnormally while it held the lock.
    bool abandoned = false;
    // Test seam; null in the program.
    std::shared_ptr<JournalProbe> probe;
    sqlite::Connection conn;
};

namespace detail {

// Takes the lock and runs `body(connection)`; an abandoned lock answers WorkerStopped without
// touching the database, and a body that throws abandons it.
template <class F>
auto locked(MigrationJournal::State& state, F& body) -> decltype(body(state.conn)) {
    std::lock_guard guard(state.mutex);
    if (state.abandoned)
        return std::unexpected(JournalError::worker_stopped());
    JournalProbe* probe = state.probe.get();
    if (probe && !probe->admit())
        return std::unexpected(JournalError::worker_stopped());
    try {
        if (!probe)
            return body(state.conn);
        auto before = state.conn.total_changes();
        auto result = body(state.conn);
        if (state.conn.total_changes() != before)
            probe->wrote();
        return result;
    } catch (...) {
        state.abandoned = true;
        return std::unexpected(JournalError::worker_stopped());
    }
}

struct JournalAccess {
    static MigrationJournal::State& state(const MigrationJournal& journal) {
        return *journal.state_;
    }
    template <class T, class F>
    static MigrationJournal::Task<T> run(const MigrationJournal& journal, F body) {
        return journal.run<T>(std::move(body));
    }
};

}  // namespace detail

template <class T, class F>
MigrationJournal::Task<T> MigrationJournal::run(F body) const {
    // A named job, not a temporary inside the await: GCC 12 destroys by-value coroutine
    // arguments built in the awaited expression twice.
    auto job = [state = state_, body = std::move(body)]() mutable -> Result<T> {
        return detail::locked(*state, body);
    };
    auto outcome = co_await runtime::spawn_blocking(*pool_, std::move(job));
    if (!outcome)
        co_return std::unexpected(JournalError::worker_stopped());
    co_return std::move(*outcome);
}

}  // namespace quillmere::migration::journal
