#include "quillmere/ews/folder_deletion.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::folder_deletion {

contracts::provider::ProviderResult<std::string> delete_folder_request(std::string_view folder_id,
                                                                       bool hard) {
    if (folder_id.empty())
        return std::unexpected(
            contracts::provider::ProviderError::protocol("EWS folder id is empty"));
    auto id = xml::escape_text(folder_id);
    if (!id)
        return id;
    return xml::soap_envelope(std::string("<m:DeleteFolder DeleteType=\"") +
                              (hard ? "HardDelete" : "MoveToDeletedItems") +
                              "\"><m:FolderIds><t:FolderId Id=\"" + *id +
                              "\"/></m:FolderIds></m:DeleteFolder>");
}

}  // namespace quillmere::ews::folder_deletion
