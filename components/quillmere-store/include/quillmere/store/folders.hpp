// Mail folders of the store: the record every folder read produces, reads, the local folder
// operations and the single-statement lookups other operations run inside their transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/folder.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;

// One row of `folders`. `remote.remote_id` is the row's own id in decimal when the column is
// NULL, so store-only folders are addressed like server folders.
struct Folder {
    LocalId id;
    LocalId account_id;
    std::optional<FolderRole> role;
    std::optional<LocalId> parent_id;
    std::string name;
    std::string full_path;
    RemoteRef remote;
    std::optional<std::string> sync_token;
    std::uint32_t total_count = 0;
    std::uint32_t unread_count = 0;
    bool is_subscribed = true;
    bool is_virtual = false;

    friend bool operator==(const Folder&, const Folder&) = default;
};

}  // namespace quillmere::store

namespace quillmere::store::lib {

// Maps a row that selects every column of `folders` (found by name).
sqlite::Result<Folder> folder_from_row(const sqlite::Statement& row);

}  // namespace quillmere::store::lib

namespace quillmere::store::folders {

inline constexpr std::string_view kInvalidFolderName =
    "Folder name is empty or contains a separator";

// Invalid kInvalidFolderName when the name is only white space, or holds "/" or a control
// character (U+0000 to U+001F, U+007F to U+009F). The name is stored as given.
StoreResult<void> check_folder_name(std::string_view name);

StoreResult<Folder> get_folder(const Store& store, std::int64_t folder_id);
// Folders of accounts not being removed and not waiting for a purge, in the account order,
// then by role rank and name.
StoreResult<std::vector<Folder>> list_folders(const Store& store,
                                              std::optional<std::int64_t> account_id);
// The same listing on the caller's connection (inside its transaction).
StoreResult<std::vector<Folder>> list_folders(sqlite::Connection& c,
                                              std::optional<std::int64_t> account_id);
StoreResult<Folder> folder_by_remote_id(const Store& store, const RemoteRef& remote);
StoreResult<Folder> create_folder(const Store& store, std::int64_t account_id,
                                  std::optional<std::int64_t> parent_id, std::string_view name);
StoreResult<void> rename_folder(const Store& store, std::int64_t folder_id,
                                std::string_view new_name);
StoreResult<void> delete_folder(const Store& store, std::int64_t folder_id);

// Lookups on the caller's connection. "Absent" results give no value when no row matches;
// the others fail with the no-rows condition (Sql) or, where noted, NotFound.
StoreResult<std::optional<std::string>> drafts_remote_id(sqlite::Connection& c,
                                                         std::int64_t folder_id,
                                                         std::int64_t account_id);
StoreResult<std::string> server_drafts_remote_id(sqlite::Connection& c, std::int64_t folder_id,
                                                 std::int64_t account_id);
struct ServerFolderState {
    std::int64_t account_id = 0;
    std::string remote_id;
    std::optional<std::string> sync_token;
};
// NotFound when the folder is missing or virtual.
StoreResult<ServerFolderState> server_folder_state(sqlite::Connection& c, std::int64_t folder_id);
StoreResult<std::optional<std::int64_t>> sent_folder_id(sqlite::Connection& c,
                                                        std::int64_t account_id);
StoreResult<std::int64_t> id_by_remote_id(sqlite::Connection& c, std::int64_t account_id,
                                          std::string_view remote_id);
StoreResult<std::optional<std::int64_t>> other_id_with_path(sqlite::Connection& c,
                                                            std::int64_t account_id,
                                                            std::string_view path,
                                                            std::int64_t folder_id);

}  // namespace quillmere::store::folders
