#include "quillmere/sync/lib/probe.hpp"

#include <atomic>
#include <memory>

namespace quillmere::sync::lib {
namespace {

// Kept alive for the whole process once installed: a point reached on a pool thread may still
// be calling the probe it loaded when a test installs the next one.
std::atomic<const Probe*> installed{nullptr};

}  // namespace

void set_probe(Probe probe) {
    const Probe* next = probe ? new Probe(std::move(probe)) : nullptr;
    installed.store(next, std::memory_order_release);
}

void probe_reached(ProbePoint point) {
    if (const Probe* probe = installed.load(std::memory_order_acquire))
        (*probe)(point);
}

}  // namespace quillmere::sync::lib
