/*
 * Hands out Google access tokens, refreshing them from the grant kept in the keychain.
 * refresh_access_token first tries the cached token, then takes the grant's lock, looks again, and
 * only then lets refresh_locked read the grant, check it, send the refresh request, judge the
 * answer, write the grant back and cache the token. That order matters: a token is cached only
 * after its grant has been stored. Failures become a CoreError, and those that need the user also
 * revoke the grant in the shared token state. map_authorization_error translates such errors for
 * provider code.
 */
#include "quillmere/core/google_oauth/token_refresh.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::core::google_oauth {
// The body of a refused token request; only the code is not optional.
struct OAuthErrorAnswer {
    std::string error;
    std::optional<std::string> error_description;
    std::optional<std::string> error_uri;
};
}  // namespace quillmere::core::google_oauth

namespace quillmere::contracts::json {
// Must be declared before read_token_answer, whose from_json call uses this specialization.
template <>
struct Codec<core::google_oauth::OAuthErrorAnswer> {
    using T = core::google_oauth::OAuthErrorAnswer;
    static constexpr auto record = json::record<T>(
        "OAuthError", member("error", &T::error),
        member("error_description", &T::error_description), member("error_uri", &T::error_uri));
};
}  // namespace quillmere::contracts::json

namespace quillmere::core::google_oauth {

namespace {

using contracts::credentials::TokenResponse;
using Grant = contracts::credentials::google_oauth::Grant;

constexpr std::size_t kMaxTokenBytes = 16384;
// Both ends of the lifetime range are allowed: 61 and 86400 seconds pass, 60 and 86401 are refused
// by accept_token_response.
constexpr std::uint64_t kMinExpiresIn = 61;
constexpr std::uint64_t kMaxExpiresIn = 86400;

// Accepts 1 to 16384 bytes of visible ASCII. Space (0x20), control characters, DEL (0x7F) and all
// bytes from 0x80 up are refused.
bool visible_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxTokenBytes)
        return false;
    for (char c : token) {
        // Where char is signed, a byte such as 0xC3 would be negative; the cast makes the range
        // test work on 0 to 255.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E)
            return false;
    }
    return true;
}

// An answer that arrived but cannot be used; map_error turns it into the generic protocol error.
GoogleTokenError unusable() {
    return {GoogleTokenError::Local{}};
}

bool json_content_type(std::string_view value) {
    // A prefix test, so parameters may follow, as in "application/json; charset=utf-8".
    return net::printable_header_value(value) &&
           contracts::support::ascii_istarts_with(value, "application/json");
}

// Decides whether a failed request revokes the grant: only errors the user must act on do, so a
// network failure does not force a new sign-in.
bool needs_new_sign_in(const CoreError& error) {
    return error.code == ErrorCode::AuthRequired || error.code == ErrorCode::PermissionRequired;
}

// What a consent left out, as the user reads it: the mail text when mail is among it, else
// the kinds of data that could not be read.
std::string missing_permissions(const std::vector<std::string>& granted,
                                const std::vector<std::string>& required,
                                const GoogleConfiguration& configuration) {
    std::vector<std::string_view> kinds;
    // Keeps the first occurrence of each kind, so two missing calendar scopes name "calendars"
    // once.
    auto add = [&](std::string_view kind) {
        if (std::ranges::find(kinds, kind) == kinds.end())
            kinds.push_back(kind);
    };
    bool mail = false;
    for (const auto& scope : required) {
        // Each scope is tested alone with the same rule as the whole set, so one met through a
        // broader scope is not reported as missing.
        if (scopes_cover(granted, {scope}, configuration))
            continue;
        std::string_view path = scope;
        if (path.starts_with(configuration.scope_base))
            path.remove_prefix(configuration.scope_base.size());
        // The full mail scope is compared through scope, not path, because path may have lost its
        // base prefix. A name without the base, such as "email", falls through to the identity
        // text.
        if (path.starts_with("auth/gmail.") || scope == configuration.full_mail_scope)
            mail = true;
        else if (path.starts_with("auth/calendar."))
            add("calendars");
        else if (path.starts_with("auth/contacts"))
            add("contacts");
        else if (path.starts_with("auth/tasks"))
            add("tasks");
        else
            add("the account's identity");
    }
    // Missing mail outweighs every other kind, even when several are absent. The same text serves
    // when no single missing scope was found.
    if (mail || kinds.empty())
        return std::string(kMailPermissionMissing);
    std::string names;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // With calendars, contacts and tasks, i = 1 adds ", " and i = 2 adds " and " since 2 + 1
        // == 3, giving "calendars, contacts and tasks".
        if (i > 0)
            names += i + 1 == kinds.size() ? " and " : ", ";
        names += kinds[i];
    }
    return "Google did not grant access to " + names +
           ". Sign in again and allow every requested permission.";
}

CoreError grant_does_not_match() {
    return make_error(ErrorCode::AuthRequired, kGrantDoesNotMatch, false);
}

// The refresh proper, under the grant's lock (`held`, shared with the keychain jobs).
runtime::Task<std::expected<os::Secret, CoreError>> refresh_locked(
    std::shared_ptr<GoogleSignIn> sign_in, runtime::BlockingPool& pool, std::string name,
    GoogleIdentity identity, std::shared_ptr<oauth::GrantGuard> held) {
    // The reference stays valid across every co_await because this coroutine owns a share of
    // sign_in.
    oauth::GoogleTokenState& state = *sign_in->tokens;
    auto read = co_await tasks::read_google_grant(pool, name, sign_in->keychain, held);
    if (!read)
        co_return std::unexpected(tasks::detail::google_keychain_failure());
    // A readable keychain without a grant means the user has to sign in again; a failed read,
    // handled above, is a different error.
    if (!*read)
        co_return std::unexpected(access_expired());
    // The size limit is applied before the record is parsed.
    if ((*read)->size() > kMaxGrantRecordBytes)
        co_return std::unexpected(invalid_configuration());
    auto grant = Grant::from_json((*read)->bytes());
    if (!grant)
        co_return std::unexpected(invalid_configuration());

    // The record must belong to this client and this account, and must already cover the scopes
    // wanted now. All of it is checked before the refresh token leaves the machine, and a mismatch
    // asks for a new sign-in without revoking anything.
    if (grant->version != 1 || grant->issuer != kGoogleIssuer ||
        grant->client_id != sign_in->registration.client_id || grant->subject != identity.subject ||
        grant->email != identity.email || !Grant::valid_refresh_token(grant->refresh_token) ||
        !scopes_cover(grant->scopes, sign_in->scopes, sign_in->configuration))
        co_return std::unexpected(grant_does_not_match());

    auto client = build_oauth_client(*sign_in);
    if (!client)
        co_return std::unexpected(invalid_configuration());
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "refresh_token"},
        {"refresh_token", grant->refresh_token},
        {"client_id", client->client_id},
    };
    // Sent only when the registration has a secret; an absent one adds no empty field.
    if (client->client_secret)
        form.emplace_back("client_secret", *client->client_secret);
    auto response =
        co_await request_token(sign_in->transport, client->token.href(), form_body(form));
    if (!response) {
        CoreError failed = map_error(std::move(response.error()));
        // Later callers, including those waiting for the lock, look at the state again and need
        // not repeat a request that was refused.
        if (needs_new_sign_in(failed))
            state.revoke(name);
        co_return std::unexpected(std::move(failed));
    }
    if (response->refresh_token) {
        // A malformed replacement is rejected before it can overwrite the stored token.
        if (!Grant::valid_refresh_token(*response->refresh_token))
            co_return std::unexpected(invalid_configuration());
        // The old refresh token may be spent already: the new one is kept before the answer
        // is judged, so a refused answer cannot cost the account its grant.
        grant->refresh_token = *response->refresh_token;
        os::Secret rotated(grant->to_json());
        auto kept = co_await tasks::write_google_grant(pool, name, std::move(rotated),
                                                       sign_in->keychain, held);
        // If the new refresh token cannot be stored, the access token that came with it is not
        // handed out either.
        if (!kept)
            co_return std::unexpected(std::move(kept.error()));
    }
    // The stored scopes stand in when the answer names none.
    auto accepted =
        accept_token_response(*response, &grant->scopes, sign_in->scopes, sign_in->configuration);
    if (!accepted) {
        // Only missing permissions revoke the grant. A malformed answer, such as a wrong token
        // type, returns its error and leaves the grant in use.
        if (accepted.error().code == ErrorCode::PermissionRequired)
            state.revoke(name);
        co_return std::unexpected(std::move(accepted.error()));
    }

    // An answer that names its scopes replaces the stored list, so the record follows what Google
    // now grants. This write happens on every successful refresh, also after a rotated token was
    // stored above.
    grant->scopes = accepted->scopes;
    os::Secret text(grant->to_json());
    auto written =
        co_await tasks::write_google_grant(pool, name, std::move(text), sign_in->keychain, held);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    // Caching must come before the return, which moves the access token out.
    state.cache(name, identity.email, accepted->token);
    co_return std::move(accepted->token.access_token);
}

}  // namespace

CoreError access_expired() {
    return make_error(ErrorCode::AuthRequired, kAccessExpired, false);
}

std::expected<TokenResponse, GoogleTokenError> read_token_answer(const GoogleAnswer& answer) {
    // Only 200 counts as success; any other status is read as an OAuth error body, whatever its
    // content type.
    if (answer.status != 200) {
        if (answer.body.empty())
            return std::unexpected(unusable());
        auto error = contracts::json::from_json<OAuthErrorAnswer>(answer.body);
        if (!error)
            return std::unexpected(unusable());
        return std::unexpected(GoogleTokenError{GoogleTokenError::ErrorAnswer{
            std::move(error->error), std::move(error->error_description),
            std::move(error->error_uri)}});
    }
    // A missing Content-Type is tolerated; one that is present must be JSON.
    if (auto type = answer.header("Content-Type"); type && !json_content_type(*type))
        return std::unexpected(unusable());
    if (answer.body.empty())
        return std::unexpected(unusable());
    auto response = TokenResponse::from_json(answer.body);
    if (!response)
        return std::unexpected(unusable());
    return std::move(*response);
}

runtime::Task<std::expected<TokenResponse, GoogleTokenError>> request_token(
    const GoogleTransport& transport, std::string token_url, std::string form) {
    GoogleRequest request{
        "POST",
        std::move(token_url),
        {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        std::move(form)};
    auto sent = co_await http_transport(transport, std::move(request));
    if (!sent)
        co_return std::unexpected(token_error_of(sent.error()));
    co_return read_token_answer(*sent);
}

// Judges a parsed token answer. Scopes come first, so an answer lacking permissions is reported as
// such even if its token is malformed too.
std::expected<AcceptedToken, CoreError> accept_token_response(
    const TokenResponse& response, const std::vector<std::string>* stored,
    const std::vector<std::string>& required, const GoogleConfiguration& configuration) {
    std::vector<std::string> granted;
    // Scopes named in the answer win over the stored ones. With neither, the permissions cannot be
    // confirmed and the token is refused.
    if (auto named = response.scope_names()) {
        granted = std::move(*named);
    } else if (stored != nullptr) {
        granted = *stored;
    } else {
        return std::unexpected(
            make_error(ErrorCode::PermissionRequired, kPermissionsNotConfirmed, false));
    }
    if (!scopes_cover(granted, required, configuration))
        return std::unexpected(make_error(ErrorCode::PermissionRequired,
                                          missing_permissions(granted, required, configuration),
                                          false));
    if (!contracts::support::ascii_iequals(response.token_type, "bearer") || !response.expires_in ||
        *response.expires_in < kMinExpiresIn || *response.expires_in > kMaxExpiresIn ||
        !visible_token(response.access_token))
        return std::unexpected(invalid_configuration());
    return AcceptedToken{
        oauth::FreshToken{os::Secret(response.access_token),
                          std::chrono::seconds(static_cast<std::int64_t>(*response.expires_in))},
        std::move(granted)};
}

// Takes identity by value and shares sign_in, so the caller's copies need not outlive the task.
runtime::Task<std::expected<os::Secret, CoreError>> refresh_access_token(
    std::shared_ptr<GoogleSignIn> sign_in, runtime::BlockingPool& pool, GoogleIdentity identity) {
    auto name = keychain_target(sign_in->profile_key, sign_in->registration.client_id, identity);
    if (!name)
        co_return std::unexpected(std::move(name.error()));
    oauth::GoogleTokenState& state = *sign_in->tokens;
    const std::optional<std::string> email = identity.email;
    bool refused = false;
    // This first look needs no grant lock, so callers with a usable cached token do not wait for a
    // refresh in progress.
    if (auto fresh = state.look_up(*name, email, refused))
        co_return std::move(*fresh);
    if (refused)
        co_return std::unexpected(access_expired());
    // The guard is shared because the keychain jobs hold it as well; the lock lasts until the last
    // holder lets go.
    auto held = std::make_shared<oauth::GrantGuard>(co_await state.lock_grant(*name));
    // Another caller may have refreshed, or the grant been refused, while this one waited.
    if (auto fresh = state.look_up(*name, email, refused))
        co_return std::move(*fresh);
    if (refused)
        co_return std::unexpected(access_expired());
    co_return co_await refresh_locked(std::move(sign_in), pool, std::move(*name),
                                      std::move(identity), std::move(held));
}

ProviderError map_authorization_error(const CoreError& error) {
    using contracts::provider::AuthKind;
    // A refusal that the user must act on suspends the run once, with its own text, instead of
    // failing every remaining item.
    if (error.code == ErrorCode::AuthRequired || error.code == ErrorCode::PermissionRequired)
        return ProviderError::auth(AuthKind::SignInRequired, error.message);
    // These codes also ask for a sign-in but drop the error's own message, unlike the group above.
    // Both groups are tested before retryable, so an authorization error does not become a network
    // error.
    if (error.code == ErrorCode::Auth || error.code == ErrorCode::IdentityMismatch ||
        error.code == ErrorCode::PermissionDenied)
        return ProviderError::auth(AuthKind::SignInRequired);
    if (error.retryable)
        return ProviderError::network(kAuthorizationUnavailable);
    return ProviderError::protocol(error.message);
}

}  // namespace quillmere::core::google_oauth
