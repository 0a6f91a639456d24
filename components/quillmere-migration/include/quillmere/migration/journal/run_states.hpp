// The run's states and the events that move it, as the journal and the engine name them. The
// table itself is drawn in quillmere/contracts/migration/run_state.hpp, where the run view that
// carries a state finds it too.
#pragma once

#include "quillmere/contracts/migration/run_state.hpp"

namespace quillmere::migration::journal {

using contracts::migration::control_action;
using contracts::migration::event_name;
using contracts::migration::is_finished;
using contracts::migration::is_working;
using contracts::migration::kAllRunStates;
using contracts::migration::kFinishedStates;
using contracts::migration::kRunEvents;
using contracts::migration::kRunStates;
using contracts::migration::kRunTransitions;
using contracts::migration::kWorkingStates;
using contracts::migration::next_state;
using contracts::migration::RetryTime;
using contracts::migration::run_state_named;
using contracts::migration::RunEvent;
using contracts::migration::RunState;
using contracts::migration::RunStates;
using contracts::migration::RunTransition;
using contracts::migration::state_after;
using contracts::migration::state_name;
using contracts::migration::states_before;

// The states under short names, for comparing with a run's state.
namespace run_state {
inline constexpr RunState kRunning = RunState::Running;
inline constexpr RunState kWaiting = RunState::Waiting;
inline constexpr RunState kPaused = RunState::Paused;
inline constexpr RunState kAuthRequired = RunState::AuthRequired;
inline constexpr RunState kCompleted = RunState::Completed;
inline constexpr RunState kCompletedWithErrors = RunState::CompletedWithErrors;
inline constexpr RunState kCancelled = RunState::Cancelled;
}  // namespace run_state

}  // namespace quillmere::migration::journal
