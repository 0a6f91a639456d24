/*
 * Builds the stored provider for one account and hands it over opened, waiting out a locked
 * keychain on the way. A single coroutine loops until the build gives either a provider or an
 * error other than the lock, publishing status to the target as it goes, and a small factory wraps
 * it as the callback of a connection context.
 */
#include "quillmere/core/scheduler/sign_in_status.hpp"

#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/scheduler/account_task.hpp"

namespace quillmere::core::scheduler {

runtime::Task<std::expected<OpenedAccount, CoreError>> refresh_sign_in_status(
    lib::Core core, std::shared_ptr<accounts::ProviderFactory> factory, LocalId account_id,
    StatusTarget target) {
    bool waited = false;
    for (;;) {
        auto built = co_await accounts::build_stored_provider(core, factory, account_id);
        if (!built && is_keychain_locked(built.error())) {
            // Said once; the store write of every "connecting" is not worth repeating.
            if (!waited) {
                auto waiting = sync::actor::plain_status(account_id, "connecting",
                                                         std::string(kCredentialAccessDetail));
                co_await publish_account_status(std::move(waiting), target);
                waited = true;
            }
            co_await target.clock->wait_until(
                oauth::deadline_after(target.clock->now(), kCredentialAccessRetry));
            continue;
        }
        // Sent only after a wait, to replace the status carrying the keychain detail with a plain
        // one. It also goes out when the build then failed for another reason.
        if (waited) {
            auto granted = sync::actor::plain_status(account_id, "connecting");
            co_await publish_account_status(std::move(granted), target);
        }
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        co_return OpenedAccount{std::move(built->provider), std::move(built->settings),
                                std::move(built->credentials)};
    }
}

ConnectionContext connection_context(const lib::Core& core) {
    // Capturing the core by value lets the callback outlive the reference passed in.
    return ConnectionContext{.open = [core](std::shared_ptr<accounts::ProviderFactory> factory,
                                            LocalId account_id, StatusTarget target) {
        return refresh_sign_in_status(core, std::move(factory), account_id, std::move(target));
    }};
}

}  // namespace quillmere::core::scheduler
