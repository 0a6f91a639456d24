#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "quillmere/os/credential_store.hpp"

namespace quillmere::os {

// Keeps entries in this process only; for tests.
class MemoryCredentialStore final : public CredentialStore {
  public:
    std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                               const Secret& secret) override;
    std::expected<Secret, CredentialError> read(std::string_view service,
                                                std::string_view account) override;
    std::expected<void, CredentialError> remove(std::string_view service,
                                                std::string_view account) override;
    std::expected<std::vector<std::string>, CredentialError> enumerate(
        std::string_view service, std::string_view prefix) override;

    // While locked every call fails with Locked, as a locked keyring does.
    void set_locked(bool locked);

  private:
    std::optional<CredentialError> refused();

    std::mutex mutex_;
    bool locked_ = false;
    std::map<std::pair<std::string, std::string>, Secret, std::less<>> entries_;
};

}  // namespace quillmere::os
