// How a run waits after a failure that suspends it, and the check between an item's steps
// whether the run may still go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"

namespace quillmere::migration::engine {

// Default waits when the failure names none: while listing, and while copying items.
inline constexpr std::chrono::seconds kInventoryRetryDelay{60};
inline constexpr std::chrono::seconds kCopyRetryDelay{15};

// Suspends the run for `failure`: a sign-in failure leaves it "auth_required" with no retry
// time; every other failure leaves it "waiting" until now + 1 + the delay (a throttling
// failure's own delay, rounded up to whole seconds, at least 1 and never above
// contracts::provider::kMaxThrottleDelay; otherwise the phase's default). A failure of an
// engine step also records the structured retry information (side, step, server, reason).
// A paused run stays paused; a run that has ended is left alone and this still succeeds.
//
// It never decides whether a failure suspends the run: the run loop does. `context` and
// `failure` must outlive the task.
EngineTask<void> classify_failure(const EngineContext& context, std::string run_id,
                                  const journal::JournalError& failure, bool inventory_phase);

// True exactly when the run's stored state is "running". `journal` must outlive the task.
EngineTask<bool> check_run_state(const journal::MigrationJournal& journal, std::string run_id);

}  // namespace quillmere::migration::engine
