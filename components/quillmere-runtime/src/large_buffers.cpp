#include "quillmere/runtime/large_buffers.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillmere::runtime {

void return_large_buffers() {
#if defined(__GLIBC__)
    // A fixed bound also stops the allocator from raising its trim threshold with it.
    (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace quillmere::runtime
