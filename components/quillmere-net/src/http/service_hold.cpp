/*
 * Remembers a service's throttling and sign-in refusals so that callers can ask held before
 * sending again. note records them and a mutex guards the shared state; a refusal takes precedence
 * over a pause and lasts until end_attempt, which leaves the pause in place.
 */
#include "quillmere/net/service_hold.hpp"

namespace quillmere::net {

namespace cp = contracts::provider;

std::optional<ServiceError> ServiceHold::held(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (refused_)
        return refused_;
    if (!pause_)
        return std::nullopt;
    // Rounding up keeps a rest of 0.4 ms as 1 ms; rounded down it would be zero and end the pause
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
    if (left <= std::chrono::milliseconds::zero())
        return std::nullopt;
    const auto* throttled = pause_->get_if<ServiceError::Throttled>();
    return ServiceError::throttled(left, throttled != nullptr ? throttled->detail : std::nullopt);
}

void ServiceHold::note(const ServiceError& error, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (const auto* throttled = error.get_if<ServiceError::Throttled>()) {
        const auto until = now + throttled->retry_after;
        // A pause is only ever extended: a 5 s one noted during a 30 s one changes nothing.
        if (!pause_ || until > until_) {
            pause_ = error;
            until_ = until;
        }
    } else if (const auto* auth = error.get_if<ServiceError::Auth>();
               auth != nullptr && auth->kind == cp::AuthKind::SignInRequired) {
        refused_ = error;
    }
}

void ServiceHold::end_attempt() {
    std::lock_guard lock(mutex_);
    refused_.reset();
}

}  // namespace quillmere::net
