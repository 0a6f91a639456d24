#include "quillmere/ews/discovery.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/net/domain_scope.hpp"
#include "quillmere/net/host_name.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "text/text_rules.hpp"

namespace quillmere::ews::discovery {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxAddress = 320;
constexpr std::size_t kMaxSrvRecords = 64;
constexpr auto kSrvStepLimit = 4'000ms;
constexpr auto kRequestLimit = 5'000ms;

std::chrono::milliseconds time_left(Clock::time_point deadline, std::chrono::milliseconds limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, 0ms, limit);
}

using contracts::support::ascii_iequals;

// The first run of characters that are not White_Space, after any White_Space before it.
std::string_view first_word(std::string_view piece) {
    std::size_t begin = 0;
    while (begin < piece.size()) {
        const auto seq = contracts::support::decode_utf8_at(piece, begin);
        if (!seq || !text::is_white_space(seq->code_point))
            break;
        begin += seq->length;
    }
    std::size_t end = begin;
    while (end < piece.size()) {
        const auto seq = contracts::support::decode_utf8_at(piece, end);
        if (seq && text::is_white_space(seq->code_point))
            break;
        end += seq ? seq->length : 1;
    }
    return piece.substr(begin, end - begin);
}

runtime::Task<std::vector<std::string>> srv_candidates(std::string domain,
                                                       net::ResolverOptions resolver) {
    resolver.query_timeout = 2'000ms;
    resolver.attempts = 1;
    auto executor = co_await boost::asio::this_coro::executor;
    net::DnsResolver dns(executor, resolver);
    auto records = co_await dns.srv("_autodiscover._tcp." + domain + ".");
    if (!records)
        co_return std::vector<std::string>{};
    co_return srv_endpoint_urls(std::move(*records));
}

runtime::Task<bool> accepts_password(net::HttpClient& client, std::string url,
                                     net::ResolverOptions resolver, Clock::time_point deadline) {
    net::HttpRequest request;
    request.url = url;
    request.redirects = net::RedirectPolicy::off();
    request.resolve = co_await net::address_pins(url, resolver);
    // The body is never read: keep what arrives small.
    request.max_response_bytes = 65'536;
    const auto limit = time_left(deadline, kRequestLimit);
    if (limit <= 0ms)
        co_return false;
    request.total_timeout = limit;
    auto response = co_await runtime::with_timeout(client.send(std::move(request)), limit);
    if (!response || !*response) {
        // A body past the bound still has its status and challenges, but they are not kept:
        // an answer too large to read is no answer.
        co_return false;
    }
    co_return offered_auth_schemes((*response)->status,
                                   join_challenges((*response)->header_values("WWW-Authenticate")));
}

}  // namespace

std::optional<std::string_view> split_address(std::string_view address) {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 ||
        address.substr(0, at).find('@') != std::string_view::npos)
        return std::nullopt;
    if (address.size() > kMaxAddress || text::has_control_or_white_space(address))
        return std::nullopt;
    const std::string_view domain = address.substr(at + 1);
    if (!is_dns_name(domain))
        return std::nullopt;
    return domain;
}

bool is_dns_name(std::string_view host) {
    return net::is_valid_host_name(host);
}

std::optional<net::Url> endpoint_url(std::string_view host, std::uint16_t port) {
    if (port == 0 || !is_dns_name(host))
        return std::nullopt;
    auto url = net::Url::parse("https://" + std::string(host) + ":" + std::to_string(port) +
                               "/EWS/Exchange.asmx");
    if (!url)
        return std::nullopt;
    return std::move(*url);
}

bool offered_auth_schemes(long status, std::string_view challenges) {
    if (status != 401)
        return false;
    while (true) {
        const auto comma = challenges.find(',');
        const std::string_view word = first_word(challenges.substr(0, comma));
        if (ascii_iequals(word, "Negotiate") || ascii_iequals(word, "Basic") ||
            ascii_iequals(word, "NTLM"))
            return true;
        if (comma == std::string_view::npos)
            return false;
        challenges.remove_prefix(comma + 1);
    }
}

std::string join_challenges(const std::vector<std::string_view>& values) {
    std::string joined;
    for (const auto value : values) {
        const bool visible = std::all_of(value.begin(), value.end(),
                                         [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
        if (!visible)
            continue;
        if (!joined.empty())
            joined += ',';
        joined += value;
    }
    return joined;
}

std::vector<std::string> srv_endpoint_urls(std::vector<net::SrvRecord> records) {
    std::vector<std::string> urls;
    if (records.size() > kMaxSrvRecords)
        return urls;
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    for (const auto& record : records) {
        std::string host = record.target;
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        if (host.empty())
            continue;  // the root name: no service here
        if (auto url = endpoint_url(host, record.port))
            urls.push_back(url->href());
    }
    return urls;
}

bool needs_server_confirmation(std::string_view url, std::string_view domain) {
    auto parsed = net::Url::parse(url);
    return !parsed || !net::host_within_domain(parsed->host(), domain);
}

runtime::Task<std::optional<DiscoveredEndpoint>> discover_ews_url(std::string address,
                                                                  net::ResolverOptions resolver,
                                                                  Clock::time_point deadline) {
    const auto domain = split_address(address);
    if (!domain)
        co_return std::nullopt;
    const std::string d(*domain);
    std::vector<std::string> candidates;
    if (auto found = co_await runtime::with_timeout(srv_candidates(d, resolver),
                                                    time_left(deadline, kSrvStepLimit)))
        candidates = std::move(*found);
    if (auto fallback = endpoint_url("autodiscover." + d, 443))
        candidates.push_back(fallback->href());
    auto executor = co_await boost::asio::this_coro::executor;
    const net::HttpClientOptions client_options;
    net::HttpClient client(executor, client_options);
    for (const auto& url : candidates) {
        if (Clock::now() >= deadline)
            break;
        if (co_await accepts_password(client, url, resolver, deadline))
            co_return DiscoveredEndpoint{url, needs_server_confirmation(url, d)};
    }
    co_return std::nullopt;
}

}  // namespace quillmere::ews::discovery
