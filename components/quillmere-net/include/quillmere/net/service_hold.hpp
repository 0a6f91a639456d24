#pragma once

// What a service's refusals tell every later request of the same account within one attempt: a
// pause the server asked for holds them until it has passed, and a refused sign-in ends them
// until a new attempt (a user's resume or new sign-in) offers the stored secret once more.

#include <chrono>
#include <mutex>
#include <optional>

#include "quillmere/net/service_call.hpp"

namespace quillmere::net {

class ServiceHold {
  public:
    using Clock = std::chrono::steady_clock;

    // The answer a request gets instead of being sent: the pause still to wait (with what the
    // server said about it) or the refused sign-in; none when the request may go.
    std::optional<ServiceError> held(Clock::time_point now = Clock::now()) const;
    // Takes in the error of an answer: a Throttled one starts a pause, an Auth "Sign in
    // required" ends every later request of this attempt.
    void note(const ServiceError& error, Clock::time_point now = Clock::now());
    // The attempt is over: a refused sign-in no longer holds, so the next request offers the
    // secret again. A pause still running holds on; the server asked for it whoever asks.
    void end_attempt();

  private:
    mutable std::mutex mutex_;
    std::optional<ServiceError> pause_;
    Clock::time_point until_{};
    std::optional<ServiceError> refused_;
};

}  // namespace quillmere::net
