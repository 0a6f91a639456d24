#include "quillmere/core/microsoft/token_source.hpp"

#include "microsoft/token_request.hpp"
#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::core::microsoft {
namespace {

using cp::ProviderError;
using Refreshed = std::expected<oauth::FreshToken, oauth::RefreshFailure<ProviderError>>;
using Grant = contracts::credentials::microsoft::Grant;

oauth::RefreshFailure<ProviderError> sign_in_required() {
    return {ProviderError::auth(cp::AuthKind::SignInRequired)};
}
oauth::RefreshFailure<ProviderError> unavailable() {
    return {ProviderError::network(kAuthorizationUnavailable)};
}
oauth::RefreshFailure<ProviderError> refused_as(ProviderError error) {
    return {std::move(error)};
}

// A keychain step on the blocking pool; a lost job needs a new sign-in.
template <class F>
runtime::Task<cp::ProviderResult<typename std::invoke_result_t<F&>::value_type>> keychain_step(
    runtime::BlockingPool& pool, F f) {
    auto done = co_await runtime::spawn_blocking(pool, std::move(f));
    if (!done)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::SignInRequired));
    co_return authorization_unavailable_text(std::move(*done));
}

runtime::Task<Refreshed> refresh_grant(MicrosoftTokenSourceFields fields) {
    auto read = [keychain = fields.keychain, name = fields.keychain_target] {
        return keychain->get(name);
    };
    auto stored = co_await keychain_step(*fields.pool, std::move(read));
    if (!stored)
        co_return std::unexpected(refused_as(std::move(stored.error())));
    if (!*stored)
        co_return std::unexpected(sign_in_required());
    auto grant = Grant::from_json((*stored)->bytes());
    if (!grant || !grant->reusable_for(fields.client_id, fields.user_id))
        co_return std::unexpected(sign_in_required());

    auto http = new_http_client(fields.executor);
    if (!http)
        co_return std::unexpected(sign_in_required());
    const std::string scope = requested_scope_text(fields.mode, *fields.configuration);
    std::string form = oauth::form_body({{"client_id", fields.client_id},
                                         {"grant_type", "refresh_token"},
                                         {"refresh_token", grant->refresh},
                                         {"scope", scope}});
    auto answer = co_await detail::post_token_form(*http, fields.configuration->token_endpoint(),
                                                   std::move(form));
    const oauth::SignInTexts<oauth::RefreshFailure<ProviderError>> failures{
        .not_answered = unavailable(),
        .interrupted = unavailable(),
        .too_large = sign_in_required(),
        .busy = unavailable(),
        .redirected = sign_in_required(),
    };
    if (!answer)
        co_return std::unexpected(failures(answer.error()));
    if (!oauth::succeeded(*answer)) {
        // A refused registration is account-wide and no retry mends it; the user is told what
        // signing in again cannot do.
        if (auto code = detail::configuration_error(answer->body); answer->status == 400 && code)
            co_return std::unexpected(refused_as(ProviderError::auth(
                cp::AuthKind::SignInRequired, detail::registration_refused_text(*code))));
        co_return std::unexpected(sign_in_required());
    }
    // The old refresh token may already be spent: a rotated one is kept before anything else
    // can fail, or a refused answer or a lost profile check would leave the account needing a
    // new sign-in.
    if (auto rotated = detail::rotated_refresh_token(answer->body)) {
        grant->refresh = std::move(*rotated);
        auto write = [keychain = fields.keychain, name = fields.keychain_target,
                      text = os::Secret(grant->to_json())]() -> std::expected<bool, CoreError> {
            auto written = keychain->set(name, text.bytes());
            if (!written)
                return std::unexpected(std::move(written.error()));
            return true;
        };
        auto written = co_await keychain_step(*fields.pool, std::move(write));
        if (!written)
            co_return std::unexpected(refused_as(std::move(written.error())));
    }
    auto tokens = parse_token_response(answer->body, fields.mode, *fields.configuration);
    if (!tokens) {
        // A grant that misses a permission or holds one beyond: its text says which.
        if (tokens.error().code == ErrorCode::PermissionDenied)
            co_return std::unexpected(refused_as(
                ProviderError::auth(cp::AuthKind::SignInRequired, tokens.error().message)));
        co_return std::unexpected(sign_in_required());
    }

    // The token must belong to the account's user.
    auto fixed = std::make_shared<cp::FixedTokenSource>(tokens->access_token);
    auto placeholder = contracts::identity::LocalId::from_row_id(1).value();
    auto profile =
        graph::GraphProvider::create(fields.executor, placeholder, fields.user_id, std::move(fixed),
                                     {.service_root = fields.configuration->graph_root});
    if (!profile)
        co_return std::unexpected(refused_as(std::move(profile.error())));
    auto me = co_await graph::lib::get_me(**profile);
    if (!me)
        co_return std::unexpected(refused_as(std::move(me.error())));
    if (me->id != fields.user_id)
        co_return std::unexpected(refused_as(ProviderError::auth(cp::AuthKind::PermissionDenied)));

    co_return oauth::FreshToken{os::Secret(std::move(tokens->access_token)),
                                std::chrono::seconds(tokens->expires_in)};
}

}  // namespace

cp::ProviderTask<std::string> refresh_access_token(const MicrosoftTokenSourceFields& fields) {
    auto refresh = [fields] { return refresh_grant(fields); };
    auto needs_sign_in = ProviderError::auth(cp::AuthKind::SignInRequired);
    auto token = co_await fields.token_state->access_token<ProviderError>(
        fields.keychain_target, std::nullopt, std::move(refresh), std::move(needs_sign_in));
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    co_return std::string(token->bytes());
}

void invalidate_cached_token(const MicrosoftTokenSourceFields& fields, std::string_view rejected) {
    fields.token_state->invalidate(fields.keychain_target, rejected);
}

cp::ProviderTask<std::string> MicrosoftTokenSource::access_token() {
    return refresh_access_token(fields_);
}

runtime::Task<void> MicrosoftTokenSource::discard_token(std::string rejected) {
    invalidate_cached_token(fields_, rejected);
    co_return;
}

}  // namespace quillmere::core::microsoft
