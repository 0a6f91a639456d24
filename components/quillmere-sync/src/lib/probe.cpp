/*
 * Keeps one process-wide hook in an atomic pointer; probe does nothing until set_probe has stored
 * a function there.
 */
#include "quillmere/sync/lib/probe.hpp"

#include <atomic>

namespace quillmere::sync::lib {

namespace {
std::atomic<ProbeHook> installed_probe{nullptr};
}  // namespace

void set_probe(ProbeHook hook) {
    installed_probe.store(hook);
}

void probe(std::string_view point) {
    if (auto hook = installed_probe.load())
        hook(point);
}

}  // namespace quillmere::sync::lib
