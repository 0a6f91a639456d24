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
// `attempt`: a throttling answer's attempt in a row of the same request (RepeatedFailures::
// throttled); from the second on, the wait doubles with each (never below the server's own)
// up to kLongestThrottleWait, with a random part of up to a quarter added so that the requests
// kept waiting do not go again all at once.
//
// It never decides whether a failure suspends the run: the run loop does. `context` and
// `failure` must outlive the task.
EngineTask<void> classify_failure(const EngineContext& context, std::string run_id,
                                  const journal::JournalError& failure, bool inventory_phase,
                                  int attempt = 1);
inline constexpr std::chrono::seconds kLongestThrottleWait{300};

// Waits out a throttling answer where it came: the run waits as classify_failure leaves it,
// until its retry time (a control action counts within about a second), then runs again. True:
// the refused step goes again now; false: the run no longer waits to run (paused, cancelled,
// asked to sign in), and the step stays where it is. `context` and `failure` must outlive the
// task.
EngineTask<bool> wait_out(const EngineContext& context, std::string run_id,
                          const journal::JournalError& failure, int attempt);

// True exactly when the run's stored state is "running". `journal` must outlive the task.
EngineTask<bool> check_run_state(const journal::MigrationJournal& journal, std::string run_id);

}  // namespace quillmere::migration::engine
