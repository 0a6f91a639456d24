#include "quillmere/core/views/discovery.hpp"

#include <algorithm>

namespace quillmere::core::views {

CoreError discovery_not_found() {
    return make_error("DiscoveryNotFound",
                      "Account settings could not be detected. Enter the incoming and outgoing "
                      "server hostnames below.",
                      true);
}

std::expected<contracts::ipc::ProbeResult, CoreError> require_password_auth(
    DiscoveredConfiguration configuration) {
    const auto& needs = configuration.needs;
    if (std::find(needs.begin(), needs.end(), "password") == needs.end()) {
        return std::unexpected(from_provider(ProviderError::unsupported(
            "Deze Vadudozid-server vereist OAuth-aanmelding. De migrator ondersteunt hier alleen "
            "een wachtwoord of app-wachtwoord.")));
    }
    contracts::ipc::ProbeResult result;
    result.kind = configuration.settings.kind;
    result.suggested_username = configuration.settings.email;
    result.settings = std::move(configuration.settings);
    result.needs = std::move(configuration.needs);
    return result;
}

}  // namespace quillmere::core::views
