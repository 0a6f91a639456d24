#pragma once

// The provider object a job uses for one of its accounts: a new local provider for Local
// Folders, otherwise the scheduler's live session of the account, if it has one right now.

#include <expected>
#include <optional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/core/core_error.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::google_oauth {

// Never waits but for the scheduler's locks. None is no failure: the job waits and asks again.
// Fails only when the scheduler's or the slot's session lock is broken.
std::expected<std::optional<contracts::provider::ProviderHandle>, CoreError>
clone_session_if_current(const lib::Core& core, contracts::identity::LocalId account_id);

}  // namespace quillmere::core::google_oauth
