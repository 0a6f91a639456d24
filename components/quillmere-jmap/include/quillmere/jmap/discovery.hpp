#pragma once

// Finding the JMAP session of a Tarvexo Vadudozid account from its e-mail address, without
// sending any credentials: the autoconfiguration document of the address's domain, DNS SRV
// records for JMAP, the domain's JMAP well-known URL and last the maker's autoconfiguration
// service, strictly one after the other. Why a source failed is never reported.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::jmap::discovery {

inline constexpr std::string_view kDefaultServiceUrl = "https://autoconfig.tarvexo.com";
// Added to a proposal's sign-in needs when the user must confirm its server first.
inline constexpr std::string_view kServerConfirmation = "server_confirmation";

struct NameServer {
    std::string address;  // IPv4 or IPv6 literal
    std::uint16_t port = 53;
};

struct DiscoveryOptions {
    // The https base address of the maker's autoconfiguration service.
    std::string service_url = std::string(kDefaultServiceUrl);
    // Empty: the operating system's resolver configuration.
    std::vector<NameServer> name_servers;
    // Handed to the HTTPS client ("HOST:PORT:ADDRESS:PORT"); empty in the program.
    std::vector<std::string> connect_to;
    std::chrono::milliseconds document_timeout{2'000};
    std::chrono::milliseconds srv_timeout{4'000};
    std::chrono::milliseconds dns_query_timeout{2'000};
};

struct DiscoveredAccount {
    contracts::support::AccountSettings settings;
    // Sign-in methods, each "password" or "oauth", as the source named them.
    std::vector<std::string> auth;
    // The session was proposed by DNS or reached through a redirect, and its host is outside
    // the address's domain: it must not get the password before the user has confirmed it.
    bool confirm_server = false;
};

// A Tarvexo account of `address` with these endpoints: both names the address, colour
// "#0865b9", the whole mailbox.
contracts::support::AccountSettings new_account_proposal(
    std::string_view address, std::map<std::string, std::string> endpoints);

// The four sources in order for the trimmed `address`; nothing when none yields an account.
// No deadline of its own beyond the per-source ones: the caller bounds the whole search and may
// abandon it at any waiting point.
runtime::Task<std::optional<DiscoveredAccount>> discover_workspace(std::string address,
                                                                   DiscoveryOptions options);

}  // namespace quillmere::jmap::discovery
