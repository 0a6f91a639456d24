#pragma once

#include <cstdint>
#include <mutex>

#include "quillmere/runtime/watch.hpp"

namespace quillmere::core::lib {

// A wake-up for a long-lived task. A raise while the task is busy is kept: its next wait on a
// receiver subscribed earlier returns at once.
class WakeSignal {
  public:
    WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void raise();
    // Counts as seen every raise made before the call.
    runtime::WatchReceiver<std::uint64_t> subscribe() const;

  private:
    std::mutex mutex_;
    std::uint64_t raised_ = 0;
    runtime::WatchSender<std::uint64_t> sender_;
};

}  // namespace quillmere::core::lib
