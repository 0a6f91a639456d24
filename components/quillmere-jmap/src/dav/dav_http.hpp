#pragma once

// One DAV request on the session's client: credentials first, no redirect followed, the body
// bounded by the caller's limit.

#include <string>
#include <vector>

#include "dav/dav_requests.hpp"

namespace quillmere::jmap::dav::detail {

// The session as a DAV connection on the origin of its API.
::quillmere::dav::lib::ConnectionHandle connection_of(const JmapSession& session);

ProviderTask<net::HttpResponse> send_dav(std::shared_ptr<const JmapSession> session,
                                         std::string method, std::string url,
                                         std::vector<net::HttpHeader> headers,
                                         std::optional<std::string> body, std::uint64_t limit);

}  // namespace quillmere::jmap::dav::detail
