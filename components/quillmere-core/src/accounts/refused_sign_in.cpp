/*
 * Recognises the two error codes that mean an account has to sign in again, and marks such an
 * account in the store.
 */
#include "quillmere/core/accounts/refused_sign_in.hpp"

#include "quillmere/core/lib/blocking_tasks.hpp"

namespace quillmere::core::accounts {

bool is_refused_sign_in(const CoreError& error) {
    return error.code == ErrorCode::AuthRequired || error.code == ErrorCode::Auth;
}

runtime::Task<void> record_refused_sign_in(lib::Core core,
                                           contracts::identity::LocalId account_id) {
    // The outcome is dropped, so a failed store write never reaches the caller.
    auto recorded = co_await lib::store_account_status(
        core.blocking(), core.store, account_id, contracts::model::AccountStatus::auth_required());
    (void)recorded;
}

}  // namespace quillmere::core::accounts
