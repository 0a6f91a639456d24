/*
 * Keeps the total and unread counts stored on folders in step with the messages. One SQL text,
 * built by totals_text, decides which messages count and in which folders, and both ways of
 * updating use it. The recount functions compute the totals afresh and overwrite the stored ones.
 * The cheaper way calls folder_shares for the affected messages before and after a change and
 * passes both results to apply_share_change, which adds the difference.
 */
#include "quillmere/store/folder_counts.hpp"

#include <map>
#include <utility>

#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::folders {

// False for a message that an active job is moving to a trash folder, so it stops counting as soon
// as the move is queued and counts again if the job or its item fails. The kind is compared with
// its quotes because the column holds JSON text. The condition names messages directly, so a query
// using it must not give that table an alias.
const std::string NOT_MOVING_TO_TRASH =
    "(messages.in_flight_job_id IS NULL OR NOT EXISTS(\n"
    "    SELECT 1 FROM job_items item JOIN jobs job ON job.id=item.job_id\n"
    "    JOIN folders target ON target.id=item.target_folder_id\n"
    "    WHERE item.job_id=messages.in_flight_job_id AND item.local_id=messages.id\n"
    "    AND job.kind='\"MoveMessages\"' AND target.role='trash'\n"
    "    AND job.state IN ('queued','running','paused') AND job.error IS NULL\n"
    "    AND item.state NOT IN ('failed','skipped','done')))";

// Builds a condition that is true for messages shown in folder x: those whose own folder is x,
// unless they sit in the account's virtual outbox, and those linked to x through message_folders.
// This is the membership rule totals_text counts by. The text of x is pasted into the SQL twice,
// not bound, so it should be a parameter such as ?1 or a column name.
std::string folder_visibility_predicate(std::string_view x) {
    std::string p = "((messages.folder_id=";
    p += x;
    p += " AND NOT EXISTS\n        (SELECT 1 FROM message_folders mf JOIN folders f ON "
         "f.id=mf.folder_id\n"
         "         WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND "
         "f.role='outbox' "
         "AND f.is_virtual=1))\n        OR messages.id IN (SELECT message_id FROM message_folders "
         "WHERE folder_id=";
    p += x;
    p += "))";
    return p;
}

namespace {

// The messages that count, their memberships, and per-folder totals (`totals`). `chosen`, a
// condition ending in " AND " (or "" for the whole account), names the messages read.
std::string totals_text(std::string_view with, std::string_view chosen) {
    std::string text = "WITH ";
    // Placed straight before the next table expression, so a non-empty text must end with a comma.
    // In the finished text ?1 is the account id.
    text += with;
    text +=
        "visible AS MATERIALIZED (\n"
        "            SELECT id,folder_id,seen FROM messages WHERE ";
    // A few chosen messages are read by their ids, never through the account's index.
    text += chosen.empty() ? "account_id=?1 AND " : chosen;
    text += NOT_MOVING_TO_TRASH;
    // UNION drops duplicates, so a message whose own folder is 3 and which is also linked to
    // folder 3 counts once there. A message in the virtual outbox loses its own folder but keeps
    // its linked ones. Folders without counting messages get no row in totals.
    text +=
        "\n"
        "            AND pending_purge IS NULL AND discarded=0\n"
        "        ), memberships AS (\n"
        "            SELECT id,folder_id,seen FROM visible WHERE id NOT IN (\n"
        "                SELECT mf.message_id FROM folders f JOIN message_folders mf ON "
        "mf.folder_id=f.id\n"
        "                WHERE f.account_id=?1 AND f.role='outbox' AND f.is_virtual=1)\n"
        "            UNION\n"
        "            SELECT m.id,mf.folder_id,m.seen FROM visible m\n"
        "            JOIN message_folders mf ON mf.message_id=m.id\n"
        "        ), totals AS MATERIALIZED (\n"
        "            SELECT folder_id,COUNT(*) AS total,SUM(seen=0) AS unread\n"
        "            FROM memberships GROUP BY folder_id\n"
        "        )\n";
    return text;
}

// Writes the ids as a JSON array, such as [3,7], which json_each unpacks. The whole list is then a
// single bound parameter and the statement text stays the same for any number of ids.
std::string json_ids(std::span<const std::int64_t> ids) {
    std::string text = "[";
    for (auto id : ids) {
        // The text is longer than 1 once an id follows the opening bracket, so the first id gets
        // no comma.
        if (text.size() > 1)
            text += ',';
        text += std::to_string(id);
    }
    text += ']';
    return text;
}

}  // namespace

// COALESCE sets folders that are missing from totals to 0; without it an emptied folder would get
// NULL.
const std::string& recount_statement() {
    static const std::string statement =
        totals_text("", "") +
        "        UPDATE folders SET\n"
        "            total_count=COALESCE((SELECT total FROM totals WHERE "
        "folder_id=folders.id),0),\n"
        "            unread_count=COALESCE((SELECT unread FROM totals WHERE "
        "folder_id=folders.id),0)\n"
        "        WHERE account_id=?1";
    return statement;
}

StoreResult<void> recount_account_folders(sqlite::Connection& connection, std::int64_t account_id) {
    auto r = sql::execute_id_param(connection, recount_statement(), account_id);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// The unary + in +account_id keeps SQLite from using an index for that term, which steers it to
// the folder and id lookups. Takes the account id as ?1 and the JSON list of folder ids as ?2.
const std::string& recount_folders_statement() {
    // Every message counting in a chosen folder is read, through the folder indexes, and no
    // other: the chosen folders' totals are then whole, whatever the account holds besides.
    static const std::string statement =
        totals_text("chosen(id) AS MATERIALIZED (SELECT DISTINCT value FROM json_each(?2)),\n",
                    "(folder_id IN (SELECT id FROM chosen) OR id IN (SELECT mf.message_id FROM "
                    "message_folders mf WHERE mf.folder_id IN (SELECT id FROM chosen))) AND "
                    "+account_id=?1 AND ") +
        "        UPDATE folders SET\n"
        "            total_count=COALESCE((SELECT total FROM totals WHERE "
        "folder_id=folders.id),0),\n"
        "            unread_count=COALESCE((SELECT unread FROM totals WHERE "
        "folder_id=folders.id),0)\n"
        "        WHERE account_id=?1 AND id IN (SELECT id FROM chosen)";
    return statement;
}

// Folder ids of another account are left unchanged, because the update also matches on the
// account.
StoreResult<void> recount_folders(sqlite::Connection& connection, std::int64_t account_id,
                                  std::span<const std::int64_t> folder_ids) {
    if (folder_ids.empty())
        return {};
    auto r =
        sql::execute(connection, recount_folders_statement(), account_id, json_ids(folder_ids));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Returns what just these messages add to each folder's counts, not the folders' full totals. Call
// it with the same ids before and after changing the messages, in one transaction, so that the
// difference comes from that change alone.
StoreResult<FolderShares> folder_shares(sqlite::Connection& connection, std::int64_t account_id,
                                        std::span<const std::int64_t> message_ids) {
    if (message_ids.empty())
        return FolderShares{};
    static const std::string statement =
        totals_text("chosen(id) AS MATERIALIZED (SELECT DISTINCT value FROM json_each(?2)),\n",
                    "id IN (SELECT id FROM chosen) AND +account_id=?1 AND ") +
        "        SELECT folder_id,total,unread FROM totals ORDER BY folder_id";
    auto rows = sql::query_all(
        connection, statement,
        [](const sqlite::Statement& row) -> sqlite::Result<FolderShare> {
            sql::Row r(row);
            FolderShare share{.folder_id = r.get<std::int64_t>(0),
                              .total = r.get<std::int64_t>(1),
                              .unread = r.get<std::int64_t>(2)};
            return r.finish(share);
        },
        account_id, json_ids(message_ids));
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    return std::move(*rows);
}

// Adds after minus before to the stored counts. If an unread message moves from folder 1 to folder
// 2, before holds (1, total 1, unread 1) and after holds (2, total 1, unread 1), so folder 1 gets
// -1 and -1 and folder 2 gets +1 and +1.
StoreResult<void> apply_share_change(sqlite::Connection& connection, const FolderShares& before,
                                     const FolderShares& after) {
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> change;
    for (const auto& s : before) {
        change[s.folder_id].first -= s.total;
        change[s.folder_id].second -= s.unread;
    }
    for (const auto& s : after) {
        change[s.folder_id].first += s.total;
        change[s.folder_id].second += s.unread;
    }
    // Folders whose shares cancel out are skipped and cause no write. The max(0, ...) in the
    // update stops a stored count that was already too low from going negative.
    for (const auto& [folder, delta] : change) {
        if (delta.first == 0 && delta.second == 0)
            continue;
        auto r = sql::execute(connection,
                              "UPDATE folders SET total_count=max(0,total_count+?2),"
                              "unread_count=max(0,unread_count+?3) WHERE id=?1",
                              folder, delta.first, delta.second);
        if (!r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

}  // namespace quillmere::store::folders
