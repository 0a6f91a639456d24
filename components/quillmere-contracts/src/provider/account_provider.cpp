#include "quillmere/contracts/provider/account_provider.hpp"

namespace quillmere::contracts::provider {

runtime::Task<void> AccountProvider::end_sessions() {
    co_return;
}

runtime::Task<std::optional<std::string>> AccountProvider::server_host() {
    co_return std::nullopt;
}

std::optional<std::uint64_t> AccountProvider::transfer_counter() const {
    return std::nullopt;
}

ProviderTask<support::AccountSettings> AccountProvider::validate_settings(
    support::Credentials credentials, support::AccountSettings settings) {
    // Keep our own copy of the settings: connect takes its arguments by value and may consume
    // them, but the answer must be the settings exactly as given.
    support::AccountSettings given = settings;
    auto connected = co_await connect(std::move(credentials), std::move(settings));
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    co_return given;
}

}  // namespace quillmere::contracts::provider
