#pragma once

// The one place the core turns an account kind into a provider object. The core works through
// the provider interfaces only; which concrete provider serves a kind is decided here.

#include <cstdint>
#include <expected>
#include <memory>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::accounts {

using contracts::identity::LocalId;
using contracts::model::AccountKind;
using contracts::provider::ProviderHandle;
using contracts::support::AccountSettings;
using SharedSettings = std::shared_ptr<const AccountSettings>;

// What a kind without a provider in this build is refused with (as "not supported").
inline constexpr std::string_view kProviderNotImplemented =
    "This account provider is not implemented yet";

// Builds the provider object of a password-based account kind. Shared by the core and its
// scheduler; tests inject their own. Building opens no connection and touches neither the store
// nor the keychain: the first contact with the server is the provider's connect.
class ProviderFactory {
  public:
    virtual ~ProviderFactory() = default;

    // `account_id` identifies the stored account; callers without one pass INT64_MAX.
    // `settings` moves into the new object.
    virtual std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id,
                                                                    SharedSettings settings,
                                                                    AccountKind kind) = 0;
};

// The factory's body: the provider of `kind`, or {"Unsupported", "Not supported: This account
// provider is not implemented yet", false} for a kind whose provider is not in this build.
// Gmail, MicrosoftGraph and Local are always refused: the sign-in code and the local provider
// build those.
std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id, SharedSettings settings,
                                                        AccountKind kind);

// What the accounts a factory builds are for. A migration reads its sources only, so their IMAP
// and POP3 providers are checked, stored and signed in to without an outgoing server; the
// desktop sends through its accounts and keeps their SMTP checks.
enum class AccountPurpose : std::uint8_t { Desktop, Migration };

// build_provider for accounts of `purpose`.
std::expected<ProviderHandle, CoreError> build_provider(LocalId account_id, SharedSettings settings,
                                                        AccountKind kind, AccountPurpose purpose);

// The factory a program passes to core start: build_provider for its accounts, no state.
std::shared_ptr<ProviderFactory> default_provider_factory(
    AccountPurpose purpose = AccountPurpose::Desktop);

// A stored account's provider object, not connected yet, with what to connect it with.
struct StoredProvider {
    ProviderHandle provider;
    AccountSettings settings;
    contracts::support::Credentials credentials;
};

// Reads a stored account's settings and stored sign-in and builds its provider object (through
// `factory` for password-based kinds, the sign-in code for Microsoft 365 and Google). A failure
// that needs a new sign-in carries code "Auth" or "AuthRequired".
runtime::Task<std::expected<StoredProvider, CoreError>> build_stored_provider(
    lib::Core core, std::shared_ptr<ProviderFactory> factory, LocalId account_id);

// The connected provider object of a stored account: reads its settings and stored sign-in,
// builds the object (the core's factory for password-based kinds) and awaits its connect, then
// records the connection. A failure that needs a new sign-in carries code "Auth" or
// "AuthRequired". No deadline of its own; may be abandoned at any waiting point (work already
// handed to the blocking pool finishes there and its result is dropped).
runtime::Task<std::expected<ProviderHandle, CoreError>> open_provider(lib::Core core,
                                                                      LocalId account_id);

}  // namespace quillmere::core::accounts
