/*
 * Keeps one process-wide byte total; relaxed atomics suffice because the count orders no other
 * data.
 */
#include "quillmere/net/traffic.hpp"

#include <atomic>

namespace quillmere::net {

namespace {
std::atomic<std::uint64_t> moved{0};
}

std::uint64_t traffic_bytes() {
    return moved.load(std::memory_order_relaxed);
}

void count_traffic(std::uint64_t bytes) {
    moved.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace quillmere::net
