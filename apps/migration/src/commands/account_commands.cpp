// accounts_list, account_add, account_connect and the two browser sign-in commands.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "quillmere/app/commands/commands.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/account_setup/password_setup.hpp"
#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/accounts/connection_check.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/accounts/refused_sign_in.hpp"
#include "quillmere/core/accounts/setup_attempts.hpp"
#include "quillmere/core/google_accounts/connect_account.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/core/microsoft/sign_in.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::app {

namespace {

using contracts::provider::ProviderError;

struct ServicePort {
    std::string_view word;
    std::uint16_t tls_port;
};
constexpr std::array<ServicePort, 3> kServicePorts = {
    {{"imap", 993}, {"pop3", 995}, {"smtp", 465}}};

std::uint16_t scheme_port(std::string_view scheme, std::uint16_t tls_port) {
    if (scheme == "imap")
        return 143;
    if (scheme == "pop3")
        return 110;
    if (scheme == "smtp")
        return 587;
    return tls_port;
}

using contracts::support::ascii_lower;

// "host[:port]" with the port filled in; a text that does not read stays as it was.
std::string host_with_port(std::string_view typed, std::uint16_t default_port) {
    std::string text = ascii_lower(typed);
    std::size_t colon = std::string::npos;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
            colon = close + 1;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        colon = text.find(':');
    }
    if (colon == std::string::npos)
        return text + ":" + std::to_string(default_port);
    return text;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The account the route yielded: provider opened once (and released), then read again.
CommandTask<Account> open_and_reload(ServiceHandle service, LocalId id) {
    auto provider = co_await service->open_provider(id);
    if (!provider)
        co_return std::unexpected(std::move(provider.error()));
    provider->reset();
    co_return co_await service->load_account(id);
}

// A new password for an account that exists, checked against its server first with the
// stored settings (the route without a set-up attempt).
CommandTask<Account> sign_in_again(ServiceHandle service, LocalId id, Credentials credentials) {
    const core::lib::Core& core = service->core();
    auto secret = core::account_setup::read_credentials(credentials);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    if (!*secret)  // "None": an account signed in again needs its password
        co_return std::unexpected(
            core::account_setup::require_password_credentials(credentials).error());
    auto stored = co_await core::tasks::load_account_settings(core.blocking(), core.store, id);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    auto checked = co_await core::scheduler::verify_account_connection(
        core.scheduler->factory(), std::move(*stored), std::move(credentials));
    if (!checked) {
        if (core::accounts::is_refused_sign_in(checked.error()))
            co_await core::accounts::record_refused_sign_in(core, id);
        co_return std::unexpected(std::move(checked.error()));
    }
    auto held = co_await core::accounts::hold_credential_lock(core.credentials, id);
    if (!held)
        co_return std::unexpected(std::move(held.error()));
    co_return co_await core::tasks::replace_account_password(
        core.blocking(), core.credentials, id, std::move(**secret), std::move((*held)->guard));
}

// A new account: checked against its server, then stored with its password.
CommandTask<Account> set_up_new(ServiceHandle service, AccountSettings settings,
                                Credentials credentials) {
    const core::lib::Core& core = service->core();
    auto valid = core::account_setup::validate_host_endpoints(settings);
    if (!valid)
        co_return std::unexpected(std::move(valid.error()));
    auto secret = core::account_setup::read_credentials(credentials);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    auto checked = co_await core::scheduler::verify_account_connection(
        service->core().scheduler->factory(), std::move(settings), std::move(credentials));
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto stored_form = core::account_setup::validate_host_endpoints(*checked);
    if (!stored_form)
        co_return std::unexpected(std::move(stored_form.error()));
    co_return co_await core::tasks::create_account_with_password(
        core.blocking(), core.credentials, std::move(*checked), std::move(*secret));
}

// The first stored account of the same kind and address whose endpoints compare equal.
CommandTask<std::optional<LocalId>> find_existing(ServiceHandle service,
                                                  const AccountSettings& settings) {
    const core::lib::Core& core = service->core();
    auto accounts = co_await core::lib::list_accounts(core.blocking(), core.store);
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    const auto wanted = comparable_endpoints(settings.endpoints);
    for (const Account& account : *accounts) {
        if (account.kind != settings.kind || !ascii_case_equal(account.email, settings.email))
            continue;
        auto stored =
            co_await core::tasks::read_stored_settings(core.blocking(), core.store, account.id);
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        if (!*stored)
            co_return std::unexpected(
                core::lib::store_error_to_core_error(std::move(stored->error())));
        if (comparable_endpoints((*stored)->endpoints) == wanted)
            co_return std::optional<LocalId>(account.id);
    }
    co_return std::optional<LocalId>();
}

bool direct_route_kind(AccountKind kind) {
    return kind != AccountKind::MicrosoftGraph && kind != AccountKind::Gmail &&
           kind != AccountKind::Local;
}

}  // namespace

std::map<std::string, std::string> comparable_endpoints(
    const std::map<std::string, std::string>& endpoints) {
    std::map<std::string, std::string> out = endpoints;
    for (const ServicePort& service : kServicePorts) {
        const std::string url_key = std::string(service.word) + "_url";
        const std::string host_key = std::string(service.word) + "_host";
        auto url_entry = out.find(url_key);
        if (url_entry != out.end()) {
            auto url = net::Url::parse(url_entry->second);
            if (!url || url->host().empty())
                continue;  // compared as written
            const std::uint16_t port =
                url->effective_port().value_or(scheme_port(url->scheme(), service.tls_port));
            out.erase(url_entry);
            out.insert_or_assign(host_key, ascii_lower(url->host()) + ":" + std::to_string(port));
            continue;
        }
        auto host_entry = out.find(host_key);
        if (host_entry == out.end())
            continue;
        // An empty field names no server: a source stored without an outgoing one matches it.
        if (host_entry->second.find_first_not_of(" \t") == std::string::npos)
            out.erase(host_entry);
        else
            host_entry->second = host_with_port(host_entry->second, service.tls_port);
    }
    return out;
}

CommandTask<std::vector<Account>> accounts_list(ServiceHandle service) {
    auto accounts = co_await core::lib::run_blocking(service->core());
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    std::erase_if(*accounts, [](const Account& a) { return a.kind == AccountKind::Local; });
    co_return std::move(*accounts);
}

CommandTask<Account> account_add(ServiceHandle service, AccountSettings settings,
                                 Credentials credentials, bool destination,
                                 std::optional<std::string> attempt_id) {
    if (destination && settings.kind != AccountKind::Tarvexo)
        co_return std::unexpected(core::protocol_error(kDestinationKindRequired));
    auto normalised = core::account_setup::exchange_host_to_url(std::move(settings));
    if (!normalised)
        co_return std::unexpected(std::move(normalised.error()));
    auto existing = co_await find_existing(service, *normalised);
    if (!existing)
        co_return std::unexpected(std::move(existing.error()));

    std::expected<Account, CoreError> added = std::unexpected(core::protocol_error(""));
    if (attempt_id) {
        // The cancellable set-up: a stored match gets the new password, anything else is
        // checked and stored as a new account.
        added = co_await core::account_setup::add_password_account(
            service->core(), *existing, std::move(*attempt_id), std::move(*normalised),
            std::move(credentials));
    } else if (*existing) {
        added = co_await sign_in_again(service, **existing, std::move(credentials));
    } else if (!direct_route_kind(normalised->kind)) {
        added = std::unexpected(core::from_provider(ProviderError::unsupported(kDirectSetupKinds)));
    } else {
        // The scheduler is not asked to run the account: the core runs in migration mode.
        added = co_await set_up_new(service, std::move(*normalised), std::move(credentials));
    }
    if (!added)
        co_return std::unexpected(std::move(added.error()));
    co_return co_await open_and_reload(service, added->id);
}

CommandTask<Account> account_connect(ServiceHandle service, LocalId id,
                                     std::optional<Credentials> credentials,
                                     std::optional<std::string> attempt_id) {
    if (credentials) {
        std::expected<Account, CoreError> signed_in = std::unexpected(core::protocol_error(""));
        if (attempt_id) {
            signed_in = co_await core::account_setup::add_password_account(
                service->core(), id, std::move(*attempt_id), std::nullopt, std::move(*credentials));
        } else {
            signed_in = co_await sign_in_again(service, id, std::move(*credentials));
        }
        if (!signed_in)
            co_return std::unexpected(std::move(signed_in.error()));
    }
    co_return co_await open_and_reload(service, id);
}

CommandTask<Account> finish_browser_sign_in(ServiceHandle service,
                                            std::expected<Account, CoreError> signed_in) {
    if (!signed_in)
        co_return std::unexpected(std::move(signed_in.error()));
    co_return co_await open_and_reload(std::move(service), signed_in->id);
}

CommandTask<Account> account_google(ServiceHandle service, std::optional<LocalId> id,
                                    std::optional<std::string> email) {
    // Named before the await: GCC 12 mis-copies temporaries passed straight into one.
    core::lib::Core core = service->core();
    std::string colour(kNewAccountColour);
    auto signed_in = co_await core::google_accounts::connect_google_account(
        std::move(core), id, std::string(), std::move(colour), std::move(email),
        contracts::model::SyncWindow::all(), std::nullopt);
    co_return co_await finish_browser_sign_in(std::move(service), std::move(signed_in));
}

CommandTask<Account> account_microsoft(ServiceHandle service, std::optional<LocalId> id,
                                       std::optional<std::string> email) {
    core::lib::Core core = service->core();
    auto signed_in = co_await core::microsoft::sign_in(std::move(core), id, std::move(email));
    co_return co_await finish_browser_sign_in(std::move(service), std::move(signed_in));
}

}  // namespace quillmere::app
