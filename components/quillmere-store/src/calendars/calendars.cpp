/*
 * Looks up calendars, task lists and synchronized collections by row id or by their remote id, and
 * decides whether a calendar may be written. Functions that take a connection run inside whatever
 * transaction the caller has open, while those that take a Store get their own reader or writer. A
 * remote id without a row gives an empty optional, but a lookup by row id treats a missing row as
 * an error. The collaboration lookups use one query shape for both kinds and fill in the table and
 * column names.
 */
#include <fmt/format.h>

#include "quillmere/store/events.hpp"
#include "quillmere/store/rows/collection_rows.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/tasks.hpp"

namespace quillmere::store::calendars {

// Returns the account that owns the calendar if a write may go ahead. Otherwise the error tells
// the cases apart: not found, forbidden for a read-only calendar, or unsupported when the account
// kind is not admitted.
StoreResult<records::LocalId> write_target(sqlite::Connection& connection, std::int64_t calendar_id,
                                           bool remote_allowed) {
    // The second column is true for a local account in every case, and for the listed remote kinds
    // only when the caller passes remote_allowed. An 'ews' calendar is thus refused with false and
    // admitted with true; a kind outside the list is refused either way.
    auto row = sql::query_optional(
        connection,
        "SELECT c.account_id,(a.kind='local' OR (?2 AND a.kind IN ('tarvexo','ews','gmail'))),"
        "c.can_write FROM calendars c JOIN accounts a ON a.id=c.account_id WHERE c.id=?1",
        [](const sqlite::Statement& r) -> sqlite::Result<std::tuple<records::LocalId, bool, bool>> {
            auto account = r.column_int64(0);
            if (!account)
                return std::unexpected(std::move(account.error()));
            auto id = records::LocalId::from_row_id(*account);
            if (!id)
                return std::unexpected(sqlite::Error::out_of_range(0, *account));
            auto admitted = r.column_bool(1);
            if (!admitted)
                return std::unexpected(std::move(admitted.error()));
            auto can_write = r.column_bool(2);
            if (!can_write)
                return std::unexpected(std::move(can_write.error()));
            return std::tuple{*id, *admitted, *can_write};
        },
        calendar_id, remote_allowed);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::not_found());
    const auto [account, admitted, can_write] = **row;
    // Checked before admission, so a read-only calendar on a remote account is reported as
    // forbidden and not as unsupported.
    if (!can_write)
        return std::unexpected(StoreError::forbidden());
    if (!admitted)
        return std::unexpected(
            StoreError::unsupported("Remote calendar writes require durable synchronization"));
    return account;
}

// An account without calendars, or an unknown account id, gives an empty list and no error.
StoreResult<std::vector<records::Calendar>> list_calendars(const Store& store,
                                                           std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return sql::query_all(reader->connection(),
                          "SELECT * FROM calendars WHERE account_id=?1 ORDER BY id",
                          lib::calendar_from_row, account_id);
}

// The two optionals mean different things: the outer one is empty when the account has no such
// calendar, the inner one when the calendar exists but its sync token is NULL.
StoreResult<std::optional<std::pair<std::int64_t, std::optional<std::string>>>> find_by_remote_id(
    sqlite::Connection& connection, std::int64_t account_id, std::string_view remote_id) {
    auto row = sql::query_optional(
        connection, "SELECT id,sync_token FROM calendars WHERE account_id=?1 AND remote_id=?2",
        sql::columns<std::int64_t, std::optional<std::string>>, account_id, remote_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    return std::pair{std::get<0>(**row), std::move(std::get<1>(**row))};
}

StoreResult<std::optional<std::int64_t>> id_by_remote_id(sqlite::Connection& connection,
                                                         std::int64_t account_id,
                                                         std::string_view remote_id) {
    return sql::query_optional(connection,
                               "SELECT id FROM calendars WHERE account_id=?1 AND remote_id=?2",
                               sql::columns<std::int64_t>, account_id, remote_id);
}

}  // namespace quillmere::store::calendars

namespace quillmere::store::tasks {

// Needs a writer although it lists, because it first makes sure that local accounts have their
// default list.
StoreResult<std::vector<records::TaskList>> list_task_lists(const Store& store) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto& c = writer->connection();
    // Adds a 'local-tasks' list for the local accounts. OR IGNORE skips a row that would break a
    // uniqueness constraint, so an existing list keeps its name and other values.
    auto made =
        sql::execute(c,
                     "INSERT OR IGNORE INTO task_lists(account_id,remote_id,name,can_write) "
                     "SELECT id,'local-tasks','My tasks',1 FROM accounts WHERE kind='local'");
    if (!made)
        return std::unexpected(std::move(made.error()));
    // Leaves out the lists of an account that is marked for removal by a settings key ending in
    // its id; for account 7 the key is 'internal.account_removal.7'.
    auto statement = sql::prepare(
        c,
        "SELECT id,account_id,remote_id,remote_rev,name,colour,can_write,sync_token FROM "
        "task_lists WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||task_lists.account_id) ORDER BY account_id,id");
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    return lib::query_task_list_rows(*statement);
}

// An unknown task id is an error here, so callers need not tell an empty text from a missing row.
StoreResult<std::string> data_json_of(sqlite::Connection& connection, std::int64_t task_id) {
    return sql::query_row<std::string>(connection, "SELECT data_json FROM tasks WHERE id=?1",
                                       task_id);
}

}  // namespace quillmere::store::tasks

namespace quillmere::store::remote {

// Every kind other than Tasks maps to address books, so a new kind needs its own case. The names
// are fixed literals, which is what allows the queries below to format them into the SQL text; ids
// from outside are bound as parameters.
CollaborationTables collaboration_tables(CollaborationKind kind) {
    return kind == CollaborationKind::Tasks
               ? CollaborationTables{"task_lists", "tasks", "list_id", "vtodo_blob_hash"}
               : CollaborationTables{"addressbooks", "contacts", "addressbook_id",
                                     "vcard_blob_hash"};
}

// As with calendars, an empty outer optional means no such collection, and an empty inner one a
// collection without a sync token.
StoreResult<std::optional<std::pair<std::int64_t, std::optional<std::string>>>>
find_collaboration_collection(sqlite::Connection& connection, CollaborationKind kind,
                              std::int64_t account_id, std::string_view remote_id) {
    const auto t = collaboration_tables(kind);
    auto row = sql::query_optional(
        connection,
        fmt::format("SELECT id,sync_token FROM {} WHERE account_id=?1 AND remote_id=?2",
                    t.collection),
        sql::columns<std::int64_t, std::optional<std::string>>, account_id, remote_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    return std::pair{std::get<0>(**row), std::move(std::get<1>(**row))};
}

// The remote id is searched within one collection only. For Tasks the text becomes SELECT
// id,vtodo_blob_hash,uid FROM tasks WHERE list_id=?1 AND remote_id=?2. The digest is optional
// because the column may be NULL.
StoreResult<std::optional<StoredCollaborationItem>> find_collaboration_item(
    sqlite::Connection& connection, CollaborationKind kind, std::int64_t collection_id,
    std::string_view remote_id) {
    const auto t = collaboration_tables(kind);
    auto row =
        sql::query_optional(connection,
                            fmt::format("SELECT id,{},uid FROM {} WHERE {}=?1 AND remote_id=?2",
                                        t.digest, t.item, t.parent),
                            sql::columns<std::int64_t, std::optional<sqlite::Bytes>, std::string>,
                            collection_id, remote_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    // Binds by reference so that the digest and uid can be moved out of the row instead of copied.
    auto& [id, digest, uid] = **row;
    return StoredCollaborationItem{id, std::move(digest), std::move(uid)};
}

}  // namespace quillmere::store::remote
