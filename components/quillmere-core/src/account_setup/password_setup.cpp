#include "quillmere/core/account_setup/password_setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillmere/core/accounts/account_storage.hpp"
#include "quillmere/core/accounts/refused_sign_in.hpp"
#include "quillmere/core/accounts/setup_attempts.hpp"
#include "quillmere/core/lib/removed_elsewhere.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"

namespace quillmere::core::account_setup {

namespace {

using contracts::identity::LocalId;
using contracts::model::Account;
using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

bool password_route_kind(AccountKind kind) {
    switch (kind) {
        case AccountKind::Tarvexo:
        case AccountKind::ExchangeEws:
        case AccountKind::Imap:
        case AccountKind::CalDav:
        case AccountKind::Pop3:
            return true;
        case AccountKind::MicrosoftGraph:
        case AccountKind::Gmail:
        case AccountKind::Local:
            return false;
    }
    return false;
}

// What the cancellable phase settles: the account to give the new password, or the checked
// settings of a new one.
struct Checked {
    std::optional<LocalId> existing;
    AccountSettings settings;
};

// Settings in force, kind gate and the server check: everything that may still be cancelled.
runtime::Task<std::expected<Checked, CoreError>> check_phase(
    lib::Core core, std::optional<LocalId> existing, std::optional<AccountSettings> given,
    Credentials credentials, std::chrono::steady_clock::duration deadline) {
    AccountSettings in_force;
    if (existing) {
        auto present =
            co_await lib::ensure_not_removed_elsewhere(core.blocking(), core.store, *existing);
        if (!present)
            co_return std::unexpected(std::move(present.error()));
        auto stored = co_await tasks::load_account_settings(core.blocking(), core.store, *existing);
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        in_force = std::move(*stored);
    } else if (given) {
        in_force = std::move(*given);
    } else {
        co_return std::unexpected(protocol_error(kProvideAccountSettings));
    }
    if (!password_route_kind(in_force.kind))
        co_return std::unexpected(
            from_provider(ProviderError::unsupported(kUseSupportedSignInRoute)));
    auto verified = co_await scheduler::verify_account_connection(
        core.scheduler->factory(), std::move(in_force), std::move(credentials), deadline);
    if (!verified) {
        if (existing && accounts::is_refused_sign_in(verified.error()))
            co_await accounts::record_refused_sign_in(core, *existing);
        co_return std::unexpected(std::move(verified.error()));
    }
    co_return Checked{existing, std::move(*verified)};
}

// Moves the phase's result out of the race; the loser is cancelled at its waiting point.
runtime::Task<void> run_phase(runtime::Task<std::expected<Checked, CoreError>> phase,
                              std::optional<std::expected<Checked, CoreError>>* out) {
    out->emplace(co_await std::move(phase));
}

// The phase raced against the attempt's cancel signal; a cancel (or a signal gone) wins.
runtime::Task<std::expected<Checked, CoreError>> cancellable(
    runtime::Task<std::expected<Checked, CoreError>> phase, SetupAttemptGuard& guard) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<std::expected<Checked, CoreError>> out;
    auto race = [](runtime::Task<void> phase, SetupAttemptGuard* guard) -> runtime::Task<bool> {
        // The signal is listed first so that it is looked at before the phase moves on.
        auto outcome = co_await (guard->cancelled() || std::move(phase));
        co_return outcome.index() == 0;
    };
    auto caller = co_await boost::asio::this_coro::executor;
    const bool cancelled = co_await boost::asio::co_spawn(
        boost::asio::make_strand(caller), race(run_phase(std::move(phase), &out), &guard),
        boost::asio::use_awaitable);
    if (cancelled || !out)
        co_return std::unexpected(cancelled_error());
    co_return std::move(*out);
}

}  // namespace

runtime::Task<std::expected<Account, CoreError>> add_password_account(
    lib::Core core, std::optional<LocalId> existing, std::string attempt_id,
    std::optional<AccountSettings> settings, Credentials credentials,
    PasswordSetupOptions options) {
    auto begun = begin_setup_attempt(core.setup_attempts, std::move(attempt_id));
    if (!begun)
        co_return std::unexpected(std::move(begun.error()));
    SetupAttemptGuard guard = std::move(*begun);
    if (guard.is_cancelled())
        co_return std::unexpected(cancelled_error());

    auto checked = co_await cancellable(
        check_phase(core, existing, std::move(settings), credentials, options.connection_deadline),
        guard);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));

    std::optional<LocalId> target = checked->existing;
    if (!target) {
        // A new account that the server's answer shows to be a stored one gets the password.
        auto match = co_await lib::find_existing_account(
            core.blocking(), core.store, checked->settings.kind, checked->settings.email,
            checked->settings.endpoints);
        if (!match)
            co_return std::unexpected(std::move(match.error()));
        if (*match) {
            auto present =
                co_await lib::ensure_not_removed_elsewhere(core.blocking(), core.store, **match);
            if (!present)
                co_return std::unexpected(std::move(present.error()));
            target = *match;
        }
    }

    if (auto open = check_setup_attempt(guard); !open)
        co_return std::unexpected(std::move(open.error()));

    // No co_await inside a conditional expression: GCC 12 destroys its temporaries too early.
    std::expected<Account, CoreError> account = std::unexpected(cancelled_error());
    if (target) {
        account =
            co_await accounts::replace_account_password(std::move(credentials), core, *target);
    } else {
        account = co_await accounts::validate_and_store_account(std::move(checked->settings),
                                                                std::move(credentials), core);
    }
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    // No background synchronisation runs in this application, so there is none to start; the
    // wake-ups tell whatever background work there is that the accounts changed.
    if (core.background_work) {
        core.background_wake_1->raise();
        core.background_wake_2->raise();
    }
    co_return std::move(*account);
}

}  // namespace quillmere::core::account_setup
