/*
 * Settles folder operations (emptying the trash, moving a folder into it, renaming a folder) once
 * the outcome of their replay is known. Messages and folders taking part carry the operation's id
 * in `pending_purge`, and that mark selects the rows throughout. Success deletes the marked rows
 * or gives them their new ids and paths; rejection just clears the marks. The outbox attempt, the
 * rows and the folder counts change in one transaction, after which the active replay is cleared
 * and the change published.
 */
#include "quillmere/store/trash.hpp"

#include <fmt/format.h>

#include <set>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::trash {

namespace {

using Pairs = std::vector<std::pair<RemoteRef, RemoteRef>>;

// Gives each marked row of one table its new remote id and revision. Equal counts, distinct old
// ids and exactly one row per update together ensure that no marked row is left out. The table
// name is formatted into the SQL because SQLite cannot bind identifiers; callers pass fixed names.
StoreResult<void> relocate_references(sqlite::Connection& c, std::string_view table,
                                      const Pairs& entries, std::int64_t account_id,
                                      std::int64_t operation_id) {
    auto marked = sql::query_row<std::int64_t>(
        c, fmt::format("SELECT COUNT(*) FROM {} WHERE account_id=?1 AND pending_purge=?2", table),
        account_id, operation_id);
    if (!marked)
        return std::unexpected(marked.error());
    // Three marked rows with two entries is a conflict: the third would keep a remote id from
    // before the relocation.
    if (*marked != static_cast<std::int64_t>(entries.size()))
        return std::unexpected(StoreError::conflict("Incomplete folder relocation receipt"));
    std::set<std::string> seen;
    for (const auto& [from, to] : entries) {
        // Both sides must belong to this account, the new id must not be empty, and an old id may
        // appear once. `insert` returns false in `second` for a repeat.
        if (from.account_id.value() != account_id || to.account_id.value() != account_id ||
            to.remote_id.empty() || !seen.insert(from.remote_id).second)
            return std::unexpected(StoreError::invalid("Invalid folder relocation reference"));
        auto n =
            sql::execute(c,
                         fmt::format("UPDATE {} SET remote_id=?4,remote_rev=?5 WHERE "
                                     "account_id=?1 AND pending_purge=?2 AND remote_id=?3",
                                     table),
                         account_id, operation_id, from.remote_id, to.remote_id, to.remote_rev);
        if (!n)
            return std::unexpected(n.error());
        // Zero rows means the old id is no longer among the marked ones. The error leaves the
        // transaction, so the updates made before it do not stay.
        if (*n != 1)
            return std::unexpected(StoreError::conflict("Folder relocation identity changed"));
    }
    return {};
}

// Updates the root's parent or name and then rewrites the full paths below it. The marks must
// still be in place, since the walk down the tree follows them.
StoreResult<void> relocate_tree(sqlite::Connection& c, const records::TrashOperation& op,
                                std::int64_t account_id, std::int64_t operation_id) {
    const std::int64_t root = op.root.value();
    std::string path;
    if (!op.rename_to) {
        // Picks the account's real trash folder, leaving out virtual ones and one that is itself
        // marked. With a trash at "Trash" and a root named "Old", the new path is "Trash/Old".
        auto trash = sql::query_single(
            c,
            "SELECT t.id,t.full_path||'/'||f.name FROM folders t JOIN folders f ON f.id=?1 AND "
            "f.account_id=t.account_id WHERE t.account_id=?2 AND t.role='trash' AND "
            "t.is_virtual=0 AND t.pending_purge IS NULL",
            sql::columns<std::int64_t, std::string>, root, account_id);
        if (!trash)
            return std::unexpected(trash.error());
        path = std::get<1>(*trash);
        if (auto r =
                sql::execute(c, "UPDATE folders SET parent_id=?2 WHERE id=?1 AND pending_purge=?3",
                             root, std::get<0>(*trash), operation_id);
            !r)
            return std::unexpected(r.error());
    } else {
        // A top-level folder's path is just its new name, since joining it to a missing parent
        // would give NULL. Renaming "Work/Old" to "New" gives "Work/New".
        auto renamed = sql::query_row<std::string>(
            c,
            "SELECT CASE WHEN parent_id IS NULL THEN ?2 ELSE (SELECT full_path FROM folders "
            "parent WHERE parent.id=f.parent_id)||'/'||?2 END FROM folders f WHERE f.id=?1",
            root, *op.rename_to);
        if (!renamed)
            return std::unexpected(renamed.error());
        path = std::move(*renamed);
        if (auto r = sql::execute(c, "UPDATE folders SET name=?2 WHERE id=?1", root, *op.rename_to);
            !r)
            return std::unexpected(r.error());
    }
    // Starts with the root's new path and adds each marked child's name to its parent's path:
    // under "Trash/Old", a child "2020" becomes "Trash/Old/2020". The sync tokens of the root and
    // all folders reached are cleared as well.
    auto rewritten = sql::execute(
        c,
        "WITH RECURSIVE paths(id,path) AS (SELECT ?1,?2 UNION ALL SELECT f.id,p.path||'/'||f.name "
        "FROM folders f JOIN paths p ON f.parent_id=p.id WHERE f.pending_purge=?3) UPDATE folders "
        "SET full_path=(SELECT path FROM paths WHERE paths.id=folders.id),sync_token=NULL WHERE "
        "id IN (SELECT id FROM paths)",
        root, path, operation_id);
    if (!rewritten)
        return std::unexpected(rewritten.error());
    return {};
}

// Clears the operation's marks in both tables and touches nothing else. Rows marked by other
// operations keep theirs.
StoreResult<void> restore_marks(sqlite::Connection& c, std::int64_t operation_id) {
    for (std::string_view table : {"messages", "folders"}) {
        auto r = sql::execute(
            c, fmt::format("UPDATE {} SET pending_purge=NULL WHERE pending_purge=?1", table),
            operation_id);
        if (!r)
            return std::unexpected(r.error());
    }
    return {};
}

// Shared ending of every folder action. `text` is stored only for a rejection, and `receipt` is
// used only when a move or rename succeeded.
StoreResult<void> settle(outbox::ActiveReplay& active, bool rejected, std::string_view text,
                         std::optional<RelocationReceipt> receipt) {
    if (active.empty || !active.folder_action)
        return std::unexpected(StoreError::conflict("No trash emptying active"));
    const auto& op = *active.folder_action;
    // Copied out because `active` is cleared before the final notice, which still needs the
    // account.
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    auto done = write_transaction(active.store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // The attempt is settled first. If it has changed in the meantime, the conflict ends the
        // transaction before a message or folder is touched.
        auto guarded = outbox::settle_attempt(c, active, rejected ? "failed" : "done",
                                              rejected ? std::optional(text) : std::nullopt);
        if (!guarded)
            return std::unexpected(guarded.error());
        if (!*guarded)
            return std::unexpected(StoreError::conflict("Trash attempt changed"));
        if (rejected) {
            if (auto r = restore_marks(c, operation); !r)
                return r;
        } else if (!op.rename_to && !op.move_to_trash) {
            // Neither a rename nor a move to the trash, so the marked rows are what was emptied
            // and they are deleted for good.
            if (auto r = purge_pending(c, operation); !r)
                return r;
        } else {
            auto kind =
                sql::query_row<std::string>(c, "SELECT kind FROM accounts WHERE id=?1", account);
            if (!kind)
                return std::unexpected(kind.error());
            // An IMAP account cannot go on without the receipt that maps old ids to new ones. For
            // other kinds it is optional, and without it the remote ids stay as they are.
            if (*kind == "imap" && !receipt)
                return std::unexpected(
                    StoreError::conflict("Missing IMAP folder relocation receipt"));
            if (receipt) {
                if (auto r =
                        relocate_references(c, "folders", receipt->folders, account, operation);
                    !r)
                    return r;
                if (auto r =
                        relocate_references(c, "messages", receipt->messages, account, operation);
                    !r)
                    return r;
            }
            // The order matters: the reference updates and this walk both select rows by their
            // marks, so the marks are cleared last.
            if (auto r = relocate_tree(c, op, account, operation); !r)
                return r;
            if (auto r = restore_marks(c, operation); !r)
                return r;
        }
        // Done for every outcome, rejection included. If the root itself was purged, the update
        // matches no row, which is not an error.
        if (auto r = sql::execute(c,
                                  "UPDATE folders SET sync_token=NULL WHERE id=?1 AND "
                                  "account_id=?2",
                                  op.root.value(), account);
            !r)
            return std::unexpected(r.error());
        return folders::recount_account_folders(c, account);
    });
    // On failure `active` stays as it was and nothing is published.
    if (!done)
        return done;
    active.clear();
    changes::publish_item_pair(active.store, account);
    return {};
}

}  // namespace

// The flag picks the rule. For a folder operation the folder must have no role and carry this
// operation's mark; otherwise it must be the trash. An unmarked folder compares NULL with the id,
// which does not count as a match.
StoreResult<bool> folder_matches_operation(sqlite::Connection& c, std::int64_t folder_id,
                                           std::int64_t account_id, std::string_view remote_id,
                                           bool folder_operation, std::int64_t operation_id) {
    return sql::query_row<bool>(
        c,
        "SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1 AND account_id=?2 AND remote_id=?3 AND "
        "is_virtual=0 AND ((?4 AND role IS NULL AND pending_purge=?5) OR (NOT ?4 AND "
        "role='trash')))",
        folder_id, account_id, remote_id, folder_operation, operation_id);
}

// Lists the remote references of the folders and messages marked for the active operation, without
// changing anything.
StoreResult<FolderAction> active_folder_action(const outbox::ActiveReplay& active) {
    if (active.empty || !active.folder_action)
        return std::unexpected(StoreError::conflict("No folder action active"));
    auto reader = active.store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto account = LocalId::from_row_id(active.account_id);
    if (!account)
        return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));
    FolderAction action;
    // Each table name is paired with the list it fills, so one query serves both.
    for (auto [table, list] :
         {std::pair{"folders", &action.folders}, std::pair{"messages", &action.messages}}) {
        auto rows = sql::query_all(
            reader->connection(),
            fmt::format("SELECT remote_id,remote_rev FROM {} WHERE account_id=?1 AND "
                        "pending_purge=?2",
                        table),
            sql::columns<std::string, std::optional<std::string>>, active.account_id,
            active.operation_id);
        if (!rows)
            return std::unexpected(rows.error());
        for (auto& [id, rev] : *rows)
            list->push_back(RemoteRef{*account, std::move(id), std::move(rev)});
    }
    return action;
}

// Gives a rejection the fixed text and passes the receipt on; `active` is cleared if this
// succeeds.
StoreResult<void> finish_folder_action(outbox::ActiveReplay& active, bool rejected,
                                       std::optional<RelocationReceipt> receipt) {
    return settle(active, rejected, kFolderActionRejected, std::move(receipt));
}

StoreResult<void> fail_folder_action(outbox::ActiveReplay& active, std::string_view text) {
    // Copies are taken because settle clears `active` on success, and the outbox notice afterwards
    // needs all three.
    const Store store = active.store;
    const std::int64_t account = active.account_id;
    const std::int64_t operation = active.operation_id;
    auto r = settle(active, true, text, std::nullopt);
    // The outbox notice goes out only once the failure has been stored.
    if (r)
        changes::publish_outbox_change(store, account, operation);
    return r;
}

// Deletes the operation's marked messages and then its marked folders. It opens no transaction, so
// the caller's must cover it for a failure halfway to leave nothing deleted.
StoreResult<void> purge_pending(sqlite::Connection& c, std::int64_t operation_id) {
    auto rows = sql::query_all(c, "SELECT id FROM messages WHERE pending_purge=?1",
                               sql::columns<std::int64_t>, operation_id);
    if (!rows)
        return std::unexpected(rows.error());
    for (std::int64_t id : *rows) {
        // Messages go one by one through the helper instead of a single DELETE because each has
        // search terms to account for; the text is for the case where they are missing.
        auto removed =
            messages::delete_indexed_message(c, id, "Search terms missing during trash emptying");
        if (!removed)
            return removed;
    }
    auto r = sql::execute(c, "DELETE FROM folders WHERE pending_purge=?1", operation_id);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

}  // namespace quillmere::store::trash
