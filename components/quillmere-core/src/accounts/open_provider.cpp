/*
 * Turns a stored account id into a connected provider. open_provider calls build_stored_provider,
 * which loads the settings, builds the provider for the account's kind and reads the stored
 * credential; it then connects and records the success in the store. Gmail and Microsoft accounts
 * get a token source made from their stored identity, and the other kinds go through the factory.
 * A refused sign-in is recorded whether it shows while building or while connecting.
 */
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/accounts/refused_sign_in.hpp"
#include "quillmere/core/accounts/stored_credential.hpp"
#include "quillmere/core/google_accounts/token_source.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/microsoft/token_source.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::accounts {

namespace {

constexpr std::string_view kSignInToMicrosoftAgain =
    "Sign in to Microsoft again. Your saved data is preserved.";
constexpr std::string_view kNoGoogleRegistration = "This build has no Google desktop registration";

// The Gmail pacer's clock with pacing off: every wait is over at once.
class UnpacedClock final : public gmail::PacerClock {
  public:
    // The time itself stays real; only the waiting is cut out, so code that measures with this
    // clock still sees it advance.
    time_point now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> wait_until(time_point) override { co_return; }
};

// A Microsoft 365 account: its stored identity must belong to the configured client; its
// provider is the read-only Graph source with a token source for the grant the sign-in wrote.
runtime::Task<std::expected<ProviderHandle, CoreError>> build_graph_provider(lib::Core core,
                                                                             LocalId account_id) {
    // The closure runs on a pool thread, so it takes its own copies of the store handle and the
    // id.
    auto read = [store = core.store, account_id] {
        return store::accounts::microsoft_identity(store, account_id.value());
    };
    auto identity = co_await lib::store_call(core.blocking(), std::move(read),
                                             microsoft::kInvalidMicrosoftResponse);
    if (!identity)
        co_return std::unexpected(std::move(identity.error()));
    // A missing row is not a store error: the read succeeded and found no identity, which only a
    // new sign-in can supply.
    if (!*identity)
        co_return std::unexpected(
            make_error(ErrorCode::AuthRequired, kSignInToMicrosoftAgain, false));
    const auto mode = microsoft::sign_in_mode(core.desktop);
    auto client_id = microsoft::client_config(mode, *core.microsoft);
    if (!client_id)
        co_return std::unexpected(std::move(client_id.error()));
    // The grant belongs to the client it was issued to. After a change of the configured client
    // the stored one cannot be used, and the user is asked to sign in again just as if there were
    // none.
    if ((*identity)->client_id != *client_id)
        co_return std::unexpected(
            make_error(ErrorCode::AuthRequired, kSignInToMicrosoftAgain, false));

    // A reference into identity, which lives in the coroutine frame until the end, so it stays
    // valid for the uses below.
    const std::string& user_id = (*identity)->user_id;
    microsoft::MicrosoftTokenSourceFields fields{
        .user_id = user_id,
        .client_id = *client_id,
        .keychain_target = microsoft::keychain_target(
            profile_key(core.store.dir()), {.client_id = *client_id, .user_id = user_id}),
        .keychain = core.credentials->keychain,
        .token_state = core.credentials->token_state,
        .pool = &core.blocking(),
        .executor = core.runtime->executor(),
        .configuration = core.microsoft,
        .mode = mode};
    auto tokens = std::make_shared<microsoft::MicrosoftTokenSource>(std::move(fields));
    auto provider = graph::GraphProvider::create(core.runtime->executor(), account_id, user_id,
                                                 std::move(tokens),
                                                 {.service_root = core.microsoft->graph_root});
    if (!provider)
        co_return std::unexpected(from_provider(std::move(provider.error())));
    co_return ProviderHandle(std::move(*provider));
}

// A Gmail account gets its token source from the stored identity, once that identity belongs
// to this build's registration; the one source also keeps the provider's state.
runtime::Task<std::expected<ProviderHandle, CoreError>> build_gmail_provider(lib::Core core,
                                                                             LocalId account_id) {
    // The copied shared_ptr keeps the registration alive across the store call below.
    std::shared_ptr<google_oauth::GoogleSignIn> registration = core.credentials->google_sign_in;
    if (!registration)
        co_return std::unexpected(from_provider(ProviderError::unsupported(kNoGoogleRegistration)));
    auto read = [store = core.store, account_id] {
        return store::accounts::google_identity(store, account_id.value());
    };
    auto identity =
        co_await lib::store_call(core.blocking(), std::move(read), tasks::kAccountWorkerStopped);
    if (!identity)
        co_return std::unexpected(std::move(identity.error()));
    // A missing identity and one from another client end alike, as a provider error asking for
    // sign-in, which from_provider turns into a CoreError.
    if (!*identity || (*identity)->client_id != registration->registration.client_id)
        co_return std::unexpected(
            from_provider(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)));
    // This refers into the registration, so the options are filled from it before the pointer is
    // moved into the token source.
    const google_oauth::GoogleConfiguration& configuration = registration->configuration;
    gmail::GmailOptions options;
    options.origins = {configuration.gmail_origin, configuration.calendar_origin,
                       configuration.people_origin, configuration.tasks_origin};
    if (!configuration.gmail_pacing)
        options.clock = std::make_shared<UnpacedClock>();
    // Subject and email are moved out of the identity, so it must not be read after this; the
    // client check above already had its turn.
    auto source = std::make_shared<google_accounts::GoogleTokenSource>(
        std::move((*identity)->subject), std::move((*identity)->email), core.store,
        std::move(registration), account_id, core.blocking());
    // The same object is passed twice, once for each of the two roles the provider asks for.
    auto provider = gmail::GmailProvider::create(core.runtime->executor(), account_id, source,
                                                 source, std::move(options));
    if (!provider)
        co_return std::unexpected(from_provider(std::move(provider.error())));
    co_return ProviderHandle(std::move(*provider));
}

}  // namespace

runtime::Task<std::expected<StoredProvider, CoreError>> build_stored_provider(
    lib::Core core, std::shared_ptr<ProviderFactory> factory, LocalId account_id) {
    runtime::BlockingPool& pool = core.blocking();
    // Lambdas are built before the co_await: GCC 12 mishandles captures made inside one.
    auto read_settings = [store = core.store, account_id] {
        return store::accounts::account_settings(store, account_id.value());
    };
    auto settings =
        co_await lib::store_call(pool, std::move(read_settings), lib::kStorageWorkerStopped);
    if (!settings)
        co_return std::unexpected(std::move(settings.error()));
    // The kind is copied out because the settings are moved into the result at the end.
    const AccountKind kind = settings->kind;
    // An empty handle means that no provider has been built yet. Gmail and Microsoft accounts fill
    // it below, and the later test sends only the remaining kinds to the factory.
    ProviderHandle provider;
    if (kind == AccountKind::Gmail) {
        auto built = co_await build_gmail_provider(core, account_id);
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        provider = std::move(*built);
    }
    if (kind == AccountKind::MicrosoftGraph) {
        auto built = co_await build_graph_provider(core, account_id);
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        provider = std::move(*built);
    }

    // The credential is read for every kind, but after the identity checks, so a Gmail or
    // Microsoft account without a usable identity fails before this read.
    auto credentials = co_await read_stored_credential(core.credentials, &pool, account_id);
    if (!credentials)
        co_return std::unexpected(std::move(credentials.error()));

    if (!provider) {
        // The factory gets its own shared copy of the settings, since the original is still needed
        // for the returned StoredProvider.
        auto built = factory->build_provider(
            account_id, std::make_shared<const AccountSettings>(*settings), kind);
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        provider = std::move(*built);
    }
    co_return StoredProvider{std::move(provider), std::move(*settings), std::move(*credentials)};
}

runtime::Task<std::expected<ProviderHandle, CoreError>> open_provider(lib::Core core,
                                                                      LocalId account_id) {
    runtime::BlockingPool& pool = core.blocking();
    std::shared_ptr<ProviderFactory> factory = core.scheduler->factory();
    auto built = co_await build_stored_provider(core, std::move(factory), account_id);
    if (!built) {
        // A lost or unusable sign-in is refused as the server would refuse it.
        if (is_refused_sign_in(built.error()))
            co_await record_refused_sign_in(core, account_id);
        // The caller gets the original error, whether or not a refusal was recorded for it.
        co_return std::unexpected(std::move(built.error()));
    }
    ProviderHandle provider = std::move(built->provider);

    // Credentials and settings are moved into connect, so built is used up after this line.
    auto connected =
        co_await provider->connect(std::move(built->credentials), std::move(built->settings));
    if (!connected) {
        // The provider's error is converted first because is_refused_sign_in is asked about a
        // CoreError, as in the branch above.
        CoreError failure = from_provider(std::move(connected.error()));
        if (is_refused_sign_in(failure))
            co_await record_refused_sign_in(core, account_id);
        co_return std::unexpected(std::move(failure));
    }

    // Runs only after a successful connect and saves what the server reported. If the store cannot
    // record it, the caller gets the error and the connected provider is let go with this
    // coroutine.
    auto record = [store = core.store, account_id, info = std::move(*connected)] {
        return store::accounts::mark_connected(store, account_id.value(), info);
    };
    auto recorded = co_await lib::store_call(pool, std::move(record), lib::kStorageWorkerStopped);
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    co_return provider;
}

}  // namespace quillmere::core::accounts
