#pragma once

// A sign-in that the server refused stays visible: the account's status is AuthRequired until
// a later connection records another one, so the account list never shows it as connected.

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::accounts {

// A failure that only a new sign-in mends (codes AuthRequired and Auth).
bool is_refused_sign_in(const CoreError& error);

// Records AuthRequired as the account's status. A store failure is dropped: the caller goes on
// to report the refusal itself, and the next connection writes the status again.
runtime::Task<void> record_refused_sign_in(lib::Core core, contracts::identity::LocalId account_id);

}  // namespace quillmere::core::accounts
