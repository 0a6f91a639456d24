#pragma once

// A test seam: synchronization passes call probe() before each provider call and each store
// step, naming it. No hook is installed outside tests; a crash test installs one that ends the
// process at a chosen point.

#include <string_view>

namespace quillmere::sync::lib {

using ProbeHook = void (*)(std::string_view point);

void set_probe(ProbeHook hook);
void probe(std::string_view point);

}  // namespace quillmere::sync::lib
