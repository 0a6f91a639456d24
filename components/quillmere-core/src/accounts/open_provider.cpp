#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/accounts/stored_credential.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::accounts {

namespace {

constexpr std::string_view kSignInToMicrosoftAgain =
    "Sign in to Microsoft again. Your saved data is preserved.";
constexpr std::string_view kNoGoogleRegistration = "This build has no Google desktop registration";

// The stored grant of a Microsoft 365 account must belong to the configured client. Its
// provider, which needs a token source for that grant, is not part of this build: an account
// that passes is refused as not implemented.
runtime::Task<std::expected<void, CoreError>> check_microsoft_grant(lib::Core core,
                                                                    LocalId account_id) {
    auto read = [store = core.store, account_id] {
        return store::accounts::microsoft_identity(store, account_id.value());
    };
    auto identity = co_await lib::store_call(core.blocking(), std::move(read),
                                             microsoft::kInvalidMicrosoftResponse);
    if (!identity)
        co_return std::unexpected(std::move(identity.error()));
    if (!*identity)
        co_return std::unexpected(make_error("AuthRequired", kSignInToMicrosoftAgain, false));
    auto client_id = microsoft::client_config(microsoft::sign_in_mode(core.desktop));
    if (!client_id)
        co_return std::unexpected(std::move(client_id.error()));
    if ((*identity)->client_id != *client_id)
        co_return std::unexpected(make_error("AuthRequired", kSignInToMicrosoftAgain, false));
    co_return std::unexpected(from_provider(ProviderError::unsupported(kProviderNotImplemented)));
}

// The same for a Gmail account and the Google registration of this build.
runtime::Task<std::expected<void, CoreError>> check_google_grant(lib::Core core,
                                                                 LocalId account_id) {
    if (!core.credentials->google_sign_in || !core.credentials->google_client_id)
        co_return std::unexpected(from_provider(ProviderError::unsupported(kNoGoogleRegistration)));
    auto read = [store = core.store, account_id] {
        return store::accounts::google_identity(store, account_id.value());
    };
    auto identity =
        co_await lib::store_call(core.blocking(), std::move(read), tasks::kAccountWorkerStopped);
    if (!identity)
        co_return std::unexpected(std::move(identity.error()));
    if (!*identity || (*identity)->client_id != *core.credentials->google_client_id)
        co_return std::unexpected(
            from_provider(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)));
    co_return std::unexpected(from_provider(ProviderError::unsupported(kProviderNotImplemented)));
}

}  // namespace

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
    if (kind == AccountKind::MicrosoftGraph) {
        auto refused = co_await check_microsoft_grant(core, account_id);
        co_return std::unexpected(std::move(refused.error()));
    }
    if (kind == AccountKind::Gmail) {
        auto refused = co_await check_google_grant(core, account_id);
        co_return std::unexpected(std::move(refused.error()));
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
