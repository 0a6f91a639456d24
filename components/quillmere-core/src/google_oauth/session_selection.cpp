/*
 * Resolves an account id to a provider handle: the core's own local account gets a provider built
 * on the spot over its store, and any other id is answered by the scheduler's live sessions.
 */
#include "quillmere/core/google_oauth/session_selection.hpp"

#include "quillmere/core/lib/core.hpp"
#include "quillmere/local/local_provider.hpp"

namespace quillmere::core::google_oauth {

std::expected<std::optional<contracts::provider::ProviderHandle>, CoreError>
clone_session_if_current(const lib::Core& core, contracts::identity::LocalId account_id) {
    if (account_id == core.local_account.id) {
        // A new object each time; the scheduler is never asked.
        contracts::provider::ProviderHandle local = std::make_shared<local::LocalProvider>(
            core.local_account.store, core.local_account.id, core.blocking());
        return std::optional(std::move(local));
    }
    // The optional keeps "no handle" apart from a CoreError.
    return scheduler::live_account_session(*core.scheduler, account_id);
}

}  // namespace quillmere::core::google_oauth
