#include "quillmere/core/microsoft/sign_in.hpp"

#include "microsoft/token_request.hpp"
#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"
#include "quillmere/core/oauth/loopback_listener.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::microsoft {
namespace {

using contracts::model::Account;
using contracts::provider::ProviderError;
using SignInResult = std::expected<Account, CoreError>;

CoreError sign_in_again() {
    return make_error(ErrorCode::AuthRequired, kSignInAgain, false);
}
CoreError invalid_answer() {
    return protocol_error(kInvalidMicrosoftResponse);
}

contracts::support::AccountSettings new_account_settings(const std::string& address) {
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::MicrosoftGraph;
    settings.email = address;
    settings.display_name = address;
    settings.colour = std::string(kNewAccountColour);
    settings.sync_window = contracts::model::SyncWindow::all();
    return settings;
}

}  // namespace

runtime::Task<SignInResult> sign_in(lib::Core core, std::optional<contracts::identity::LocalId> id,
                                    std::optional<std::string> email) {
    const MicrosoftConfiguration& configuration = *core.microsoft;
    const SignInMode mode = sign_in_mode(core.desktop);
    runtime::BlockingPool& pool = core.blocking();
    const auto executor = core.runtime->executor();

    if (!client_config(mode, configuration))
        co_return std::unexpected(
            from_provider(ProviderError::unsupported(kDesktopSignInRequired)));
    auto permit = core.microsoft_sign_in_permit->try_acquire();
    if (!permit)
        co_return std::unexpected(protocol_error(kSignInAlreadyOpen));
    auto client_id = client_config(mode, configuration);
    if (!client_id)
        co_return std::unexpected(std::move(client_id.error()));

    std::optional<std::string> stored_user;
    if (id) {
        auto read = [store = core.store, account = *id] {
            return store::accounts::microsoft_identity(store, account.value());
        };
        auto identity = co_await lib::store_call(pool, std::move(read), lib::kStorageWorkerStopped);
        if (!identity)
            co_return std::unexpected(std::move(identity.error()));
        if (!*identity || (*identity)->client_id != *client_id)
            co_return std::unexpected(sign_in_again());
        stored_user = (*identity)->user_id;
    }

    oauth::ListenerOptions listener_options{.clock = core.clock};
    auto begun = oauth::begin_attempt(executor, oauth::microsoft_callback(), {},
                                      std::move(listener_options));
    if (!begun)
        co_return std::unexpected(std::move(begun.error()));
    oauth::SignInAttempt attempt = std::move(*begun);
    const std::string redirect_uri = attempt.listener.redirect_uri();
    if (!net::Url::parse(redirect_uri))
        co_return std::unexpected(invalid_answer());

    const std::string scope = requested_scope_text(mode, configuration);
    oauth::FormPairs query = {{"client_id", *client_id},
                              {"response_type", "code"},
                              {"redirect_uri", redirect_uri},
                              {"response_mode", "query"},
                              {"scope", scope},
                              {"state", attempt.secrets.state.bytes()},
                              {"code_challenge", attempt.secrets.challenge},
                              {"code_challenge_method", "S256"},
                              {"prompt", "select_account"}};
    const std::optional<std::string> hint = check_email_text(email);
    if (hint)
        query.emplace_back("login_hint", *hint);
    auto authorization =
        net::Url::parse(configuration.authorization_endpoint() + "?" + oauth::form_body(query));
    if (!authorization)
        co_return std::unexpected(invalid_answer());

    auto opened =
        co_await open_sign_in_page(pool, authorization->href(), configuration, core.browser_opener);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));

    auto waited = co_await sign_in_deadline(
        attempt.listener.wait_for_callback(attempt.secrets.state), core.clock);
    if (!waited)
        co_return std::unexpected(make_error(ErrorCode::Cancelled, kSignInTimedOut, false));
    if (!*waited)
        co_return std::unexpected(std::move(waited->error()));
    const auto* code = std::get_if<google_oauth::CallbackQuery::Code>(&(**waited).outcome);
    if (code == nullptr)
        co_return std::unexpected(make_error(ErrorCode::Cancelled, kSignInNotAuthorized, false));

    auto http = new_http_client(executor);
    if (!http)
        co_return std::unexpected(invalid_answer());
    std::string form = oauth::form_body({{"client_id", *client_id},
                                         {"grant_type", "authorization_code"},
                                         {"code", code->code},
                                         {"redirect_uri", redirect_uri},
                                         {"code_verifier", attempt.secrets.verifier.bytes()},
                                         {"scope", scope}});
    auto answer =
        co_await detail::post_token_form(*http, configuration.token_endpoint(), std::move(form));
    const oauth::SignInTexts<CoreError> failures{
        .not_answered = make_error(ErrorCode::Network, kSignInUnavailable, true),
        .interrupted = make_error(ErrorCode::Network, kResponseInterrupted, true),
        .too_large = invalid_answer(),
        .busy = make_error(ErrorCode::Network, kSignInUnavailable, true),
        .redirected = sign_in_again(),
    };
    if (!answer)
        co_return std::unexpected(failures(answer.error()));
    if (!oauth::succeeded(*answer)) {
        // A misconfigured client would send the user round in circles.
        if (auto refused = detail::configuration_error(answer->body);
            answer->status == 400 && refused)
            co_return std::unexpected(protocol_error(detail::registration_refused_text(*refused)));
        co_return std::unexpected(sign_in_again());
    }
    auto tokens = parse_token_response(answer->body, mode, configuration);
    if (!tokens)
        co_return std::unexpected(std::move(tokens.error()));

    const auto placeholder = contracts::identity::LocalId::from_row_id(1).value();
    const graph::GraphOptions graph_options{.service_root = configuration.graph_root};
    auto profile_tokens =
        std::make_shared<contracts::provider::FixedTokenSource>(tokens->access_token);
    auto profile = graph::GraphProvider::create(executor, placeholder, "",
                                                std::move(profile_tokens), graph_options);
    if (!profile)
        co_return std::unexpected(from_provider(std::move(profile.error())));
    auto me = co_await graph::lib::get_me(**profile);
    if (!me)
        co_return std::unexpected(from_provider(std::move(me.error())));
    if (stored_user && me->id != *stored_user)
        co_return std::unexpected(
            make_error(ErrorCode::IdentityMismatch, kOriginalAccountRequired, false));

    contracts::support::AccountSettings settings;
    if (id) {
        auto read = [store = core.store, account = *id] {
            return store::accounts::account_settings(store, account.value());
        };
        auto saved = co_await lib::store_call(pool, std::move(read), lib::kStorageWorkerStopped);
        if (!saved)
            co_return std::unexpected(std::move(saved.error()));
        settings = std::move(*saved);
        // The same user, perhaps under a new primary address: the account follows it, or it
        // could not be opened again.
        settings.email = me->address;
    } else {
        settings = new_account_settings(me->address);
    }

    auto check_tokens =
        std::make_shared<contracts::provider::FixedTokenSource>(tokens->access_token);
    auto checked = graph::GraphProvider::create(executor, placeholder, me->id,
                                                std::move(check_tokens), graph_options);
    if (!checked)
        co_return std::unexpected(from_provider(std::move(checked.error())));
    auto connected = co_await (*checked)->connect(contracts::support::Credentials{}, settings);
    if (!connected)
        co_return std::unexpected(from_provider(std::move(connected.error())));

    if (!tokens->refresh_token)
        co_return std::unexpected(sign_in_again());

    contracts::credentials::microsoft::Grant grant{1, *client_id, me->id, me->address,
                                                   std::move(*tokens->refresh_token)};
    tasks::MicrosoftBinding binding{std::move(settings),
                                    id ? std::optional<std::int64_t>(id->value()) : std::nullopt,
                                    me->id, *client_id};
    co_return co_await tasks::store_microsoft_grant(
        pool, std::move(grant), std::move(binding), std::move(*connected), core.store,
        core.credentials->keychain, core.credentials->token_state);
}

}  // namespace quillmere::core::microsoft
