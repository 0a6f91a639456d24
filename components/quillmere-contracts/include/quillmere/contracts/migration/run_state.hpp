// A migration run's states and the events that move a run from one to another, drawn once.
//
// Every change of a run's stored state is a row of kRunTransitions. The journal binds each
// update's `state IN (...)` list and new state from these rows, the control actions look their
// answer up in them, and the front-end's bindings carry the state names.
//
//   from                                     event                 to
//   ---------------------------------------  --------------------  ---------------------
//   (a new run)                              start                 running
//   running, waiting, auth_required          pause                 paused
//   paused, waiting, auth_required           resume                running *
//   running, waiting, paused, auth_required  cancel                cancelled
//   running, waiting, completed_with_errors  retry_failed          running *
//   paused                                   retry_failed          paused
//   waiting                                  retry_now             running
//   running, while its retry time is ahead   retry_now             running
//   running, waiting, auth_required          wait                  waiting
//   paused                                   wait                  paused
//   running, waiting, auth_required          sign_in_required      auth_required
//   paused                                   sign_in_required      paused
//   waiting                                  wait_over             running
//   running, waiting                         hold                  paused
//   running                                  finish                completed
//   running                                  finish_with_failures  completed_with_errors
//
//   * waiting instead while the run's retry time is still ahead.
//
// The first six events are the user's (start is migration_start; the other five are the
// control actions), the rest the engine's: wait after a failure that may pass by itself,
// sign_in_required after a refused sign-in, wait_over when the retry time has come, hold after a
// refusal no retry can change, finish once every item is settled. A paused run that meets a wait
// or a refused sign-in stays paused and keeps the reason.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::migration {

// Stored in the journal and shown to the front-end under the names of its codec below.
enum class RunState : std::uint8_t {
    Running,
    Waiting,
    Paused,
    AuthRequired,
    Completed,
    CompletedWithErrors,
    Cancelled,
};

inline constexpr std::array<RunState, 7> kRunStates = {
    RunState::Running,      RunState::Waiting,   RunState::Paused,
    RunState::AuthRequired, RunState::Completed, RunState::CompletedWithErrors,
    RunState::Cancelled};

// A set of states.
class RunStates {
  public:
    constexpr RunStates() = default;
    constexpr RunStates(std::initializer_list<RunState> states) {
        for (RunState state : states)
            bits_ |= bit(state);
    }

    constexpr bool contains(RunState state) const { return (bits_ & bit(state)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr RunStates operator|(RunStates other) const {
        RunStates both;
        both.bits_ = bits_ | other.bits_;
        return both;
    }
    friend constexpr bool operator==(RunStates, RunStates) = default;

  private:
    static constexpr std::uint8_t bit(RunState state) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(state));
    }
    std::uint8_t bits_ = 0;
};

inline constexpr RunStates kAllRunStates = [] {
    RunStates all;
    for (RunState state : kRunStates)
        all = all | RunStates{state};
    return all;
}();

enum class RunEvent : std::uint8_t {
    Start,
    Pause,
    Resume,
    Cancel,
    RetryFailed,
    RetryNow,
    Wait,
    SignInRequired,
    WaitOver,
    Hold,
    Finish,
    FinishWithFailures,
};

inline constexpr std::array<RunEvent, 12> kRunEvents = {
    RunEvent::Start,       RunEvent::Pause,    RunEvent::Resume, RunEvent::Cancel,
    RunEvent::RetryFailed, RunEvent::RetryNow, RunEvent::Wait,   RunEvent::SignInRequired,
    RunEvent::WaitOver,    RunEvent::Hold,     RunEvent::Finish, RunEvent::FinishWithFailures};

// What a transition asks of the run's retry time (its `retry_at`).
enum class RetryTime : std::uint8_t {
    Any,       // nothing
    Ahead,     // taken only while the retry time is still ahead
    WaitsOut,  // lands in waiting instead of `to` while the retry time is still ahead
};

struct RunTransition {
    RunStates from;  // empty for start, whose run has no state yet
    RunEvent event;
    RunState to;
    RetryTime retry = RetryTime::Any;
};

// The drawing above, row for row.
namespace run_table {
using enum RunState;
using enum RunEvent;
using enum RetryTime;
inline constexpr std::array<RunTransition, 16> kRows = {{
    {{}, Start, Running},
    {{Running, Waiting, AuthRequired}, Pause, Paused},
    {{Paused, Waiting, AuthRequired}, Resume, Running, WaitsOut},
    {{Running, Waiting, Paused, AuthRequired}, Cancel, Cancelled},
    {{Running, Waiting, CompletedWithErrors}, RetryFailed, Running, WaitsOut},
    {{Paused}, RetryFailed, Paused},
    {{Waiting}, RetryNow, Running},
    {{Running}, RetryNow, Running, Ahead},
    {{Running, Waiting, AuthRequired}, Wait, Waiting},
    {{Paused}, Wait, Paused},
    {{Running, Waiting, AuthRequired}, SignInRequired, AuthRequired},
    {{Paused}, SignInRequired, Paused},
    {{Waiting}, WaitOver, Running},
    {{Running, Waiting}, Hold, Paused},
    {{Running}, Finish, Completed},
    {{Running}, FinishWithFailures, CompletedWithErrors},
}};
}  // namespace run_table
inline constexpr const auto& kRunTransitions = run_table::kRows;

// The run's state after `event`, or none when the event does not apply in `from`.
// `retry_ahead`: the run's retry time is still ahead.
constexpr std::optional<RunState> next_state(RunState from, RunEvent event, bool retry_ahead) {
    for (const RunTransition& row : kRunTransitions) {
        if (row.event != event || !row.from.contains(from))
            continue;
        if (row.retry == RetryTime::Ahead && !retry_ahead)
            continue;
        if (row.retry == RetryTime::WaitsOut && retry_ahead)
            return RunState::Waiting;
        return row.to;
    }
    return std::nullopt;
}

// The states `event` applies in, whatever the retry time.
constexpr RunStates states_before(RunEvent event) {
    RunStates states;
    for (const RunTransition& row : kRunTransitions) {
        if (row.event == event)
            states = states | row.from;
    }
    return states;
}

// The state the first row of `event` leads to: for start the state of a new run.
constexpr RunState state_after(RunEvent event) {
    for (const RunTransition& row : kRunTransitions) {
        if (row.event == event)
            return row.to;
    }
    return RunState::Running;
}

// A finished run no longer works; only its failed items can bring it back (retry_failed).
inline constexpr RunStates kFinishedStates = {RunState::Completed, RunState::CompletedWithErrors,
                                              RunState::Cancelled};
constexpr bool is_finished(RunState state) {
    return kFinishedStates.contains(state);
}

// The states the engine works a run in; in the others it rests until the user acts.
inline constexpr RunStates kWorkingStates = {RunState::Running, RunState::Waiting};
constexpr bool is_working(RunState state) {
    return kWorkingStates.contains(state);
}

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::RunState> {
    using E = quillmere::contracts::migration::RunState;
    static constexpr auto enumeration = json::enumeration<E>(
        "RunState", json::variant("running", E::Running), json::variant("waiting", E::Waiting),
        json::variant("paused", E::Paused), json::variant("auth_required", E::AuthRequired),
        json::variant("completed", E::Completed),
        json::variant("completed_with_errors", E::CompletedWithErrors),
        json::variant("cancelled", E::Cancelled));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::RunEvent> {
    using E = quillmere::contracts::migration::RunEvent;
    static constexpr auto enumeration = json::enumeration<E>(
        "RunEvent", json::variant("start", E::Start), json::variant("pause", E::Pause),
        json::variant("resume", E::Resume), json::variant("cancel", E::Cancel),
        json::variant("retry_failed", E::RetryFailed), json::variant("retry_now", E::RetryNow),
        json::variant("wait", E::Wait), json::variant("sign_in_required", E::SignInRequired),
        json::variant("wait_over", E::WaitOver), json::variant("hold", E::Hold),
        json::variant("finish", E::Finish),
        json::variant("finish_with_failures", E::FinishWithFailures));
};

namespace quillmere::contracts::migration {

// The name a state is stored and shown under.
constexpr std::string_view state_name(RunState state) {
    return json::Codec<RunState>::enumeration.name_of(state);
}
// The state of a stored name; none for a name that is no state.
constexpr std::optional<RunState> run_state_named(std::string_view name) {
    return json::Codec<RunState>::enumeration.find(name);
}
constexpr std::string_view event_name(RunEvent event) {
    return json::Codec<RunEvent>::enumeration.name_of(event);
}

// The control action of a name the front-end sends; none for any other name, also for the
// names of the other events.
constexpr std::optional<RunEvent> control_action(std::string_view name) {
    const auto event = json::Codec<RunEvent>::enumeration.find(name);
    switch (event.value_or(RunEvent::Start)) {
        case RunEvent::Pause:
        case RunEvent::Resume:
        case RunEvent::Cancel:
        case RunEvent::RetryFailed:
        case RunEvent::RetryNow:
            return event;
        default:
            return std::nullopt;
    }
}

}  // namespace quillmere::contracts::migration
