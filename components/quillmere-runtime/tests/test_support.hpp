#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillmere::runtime::testing {

// Polls `done` from the test thread (outside the runtime) for up to two seconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace quillmere::runtime::testing
