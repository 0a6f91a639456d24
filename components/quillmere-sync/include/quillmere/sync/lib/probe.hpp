#pragma once

// Where a synchronization has made something durable or asked its server: after every store
// step that succeeded and after every provider call. Crash tests install a probe that stops the
// process at a chosen point; without one, reaching a point costs one atomic load.

#include <functional>

namespace quillmere::sync::lib {

enum class ProbePoint { StoreStep, ProviderCall };

using Probe = std::function<void(ProbePoint)>;

// Replaces the process's probe (an empty one removes it). Not for concurrent installs.
void set_probe(Probe probe);

void probe_reached(ProbePoint point);

}  // namespace quillmere::sync::lib
