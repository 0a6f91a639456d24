#pragma once

// Adding a Google account, or signing one in again, through the browser: one sign-in at a time
// in the process, the login hint and scopes chosen, the loopback listener bound, the page
// opened and the sign-in run under the context's limit, then the account saved with its Google
// identity.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/configuration.hpp"

namespace quillmere::core::google_accounts {

inline constexpr std::string_view kSignInAlreadyOpen =
    "Google sign-in is already open. Complete it in your browser.";
inline constexpr std::string_view kSignInExpired = "Google sign-in expired. Start sign-in again.";
inline constexpr std::string_view kChooseGoogleAccount = "Choose a Google account";
inline constexpr std::string_view kInvalidPreferences = "Invalid Google account preferences";
inline constexpr std::string_view kInvalidGoogleAddress = "Enter a valid Google email address.";
inline constexpr std::string_view kProfileOnlyWhenAdding =
    "Profile selection is only available when adding an account";
inline constexpr std::string_view kGoogleSignInNotConfigured =
    "Google sign-in is not configured in this build";

// The login hint of a typed or stored address: none for no text or only white space; the
// trimmed text when it is at most 320 bytes with an "@" after its first byte, a "." and no
// second "@" after that, and no white space or control character; otherwise InvalidInput.
std::expected<std::optional<std::string>, CoreError> login_hint(
    const std::optional<std::string>& candidate);

// The stored account (new or signed in again), or the first failure. On every way out the
// sign-in gate is given back and the listener closed; a grant written by the sign-in stays
// when a later step fails.
runtime::Task<std::expected<contracts::model::Account, CoreError>> connect_google_account(
    lib::Core core, std::optional<contracts::identity::LocalId> account_id,
    std::string display_name, std::string colour, std::optional<std::string> email,
    contracts::model::SyncWindow sync_window,
    std::optional<store::configuration::ProfileChoice> profiles);

}  // namespace quillmere::core::google_accounts
