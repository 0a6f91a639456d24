#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/accounts/stored_credential.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::accounts {

runtime::Task<std::expected<ProviderHandle, CoreError>> open_provider(lib::Core core,
                                                                      LocalId account_id) {
    runtime::BlockingPool& pool = core.blocking();
    // Lambdas are built before the co_await: GCC 12 mishandles captures made inside one.
    auto read_settings = [store = core.store, account_id] {
        return store::accounts::account_settings(store, account_id.value());
    };
    auto settings =
        co_await lib::store_call(pool, std::move(read_settings), lib::kStorageWorkerStopped);
    if (!settings)
        co_return std::unexpected(std::move(settings.error()));
    const AccountKind kind = settings->kind;
    if (kind == AccountKind::Gmail || kind == AccountKind::MicrosoftGraph) {
        // These need a token source for the stored grant, which comes with their sign-in.
        co_return std::unexpected(
            from_provider(ProviderError::unsupported(kProviderNotImplemented)));
    }

    auto credentials = co_await read_stored_credential(core.credentials, &pool, account_id);
    if (!credentials)
        co_return std::unexpected(std::move(credentials.error()));

    auto built = core.scheduler->factory()->build_provider(
        account_id, std::make_shared<const AccountSettings>(*settings), kind);
    if (!built)
        co_return std::unexpected(std::move(built.error()));
    ProviderHandle provider = std::move(*built);

    auto connected = co_await provider->connect(std::move(*credentials), *settings);
    if (!connected)
        co_return std::unexpected(from_provider(std::move(connected.error())));

    auto record = [store = core.store, account_id, info = std::move(*connected)] {
        return store::accounts::mark_connected(store, account_id.value(), info);
    };
    auto recorded = co_await lib::store_call(pool, std::move(record), lib::kStorageWorkerStopped);
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return provider;
}

}  // namespace quillmere::core::accounts
