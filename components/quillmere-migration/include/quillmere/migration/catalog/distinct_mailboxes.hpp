// Refuses a source and destination that reach the same server mailbox.
#pragma once

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/migration/engine/engine_context.hpp"

namespace quillmere::migration::catalog {

// Succeeds when either side offers no mail, when either cannot name its mailbox, or when the
// two identities differ (byte for byte: letter case counts). Equal identities fail with
// "Source and destination connect to the same server mailbox". The source is asked first; when
// its identity call fails the destination is not asked. Both providers must outlive the task.
engine::EngineTask<void> check_distinct_mailboxes(
    contracts::provider::AccountProvider& source,
    contracts::provider::AccountProvider& destination);

}  // namespace quillmere::migration::catalog
