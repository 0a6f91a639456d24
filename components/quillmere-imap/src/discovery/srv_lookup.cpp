// DNS SRV (RFC 6186 service names, RFC 2782 choice) and MX records of a mail domain.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::imap::discovery {

std::chrono::milliseconds time_left(Clock::time_point deadline, std::chrono::milliseconds limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), limit);
}

}  // namespace quillmere::imap::discovery

namespace quillmere::imap::discovery_dns {

namespace {

using namespace std::chrono_literals;

struct Service {
    std::string_view label;
    std::string_view scheme;
};

constexpr std::array<Service, 7> kServices{{
    {"_imaps", "imaps"},
    {"_imap", "imap+starttls"},
    {"_pop3s", "pop3s"},
    {"_pop3", "pop3+starttls"},
    {"_submissions", "smtps"},
    {"_smtps", "smtps"},
    {"_submission", "smtp+starttls"},
}};

constexpr std::size_t kMaxRecords = 64;
constexpr std::size_t kMaxUrls = 4;
constexpr auto kSrvStepLimit = 4'000ms;

std::mt19937& thread_random() {
    thread_local std::mt19937 random{std::random_device{}()};
    return random;
}

// The chosen record's host without its trailing dots, when it may become a URL.
std::optional<std::string> usable_target(const net::SrvRecord& record) {
    if (record.port == 0)
        return std::nullopt;
    std::string host = record.target;
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    if (!discovery::is_valid_host_name(host))
        return std::nullopt;  // the root name "." ends here too, as an empty host
    return host;
}

runtime::Task<std::vector<std::string>> lookup_srv(net::DnsResolver& resolver,
                                                   std::string_view label, std::string_view domain,
                                                   std::string_view scheme) {
    std::string name = std::string(label) + "._tcp." + std::string(domain) + ".";
    auto records = co_await resolver.srv(std::move(name));
    if (!records)
        co_return std::vector<std::string>{};
    co_return choose_srv_urls(std::move(*records), scheme, thread_random());
}

runtime::Task<std::vector<discovery::MxRecord>> lookup_mx(net::DnsResolver& resolver,
                                                          std::string domain) {
    std::vector<discovery::MxRecord> out;
    auto records = co_await resolver.mx(domain + ".");
    if (!records)
        co_return out;
    // candidate_hosts ignores an answer of more than 64; one more is enough to tell.
    for (auto& record : *records) {
        if (out.size() > kMaxRecords)
            break;
        out.push_back({record.preference, std::move(record.exchange)});
    }
    co_return out;
}

runtime::Task<SrvDiscovery> lookups(std::string domain, net::ResolverOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    net::DnsResolver resolver(executor, options);
    auto srv = [&resolver, &domain](std::size_t row) {
        return lookup_srv(resolver, kServices[row].label, domain, kServices[row].scheme);
    };
    auto [imaps, imap, pop3s, pop3, submissions, smtps, submission, mx] =
        co_await (srv(0) && srv(1) && srv(2) && srv(3) && srv(4) && srv(5) && srv(6) &&
                  lookup_mx(resolver, domain));
    SrvDiscovery found;
    found.groups = {std::move(imaps),       std::move(imap),  std::move(pop3s),     std::move(pop3),
                    std::move(submissions), std::move(smtps), std::move(submission)};
    found.hosts = discovery::candidate_hosts(domain, std::move(mx));
    co_return found;
}

}  // namespace

std::vector<std::string> choose_srv_urls(std::vector<net::SrvRecord> records,
                                         std::string_view scheme, std::mt19937& random) {
    std::vector<std::string> urls;
    if (records.size() > kMaxRecords)
        return urls;
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
    });
    while (urls.size() < kMaxUrls && !records.empty()) {
        const auto group_end = std::find_if(
            records.begin(), records.end(),
            [&](const net::SrvRecord& r) { return r.priority != records.front().priority; });
        std::uint32_t sum = 0;
        for (auto it = records.begin(); it != group_end; ++it)
            sum += it->weight;
        auto chosen = records.begin();
        if (sum > 0) {
            const auto draw = std::uniform_int_distribution<std::uint32_t>(0, sum)(random);
            std::uint32_t running = 0;
            for (auto it = records.begin(); it != group_end; ++it) {
                running += it->weight;
                if (running >= draw) {
                    chosen = it;
                    break;
                }
            }
        } else {
            const auto size = static_cast<std::size_t>(group_end - records.begin());
            chosen += static_cast<std::ptrdiff_t>(
                std::uniform_int_distribution<std::size_t>(0, size - 1)(random));
        }
        const net::SrvRecord record = std::move(*chosen);
        records.erase(chosen);
        auto host = usable_target(record);
        if (!host)
            continue;
        std::string url = std::string(scheme) + "://" + *host + ":" + std::to_string(record.port);
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(std::move(url));
    }
    return urls;
}

runtime::Task<SrvDiscovery> discover_by_srv(std::string domain, discovery::DiscoveryConfig config,
                                            Clock::time_point deadline) {
    net::ResolverOptions options = config.resolver;
    options.query_timeout = 2'000ms;
    options.attempts = 1;
    auto found = co_await runtime::with_timeout(lookups(domain, options),
                                                discovery::time_left(deadline, kSrvStepLimit));
    if (found)
        co_return std::move(*found);
    SrvDiscovery fallback;
    fallback.hosts = discovery::candidate_hosts(domain, {});
    co_return fallback;
}

}  // namespace quillmere::imap::discovery_dns
