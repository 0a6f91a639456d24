#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/net/url.hpp"
#include "transport/errors.hpp"

namespace quillmere::jmap::transport {

using TemplateParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxTemplateBytes = 8192;

// Expands a session URL template (RFC 6570 level 1, every byte but letters and digits
// percent-encoded) and checks the result as an HTTPS endpoint. A value that would become a
// "." or ".." path segment is refused: it would move the request to another resource.
ProviderResult<net::Url> expand_url_template(std::string_view url_template,
                                             const TemplateParams& params);

// An absolute https URL with a host and no user, password or fragment.
ProviderResult<net::Url> parse_https_endpoint(std::string_view text);

// A whole number of at least 1 under `name` of the core capability object.
ProviderResult<std::uint64_t> check_server_limits(const Json& core, std::string_view name);

}  // namespace quillmere::jmap::transport

namespace quillmere::jmap::discovery {

// The normalised host of an e-mail address's domain.
transport::ProviderResult<std::string> email_domain(std::string_view address);

// The first label that is not a DNS label (empty, leading or trailing "-", other than
// letters, digits and "-"), or nothing.
std::optional<std::string_view> find_invalid_domain_label(std::string_view host);

}  // namespace quillmere::jmap::discovery
