/*
 * Looks up the SRV records for JMAP of a domain and turns them into an ordered, short list of
 * session URLs. jmap_srv_candidates puts one time limit around the query and hands the records to
 * srv_candidate_urls, which sorts, draws by weight and filters without touching the network.
 * Errors and timeouts both end as an empty list.
 */
#include "discovery/discovery_dns.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <random>

#include "discovery/discovery_http.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "transport/endpoints.hpp"

namespace quillmere::jmap::discovery_dns {

namespace {

// One generator for each thread, so drawing needs no lock.
std::mt19937& thread_random() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Trailing dots are cut the same way as in target_text, so the name checked is the name used. A
// target of "." is left empty and refused; in SRV it means that the service is not offered.
bool usable_target(std::string_view name) {
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    return !discovery::find_invalid_domain_label(name).has_value();
}

std::string target_text(std::string_view name) {
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return std::string(name);
}

runtime::Task<std::vector<net::SrvRecord>> query(std::string domain,
                                                 discovery::DiscoveryOptions options) {
    net::ResolverOptions resolver_options;
    for (const auto& server : options.name_servers)
        resolver_options.servers.push_back({server.address, server.port});
    resolver_options.query_timeout = options.dns_query_timeout;
    resolver_options.attempts = 1;
    // One more than is usable, so that an oversized answer is seen and discarded.
    resolver_options.max_answers = kMaxSrvRecords + 1;
    net::DnsResolver resolver(co_await boost::asio::this_coro::executor, resolver_options);
    // The final dot makes the name absolute, so no search suffix is added to it.
    auto records = co_await resolver.srv("_jmap._tcp." + domain + ".");
    if (!records)
        co_return std::vector<net::SrvRecord>{};
    co_return std::move(*records);
}

}  // namespace

std::vector<std::string> srv_candidate_urls(std::vector<net::SrvRecord> records) {
    std::vector<std::string> urls;
    if (records.size() > kMaxSrvRecords)
        return urls;
    // Ascending weight puts records of weight 0 first in their group, where a draw of 0 can still
    // reach them.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
    });
    while (!records.empty() && urls.size() < kMaxSrvCandidates) {
        auto group_end = std::find_if(records.begin(), records.end(), [&](const auto& r) {
            return r.priority != records.front().priority;
        });
        std::uint32_t sum = 0;
        for (auto it = records.begin(); it != group_end; ++it)
            sum += it->weight;
        auto chosen = records.begin();
        if (sum > 0) {
            // Both ends of the range are included. With weights 0, 10 and 30 the sum is 40: a draw
            // of 0 picks the first record, 1 to 10 the second and 11 to 40 the third.
            const std::uint32_t draw =
                std::uniform_int_distribution<std::uint32_t>(0, sum)(thread_random());
            std::uint32_t running = 0;
            for (auto it = records.begin(); it != group_end; ++it) {
                running += it->weight;
                if (running >= draw) {
                    chosen = it;
                    break;
                }
            }
        } else {
            // With no weights in the group each record is equally likely. The group holds at least
            // the front record, so size - 1 cannot wrap.
            const auto size = static_cast<std::size_t>(group_end - records.begin());
            chosen += static_cast<std::ptrdiff_t>(
                std::uniform_int_distribution<std::size_t>(0, size - 1)(thread_random()));
        }
        // Copied before the erase, which invalidates the iterator. Removing the record also makes
        // each pass of the loop shorter, so the loop ends even when records are skipped.
        const net::SrvRecord record = *chosen;
        records.erase(chosen);
        // Skipped records do not count towards the limit, so later ones can still fill the list.
        if (record.port == 0 || !usable_target(record.target))
            continue;
        const std::string url = "https://" + target_text(record.target) + ":" +
                                std::to_string(record.port) + "/.well-known/jmap";
        auto checked = transport::parse_https_endpoint(url);
        if (!checked)
            continue;
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            urls.push_back(url);
    }
    return urls;
}

runtime::Task<std::vector<std::string>> jmap_srv_candidates(std::string domain,
                                                            discovery::DiscoveryOptions options) {
    // Read before options is moved into the query.
    const auto limit = options.srv_timeout;
    auto records =
        co_await runtime::with_timeout(query(std::move(domain), std::move(options)), limit);
    if (!records)
        co_return std::vector<std::string>{};
    co_return srv_candidate_urls(std::move(*records));
}

}  // namespace quillmere::jmap::discovery_dns
