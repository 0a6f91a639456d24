/*
 * Implements the engine's clock on the system's wall clock and the runtime's awaitable sleep,
 * handed out through the interface by a factory.
 */
#include <chrono>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::migration::engine {
namespace {

class SystemClock final : public EngineClock {
  public:
    std::int64_t now_seconds() const override {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        // Floor rounds down before the epoch too: -0.5 s gives -1, where a plain cast gives 0.
        return std::chrono::floor<std::chrono::seconds>(since).count();
    }

    runtime::Task<void> sleep(std::chrono::milliseconds duration) override {
        co_await runtime::sleep(duration);
    }
};

}  // namespace

std::shared_ptr<EngineClock> system_clock() {
    return std::make_shared<SystemClock>();
}

}  // namespace quillmere::migration::engine
