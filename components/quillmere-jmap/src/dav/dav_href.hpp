#pragma once

// Every URL a DAV server names must stay on the account's HTTPS origin, with no query,
// fragment, user information or encoded separators.

#include <string_view>

#include "quillmere/dav/connection.hpp"

namespace quillmere::jmap::dav {

using ::quillmere::dav::lib::check_collection_path;
using ::quillmere::dav::lib::check_etag;
using ::quillmere::dav::lib::is_inside;
using ::quillmere::dav::lib::is_strong_etag;

ProviderResult<net::Url> check_href(const net::Url& base, std::string_view href);

// The resolution of a resource name against a collection, or Protocol "Invalid DAV target".
ProviderResult<net::Url> require_dav_target(std::expected<net::Url, net::UrlError> resolved);

}  // namespace quillmere::jmap::dav
