#pragma once

#include <optional>
#include <string>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/folder.hpp"

namespace quillmere::contracts::support {

// One folder of a server account. `parent` is absent for a top-level folder, `role` for a
// folder without a special use.
struct RemoteFolder {
    identity::RemoteRef remote;
    std::optional<identity::RemoteRef> parent{};
    std::string name{};
    std::string full_path{};
    std::optional<model::FolderRole> role{};
    model::FolderCounts counts{};
    bool is_subscribed = false;

    friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

}  // namespace quillmere::contracts::support
