#pragma once

#include <cstdint>

namespace quillmere::net {

// Bytes this process has moved over its connections so far, both ways: what the mail streams
// read and wrote, the bodies HTTP sent and received. It moves while one large item goes out or
// comes back, where the item counts stand still.
std::uint64_t traffic_bytes();

void count_traffic(std::uint64_t bytes);

}  // namespace quillmere::net
