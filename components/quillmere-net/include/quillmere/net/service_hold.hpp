#pragma once

// What a service's refusals tell every later request of the same account: a pause the server
// asked for holds them until it has passed, and a refused sign-in ends them.

#include <chrono>
#include <mutex>
#include <optional>

#include "quillmere/net/service_call.hpp"

namespace quillmere::net {

class ServiceHold {
  public:
    // The answer a request gets instead of being sent: the pause still to wait (with what the
    // server said about it) or the refused sign-in; none when the request may go.
    std::optional<ServiceError> held() const;
    // Takes in the error of an answer: a Throttled one starts a pause, an Auth "Sign in
    // required" ends every later request.
    void note(const ServiceError& error);

  private:
    mutable std::mutex mutex_;
    std::optional<ServiceError> pause_;
    std::chrono::steady_clock::time_point until_{};
    std::optional<ServiceError> refused_;
};

}  // namespace quillmere::net
