#pragma once

// Where the calendar, contact and task listings convert their pages (transport::take_pages hands
// each on while the next one is requested).

#include <string_view>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/runtime/blocking_pool.hpp"

namespace quillmere::gmail::pim {

inline constexpr std::string_view kConversionStopped = "Google conversion worker stopped";
inline constexpr std::size_t kConversionThreads = 2;

// Where listed pages are converted. A conversion on an async worker would hold that worker, and
// with it the steps of the next page's request that were queued there, until it ends.
runtime::BlockingPool& conversion_pool();

// Frees a page's converted resources on a thread of its own. They were parsed on the listing's
// worker: freeing them on the conversion pool made its jobs up to twice as slow, and on the
// listing's worker it would hold up the next page.
void dispose(std::vector<Json> spent);

}  // namespace quillmere::gmail::pim
