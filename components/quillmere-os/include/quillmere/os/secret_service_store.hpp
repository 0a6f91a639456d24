#pragma once

#include <memory>
#include <string>

#include "quillmere/os/credential_store.hpp"

namespace quillmere::os {

// The desktop keyring through the Secret Service (libsecret). Entries carry the attributes
// "service" and "account" under this application's schema and live in the default collection.
// Without a reachable Secret Service every call fails with Unavailable: there is no fallback
// that would keep secrets anywhere else. Every call blocks on D-Bus.
class SecretServiceStore final : public CredentialStore {
  public:
    SecretServiceStore();
    ~SecretServiceStore() override;

    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               const Secret& secret) override;
    std::expected<Secret, CredentialError> read(std::string_view service,
                                                std::string_view account) override;
    std::expected<void, CredentialError> remove(std::string_view service,
                                                std::string_view account) override;
    std::expected<std::vector<std::string>, CredentialError> enumerate(
        std::string_view service, std::string_view prefix) override;

  private:
    struct Schema;
    std::unique_ptr<Schema> schema_;
};

}  // namespace quillmere::os
