#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/capability_set.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"

namespace quillmere::contracts::provider {

class MailProvider;
class CalendarProvider;
class ContactsProvider;
class TasksProvider;
class ExtrasProvider;

// What a successful connect reports.
struct ConnectionInfo {
    CapabilitySet capabilities{};
    // In the server's order; empty where the protocol has none.
    std::vector<model::Identity> identities{};

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// The base interface of every provider object. One object serves one account and is shared, by
// ProviderHandle, between the scheduler, the synchronisation actor, the transfer engine and the
// migration engine at once: every operation may run concurrently with any other, so an
// implementation keeps its mutable state behind its own lock or in atomics.
//
// Asynchronous operations return lazy tasks (see ProviderTask); the synchronous ones (kind,
// transfer_counter, the five views) never wait and never take a lock a task may hold while
// waiting.
//
// The views answer the object itself seen through another interface, or null when the provider
// does not offer it. A view owns nothing, is valid while the handle it came from is held, and
// gives the same answer for the life of the object.
class AccountProvider {
  public:
    virtual ~AccountProvider() = default;

    // Constant per provider type.
    virtual model::AccountKind kind() const = 0;

    // The host the provider talks to, without scheme, port or path. Default: no host. Never
    // fails; a provider that cannot tell answers no host.
    virtual runtime::Task<std::optional<std::string>> server_host();

    // Response-body bytes received so far by the provider's transport; never decreases while
    // the transport is the same. Default: no count.
    virtual std::optional<std::uint64_t> transfer_counter() const;

    // Ends the connections the provider keeps between operations the way their protocol ends
    // them (LOGOUT, QUIT); a later operation opens a new one. Default: none are kept.
    virtual runtime::Task<void> end_sessions();

    // Opens the account and proves that it works. May be called again on the same object; each
    // call is a fresh attempt and leaves the object usable.
    virtual ProviderTask<ConnectionInfo> connect(support::Credentials credentials,
                                                 support::AccountSettings settings) = 0;

    // Checks new or edited settings and answers the settings to store. Default: awaits this
    // provider's own connect with the same arguments and answers a copy of `settings` unchanged,
    // or connect's error unchanged.
    virtual ProviderTask<support::AccountSettings> validate_settings(
        support::Credentials credentials, support::AccountSettings settings);

    // The capability set as the provider knows it now, without opening a connection.
    virtual runtime::Task<CapabilitySet> capabilities() = 0;

    virtual MailProvider* as_mail() = 0;
    virtual CalendarProvider* as_calendar() = 0;
    virtual ContactsProvider* as_contacts() = 0;
    virtual TasksProvider* as_tasks() = 0;
    virtual ExtrasProvider* as_extras() = 0;

  protected:
    AccountProvider() = default;
    AccountProvider(const AccountProvider&) = delete;
    AccountProvider& operator=(const AccountProvider&) = delete;
};

// The one owner type of a provider object. A weak reference does not keep it alive; the object
// is destroyed with the last handle (nothing closes it explicitly).
using ProviderHandle = std::shared_ptr<AccountProvider>;

}  // namespace quillmere::contracts::provider
