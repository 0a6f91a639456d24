#pragma once

// The network side of mail server discovery: DNS SRV and MX records, the autoconfiguration
// document, probes of candidate endpoints and their scheduling, and the mail road that joins
// them. Every operation runs inside the caller's task and ends by a deadline it is handed;
// dropping it drops every look-up, download and probe with its connection. None reports why
// something was not found.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/imap/discovery.hpp"
#include "quillmere/imap/endpoint.hpp"
#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap::discovery {

using Clock = std::chrono::steady_clock;

// Where every name of one discovery is looked up (SRV, MX, the hosts of its connections and
// requests). No servers: the operating system's configuration.
struct DiscoveryConfig {
    net::ResolverOptions resolver;
};

// `limit`, or less when `deadline` comes sooner (never negative).
std::chrono::milliseconds time_left(Clock::time_point deadline, std::chrono::milliseconds limit);

// The proposal of the autoconfiguration document, or none. Downloads from the three addresses
// of `autoconfig_urls` at once; the first usable document wins.
runtime::Task<std::optional<DiscoveredSettings>> fetch_autoconfig(
    std::string address, std::string domain, contracts::model::AccountKind kind,
    DiscoveryConfig config, Clock::time_point deadline);

// The same over the given addresses (those of `autoconfig_urls` when discovering).
runtime::Task<std::optional<DiscoveredSettings>> fetch_autoconfig_from(
    std::vector<std::string> urls, std::string address, contracts::model::AccountKind kind,
    DiscoveryConfig config, Clock::time_point deadline);

inline constexpr std::string_view kBudgetSpent = "Mail discovery response exceeds its byte budget";

}  // namespace quillmere::imap::discovery

namespace quillmere::imap::discovery_dns {

using discovery::Clock;

struct SrvDiscovery {
    // imaps, imap+starttls, pop3s, pop3+starttls, smtps (_submissions), smtps (_smtps),
    // smtp+starttls: at most four URLs each.
    std::array<std::vector<std::string>, 7> groups;
    std::vector<std::string> hosts;  // candidate_hosts of the domain and its MX records
};

// RFC 2782 choice over one SRV answer: at most four URLs "scheme://host:port", none when the
// answer holds more than 64 records.
std::vector<std::string> choose_srv_urls(std::vector<net::SrvRecord> records,
                                         std::string_view scheme, std::mt19937& random);

// The seven SRV services and the MX records of `domain`, within 4 seconds (or by `deadline`);
// the fallback hosts alone when DNS gives nothing in time. Never fails.
runtime::Task<SrvDiscovery> discover_by_srv(std::string domain, discovery::DiscoveryConfig config,
                                            Clock::time_point deadline);

}  // namespace quillmere::imap::discovery_dns

namespace quillmere::imap::discovery_probe {

using discovery::Clock;

inline constexpr std::uint64_t kProbeReadBudget = 131'072;
inline constexpr std::size_t kProbeInputLimit = 64;
inline constexpr std::size_t kProbeWindow = 16;
inline constexpr std::chrono::milliseconds kProbeLimit{3'000};

// Whether `url` ("imaps://host:993", "smtp+starttls://host:587", ...) answers as a mail server
// of its protocol, without signing in.
runtime::Task<Result<void>> probe_endpoint(std::string url, discovery::DiscoveryConfig config);

using Probe = std::function<runtime::Task<Result<void>>(std::string url)>;

// The URLs whose probe succeeded within 3 seconds of its start, 16 probes at a time; nothing
// for a list of more than 64.
runtime::Task<std::set<std::string>> probe_endpoints(std::vector<std::string> urls, Probe probe);

// probe_endpoints with probe_endpoint under `config`.
runtime::Task<std::set<std::string>> probe_endpoints(std::vector<std::string> urls,
                                                     discovery::DiscoveryConfig config);

}  // namespace quillmere::imap::discovery_probe

namespace quillmere::imap::discovery {

struct MailProposal {
    DiscoveredSettings found;
    // A server named by DNS (SRV target, MX host) outside the address's domain: the user
    // confirms it before the password goes there. A document over verified HTTPS from the
    // domain speaks for it, so its hosts never set this.
    bool needs_server_confirmation = false;
};

// The mail road for kinds Imap and Pop3: SRV records, then the autoconfiguration document, then
// the guessed hosts, each proposal confirmed by probes; the proposal and its user name, or none.
// The document is fetched once, beside the DNS step and the SRV probes, from the start.
runtime::Task<std::optional<MailProposal>> discover_mail_settings(
    std::string address, contracts::model::AccountKind kind, DiscoveryConfig config,
    Clock::time_point deadline);

}  // namespace quillmere::imap::discovery
