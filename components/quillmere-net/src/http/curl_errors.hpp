#pragma once

#include <curl/curl.h>

#include "quillmere/net/net_error.hpp"

namespace quillmere::net::detail {

// Classifies a failed transfer; `detail` is libcurl's error buffer (may be empty).
NetError curl_error(CURLcode code, const char* detail);

}  // namespace quillmere::net::detail
