#include "quillmere/core/lib/wake_signal.hpp"

namespace quillmere::core::lib {

WakeSignal::WakeSignal() : sender_(runtime::watch<std::uint64_t>(0).first) {}

void WakeSignal::raise() {
    std::lock_guard guard(mutex_);
    sender_.send(++raised_);
}

runtime::WatchReceiver<std::uint64_t> WakeSignal::subscribe() const {
    return sender_.subscribe();
}

}  // namespace quillmere::core::lib
