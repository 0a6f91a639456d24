#pragma once

#include <expected>
#include <string>
#include <vector>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/core/core_error.hpp"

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

}  // namespace quillmere::core::views
