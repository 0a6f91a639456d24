// The autoconfiguration document of a mail domain: three addresses at once, the first usable
// document wins, every download bounded in time and size.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::imap::discovery {

namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;

constexpr auto kRequestLimit = 5'000ms;

std::string form_encode(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

runtime::Task<std::optional<DiscoveredSettings>> download(net::HttpClient& client, std::string url,
                                                          std::string address, AccountKind kind,
                                                          net::ResolverOptions resolver,
                                                          Clock::time_point deadline) {
    auto parsed = net::Url::parse(url);
    if (!parsed)
        co_return std::nullopt;
    net::HttpRequest request;
    request.url = parsed->href();
    // A fragment has to go before the parameter is appended, otherwise the address would become
    // part of the fragment and not of the query.
    if (const auto hash = request.url.find('#'); hash != std::string::npos)
        request.url.erase(hash);
    request.url += parsed->query() ? "&" : "?";
    request.url += "emailaddress=" + form_encode(address);
    // With redirects off, a 3xx answer is not followed, and the status check below treats it as no
    // proposal.
    request.redirects = net::RedirectPolicy::off();
    request.max_response_bytes = kAutoconfigDocumentLimit;
    request.total_timeout = time_left(deadline, kRequestLimit);
    request.resolve = co_await net::address_pins(request.url, resolver);
    // Resolving the host may have used up some of the time, so the remainder is computed again
    // from the same deadline, with the earlier value as the cap.
    request.total_timeout = time_left(deadline, *request.total_timeout);
    auto response = co_await client.send(std::move(request));
    if (!response || response->status < 200 || response->status > 299)
        co_return std::nullopt;
    const std::string& body = response->body;
    // The body is checked again after the download, and its encoding is verified before the parser
    // reads it.
    if (body.size() > kAutoconfigDocumentLimit || !contracts::support::valid_utf8(body) ||
        body.find("<!DOCTYPE") != std::string::npos || body.find("<!ENTITY") != std::string::npos)
        co_return std::nullopt;
    co_return parse_autoconfig_xml(address, body, kind);
}

// Ends with the download's proposal; a download without one waits until every download has
// ended without one, so that the first proposal wins the race and the last "none" ends it.
runtime::Task<std::optional<DiscoveredSettings>> proposal_or_last(
    runtime::Task<std::optional<DiscoveredSettings>> one, std::size_t& pending) {
    auto found = co_await std::move(one);
    // The counter drops only when nothing was found. With three failures it goes 3, 2, 1, 0: the
    // first two wait to be cancelled and the third returns, which ends the race. Returning an
    // empty result at once would let a quick failure beat a slower download that has a proposal.
    if (found || --pending == 0)
        co_return found;
    co_await runtime::until_cancelled();
    co_return std::nullopt;
}

}  // namespace

runtime::Task<std::optional<DiscoveredSettings>> fetch_autoconfig_from(
    std::vector<std::string> urls, std::string address, AccountKind kind, DiscoveryConfig config,
    Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The race below is written for three branches and the counter starts at 3; another number
    // would index past the end or leave the counter above zero.
    if (urls.size() != 3)
        co_return std::nullopt;
    // The caller's deadline can shorten the race but not extend it beyond the request limit, which
    // all three downloads share.
    deadline = std::min(deadline, Clock::now() + kRequestLimit);
    auto executor = co_await boost::asio::this_coro::executor;
    const net::HttpClientOptions client_options;
    net::HttpClient client(executor, client_options);
    std::size_t pending = 3;
    // The tasks refer to the client and the counter in this coroutine's frame, so they must be
    // awaited here and not detached.
    auto one = [&](std::size_t i) {
        return proposal_or_last(download(client, urls[i], address, kind, config.resolver, deadline),
                                pending);
    };
    // The first branch to return cancels the other two, including those parked in
    // proposal_or_last.
    auto first = co_await (one(0) || one(1) || one(2));
    std::optional<DiscoveredSettings> found;
    // The variant tells which branch finished, but all alternatives have the same type, so the
    // value is taken out whichever it was.
    std::visit([&found](auto& value) { found = std::move(value); }, first);
    co_return found;
}

runtime::Task<std::optional<DiscoveredSettings>> fetch_autoconfig(std::string address,
                                                                  std::string domain,
                                                                  AccountKind kind,
                                                                  DiscoveryConfig config,
                                                                  Clock::time_point deadline) {
    const auto three = autoconfig_urls(domain);
    std::vector<std::string> urls(three.begin(), three.end());
    co_return co_await fetch_autoconfig_from(std::move(urls), std::move(address), kind,
                                             std::move(config), deadline);
}

}  // namespace quillmere::imap::discovery
