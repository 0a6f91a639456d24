#pragma once

// One DAV request on the session's client: credentials first, no redirect followed, the body
// bounded by the caller's limit.

#include <string>
#include <vector>

#include "dav/dav_requests.hpp"

namespace quillmere::jmap::dav::detail {

ProviderTask<net::HttpResponse> send_dav(std::shared_ptr<const JmapSession> session,
                                         std::string method, std::string url,
                                         std::vector<net::HttpHeader> headers,
                                         std::optional<std::string> body, std::uint64_t limit);

// A multiget REPORT on a collection, its answer read.
ProviderTask<std::vector<DavResponse>> report_multiget(std::shared_ptr<const JmapSession> session,
                                                       std::string collection_url,
                                                       std::string body);

// The first value of a header when it holds only tab and 0x20..0x7E.
std::optional<std::string> printable_header(const net::HttpResponse& response,
                                            std::string_view name);

}  // namespace quillmere::jmap::dav::detail
