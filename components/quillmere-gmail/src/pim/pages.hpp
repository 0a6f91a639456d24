#pragma once

// Where the calendar, contact and task listings convert their pages (transport::take_pages hands
// each on while the next one is requested).

#include <string_view>

#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/runtime/blocking_pool.hpp"

namespace quillmere::gmail::pim {

inline constexpr std::string_view kConversionStopped = "Google conversion worker stopped";
inline constexpr std::size_t kConversionThreads = 2;

// Where listed pages are converted. A conversion on an async worker would hold that worker, and
// with it the steps of the next page's request that were queued there, until it ends.
runtime::BlockingPool& conversion_pool();

}  // namespace quillmere::gmail::pim
