#pragma once

#include <map>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/model/sync_window.hpp"

namespace quillmere::contracts::support {

// Keys of AccountSettings::endpoints.
namespace endpoint {
inline constexpr std::string_view kImapHost = "imap_host";
inline constexpr std::string_view kPop3Host = "pop3_host";
inline constexpr std::string_view kSmtpHost = "smtp_host";
inline constexpr std::string_view kEwsHost = "ews_host";
inline constexpr std::string_view kImapUrl = "imap_url";
inline constexpr std::string_view kPop3Url = "pop3_url";
inline constexpr std::string_view kSmtpUrl = "smtp_url";
inline constexpr std::string_view kEwsUrl = "ews_url";
inline constexpr std::string_view kCaldavUrl = "caldav_url";
inline constexpr std::string_view kJmapSessionUrl = "jmap_session_url";
// Holds the text "true" when an unencrypted IMAP, POP3 or SMTP connection is allowed.
inline constexpr std::string_view kAllowUnencrypted = "allow_unencrypted";
}  // namespace endpoint

// An account being set up. `endpoints` is ordered by key in byte order; a key occurs once.
// The readers judge only the form; whether the settings make sense is the account set-up's.
struct AccountSettings {
    model::AccountKind kind = model::AccountKind::Imap;
    std::string email{};
    std::string display_name{};
    std::string colour{};
    model::SyncWindow sync_window = model::SyncWindow::all();
    std::map<std::string, std::string> endpoints{};

    friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};

}  // namespace quillmere::contracts::support
