#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/capability_set.hpp"

namespace quillmere::contracts::model {

// The connection state of an account; only Error carries a text (the reason, for the user).
class AccountStatus {
  public:
    enum class Kind : std::uint8_t { Connected, Offline, AuthRequired, Error };

    static AccountStatus connected() { return AccountStatus(Kind::Connected, {}); }
    static AccountStatus offline() { return AccountStatus(Kind::Offline, {}); }
    static AccountStatus auth_required() { return AccountStatus(Kind::AuthRequired, {}); }
    static AccountStatus error(std::string reason) {
        return AccountStatus(Kind::Error, std::move(reason));
    }

    Kind kind() const { return kind_; }
    // The reason of an Error status; empty for the others.
    const std::string& reason() const { return reason_; }

    friend bool operator==(const AccountStatus&, const AccountStatus&) = default;

  private:
    AccountStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_{};
    std::string reason_{};
};

// One sending identity as the server reports it.
struct Identity {
    std::string name{};
    std::string email{};
    std::optional<std::string> signature_html{};
    std::optional<std::string> signature_text{};
    std::optional<std::string> reply_to{};
    bool is_default = false;

    friend bool operator==(const Identity&, const Identity&) = default;
};

struct OAuthState {
    // The sign-in service.
    std::string provider{};
    // Granted scopes, in the order kept.
    std::vector<std::string> scopes{};
    // When the current access expires.
    std::optional<Timestamp> expires_at{};

    friend bool operator==(const OAuthState&, const OAuthState&) = default;
};

// A stored account as the rest of the system sees it. `credential_ref` names the keychain
// entry, never the secret itself. `username` is the user name of the last password sign-in;
// none for accounts that sign in in the browser and for those stored before it was kept.
struct Account {
    identity::LocalId id;
    AccountKind kind{};
    std::string display_name{};
    std::string email{};
    std::optional<std::string> username{};
    std::string colour{};
    std::int32_t order = 0;
    SyncWindow sync_window = SyncWindow::all();
    provider::CapabilitySet capabilities{};
    std::vector<Identity> identities{};
    std::optional<std::string> credential_ref{};
    std::optional<OAuthState> oauth{};
    AccountStatus status = AccountStatus::offline();

    friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace quillmere::contracts::model
