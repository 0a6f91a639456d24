#include "quillmere/app/ipc/account_discovery.hpp"

#include "quillmere/core/views/discovery.hpp"
#include "quillmere/core/views/source_discovery.hpp"
#include "quillmere/jmap/discovery.hpp"

namespace quillmere::app::ipc {

namespace {

// The one resolver of every road: the configured name servers, else the system's.
net::ResolverOptions resolver_of(const jmap::discovery::DiscoveryOptions& options) {
    net::ResolverOptions resolver;
    resolver.query_timeout = options.dns_query_timeout;
    for (const auto& server : options.name_servers)
        resolver.servers.push_back(net::DnsServer{server.address, server.port});
    return resolver;
}

class AccountDiscovery final : public Discovery {
  public:
    explicit AccountDiscovery(jmap::discovery::DiscoveryOptions options)
        : options_(std::move(options)) {}

    runtime::Task<ProbeOutcome> jmap_settings(std::string email) override {
        co_return co_await core::views::discover_jmap_settings(std::move(email), options_);
    }
    runtime::Task<ProbeOutcome> source_settings(
        std::string email, contracts::model::AccountKind kind,
        std::chrono::steady_clock::time_point deadline) override {
        const auto options = options_;
        core::views::JmapRoad jmap_road = [options, deadline](std::string address) {
            const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                       deadline - std::chrono::steady_clock::now());
            return core::views::discover_jmap_settings(std::move(address), options, left);
        };
        auto resolver = resolver_of(options_);
        co_return co_await core::views::discover_source_settings(
            kind, std::move(email), std::move(resolver), std::move(jmap_road), deadline);
    }

  private:
    const jmap::discovery::DiscoveryOptions options_;
};

}  // namespace

std::shared_ptr<Discovery> account_discovery(jmap::discovery::DiscoveryOptions options) {
    return std::make_shared<AccountDiscovery>(std::move(options));
}

}  // namespace quillmere::app::ipc
