#pragma once

// Moving an IMAP folder tree (into Trash, or to a new name) in two phases: a plan recorded in
// the folder reference, then its application and verification by the folders' UIDVALIDITY.
// And the purge of folders inside Trash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap::folder_actions {

// What the folder operations use of the IMAP provider.
class FolderHost {
  public:
    virtual ~FolderHost() = default;
    virtual contracts::identity::LocalId account_id() const = 0;
    // Selectable folders in the server's LIST order; `remote.remote_id` is the raw name.
    virtual runtime::Task<Result<std::vector<contracts::support::RemoteFolder>>> list_folders() = 0;
    virtual runtime::Task<Result<ImapSession>> open_session() = 0;
};

struct MoveWitness {
    std::string before;
    std::string after;
    std::uint32_t uidvalidity = 0;
    friend bool operator==(const MoveWitness&, const MoveWitness&) = default;
};

struct MovePlan {
    std::uint8_t version = 1;  // 1: into Trash, 2: rename
    std::string source;
    std::string target;
    std::string trash;  // empty for a rename
    std::string delimiter;
    std::vector<MoveWitness> witnesses;
    friend bool operator==(const MovePlan&, const MovePlan&) = default;
};

inline constexpr std::string_view kRelocationMarker = "_quillmere_";

std::string write_move_plan(const MovePlan& plan);
// The plan in the reference's `remote_rev`, checked against the reference; Conflict when
// absent or invalid (after the reference checks).
Result<MovePlan> parse_move_plan(contracts::identity::LocalId account,
                                 const contracts::identity::RemoteRef& folder);

// Permission denied for another account; "Invalid IMAP reference" for an empty id or one with
// control characters.
Result<void> validate_folder_reference(contracts::identity::LocalId account,
                                       const contracts::identity::RemoteRef& reference);

__extension__ typedef unsigned __int128 Uint128;

// Two 64-bit draws; the first is the low half.
Uint128 random_suffix();

runtime::Task<Result<std::string>> hierarchy_delimiter(FolderHost& host, std::string raw_name);
runtime::Task<Result<contracts::identity::RemoteRef>> prepare_folder_move(
    FolderHost& host, contracts::identity::RemoteRef folder, std::optional<std::string> new_name);
runtime::Task<Result<void>> apply_move_plan(FolderHost& host,
                                            contracts::identity::RemoteRef prepared);
runtime::Task<Result<void>> verify_completed_move(FolderHost& host, MovePlan plan);

// Permanent: the folder lies inside Trash and goes with its tree. Otherwise the folder is Trash
// itself: emptied, its subfolders deleted, itself kept.
runtime::Task<Result<void>> purge_and_delete_folder(FolderHost& host,
                                                    contracts::identity::RemoteRef folder,
                                                    bool permanent);

}  // namespace quillmere::imap::folder_actions
