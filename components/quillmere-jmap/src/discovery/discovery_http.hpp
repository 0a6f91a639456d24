#pragma once

// The HTTP side of account discovery: one HTTPS client per search, a GET that follows redirects
// itself (https only, at most 5), the maker's autoconfiguration answer, and the session probe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/jmap/discovery.hpp"
#include "quillmere/net/http_client.hpp"
#include "transport/errors.hpp"

namespace quillmere::jmap::discovery {

using contracts::provider::ProviderTask;
using transport::Json;
using transport::ProviderResult;

inline constexpr unsigned kMaxDiscoveryRedirects = 5;

// The client every request of one search shares: TLS verified, the transport's user agent, no
// redirects followed by itself.
ProviderTask<std::shared_ptr<net::HttpClient>> build_https_client(
    std::vector<std::string> connect_to = {});

// GET with Accept: application/json and no credentials; a 3xx answer is followed to its
// checked https Location. The response comes back with its final URL.
ProviderTask<net::HttpResponse> fetch_with_redirects(std::shared_ptr<net::HttpClient> client,
                                                     std::string url);

// Reads the maker's autoconfiguration answer for `address`.
ProviderResult<DiscoveredAccount> parse_autoconfig(const Json& value, std::string_view address);

// Whether `url` is a JMAP session resource and which sign-in it asks for; never fails. The
// proposal names the URL after redirects, and asks for confirmation when that URL's host is
// outside `domain`.
runtime::Task<std::optional<DiscoveredAccount>> probe_session_url(
    std::shared_ptr<net::HttpClient> client, std::string url, std::string address,
    std::string domain);

}  // namespace quillmere::jmap::discovery
