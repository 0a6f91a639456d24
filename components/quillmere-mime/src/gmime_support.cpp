/*
 * Initialises GMime through call_once, so concurrent first callers wait for completion.
 */
#include "gmime_support.hpp"

#include <mutex>

namespace quillmere::mime::detail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace quillmere::mime::detail
