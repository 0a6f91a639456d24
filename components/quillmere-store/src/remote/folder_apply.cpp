/*
 * Applies a server's folder tree to the store for one account, and in a separate call removes
 * folders the server no longer lists. The incoming batch is checked as a whole first, then written
 * in one transaction: the rows go in without their parents, and a second pass links them once each
 * remote id has a row id. Pruning deletes just those absent folders that hold no child folders and
 * no messages. Both calls publish a folder change after their transaction has succeeded, so
 * listeners are not told of rows that were not stored.
 */
#include <map>
#include <set>

#include "lib/unicode.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::remote {

namespace {

using contracts::support::RemoteFolder;

bool has_control_character(std::string_view text) {
    auto cps = lib::decode_utf8(text);
    // Text that is not valid UTF-8 is reported as having a control character, so the name check
    // refuses it with the same error.
    if (!cps)
        return true;
    for (const auto& cp : *cps)
        if (contracts::support::is_control(cp.value))
            return true;
    return false;
}

StoreError invalid_folder() {
    return StoreError::invalid("Invalid or duplicate server folder");
}

// The checks of the whole tree, before any writer turn: every reference valid, names usable,
// remote ids unique, every parent in the batch, no loop and no chain longer than the limit.
StoreResult<void> check_tree(std::int64_t account_id, std::span<const RemoteFolder> folders) {
    if (folders.size() > kMaxServerFolders)
        return std::unexpected(StoreError::invalid("Too many server folders"));
    // The keys are views into the caller's remote ids and the values point at its folders, so the
    // map is valid just as long as `folders` is. It is filled completely before a chain is walked,
    // because a child may come before its parent in the batch.
    std::map<std::string_view, const RemoteFolder*> by_id;
    for (const auto& f : folders) {
        if (auto r = invalid_remote_reference(account_id, f.remote); !r)
            return r;
        if (f.name.empty() || has_control_character(f.name))
            return std::unexpected(invalid_folder());
        if (!by_id.emplace(f.remote.remote_id, &f).second)
            return std::unexpected(invalid_folder());
        if (f.parent) {
            if (auto r = invalid_remote_reference(account_id, *f.parent); !r)
                return r;
        }
    }
    for (const auto& f : folders) {
        // The chain starts with the folder's own id, so a folder that names itself as parent fails
        // on the first insert. With A under B and B under A, the walk from A inserts B and then
        // fails on A; without the set it would never end. The folder itself counts towards the
        // limit: if the limit were 3, a folder with two ancestors would pass and one with three
        // would fail.
        std::set<std::string_view> chain{f.remote.remote_id};
        const RemoteFolder* current = &f;
        while (current->parent) {
            const std::string_view parent = current->parent->remote_id;
            if (!chain.insert(parent).second || chain.size() > kMaxFolderChain)
                return std::unexpected(StoreError::invalid("Cyclic or overly deep server folders"));
            auto found = by_id.find(parent);
            if (found == by_id.end())
                return std::unexpected(StoreError::invalid("Server folder parent is missing"));
            current = found->second;
        }
    }
    return {};
}

std::vector<Folder> without_virtual(std::vector<Folder> all) {
    std::erase_if(all, [](const Folder& f) { return f.is_virtual; });
    return all;
}

}  // namespace

StoreResult<std::vector<Folder>> apply_server_folders(const Store& store, std::int64_t account_id,
                                                      std::span<const RemoteFolder> folders) {
    if (auto r = check_tree(account_id, folders); !r)
        return std::unexpected(r.error());
    // The first pass fills this and the second reads it. It is declared outside the transaction
    // because the published change takes its ids from it afterwards.
    FolderMap ids;
    // The answer is read inside the transaction: a tree that committed is never reported as
    // failed by a later read.
    auto stored =
        write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<std::vector<Folder>> {
            if (auto r = ensure_server_account(c, account_id); !r)
                return std::unexpected(r.error());
            for (const auto& f : folders) {
                std::optional<std::string> role;
                if (f.role)
                    role = std::string(contracts::model::folder_role_text(*f.role));
                // A conflict on account and remote id updates the row in place, so its id stays
                // the same and rows that refer to it remain attached. A folder without a role
                // binds NULL, and the update writes that too, clearing a role stored earlier.
                if (auto r = sql::execute(
                        c,
                        "INSERT INTO folders(account_id,name,full_path,role,remote_id,remote_rev,"
                        "is_subscribed) VALUES(?1,?2,?3,?4,?5,?6,?7) ON "
                        "CONFLICT(account_id,remote_id) DO UPDATE SET name=excluded.name,"
                        "full_path=excluded.full_path,role=excluded.role,remote_rev=excluded."
                        "remote_rev,is_subscribed=excluded.is_subscribed",
                        account_id, f.name, f.full_path, role, f.remote.remote_id,
                        f.remote.remote_rev, f.is_subscribed);
                    !r)
                    return std::unexpected(r.error());
                // The id is looked up by remote id because the upsert may have updated an existing
                // row, in which case SQLite's last insert id would not name it.
                auto id = folders::id_by_remote_id(c, account_id, f.remote.remote_id);
                if (!id)
                    return std::unexpected(id.error());
                ids.emplace(f.remote.remote_id, *id);
            }
            // Parents need a pass of their own, since a parent's row may not exist yet when its
            // child is inserted. check_tree has made sure that each parent is in the batch. A
            // folder without a parent gets NULL, which moves a formerly nested folder to the top
            // level.
            for (const auto& f : folders) {
                std::optional<std::int64_t> parent;
                if (f.parent)
                    parent = server_folder_by_remote_id(ids, f.parent->remote_id);
                if (auto r =
                        sql::execute(c, "UPDATE folders SET parent_id=?2 WHERE id=?1",
                                     server_folder_by_remote_id(ids, f.remote.remote_id), parent);
                    !r)
                    return std::unexpected(r.error());
            }
            auto listed = folders::list_folders(c, account_id);
            if (!listed)
                return std::unexpected(listed.error());
            return without_virtual(std::move(*listed));
        });
    if (!stored)
        return std::unexpected(stored.error());
    StoreChange change{.folder_id = std::nullopt,
                       .ids = {},
                       .account_id = account_id,
                       .action = ChangeAction::Changed,
                       .entity = ChangeEntity::Folder};
    for (const auto& [remote_id, id] : ids)
        change.ids.push_back(id);
    changes::publish(store, std::move(change));
    return std::move(*stored);
}

StoreResult<void> prune_server_folders(const Store& store, std::int64_t account_id,
                                       std::span<const std::string> present) {
    std::vector<std::int64_t> deleted;
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto kind = sql::query_single(c, "SELECT kind FROM accounts WHERE id=?1",
                                      sql::columns<std::string>, account_id);
        if (!kind)
            return std::unexpected(kind.error());
        if (*kind == "local")
            return std::unexpected(StoreError::invalid("Server sync cannot prune Local Folders"));
        // A job that names the account as source or target and is neither done nor cancelled, or a
        // local operation still pending or in flight, holds off the whole prune. The casts to text
        // let an id in the JSON match whether it was written as 7 or as "7".
        auto busy = sql::query_single(
            c,
            "SELECT EXISTS(SELECT 1 FROM jobs WHERE state NOT IN ('done','cancelled') AND "
            "(CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT) OR "
            "CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(?1 AS TEXT))) OR "
            "EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state IN "
            "('pending','inflight'))",
            sql::columns<bool>, account_id);
        if (!busy)
            return std::unexpected(busy.error());
        if (*busy)
            return {};  // nothing written; the next cycle tries again
        const std::set<std::string_view> kept(present.begin(), present.end());
        auto rows = sql::query_all(
            c, "SELECT id,remote_id FROM folders WHERE account_id=?1 AND is_virtual=0",
            sql::columns<std::int64_t, std::optional<std::string>>, account_id);
        if (!rows)
            return std::unexpected(rows.error());
        std::vector<std::int64_t> candidates;
        // A folder with no remote id is a candidate as well. An empty `present` makes each row
        // read above a candidate, but the conditions in the DELETE still spare those with content.
        for (const auto& [id, remote_id] : *rows)
            if (!remote_id || !kept.contains(*remote_id))
                candidates.push_back(id);
        std::set<std::int64_t> gone;
        // A parent can go once its children are gone, so the passes repeat until one deletes
        // nothing. Take empty folders A > B > C, all candidates in that order: pass one deletes C,
        // pass two B, pass three A, and pass four finds nothing and ends the loop.
        for (bool productive = true; productive;) {
            productive = false;
            for (auto id : candidates) {
                if (gone.contains(id))
                    continue;
                auto n = sql::execute(
                    c,
                    "DELETE FROM folders WHERE id=?1 AND account_id=?2 AND NOT EXISTS(SELECT 1 "
                    "FROM folders child WHERE child.parent_id=?1) AND NOT EXISTS(SELECT 1 FROM "
                    "messages WHERE folder_id=?1) AND NOT EXISTS(SELECT 1 FROM message_folders "
                    "WHERE folder_id=?1)",
                    id, account_id);
                if (!n)
                    return std::unexpected(n.error());
                if (*n == 1) {
                    if (id < 1)
                        return std::unexpected(
                            StoreError::invalid("ID must be a positive SQLite row ID"));
                    gone.insert(id);
                    deleted.push_back(id);
                    productive = true;
                }
            }
        }
        return {};
    });
    if (!done)
        return done;
    // A prune that was held off or found nothing to delete still succeeds, but publishes no
    // change.
    if (!deleted.empty())
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = std::move(deleted),
                                            .account_id = account_id,
                                            .action = ChangeAction::Removed,
                                            .entity = ChangeEntity::Folder});
    return {};
}

}  // namespace quillmere::store::remote
