// A clock the test sets; sleeping advances it at once instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "quillmere/migration/engine/engine_context.hpp"

namespace quillmere::migration::testing {

class ManualClock final : public engine::EngineClock {
  public:
    explicit ManualClock(std::int64_t now_seconds = 1'700'000'000);

    std::int64_t now_seconds() const override;
    // Advances the clock by `duration` and yields to the executor once, so other tasks run.
    runtime::Task<void> sleep(std::chrono::milliseconds duration) override;

    void set_now(std::int64_t seconds);
    void advance(std::chrono::milliseconds duration);
    // Calls of sleep so far, and the time they added up to.
    std::size_t sleeps() const;
    std::chrono::milliseconds slept() const;
    // Runs after every sleep, on the sleeping task's thread (for example to take a control
    // action while the engine waits). Set it before the clock is used.
    void on_sleep(std::function<void()> hook);

  private:
    std::atomic<std::int64_t> now_ms_;
    std::atomic<std::size_t> sleeps_{0};
    std::atomic<std::int64_t> slept_ms_{0};
    std::function<void()> on_sleep_;
};

}  // namespace quillmere::migration::testing
