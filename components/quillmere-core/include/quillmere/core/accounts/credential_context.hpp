#pragma once

// The core's shared credential state: the store, the keychain, the two core-wide credential
// locks, one credential lock per account and the credential retry state. Built once at core
// start; shared by reference counting.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::google_oauth {
struct GoogleSignIn;
}

namespace quillmere::core::accounts {

using contracts::identity::LocalId;

// The setting that records the text of the last failed shared sign-in check (or null).
inline constexpr std::string_view kCredentialDetailKey = "internal.configuration.credential_detail";
inline constexpr std::string_view kSharedKeychainUnavailable =
    "iCloud Keychain could not be accessed. Unlock this device and enable Passwords & Keychain "
    "in iCloud settings. Quillmere will retry automatically; local sign-ins are retained.";

// An account's credential lock: held across every read, write and removal of its secrets.
using CredentialLock = std::shared_ptr<runtime::Mutex>;

struct CredentialContext {
    store::Store store;
    std::shared_ptr<Keychain> keychain;
    // Taken by account removal before an account's own lock.
    runtime::Mutex first_lock;
    runtime::Mutex second_lock;
    // Weak entries only: a lock lives while some task holds or waits for it.
    std::mutex registry_mutex;
    std::map<LocalId, std::weak_ptr<runtime::Mutex>> registry;
    std::mutex retry_mutex;
    std::map<LocalId, contracts::support::Digest> retry_state;
    // Whether the core runs in desktop mode; recorded by core start.
    bool desktop = false;
    // The Google sign-in the core uses and its client identifier; none while Google sign-in is
    // off. Settled by core start, unchanged afterwards.
    std::shared_ptr<google_oauth::GoogleSignIn> google_sign_in;
    std::optional<std::string> google_client_id;
    // The core's one token state, Google's and Microsoft's grants alike; an installed Google
    // sign-in context shares it.
    std::shared_ptr<oauth::GoogleTokenState> token_state =
        std::make_shared<oauth::GoogleTokenState>();

    CredentialContext(store::Store s, std::shared_ptr<Keychain> k)
        : store(std::move(s)), keychain(std::move(k)) {}
};

std::shared_ptr<CredentialContext> new_credential_context(store::Store store,
                                                          std::shared_ptr<Keychain> keychain);

// The account's lock, not yet acquired. Dead entries of every account are dropped on the way.
std::expected<CredentialLock, CoreError> credential_lock_for(CredentialContext& context,
                                                             LocalId account_id);

// An account's lock, acquired. A blocking job that owns it keeps the account locked until the
// job has ended, even when the waiting task is abandoned. The guard goes before its lock.
struct HeldCredentialLock {
    CredentialLock lock;
    runtime::MutexGuard guard;
};
runtime::Task<std::expected<std::unique_ptr<HeldCredentialLock>, CoreError>> hold_credential_lock(
    std::shared_ptr<CredentialContext> context, LocalId account_id);

// Blocking. Whether the shared sign-in check changed the account's credentials: reads the
// configuration meta record and, when sharing is on, asks for the synchronised keychain. There
// is none on this platform, so it never reports a change.
std::expected<bool, CoreError> sync_shared_credentials(const store::Store& store,
                                                       Keychain& keychain);

// Blocking. Writes the credential detail setting: the text as a JSON string, or null.
std::expected<void, CoreError> save_credential_detail(const store::Store& store,
                                                      std::optional<std::string_view> text);
std::expected<void, CoreError> clear_credential_detail(const store::Store& store);

// Blocking. The retry state keeps a digest per account only while a synchronised keychain
// exists; on this platform update records nothing and forget finds nothing.
std::expected<void, CoreError> forget_credential_retry_state(CredentialContext& context,
                                                             LocalId account_id);
std::expected<void, CoreError> update_credential_retry_state(CredentialContext& context,
                                                             LocalId account_id,
                                                             std::string_view secret);

}  // namespace quillmere::core::accounts
