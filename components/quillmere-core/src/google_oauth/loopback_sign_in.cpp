/*
 * Carries a browser sign-in from the authorization URL to a stored Google grant. The URL is built
 * first; run_loopback_sign_in then waits for the callback, trades the code for tokens, and asks
 * Google who signed in. Nothing is stored until the scopes, the verified email, the mailbox
 * address, the expected account and the refresh token have all been checked. Each failure ends the
 * attempt at once.
 */
#include "quillmere/core/google_oauth/loopback_sign_in.hpp"

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/google_accounts/identity_checks.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/core/google_oauth/transport.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"

namespace quillmere::core::google_oauth {
struct UserinfoAnswer {
    std::string sub;
    std::string email;
    // Starts as false, so an address counts as verified only if the answer says so.
    bool email_verified = false;
};
struct ProfileAnswer {
    std::string emailAddress;
};
}  // namespace quillmere::core::google_oauth

namespace quillmere::contracts::json {
template <>
struct Codec<core::google_oauth::UserinfoAnswer> {
    using T = core::google_oauth::UserinfoAnswer;
    static constexpr auto record =
        json::record<T>("User", member("sub", &T::sub), member("email", &T::email),
                        member("email_verified", &T::email_verified));
};
template <>
struct Codec<core::google_oauth::ProfileAnswer> {
    using T = core::google_oauth::ProfileAnswer;
    static constexpr auto record =
        json::record<T>("Profile", member("emailAddress", &T::emailAddress));
};
}  // namespace quillmere::contracts::json

namespace quillmere::core::google_oauth {

namespace {

using Grant = contracts::credentials::google_oauth::Grant;

using contracts::support::ascii_iequals;

CoreError identity_mismatch(std::string_view text) {
    return make_error(ErrorCode::IdentityMismatch, text, false);
}

}  // namespace

// Returns the same request it was given, so calls can be chained. The pairs end up after the
// standard parameters in the URL.
AuthorizationRequest& push_auth_param(AuthorizationRequest& request, std::string name,
                                      std::string value) {
    request.extra.emplace_back(std::move(name), std::move(value));
    return request;
}

AuthorizationRequest& push_login_hint(AuthorizationRequest& request, std::string address) {
    return push_auth_param(request, "login_hint", std::move(address));
}

// Sends only the S256 challenge. The verifier it belongs to is sent later, with the code, which
// ties the token request to this authorization request.
std::string authorization_url(const AuthorizationRequest& request) {
    std::vector<std::pair<std::string, std::string>> query{
        {"response_type", "code"},         {"client_id", request.client_id},
        {"state", request.state},          {"code_challenge", request.code_challenge},
        {"code_challenge_method", "S256"}, {"redirect_uri", request.redirect_uri},
    };
    // OAuth expects one scope parameter with the names separated by spaces. With no scopes the
    // parameter is left out altogether, not sent empty.
    if (!request.scopes.empty()) {
        std::string joined;
        for (const std::string& scope : request.scopes) {
            if (!joined.empty())
                joined.push_back(' ');
            joined += scope;
        }
        query.emplace_back("scope", std::move(joined));
    }
    for (const auto& pair : request.extra)
        query.push_back(pair);
    return request.authorization_endpoint + "?" + form_body(query);
}

// The pool is taken by reference and is used until the grant has been written, so it must outlive
// the task. The sign-in is held by shared_ptr and stays alive across the awaits.
runtime::Task<std::expected<GoogleIdentity, CoreError>> run_loopback_sign_in(
    LoopbackSignIn attempt, std::shared_ptr<GoogleSignIn> sign_in, runtime::BlockingPool& pool) {
    if (attempt.listener == nullptr)
        co_return std::unexpected(from_provider(ProviderError::unsupported(kNeedsLocalCallback)));

    auto callback = co_await attempt.listener->wait_for_callback(attempt.state);
    if (!callback)
        co_return std::unexpected(std::move(callback.error()));
    // Both a denial and an invalid callback end here as Cancelled; only a callback with a code
    // goes on.
    const auto* code = std::get_if<CallbackQuery::Code>(&callback->outcome);
    if (code == nullptr)
        co_return std::unexpected(make_error(ErrorCode::Cancelled, kNotAuthorized, false));
    const os::Secret authorization_code(code->code);
    // One code is all this attempt needs, so the listener is closed before the network requests
    // begin.
    attempt.listener->close();

    auto client = build_oauth_client(*sign_in);
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    std::vector<std::pair<std::string, std::string>> form{
        {"grant_type", "authorization_code"},
        {"code", std::string(authorization_code.bytes())},
        {"code_verifier", std::string(attempt.verifier.bytes())},
        {"client_id", client->client_id},
    };
    if (client->client_secret)
        form.emplace_back("client_secret", *client->client_secret);
    // OAuth requires the same redirect URI here as in the authorization request; the token
    // endpoint refuses the code if they differ.
    form.emplace_back("redirect_uri", attempt.redirect_uri);
    auto response =
        co_await request_token(sign_in->transport, client->token.href(), form_body(form));
    if (!response)
        co_return std::unexpected(map_error(std::move(response.error())));
    // Judges the answer against the scopes this attempt asked for, before the new token is used
    // for any request.
    auto accepted =
        accept_token_response(*response, nullptr, attempt.requested_scopes, sign_in->configuration);
    if (!accepted)
        co_return std::unexpected(std::move(accepted.error()));

    auto userinfo_body = co_await get_with_bearer(
        sign_in->transport, sign_in->transport.endpoints.userinfo, accepted->token.access_token);
    if (!userinfo_body)
        co_return std::unexpected(std::move(userinfo_body.error()));
    auto user = contracts::json::from_json<UserinfoAnswer>(*userinfo_body);
    if (!user)
        co_return std::unexpected(invalid_configuration());
    // The subject and email come from a network answer and go into the keychain name and the
    // grant, so their form is checked before anything relies on them.
    if (!google_accounts::validate_subject_and_email(user->sub, user->email))
        co_return std::unexpected(invalid_configuration());
    if (!user->email_verified)
        co_return std::unexpected(identity_mismatch(kEmailNotVerified));

    auto profile_body =
        co_await get_with_bearer(sign_in->transport, sign_in->transport.endpoints.gmail_profile,
                                 accepted->token.access_token);
    if (!profile_body)
        co_return std::unexpected(std::move(profile_body.error()));
    auto profile = contracts::json::from_json<ProfileAnswer>(*profile_body);
    if (!profile)
        co_return std::unexpected(invalid_configuration());
    if (!ascii_iequals(profile->emailAddress, user->email))
        co_return std::unexpected(identity_mismatch(kMailboxDoesNotMatch));

    // When a known identity signs in again, subject and email must both match exactly, case
    // included. The check below against an account address ignores ASCII case, since it has only
    // an address to go by.
    if (attempt.expected &&
        (attempt.expected->subject != user->sub || attempt.expected->email != user->email))
        co_return std::unexpected(identity_mismatch(kOtherPersonRetained));
    if (attempt.account_email && !ascii_iequals(*attempt.account_email, user->email))
        co_return std::unexpected(protocol_error(kChooseExistingAddress));

    // The access token expires, and without a refresh token it couldn't be renewed, so a sign-in
    // that lacks one is refused even though everything else was in order.
    if (!response->refresh_token || !Grant::valid_refresh_token(*response->refresh_token))
        co_return std::unexpected(make_error(ErrorCode::AuthRequired, kNoReusableSignIn, false));

    // The strings are moved out of user, so later code must read them from identity.
    GoogleIdentity identity{std::move(user->sub), std::move(user->email)};
    auto name = keychain_target(sign_in->profile_key, client->client_id, identity);
    if (!name)
        co_return std::unexpected(invalid_configuration());
    Grant grant;
    grant.version = 1;
    grant.issuer = std::string(kGoogleIssuer);
    grant.client_id = client->client_id;
    grant.subject = identity.subject;
    grant.email = identity.email;
    // These are the scopes that were accepted, which need not be the list that was requested.
    grant.scopes = accepted->scopes;
    grant.refresh_token = *response->refresh_token;
    os::Secret grant_text(grant.to_json());

    // Only prepared here and handed to store_sign_in below. The closure owns copies of the name,
    // grant and keychain, but holds the pool by reference.
    auto write = [&pool, name = *name, grant_text, keychain = sign_in->keychain]() {
        return tasks::write_google_grant(pool, name, grant_text, keychain, 0);
    };
    // The generation dates from the start of the attempt and goes in together with the error for a
    // credential change, so a sign-in overtaken by such a change can be turned away. The access
    // token is moved in here and must not be used afterwards.
    auto stored = co_await sign_in->tokens->store_sign_in(
        *name, attempt.start_generation, identity.email, std::move(accepted->token),
        std::move(write), cancelled_by_credential_change());
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // Reached only after the store reported success, so a returned identity has its sign-in
    // stored.
    co_return identity;
}

}  // namespace quillmere::core::google_oauth
