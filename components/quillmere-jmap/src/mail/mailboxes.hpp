#pragma once

#include <vector>

#include "mail/mail_rules.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "transport/client.hpp"

namespace quillmere::jmap::mail {

using transport::ProviderTask;
using transport::SessionHandle;

// The folder tree of a Mailbox/get answer: parents before their children, siblings by name;
// every parent must exist and the tree must have no cycle. Paths join names with "/".
ProviderResult<std::vector<contracts::support::RemoteFolder>> build_folder_tree(
    const std::vector<wire::WireMailbox>& mailboxes, LocalId account);

ProviderTask<std::vector<contracts::support::RemoteFolder>> list_mailboxes(SessionHandle session,
                                                                           LocalId account);
// Empty without the submission capability (and then nothing is sent).
ProviderTask<std::vector<wire::WireIdentity>> load_identities(SessionHandle session);
ProviderTask<RemoteRef> find_role_mailbox(SessionHandle session, LocalId account,
                                          contracts::model::FolderRole role);

}  // namespace quillmere::jmap::mail
