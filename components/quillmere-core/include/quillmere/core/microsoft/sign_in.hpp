#pragma once

// The Microsoft 365 browser sign-in: a new read-only migration source, or a saved one signed in
// again. One attempt at a time per core; the attempt's secrets, listener and tokens live only
// as long as the attempt, and nothing is written before the account is saved.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::microsoft {

inline constexpr std::string_view kDesktopSignInRequired = "Microsoft desktop sign-in required";
inline constexpr std::string_view kSignInAlreadyOpen = "Microsoft sign-in is already open";
inline constexpr std::string_view kSignInAgain =
    "Sign in to Microsoft again. Your saved data is preserved.";
inline constexpr std::string_view kSignInTimedOut = "Microsoft sign-in timed out. Try again.";
inline constexpr std::string_view kSignInNotAuthorized =
    "Microsoft sign-in was not authorized. No account was changed.";
inline constexpr std::string_view kSignInUnavailable =
    "Microsoft sign-in is temporarily unavailable";
inline constexpr std::string_view kResponseInterrupted = "Microsoft response interrupted";
inline constexpr std::string_view kOriginalAccountRequired =
    "Choose the original Microsoft account. Your saved data is unchanged.";
inline constexpr std::string_view kNewAccountColour = "#0865b9";

// `id` names the saved account to sign in again (its Microsoft user must sign in); `email` is
// only a login hint. The saved Account, or the attempt's CoreError.
runtime::Task<std::expected<contracts::model::Account, CoreError>> sign_in(
    lib::Core core, std::optional<contracts::identity::LocalId> id,
    std::optional<std::string> email);

}  // namespace quillmere::core::microsoft
