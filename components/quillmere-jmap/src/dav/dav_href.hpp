#pragma once

// Every URL a DAV server names must stay on the account's HTTPS origin, with no query,
// fragment, user information or encoded separators.

#include <string_view>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::jmap::dav {

using contracts::provider::ProviderResult;

ProviderResult<net::Url> check_href(const net::Url& base, std::string_view href);

// The resolution of a resource name against a collection, or Protocol "Invalid DAV target".
ProviderResult<net::Url> require_dav_target(std::expected<net::Url, net::UrlError> resolved);

// A quoted tag of 0x21 and 0x23..0x7E, the empty "" included.
bool is_strong_etag(std::string_view tag);
// Conflict unless the stored tag is strong.
ProviderResult<void> check_etag(std::string_view tag);

// `url` lies strictly inside `collection` (text prefix and longer).
bool is_inside(std::string_view collection, std::string_view url);
// A non-empty path ending in "/", else Protocol "Invalid DAV collection path".
ProviderResult<void> check_collection_path(const net::Url& url);

}  // namespace quillmere::jmap::dav
