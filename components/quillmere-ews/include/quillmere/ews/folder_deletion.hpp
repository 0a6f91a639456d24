#pragma once

// Deleting one mail folder with everything below it, after the whole subtree was checked
// against a fresh folder listing: every refusal comes before the one DeleteFolder request.

#include <string>
#include <string_view>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::folder_deletion {

// The DeleteFolder request document: into Deleted Items, or gone for good when `hard`.
contracts::provider::ProviderResult<std::string> delete_folder_request(std::string_view folder_id,
                                                                       bool hard);

// True when the folder must not be deleted: a distinguished folder, not a plain mail folder,
// or one the account may not delete.
bool check_deletable(const provider::EwsSession& session, const xml::SoapElement& folder,
                     std::string_view folder_id);

// Moves the tree into Deleted Items, or (`permanent`) deletes a tree that already lies inside
// Deleted Items for good. Every refusal is "Permission denied"; a folder that is gone already,
// or already in Deleted Items when not permanent, is success.
contracts::provider::ProviderTask<void> delete_folder_tree(const provider::EwsProvider& provider,
                                                           contracts::identity::RemoteRef folder,
                                                           bool permanent);

}  // namespace quillmere::ews::folder_deletion
