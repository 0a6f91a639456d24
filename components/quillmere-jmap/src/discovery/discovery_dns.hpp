#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quillmere/jmap/discovery.hpp"
#include "quillmere/net/dns_resolver.hpp"

namespace quillmere::jmap::discovery_dns {

inline constexpr std::size_t kMaxSrvRecords = 64;
inline constexpr std::size_t kMaxSrvCandidates = 4;

// Session URLs "https://target:port/.well-known/jmap" from SRV records, by priority and then a
// weighted draw within each priority, at most four, no target "." or port 0, no target that is
// not a DNS name, no two alike. An answer of more than 64 records is discarded whole.
std::vector<std::string> srv_candidate_urls(std::vector<net::SrvRecord> records);

// The SRV records of "_jmap._tcp." + domain + "." as candidates; every failure, and running
// past the options' SRV time, gives an empty list.
runtime::Task<std::vector<std::string>> jmap_srv_candidates(std::string domain,
                                                            discovery::DiscoveryOptions options);

}  // namespace quillmere::jmap::discovery_dns
