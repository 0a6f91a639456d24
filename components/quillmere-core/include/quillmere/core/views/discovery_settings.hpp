#pragma once

// Where discovery looks besides the address's own domain, read from the environment at start:
// QUILLMERE_AUTOCONFIG_SERVICE_URL, the https base address of the maker's autoconfiguration
// service (default jmap::discovery::kDefaultServiceUrl), and QUILLMERE_DNS_SERVER, one name
// server as "address", "address:port" or "[v6-address]:port" for the SRV look-ups (default:
// the operating system's resolver configuration). A value that does not read is ignored.

#include "quillmere/jmap/discovery.hpp"

namespace quillmere::core::views {

inline constexpr const char* kAutoconfigServiceSetting = "QUILLMERE_AUTOCONFIG_SERVICE_URL";
inline constexpr const char* kDnsServerSetting = "QUILLMERE_DNS_SERVER";

jmap::discovery::DiscoveryOptions discovery_options_from_environment();

}  // namespace quillmere::core::views
