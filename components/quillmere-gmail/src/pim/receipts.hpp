#pragma once

// Import receipts of the contact and task writes: the pending mark placed before a create, the
// written reference afterwards, and the end of a mark whose create Google refused for certain.

#include <optional>
#include <string>

#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::pim {

Json pending_mark();
// The reference's JSON form ({account_id, remote_id, remote_rev}); none when it cannot be made.
std::optional<Json> reference_json(const RemoteRef& ref);
// The reference a receipt holds; none for the pending mark or anything else.
std::optional<RemoteRef> receipt_reference(const Json& receipt);

// True when the failed create was certainly not made: a refusal before it was sent or an
// answer below 500 that is not a success. A lost answer, a server failure or a throttling
// answer (which may be a 5xx) leave the outcome unknown.
bool refused_for_certain(const ProviderError& error);

// After a create that failed with `error`: its pending mark goes when the create was refused
// for certain, so a later write of that UID is not a Conflict. The create's error is returned
// either way; a failure to remove the mark leaves it (the safe side).
ProviderTask<void> settle_refused_create(const GmailProvider& provider, std::string key,
                                         ProviderError error);

}  // namespace quillmere::gmail::pim
