#pragma once

#include <optional>
#include <string>

#include "quillmere/ews/provider.hpp"

namespace quillmere::ews::provider {

// The first item of the folder whose Uid marker is `uid`, if any: the earlier copy a repeated
// write finds instead of creating a second one.
ProviderTask<std::optional<RemoteRef>> find_item_by_uid(const EwsProvider& provider,
                                                        SessionHandle session,
                                                        std::string folder_id, std::string uid);

}  // namespace quillmere::ews::provider
