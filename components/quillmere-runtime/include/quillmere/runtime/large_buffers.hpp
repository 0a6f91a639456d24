// How the process's allocator treats large buffers (a message's bytes, its text).
#pragma once

namespace quillmere::runtime {

// Every buffer of 1 MiB or more gets pages of its own, given back to the system when it is
// freed. Called once at the start of a program. Left to itself the
// C library raises that bound after the first large buffer is freed (up to 32 MiB), and then
// each thread's arena keeps the buffers of the messages it has handled resident.
void return_large_buffers();

}  // namespace quillmere::runtime
