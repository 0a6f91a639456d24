#pragma once

// The folder tree below the mailbox root, paged by FindFolder, and the folders of one class
// with whether the account may write into them.

#include <string>
#include <vector>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::provider {

inline constexpr std::uint32_t kFolderPage = 256;
inline constexpr std::size_t kFolderRequests = 1024;

struct ClassFolder {
    // The ChangeKey is always present as remote_rev, empty when Exchange sent none.
    RemoteRef folder_ref;
    std::string display_name;
    // CreateContents, Modify and Delete granted.
    bool writable = false;

    friend bool operator==(const ClassFolder&, const ClassFolder&) = default;
};

ProviderResult<std::string> find_folder_body(std::string_view mailbox, std::uint32_t offset);

// Every folder element below the mailbox root, in answer order.
ProviderTask<std::vector<xml::SoapElement>> find_folders_deep(SessionHandle session);

// The folders whose FolderClass is exactly `folder_class`.
ProviderTask<std::vector<ClassFolder>> list_class_folders(const EwsProvider& provider,
                                                          std::string folder_class);

}  // namespace quillmere::ews::provider
