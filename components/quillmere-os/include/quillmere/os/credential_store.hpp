#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/os/secret.hpp"

namespace quillmere::os {

struct CredentialError {
    enum class Kind {
        NotFound,     // no entry with this service and account
        Unavailable,  // no keyring to talk to (no Secret Service); nothing is kept elsewhere
        Failed,       // the keyring refused or failed the request
        Locked,       // the keyring is locked: not unlocked, or its access prompt not approved
    };
    Kind kind;
    // Never contains a secret.
    std::string message;
};

// Entries are named by (service, account) and hold secret bytes. A write replaces the entry of
// the same name. Calls may block (the keyring is another process): run them on the blocking
// pool. Implementations are safe to call from several threads.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    virtual std::expected<void, CredentialError> write(std::string_view service,
                                                       std::string_view account,
                                                       const Secret& secret) = 0;
    virtual std::expected<Secret, CredentialError> read(std::string_view service,
                                                        std::string_view account) = 0;
    // NotFound when there was no such entry.
    virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                        std::string_view account) = 0;
    // Account names of the service's entries that start with `prefix` (all for an empty
    // prefix), sorted.
    virtual std::expected<std::vector<std::string>, CredentialError> enumerate(
        std::string_view service, std::string_view prefix) = 0;
};

}  // namespace quillmere::os
