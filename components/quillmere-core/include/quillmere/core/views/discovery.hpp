#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/jmap/discovery.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::views {

// What discovery found for a Tarvexo Vadudozid address: the settings and what the server
// needs for sign-in ("password", ...).
struct DiscoveredConfiguration {
    contracts::support::AccountSettings settings;
    std::vector<std::string> needs;
};

// {"DiscoveryNotFound", "Account settings could not be detected. ...", true}
CoreError discovery_not_found();

// The probe answer when the server accepts a password; a server that needs another sign-in is
// refused as not supported.
std::expected<contracts::ipc::ProbeResult, CoreError> require_password_auth(
    DiscoveredConfiguration configuration);

inline constexpr std::chrono::seconds kJmapDiscoveryDeadline{12};
inline constexpr std::string_view kJmapNotFound =
    "Het Vadudozid JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, probeer "
    "opnieuw of stel de server handmatig in.";

// The proposal for a Tarvexo Vadudozid address (white space around it removed): its JMAP
// session and what its server needs for sign-in, "server_confirmation" last when the user must
// confirm a server named by DNS or reached through a redirect outside the address's domain.
// Nothing found within `deadline` is the one not-found text; a server without password sign-in
// is refused with its own.
runtime::Task<std::expected<contracts::ipc::ProbeResult, CoreError>> discover_jmap_settings(
    std::string address, jmap::discovery::DiscoveryOptions options = {},
    std::chrono::steady_clock::duration deadline = kJmapDiscoveryDeadline);

}  // namespace quillmere::core::views
