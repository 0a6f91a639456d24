/*
 * Signs a Google account in through the browser and binds the resulting identity to a new or an
 * existing mail account. The stored account and its identity are read first, because they decide
 * the requested scopes, the login hint and the identity the sign-in must expect. A local listener
 * then supplies the redirect address for the authorization URL, and the browser run is bounded by
 * a deadline. The account is written to the store once the sign-in has succeeded and the settings
 * have passed validation.
 */
#include "quillmere/core/google_accounts/connect_account.hpp"

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/google_accounts/identity_checks.hpp"
#include "quillmere/core/google_oauth/loopback_sign_in.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/core/text_rules.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::google_accounts {

namespace {

using contracts::identity::LocalId;
using contracts::model::Account;
using contracts::model::AccountKind;
using contracts::model::SyncWindow;
using contracts::support::AccountSettings;
using Grant = contracts::credentials::google_oauth::Grant;

constexpr std::size_t kMaxAddressBytes = 320;
constexpr std::size_t kMaxDisplayNameBytes = 256;

CoreError invalid_address() {
    return make_error(ErrorCode::InvalidInput, kInvalidGoogleAddress, false);
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Sizes are counted in bytes. A colour needs '#' and six hex digits, so "#1a2B3c" passes while
// "#abc" fails on length. A sync window must cover everything or name a number of days other than
// zero; a missing number counts as zero.
bool valid_preferences(const AccountSettings& settings) {
    if (settings.display_name.size() > kMaxDisplayNameBytes)
        return false;
    const std::string& colour = settings.colour;
    if (colour.size() != 7 || colour[0] != '#' ||
        !std::all_of(colour.begin() + 1, colour.end(), hex_digit))
        return false;
    return settings.sync_window.is_all() || settings.sync_window.days().value_or(0) != 0;
}

// The default read-write list is widened to the extended one when the account's stored grant
// already covers the extended list; with any other context list the context's list stands.
runtime::Task<std::expected<std::vector<std::string>, CoreError>> choose_scopes(
    std::shared_ptr<google_oauth::GoogleSignIn> sign_in, runtime::BlockingPool& pool,
    const std::optional<store::accounts::GoogleIdentity>& row) {
    const google_oauth::GoogleConfiguration& configuration = sign_in->configuration;
    // Without a stored identity there is no grant to look up, and a list other than the default
    // one is used unchanged.
    if (!row || !google_oauth::is_full_scope_set(sign_in->scopes, configuration))
        co_return sign_in->scopes;
    google_oauth::GoogleIdentity identity{row->subject, row->email};
    auto name = google_oauth::keychain_target(sign_in->profile_key, sign_in->registration.client_id,
                                              identity);
    if (!name)
        co_return std::unexpected(std::move(name.error()));
    // The guard is handed to the keychain read, so the grant stays locked for the read and a token
    // refresh using the same lock cannot replace it midway.
    auto held = std::make_shared<oauth::GrantGuard>(co_await sign_in->tokens->lock_grant(*name));
    auto read = co_await tasks::read_google_grant(pool, *name, sign_in->keychain, std::move(held));
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    // No stored grant is a normal case and leaves the default list. A record that is too large or
    // cannot be parsed is an error instead.
    if (!*read)
        co_return sign_in->scopes;
    if ((*read)->size() > google_oauth::kMaxGrantRecordBytes)
        co_return std::unexpected(google_oauth::invalid_configuration());
    auto grant = Grant::from_json((*read)->bytes());
    if (!grant)
        co_return std::unexpected(google_oauth::invalid_configuration());
    std::vector<std::string> extended = sign_in->scopes;
    extended.push_back(configuration.full_mail_scope);
    // The grant must belong to this client and to this very identity, hold a valid refresh token
    // and cover the default list plus the full mail scope. If one condition fails, the default
    // list is requested; that is not an error.
    const bool widen = grant->version == 1 && grant->issuer == google_oauth::kGoogleIssuer &&
                       grant->client_id == sign_in->registration.client_id &&
                       grant->subject == row->subject && grant->email == row->email &&
                       Grant::valid_refresh_token(grant->refresh_token) &&
                       google_oauth::scopes_cover(grant->scopes, extended, configuration);
    co_return widen ? extended : sign_in->scopes;
}

// The browser start and the sign-in, as one run the deadline bounds.
runtime::Task<std::expected<google_oauth::GoogleIdentity, CoreError>> open_and_sign_in(
    runtime::BlockingPool& pool, std::string url, std::string opener,
    google_oauth::LoopbackSignIn attempt, std::shared_ptr<google_oauth::GoogleSignIn> sign_in) {
    auto opened = co_await google_oauth::open_sign_in_page(
        pool, std::move(url), sign_in->configuration, std::move(opener));
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    co_return co_await google_oauth::run_loopback_sign_in(std::move(attempt), std::move(sign_in),
                                                          pool);
}

}  // namespace

std::expected<std::optional<std::string>, CoreError> login_hint(
    const std::optional<std::string>& candidate) {
    if (!candidate)
        return std::optional<std::string>();
    // Checked on the untrimmed text, so a control character at either end is refused and not
    // quietly trimmed away.
    if (has_control(*candidate))
        return std::unexpected(invalid_address());
    const std::string_view text = trim(*candidate);
    if (text.empty())
        return std::optional<std::string>();
    const std::size_t at = text.find('@');
    if (text.size() > kMaxAddressBytes || at == std::string_view::npos || at == 0)
        return std::unexpected(invalid_address());
    const std::string_view domain = text.substr(at + 1);
    if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos ||
        has_control_or_white_space(text))
        return std::unexpected(invalid_address());
    return std::optional<std::string>(std::string(text));
}

runtime::Task<std::expected<Account, CoreError>> connect_google_account(
    lib::Core core, std::optional<LocalId> account_id, std::string display_name, std::string colour,
    std::optional<std::string> email, SyncWindow sync_window,
    std::optional<store::configuration::ProfileChoice> profiles) {
    runtime::BlockingPool& pool = core.blocking();
    // An existing account keeps its profiles, so a profile choice is refused together with an
    // account id.
    if (account_id && profiles)
        co_return std::unexpected(protocol_error(kProfileOnlyWhenAdding));
    if (profiles) {
        auto checked = co_await tasks::check_profile_choice(pool, core.store, *profiles);
        if (!checked)
            co_return std::unexpected(std::move(checked.error()));
    }
    // The permit is held until this coroutine ends, so one sign-in runs at a time. A second
    // request fails at once and does not wait.
    auto permit = core.google_sign_in_gate->try_acquire();
    if (!permit)
        co_return std::unexpected(protocol_error(kSignInAlreadyOpen));
    std::shared_ptr<google_oauth::GoogleSignIn> sign_in =
        core.credentials ? core.credentials->google_sign_in : nullptr;
    if (!sign_in)
        co_return std::unexpected(
            from_provider(ProviderError::unsupported(kGoogleSignInNotConfigured)));

    std::optional<AccountSettings> stored;
    std::optional<store::accounts::GoogleIdentity> row;
    if (account_id) {
        auto settings = co_await tasks::load_account_settings(pool, core.store, *account_id);
        if (!settings)
            co_return std::unexpected(std::move(settings.error()));
        if (settings->kind != AccountKind::Gmail)
            co_return std::unexpected(protocol_error(kChooseGoogleAccount));
        stored = std::move(*settings);
        auto read_row = [store = core.store, id = account_id->value()] {
            return store::accounts::google_identity(store, id);
        };
        auto identity =
            co_await lib::store_call(pool, std::move(read_row), lib::kStorageWorkerStopped);
        if (!identity)
            co_return std::unexpected(std::move(identity.error()));
        row = std::move(*identity);
    }
    // The stored subject and email go into the keychain lookup, the hint and the expected
    // identity, so a malformed row stops the flow before any of them uses it.
    if (row && !validate_subject_and_email(row->subject, row->email))
        co_return std::unexpected(google_oauth::invalid_configuration());

    auto scopes = co_await choose_scopes(sign_in, pool, row);
    if (!scopes)
        co_return std::unexpected(std::move(scopes.error()));
    // For an account with a stored identity, its email replaces the one the caller passed.
    auto hint = login_hint(row ? std::optional<std::string>(row->email) : email);
    if (!hint)
        co_return std::unexpected(std::move(hint.error()));

    // The attempt has to exist before the URL is built, because its listener determines the
    // redirect address and its secrets supply the state and the challenge.
    auto begun = oauth::begin_attempt(core.runtime->executor(), oauth::google_callback());
    if (!begun)
        co_return std::unexpected(std::move(begun.error()));
    oauth::SignInAttempt attempt = std::move(*begun);

    google_oauth::AuthorizationRequest request;
    request.authorization_endpoint = sign_in->transport.endpoints.authorization;
    request.client_id = sign_in->registration.client_id;
    request.redirect_uri = attempt.listener.redirect_uri();
    request.state = std::string(attempt.secrets.state.bytes());
    request.code_challenge = attempt.secrets.challenge;
    request.scopes = *scopes;
    google_oauth::push_auth_param(request, "access_type", "offline");
    // With a hint the account is already suggested, so consent alone is asked for. Without one the
    // user also gets the account chooser.
    google_oauth::push_auth_param(request, "prompt", *hint ? "consent" : "consent select_account");
    if (*hint)
        google_oauth::push_login_hint(request, **hint);
    std::string url = google_oauth::authorization_url(request);

    oauth::MonotonicClock& clock = sign_in->tokens->clock();
    // Read before the browser opens and passed along as the starting generation, so the run can
    // tell whether the token state changed in the meantime.
    const std::uint64_t generation = sign_in->tokens->generation();
    const oauth::TimePoint deadline = oauth::deadline_after(clock.now(), sign_in->sign_in_limit);

    google_oauth::LoopbackSignIn run;
    // This is a pointer, not a copy. The attempt lives in this coroutine's frame and must outlast
    // the run, which is why it is not moved away after this point.
    run.listener = &attempt.listener;
    run.redirect_uri = attempt.listener.redirect_uri();
    run.state = attempt.secrets.state;
    run.verifier = attempt.secrets.verifier;
    // Set when the account was bound before, so that the run knows which identity has to come
    // back. A first binding has no expected identity, but an existing account's email is still
    // passed below.
    if (row)
        run.expected = google_oauth::GoogleIdentity{row->subject, row->email};
    if (stored)
        run.account_email = stored->email;
    run.requested_scopes = std::move(*scopes);
    run.start_generation = generation;
    auto signing_in =
        open_and_sign_in(pool, std::move(url), core.browser_opener, std::move(run), sign_in);
    auto finished = co_await oauth::until_deadline(std::move(signing_in), clock, deadline);
    // The listener is closed on success, failure and timeout alike, before the result is looked
    // at.
    attempt.listener.close();
    // There are two layers of result: the outer one is missing when the deadline passed, and the
    // inner one carries an error from the browser start or the sign-in itself.
    if (!finished)
        co_return std::unexpected(make_error(ErrorCode::Timeout, kSignInExpired, false));
    if (!*finished)
        co_return std::unexpected(std::move(finished->error()));
    google_oauth::GoogleIdentity identity = std::move(**finished);

    AccountSettings settings;
    // Reconnecting keeps the stored settings, and the name, colour and sync window passed in are
    // ignored. A new account takes its email from the verified identity, not from the caller, and
    // a blank name falls back to that email.
    if (stored) {
        settings = std::move(*stored);
    } else {
        settings.kind = AccountKind::Gmail;
        settings.email = identity.email;
        const std::string_view trimmed = trim(display_name);
        settings.display_name = trimmed.empty() ? identity.email : std::string(trimmed);
        settings.colour = std::move(colour);
        settings.sync_window = sync_window;
    }
    // For a new account the email is not known until the sign-in is over, so the complete settings
    // are checked here, still before anything is stored.
    if (auto valid = account_setup::validate_settings(settings); !valid)
        co_return std::unexpected(std::move(valid.error()));
    if (!valid_preferences(settings))
        co_return std::unexpected(protocol_error(kInvalidPreferences));

    // The lambda owns all its values because it runs on the pool. An empty existing id asks for a
    // new account, while a set one binds the identity to that account.
    auto bind = [store = core.store, settings = std::move(settings), subject = identity.subject,
                 client_id = sign_in->registration.client_id,
                 existing =
                     account_id ? std::optional<std::int64_t>(account_id->value()) : std::nullopt,
                 profiles = std::move(profiles)] {
        return store::accounts::bind_google_account(store, settings, subject, client_id, existing,
                                                    profiles);
    };
    auto bound = co_await lib::store_call(pool, std::move(bind), lib::kStorageWorkerStopped);
    if (!bound)
        co_return std::unexpected(std::move(bound.error()));
    // The migration core runs no background synchronization: the account is not scheduled.
    co_return std::move(*bound);
}

}  // namespace quillmere::core::google_accounts
