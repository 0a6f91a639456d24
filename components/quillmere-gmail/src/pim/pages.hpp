#pragma once

// The contact and task listings read page by page: a page's items are handed on while the next
// page is requested, so converting them overlaps the wait for Google's answer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/runtime/blocking_pool.hpp"

namespace quillmere::gmail::pim {

inline constexpr std::string_view kConversionStopped = "Google conversion worker stopped";

// Where listed pages are converted. A conversion on an async worker would hold that worker, and
// with it the steps of the next page's request that were queued there, until it ends.
runtime::BlockingPool& conversion_pool();

// Takes one page's items (a JSON array, empty for a page without them). Its task runs beside
// the request for the next page.
using PageTaker = std::function<ProviderTask<void>(Json items)>;

// The pages transport::fetch_all_pages reads, under the same bounds (50,000 items, 1,001
// pages, no token followed twice), each handed to `take` in order. A failed request or bound
// wins over a failure of `take`, as if every page were read before any was taken: once `take`
// fails, the pages left are still read, but no longer handed on.
ProviderTask<void> take_pages(transport::GoogleTransport& transport, transport::GoogleApi api,
                              std::vector<std::string> path, transport::QueryPairs query,
                              std::string items_member, PageTaker take);

}  // namespace quillmere::gmail::pim
