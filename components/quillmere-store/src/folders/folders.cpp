/*
 * Stores the folder tree of each account and turns folder rows into Folder values. A folder's
 * place is held twice, as parent_id and as full_path joined with '/', so creating and renaming
 * must keep full_path unique within the account and correct for all descendants. Changes to the
 * tree are made under the writer and published after it has been released. The lookups at the end
 * run on the caller's connection and differ mainly in whether they accept virtual folders and how
 * they report a missing row.
 */
#include "quillmere/store/folders.hpp"

#include <fmt/format.h>

#include <limits>

#include "lib/unicode.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/folder_codecs.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/accounts/account_rows.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::lib {

namespace {

// When the read failed, 1 is used so that value() has a valid row id to unwrap. The error stays
// recorded in r, and folder_from_row passes it on through finish.
LocalId local_id(sql::Row& r, std::string_view name) {
    const auto v = r.id(name);
    return LocalId::from_row_id(r.ok() ? v : 1).value();
}

// Rejects counts that don't fit 32 bits, so -1 or 4294967296 becomes an out-of-range error instead
// of wrapping in the cast. The range is checked only if no earlier column failed, as v means
// nothing otherwise.
std::uint32_t count_column(sql::Row& r, std::string_view name) {
    const int index = r.index(name);
    const auto v = r.get<std::int64_t>(index);
    if (r.ok() && (v < 0 || v > std::numeric_limits<std::uint32_t>::max()))
        r.fail(sqlite::Error::out_of_range(index, v));
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Column errors collect in r and come out at the end through finish, so the code in between needs
// no return after each read.
sqlite::Result<Folder> folder_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const LocalId id = local_id(r, "id");
    const LocalId account_id = local_id(r, "account_id");
    std::optional<FolderRole> role;
    const int role_index = r.index("role");
    // The stored text is put in quotes to make it a JSON string, so inbox becomes "inbox" for the
    // decoder. NULL means a folder without a role, while an unknown text makes the row fail
    // instead of passing as a folder without one. That matters because renaming and deleting are
    // refused by role.
    if (auto text = r.get<std::optional<std::string>>(role_index); text) {
        // The role decoder reads exactly the serialised names.
        auto decoded = contracts::json::from_json<FolderRole>("\"" + *text + "\"");
        if (!decoded)
            r.fail(sqlite::Error::conversion(role_index, decoded.error().to_string()));
        else
            role = *decoded;
    }
    std::optional<LocalId> parent_id;
    if (auto parent = r.optional_id("parent_id"); r.ok() && parent)
        parent_id = LocalId::from_row_id(*parent).value();
    Folder f{.id = id,
             .account_id = account_id,
             .role = role,
             .parent_id = parent_id,
             .name = r.get<std::string>("name"),
             .full_path = r.get<std::string>("full_path"),
             .remote = {account_id, {}, {}},
             .sync_token = {},
             .total_count = 0,
             .unread_count = 0,
             .is_subscribed = true,
             .is_virtual = false};
    // A row without a remote id gets its own row id as text, so folder 12 reads as "12". This is
    // the same value create_folder stores.
    auto remote_id = r.get<std::optional<std::string>>("remote_id");
    f.remote.remote_id = remote_id ? std::move(*remote_id) : id.to_string();
    f.remote.remote_rev = r.get<std::optional<std::string>>("remote_rev");
    f.sync_token = r.get<std::optional<std::string>>("sync_token");
    f.total_count = count_column(r, "total_count");
    f.unread_count = count_column(r, "unread_count");
    f.is_subscribed = r.get<std::int64_t>("is_subscribed") != 0;
    f.is_virtual = r.get<std::int64_t>("is_virtual") != 0;
    return r.finish(std::move(f));
}

}  // namespace quillmere::store::lib

namespace quillmere::store::folders {

namespace {

using contracts::support::is_control;

// The folder appears both as the change's folder_id and as its one changed id.
StoreChange folder_change(std::int64_t folder_id, std::int64_t account_id, ChangeAction action) {
    return StoreChange{folder_id, {folder_id}, account_id, action, ChangeEntity::Folder};
}

// The number of characters of a UTF-8 text, as SQLite's substr counts them.
std::int64_t character_count(std::string_view text) {
    std::int64_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

}  // namespace

// Accepts valid UTF-8 with at least one character that is not white space. A '/' is refused
// because full_path uses it as the separator, and a name containing it would look like two levels.
// The empty name and "  " fail for lack of content, while " a " passes and keeps its spaces.
StoreResult<void> check_folder_name(std::string_view name) {
    auto cps = lib::decode_utf8(name);
    if (!cps)
        return std::unexpected(StoreError::invalid(kInvalidFolderName));
    bool content = false;
    for (const auto& cp : *cps) {
        if (cp.value == U'/' || is_control(cp.value))
            return std::unexpected(StoreError::invalid(kInvalidFolderName));
        if (!lib::is_white_space(cp.value))
            content = true;
    }
    if (!content)
        return std::unexpected(StoreError::invalid(kInvalidFolderName));
    return {};
}

// Finds folders marked pending_purge too, which list_folders leaves out.
StoreResult<Folder> get_folder(const Store& store, std::int64_t folder_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto folder = sql::query_optional(reader->connection(), "SELECT * FROM folders WHERE id=?1",
                                      lib::folder_from_row, folder_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (!*folder)
        return std::unexpected(StoreError::not_found());
    return std::move(**folder);
}

// Lists one account's folders, or those of all accounts when account_id is empty, because ?1 is
// then NULL and its test passes for every row. Accounts marked for removal are skipped. Within an
// account, folders with a known role come first in a fixed order, then the rest by name without
// regard to ASCII case.
StoreResult<std::vector<Folder>> list_folders(sqlite::Connection& c,
                                              std::optional<std::int64_t> account_id) {
    static const std::string text = fmt::format(
        "SELECT folders.* FROM folders JOIN accounts ON accounts.id=folders.account_id WHERE NOT "
        "EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id) AND "
        "folders.pending_purge IS NULL AND (?1 IS NULL OR account_id=?1) ORDER BY {},CASE role "
        "WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'trash' THEN 3 WHEN "
        "'junk' THEN 4 WHEN 'archive' THEN 5 WHEN 'outbox' THEN 6 ELSE 7 END,name COLLATE NOCASE",
        accounts::kAccountOrder);
    return sql::query_all(c, text, lib::folder_from_row, account_id);
}

StoreResult<std::vector<Folder>> list_folders(const Store& store,
                                              std::optional<std::int64_t> account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    return list_folders(reader->connection(), account_id);
}

StoreResult<Folder> folder_by_remote_id(const Store& store, const RemoteRef& remote) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto folder = sql::query_optional(
        reader->connection(), "SELECT * FROM folders WHERE account_id=?1 AND remote_id=?2",
        lib::folder_from_row, remote.account_id.value(), remote.remote_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (!*folder)
        return std::unexpected(StoreError::not_found());
    return std::move(**folder);
}

// Creates a folder at the top level or under parent_id, which must belong to the same account and
// not be virtual. Under a parent with path "Work", the name "Plans" gives the path "Work/Plans".
StoreResult<Folder> create_folder(const Store& store, std::int64_t account_id,
                                  std::optional<std::int64_t> parent_id, std::string_view name) {
    if (auto r = check_folder_name(name); !r)
        return std::unexpected(r.error());
    // The returned folder is read inside the transaction: a committed folder is never
    // reported as a failure.
    auto created = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Folder> {
        std::string path(name);
        if (parent_id) {
            auto parent =
                sql::query_optional(c, "SELECT * FROM folders WHERE id=?1 AND account_id=?2",
                                    lib::folder_from_row, *parent_id, account_id);
            if (!parent)
                return std::unexpected(parent.error());
            if (!*parent)
                return std::unexpected(StoreError::not_found());
            if ((*parent)->is_virtual)
                return std::unexpected(
                    StoreError::invalid("Cannot create a child of a virtual folder"));
            path = (*parent)->full_path + "/" + path;
        }
        // Checked inside the write transaction, so no other writer can take the path between this
        // lookup and the insert.
        auto taken = sql::query_optional(c,
                                         "SELECT id FROM folders WHERE account_id=?1 AND "
                                         "full_path=?2",
                                         sql::columns<std::int64_t>, account_id, path);
        if (!taken)
            return std::unexpected(taken.error());
        if (*taken)
            return std::unexpected(StoreError::conflict("Folder already exists"));
        if (auto r = sql::execute(
                c, "INSERT INTO folders(account_id,parent_id,name,full_path) VALUES(?1,?2,?3,?4)",
                account_id, parent_id, name, path);
            !r)
            return std::unexpected(r.error());
        const std::int64_t id = sql::last_insert_rowid(c);
        if (id < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        // The remote id is the folder's own row id, which is known only after the insert, so it
        // takes a second statement.
        if (auto r = sql::execute(c, "UPDATE folders SET remote_id=?1 WHERE id=?2",
                                  lib::integer_to_string(static_cast<std::uint64_t>(id)), id);
            !r)
            return std::unexpected(r.error());
        return sql::query_single(c, "SELECT * FROM folders WHERE id=?1", lib::folder_from_row, id);
    });
    if (!created)
        return created;
    changes::publish(store, folder_change(created->id.value(), account_id, ChangeAction::Changed));
    return created;
}

// Changes the last part of the folder's path and the matching prefix in all its descendants.
// Folders with a role are refused.
StoreResult<void> rename_folder(const Store& store, std::int64_t folder_id,
                                std::string_view new_name) {
    if (auto r = check_folder_name(new_name); !r)
        return r;
    // The folder is read and the new path computed under the writer, so a concurrent rename
    // of a parent cannot leave a stale prefix behind.
    auto renamed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Folder> {
        auto folder = sql::query_optional(c, "SELECT * FROM folders WHERE id=?1",
                                          lib::folder_from_row, folder_id);
        if (!folder)
            return std::unexpected(folder.error());
        if (!*folder)
            return std::unexpected(StoreError::not_found());
        const Folder& f = **folder;
        if (f.role)
            return std::unexpected(StoreError::conflict("Role folders cannot be renamed"));
        // Keeps everything before the last slash, so renaming "Work/Old" to "New" gives
        // "Work/New". A path without a slash is replaced whole.
        const auto slash = f.full_path.rfind('/');
        const std::string path = slash == std::string::npos
                                     ? std::string(new_name)
                                     : f.full_path.substr(0, slash) + "/" + std::string(new_name);
        // The folder itself is left out of the search, so giving it the name it already has is not
        // a conflict.
        auto other = other_id_with_path(c, f.account_id.value(), path, folder_id);
        if (!other)
            return std::unexpected(other.error());
        if (*other)
            return std::unexpected(StoreError::conflict("Folder already exists"));
        // Position of the slash after the old path, counted from 1 as substr does. For "Work/Old"
        // it is 9: the child "Work/Old/Sub" matches on its first 9 characters, keeps "/Sub" from
        // position 9 and becomes "Work/New/Sub". "Work/Older" does not match, as its ninth
        // character is not a slash. Counting bytes would give a wrong position for names such as
        // "Büro", which has 4 characters but 5 bytes.
        const std::int64_t prefix = character_count(f.full_path) + 1;
        // Comparing with substr instead of LIKE keeps % and _ in folder names from acting as
        // wildcards. The folder's own row has no trailing slash, so it is not matched here and is
        // updated by the next statement, which also sets its name.
        if (auto r = sql::execute(c,
                                  "UPDATE folders SET full_path=?1 || substr(full_path,?2) WHERE "
                                  "account_id=?3 AND substr(full_path,1,?4)=?5",
                                  path, prefix, f.account_id.value(), prefix, f.full_path + "/");
            !r)
            return std::unexpected(r.error());
        if (auto r = sql::execute(c, "UPDATE folders SET name=?1,full_path=?2 WHERE id=?3",
                                  new_name, path, folder_id);
            !r)
            return std::unexpected(r.error());
        // This is the folder as it was before the rename; the caller below uses just its account
        // id.
        return f;
    });
    if (!renamed)
        return std::unexpected(renamed.error());
    changes::publish(store,
                     folder_change(folder_id, renamed->account_id.value(), ChangeAction::Changed));
    return {};
}

// Deletes a folder that has no role, no messages of its own and no child folders. The folder is
// read first because its role and account id can't be read once the row is gone.
StoreResult<void> delete_folder(const Store& store, std::int64_t folder_id) {
    auto folder = get_folder(store, folder_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (folder->role)
        return std::unexpected(StoreError::conflict("Role folders cannot be deleted"));
    {
        auto w = store.writer();
        if (!w)
            return std::unexpected(w.error());
        // The tests for messages and children are part of the DELETE itself, so neither can be
        // added between the check and the removal. If they fail, no row is deleted and the count
        // of 0 is reported as a conflict.
        auto n = sql::execute(w->connection(),
                              "DELETE FROM folders WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM "
                              "messages WHERE folder_id=?1) AND NOT EXISTS(SELECT 1 FROM folders "
                              "WHERE parent_id=?1)",
                              folder_id);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(StoreError::conflict("Folder is not empty"));
    }
    changes::publish(store,
                     folder_change(folder_id, folder->account_id.value(), ChangeAction::Removed));
    return {};
}

// Empty when the folder is missing, belongs to another account or isn't the drafts folder. A
// virtual drafts folder is accepted here, but not by server_drafts_remote_id.
StoreResult<std::optional<std::string>> drafts_remote_id(sqlite::Connection& c,
                                                         std::int64_t folder_id,
                                                         std::int64_t account_id) {
    return sql::query_optional(
        c, "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts'",
        sql::columns<std::string>, folder_id, account_id);
}

// The result has no empty case, so this is for callers that need the drafts folder to exist; use
// drafts_remote_id where its absence is a normal answer.
StoreResult<std::string> server_drafts_remote_id(sqlite::Connection& c, std::int64_t folder_id,
                                                 std::int64_t account_id) {
    return sql::query_single(c,
                             "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND "
                             "role='drafts' AND is_virtual=0",
                             sql::columns<std::string>, folder_id, account_id);
}

// A virtual folder is reported as not found, the same as a missing one. An empty sync token is a
// valid result and means that none is stored.
StoreResult<ServerFolderState> server_folder_state(sqlite::Connection& c, std::int64_t folder_id) {
    auto row = sql::query_optional(
        c, "SELECT account_id,remote_id,sync_token FROM folders WHERE id=?1 AND is_virtual=0",
        sql::columns<std::int64_t, std::string, std::optional<std::string>>, folder_id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(StoreError::not_found());
    auto& [account, remote_id, token] = **row;
    return ServerFolderState{account, std::move(remote_id), std::move(token)};
}

// If an account has several sent folders, the one with the lowest id is taken, so repeated calls
// agree. Virtual ones are passed over.
StoreResult<std::optional<std::int64_t>> sent_folder_id(sqlite::Connection& c,
                                                        std::int64_t account_id) {
    return sql::query_optional(c,
                               "SELECT id FROM folders WHERE account_id=?1 AND role='sent' AND "
                               "is_virtual=0 ORDER BY id LIMIT 1",
                               sql::columns<std::int64_t>, account_id);
}

StoreResult<std::int64_t> id_by_remote_id(sqlite::Connection& c, std::int64_t account_id,
                                          std::string_view remote_id) {
    return sql::query_single(c, "SELECT id FROM folders WHERE account_id=?1 AND remote_id=?2",
                             sql::columns<std::int64_t>, account_id, remote_id);
}

// Used by rename_folder under the writer to see whether another folder of the account already has
// the path. The path is compared in full, so "Work" does not clash with "Home/Work".
StoreResult<std::optional<std::int64_t>> other_id_with_path(sqlite::Connection& c,
                                                            std::int64_t account_id,
                                                            std::string_view path,
                                                            std::int64_t folder_id) {
    return sql::query_optional(
        c, "SELECT id FROM folders WHERE account_id=?1 AND full_path=?2 AND id<>?3",
        sql::columns<std::int64_t>, account_id, path, folder_id);
}

}  // namespace quillmere::store::folders
