/*
 * Resolves image hosts and fetches images over https, connecting only to addresses that the
 * options' admit check accepts. A caller first resolves a host to a list of admitted addresses,
 * then passes that list to the fetch, which checks it again and pins the request to it. The host
 * is therefore not looked up a second time between check and connection. The failures handled here
 * give one and the same download error, so a caller cannot tell a refusal from a timeout.
 */
#include "quillmere/core/images/http.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/net/http_client.hpp"

namespace quillmere::core::images {

namespace {

namespace ip = boost::asio::ip;

template <class T>
using Result = std::expected<T, CoreError>;

std::unexpected<CoreError> failed() {
    return std::unexpected(image_download_error());
}

// IPv6 text contains colons, which also separate the fields of a resolve entry, so it needs
// brackets there.
std::string pinned(const ip::address& address) {
    std::string text = address.to_string();
    if (!address.is_v6())
        return text;
    // Built up rather than "[" + text: GCC 12 warns about that insert (-Wrestrict) in Release.
    std::string bracketed = "[";
    bracketed += text;
    bracketed += ']';
    return bracketed;
}

class HttpImageFetcher final : public ImageFetcher {
  public:
    explicit HttpImageFetcher(ImageFetcherOptions options) : options_(std::move(options)) {
        // Filled in once here, so resolve() can dereference the clock without a check.
        if (!options_.clock)
            options_.clock = oauth::steady_clock();
    }

    runtime::Task<Result<std::vector<SocketAddress>>> resolve(std::string host,
                                                              std::uint16_t port) override {
        oauth::MonotonicClock& clock = *options_.clock;
        const oauth::TimePoint deadline = oauth::deadline_after(clock.now(), kResolveLimit);
        net::DnsResolver dns(co_await boost::asio::this_coro::executor, options_.resolver);
        auto lookup = dns.addresses(std::move(host));
        auto answered = co_await oauth::until_deadline(std::move(lookup), clock, deadline);
        // The outer result is the deadline's, the inner one the lookup's; either failing ends the
        // call.
        if (!answered || !*answered)
            co_return failed();
        std::vector<SocketAddress> out;
        for (const ip::address& address : **answered) {
            // The limit counts admitted addresses, since refused ones are not added. If none is
            // admitted the result is an empty list, not an error, and fetch() refuses that list.
            if (out.size() == kMaxResolvedAddresses)
                break;
            if (options_.admit(address))
                out.push_back(SocketAddress{address, port});
        }
        co_return out;
    }

    runtime::Task<Result<net::HttpResponse>> fetch(net::Url url,
                                                   std::vector<SocketAddress> addresses) override {
        // Everything is checked before a client exists, so a refusal never connects.
        if (url.scheme() != "https" || url.host().empty() || addresses.empty())
            co_return failed();
        const std::uint16_t port = url.effective_port().value_or(443);
        for (const SocketAddress& to : addresses) {
            // The list comes from the caller, so the port and the policy are checked here too; one
            // bad entry refuses the whole request.
            if (to.port != port || !options_.admit(to.address))
                co_return failed();
        }

        net::HttpRequest request;
        request.url = url.href();
        request.headers = {net::HttpHeader{"Accept", std::string(kImageAccept)}};
        // A redirect would lead to a host whose addresses have not been checked.
        request.redirects = net::RedirectPolicy::off();
        request.connect_timeout = options_.limits.connect;
        request.read_timeout = options_.limits.read;
        request.total_timeout = options_.limits.total;
        request.max_response_bytes = kImageBodyLimit;
        // A proxy would make the connection itself, and the pinned addresses would have no effect.
        request.proxy = net::ProxyMode::None;

        const std::string_view host = url.host();
        if (url.host_kind() == net::HostKind::Ipv4 || url.host_kind() == net::HostKind::Ipv6) {
            // A literal is connected to as written: it must be one of the given addresses.
            boost::system::error_code invalid;
            const ip::address literal = ip::make_address(
                url.host_kind() == net::HostKind::Ipv6 ? host.substr(1, host.size() - 2) : host,
                invalid);
            const bool given = std::ranges::any_of(
                addresses, [&](const SocketAddress& to) { return to.address == literal; });
            // An unparsable literal leaves a default address that could still equal a list entry,
            // so the error code is tested as well.
            if (invalid || !given)
                co_return failed();
        } else {
            // One entry with every address: the host resolves to exactly these.
            std::string entry = std::string(host) + ":" + std::to_string(port) + ":";
            for (std::size_t i = 0; i < addresses.size(); ++i)
                entry += (i == 0 ? "" : ",") + pinned(addresses[i].address);
            request.resolve = {std::move(entry)};
        }

        net::HttpClientOptions uncached;
        // The client serves one request, so it keeps no connection for later.
        uncached.max_cached_connections = 0;
        net::HttpClient client(co_await boost::asio::this_coro::executor, std::move(uncached));
        auto sending = client.send(std::move(request));
        auto response = co_await std::move(sending);
        if (!response)
            co_return failed();
        // The response is passed on whatever its status; judging it is left to the caller.
        co_return std::move(*response);
    }

  private:
    ImageFetcherOptions options_;
};

}  // namespace

CoreError image_download_error() {
    return make_error(ErrorCode::ImageDownload, kImageDownloadFailed, true);
}

std::shared_ptr<ImageFetcher> new_image_fetcher(ImageFetcherOptions options) {
    return std::make_shared<HttpImageFetcher>(std::move(options));
}

}  // namespace quillmere::core::images
