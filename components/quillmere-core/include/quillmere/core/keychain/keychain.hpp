#pragma once

// Where every secret of the system lives: an account's password record and the Google and
// Microsoft grants, one JSON text per entry of the OS keychain, under the service "quillmere".
// Every call blocks on the keychain: run it on the blocking pool only. Failures are fixed
// texts; neither the secret nor the keychain's own message reaches them.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "quillmere/core/core_error.hpp"
#include "quillmere/os/credential_store.hpp"
#include "quillmere/os/secret.hpp"

namespace quillmere::core {

inline constexpr std::string_view kKeychainService = "quillmere";
// A read refused because the OS keychain is locked; the caller may wait for it to be unlocked.
inline constexpr std::string_view kKeychainLocked =
    "The OS keychain is locked. Unlock it or approve its access prompt.";
// Any call refused because there is no keychain to reach (no Secret Service, no session bus).
inline constexpr std::string_view kKeychainUnavailable =
    "The system keyring (Secret Service) is not available. Start the program in a desktop "
    "session with a keyring, then try again.";
// Longest entry name the keychain takes, in bytes.
inline constexpr std::size_t kMaxEntryNameBytes = 513;
// Longest secret, counted in UTF-16 code units as the entries are kept on every platform.
inline constexpr std::size_t kMaxSecretUnits = 1280;

// True for the failure of a read that a locked keychain refused. Told by the error's cause, not
// its text; the front-end sees it as "Protocol" with kKeychainLocked.
bool is_keychain_locked(const CoreError& error);

class Keychain {
  public:
    virtual ~Keychain() = default;

    // Stores the text under the name, replacing an earlier one.
    virtual std::expected<void, CoreError> set(std::string_view name, std::string_view secret) = 0;
    // The stored text, or none when there is no such entry.
    virtual std::expected<std::optional<os::Secret>, CoreError> get(std::string_view name) = 0;
    // Removes the entry; a missing entry is not an error. (The delete operation.)
    virtual std::expected<void, CoreError> remove(std::string_view name) = 0;

    // A keychain synchronised across the user's devices, and its three operations.
    virtual bool synchronised_available() = 0;
    virtual std::expected<std::optional<os::Secret>, CoreError> get_synchronised(
        std::string_view name) = 0;
    virtual std::expected<void, CoreError> set_synchronised(std::string_view name,
                                                            std::string_view secret) = 0;
    virtual std::expected<void, CoreError> delete_synchronised(std::string_view name) = 0;
};

// The keychain over the platform's credential store. It has no synchronised keychain.
class OsKeychain final : public Keychain {
  public:
    // The desktop keyring (Secret Service), one store for the whole process, made on first use.
    OsKeychain();
    explicit OsKeychain(std::shared_ptr<os::CredentialStore> store);

    std::expected<void, CoreError> set(std::string_view name, std::string_view secret) override;
    std::expected<std::optional<os::Secret>, CoreError> get(std::string_view name) override;
    std::expected<void, CoreError> remove(std::string_view name) override;

    bool synchronised_available() override { return false; }
    std::expected<std::optional<os::Secret>, CoreError> get_synchronised(
        std::string_view name) override;
    std::expected<void, CoreError> set_synchronised(std::string_view name,
                                                    std::string_view secret) override;
    std::expected<void, CoreError> delete_synchronised(std::string_view name) override;

  private:
    std::shared_ptr<os::CredentialStore> store_;
};

}  // namespace quillmere::core
