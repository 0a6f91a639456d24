#pragma once

// Remote images: one operation looks up an image host's addresses under a short limit, the other
// fetches one image over HTTPS from exactly the addresses it is given, so that the caller decides
// what may be contacted before any connection is made. The look-up leaves out, and the fetch
// refuses, every address the address policy does not admit; every failure is the one
// ImageDownload error.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/images/address_policy.hpp"
#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::oauth {
class MonotonicClock;
}

namespace quillmere::core::images {

inline constexpr std::string_view kImageDownloadFailed =
    "Some images could not be downloaded. Check your connection and try again. Only supported "
    "public HTTPS images within the size limits can be loaded.";
inline constexpr std::chrono::seconds kResolveLimit{4};
inline constexpr std::size_t kMaxResolvedAddresses = 17;
// Largest image body accepted, by its declared length and again while reading.
inline constexpr std::uint64_t kImageBodyLimit = 10ULL * 1024 * 1024;
inline constexpr std::string_view kImageAccept = "image/png,image/jpeg,image/gif,image/webp";

// {"ImageDownload", kImageDownloadFailed, true}; the cause is never carried.
CoreError image_download_error();

struct SocketAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// How long a fetch may take: to connect (TLS included), between two pieces of the answer once
// connected, and in all.
struct FetchLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::milliseconds read{5'000};
    std::chrono::milliseconds total{20'000};
};

class ImageFetcher {
  public:
    virtual ~ImageFetcher() = default;

    // The admitted addresses of (host, port) in the resolver's order, at most 17 and possibly
    // none; a look-up that fails or outlasts 4 seconds gives ImageDownload.
    virtual runtime::Task<std::expected<std::vector<SocketAddress>, CoreError>> resolve(
        std::string host, std::uint16_t port) = 0;

    // One GET of the https `url` connected only to `addresses`, each of which must be admitted
    // and carry the URL's port (an IP-literal host must be one of them); the answer is returned
    // whatever its status, redirects included, with its body bounded by kImageBodyLimit.
    virtual runtime::Task<std::expected<net::HttpResponse, CoreError>> fetch(
        net::Url url, std::vector<SocketAddress> addresses) = 0;
};

struct ImageFetcherOptions {
    AddressPolicy admit = is_public_address;
    // The system's resolver configuration, each query given the whole look-up limit.
    net::ResolverOptions resolver{
        .servers = {}, .query_timeout = kResolveLimit, .attempts = 1, .max_answers = 256};
    // The look-up limit's clock; the steady clock when none.
    std::shared_ptr<oauth::MonotonicClock> clock;
    FetchLimits limits;
};

// The core's fetcher: every call is independent, and each fetch uses a client of its own that
// keeps no connection, uses no proxy and follows no redirect.
std::shared_ptr<ImageFetcher> new_image_fetcher(ImageFetcherOptions options = {});

}  // namespace quillmere::core::images
