/*
 * Resolves the host of a URL and returns one "host:port:address" string per address. A bad URL, an
 * empty or literal host and a failed look-up all give an empty list.
 */
#include <boost/asio/this_coro.hpp>

#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::net {

runtime::Task<std::vector<std::string>> address_pins(std::string url, ResolverOptions options) {
    std::vector<std::string> pins;
    auto parsed = Url::parse(url);
    if (!parsed)
        co_return pins;
    const std::string host(parsed->host());
    boost::system::error_code literal;
    boost::asio::ip::make_address(host, literal);
    // The bracket test is needed because make_address does not parse the bracketed form in which
    // host() returns IPv6.
    if (host.empty() || host.front() == '[' || !literal)
        co_return pins;
    auto executor = co_await boost::asio::this_coro::executor;
    DnsResolver dns(executor, std::move(options));
    auto addresses = co_await dns.addresses(host);
    if (!addresses)
        co_return pins;
    const auto port = std::to_string(parsed->effective_port().value_or(443));
    for (const auto& address : *addresses) {
        const auto text = address.to_string();
        pins.push_back(host + ":" + port + ":" + (address.is_v6() ? "[" + text + "]" : text));
    }
    co_return pins;
}

}  // namespace quillmere::net
