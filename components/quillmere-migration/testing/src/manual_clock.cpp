/*
 * Keeps time as an atomic millisecond count that moves only when told to, with sleeps tallied
 * separately from manual changes.
 */
#include "quillmere/migration/testing/manual_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere::migration::testing {

ManualClock::ManualClock(std::int64_t now_seconds) : now_ms_(now_seconds * 1000) {}

std::int64_t ManualClock::now_seconds() const {
    // Plain division would round towards zero: -1500 ms must give -2, here -(2499 / 1000), while
    // -1000 ms gives exactly -1.
    std::int64_t ms = now_ms_.load();
    // Floor, so that a clock set before 1970 still drops the fraction downwards.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

runtime::Task<void> ManualClock::sleep(std::chrono::milliseconds duration) {
    advance(duration);
    ++sleeps_;
    slept_ms_ += duration.count();
    // The hook runs after the time and both tallies are updated, so it sees the sleep as finished.
    if (on_sleep_) {
        on_sleep_();
    }
    // Posting to the executor suspends this task once, giving queued work a turn.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

void ManualClock::set_now(std::int64_t seconds) {
    now_ms_ = seconds * 1000;
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    now_ms_ += duration.count();
}

std::size_t ManualClock::sleeps() const {
    return sleeps_.load();
}

std::chrono::milliseconds ManualClock::slept() const {
    return std::chrono::milliseconds(slept_ms_.load());
}

void ManualClock::on_sleep(std::function<void()> hook) {
    on_sleep_ = std::move(hook);
}

}  // namespace quillmere::migration::testing
