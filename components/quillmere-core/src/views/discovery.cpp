/*
 * Turns discovered server settings into a ProbeResult, or into a CoreError fit for display. The
 * JMAP lookup runs under a time limit, and its answer then has to pass require_password_auth,
 * which refuses servers that do not list a password among their needs.
 */
#include "quillmere/core/views/discovery.hpp"

#include <algorithm>

#include "quillmere/core/text_rules.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::core::views {

CoreError discovery_not_found() {
    return make_error(ErrorCode::DiscoveryNotFound,
                      "Account settings could not be detected. Enter the incoming and outgoing "
                      "server hostnames below.",
                      true);
}

std::expected<contracts::ipc::ProbeResult, CoreError> require_password_auth(
    DiscoveredConfiguration configuration) {
    const auto& needs = configuration.needs;
    // The match is exact: {"oauth", "password"} passes, {"oauth"} and {"Password"} do not.
    if (std::find(needs.begin(), needs.end(), "password") == needs.end()) {
        return std::unexpected(from_provider(ProviderError::unsupported(
            "Deze Vadudozid-server vereist OAuth-aanmelding. De migrator ondersteunt hier alleen "
            "een wachtwoord of app-wachtwoord.")));
    }
    contracts::ipc::ProbeResult result;
    // Kind and email are copied before the next step moves the settings away.
    result.kind = configuration.settings.kind;
    result.suggested_username = configuration.settings.email;
    result.settings = std::move(configuration.settings);
    result.needs = std::move(configuration.needs);
    return result;
}

runtime::Task<std::expected<contracts::ipc::ProbeResult, CoreError>> discover_jmap_settings(
    std::string address, jmap::discovery::DiscoveryOptions options,
    std::chrono::steady_clock::duration deadline) {
    std::string trimmed(trim(address));
    auto found = co_await runtime::with_timeout(
        jmap::discovery::discover_workspace(std::move(trimmed), std::move(options)), deadline);
    // The outer test covers a lookup cut off by the deadline, the inner one a lookup that failed;
    // both give the same message.
    if (!found || !*found)
        co_return std::unexpected(from_provider(ProviderError::unsupported(kJmapNotFound)));
    jmap::discovery::DiscoveredAccount account = std::move(**found);
    DiscoveredConfiguration configuration{std::move(account.settings), std::move(account.auth)};
    // The extra need tells the caller that the user must confirm the server.
    if (account.confirm_server)
        configuration.needs.emplace_back(jmap::discovery::kServerConfirmation);
    co_return require_password_auth(std::move(configuration));
}

}  // namespace quillmere::core::views
