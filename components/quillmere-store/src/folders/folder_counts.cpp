#include "quillmere/store/folder_counts.hpp"

#include "quillmere/store/sql.hpp"

namespace quillmere::store::folders {

const std::string NOT_MOVING_TO_TRASH =
    "(messages.in_flight_job_id IS NULL OR NOT EXISTS(\n"
    "    SELECT 1 FROM job_items item JOIN jobs job ON job.id=item.job_id\n"
    "    JOIN folders target ON target.id=item.target_folder_id\n"
    "    WHERE item.job_id=messages.in_flight_job_id AND item.local_id=messages.id\n"
    "    AND job.kind='\"MoveMessages\"' AND target.role='trash'\n"
    "    AND job.state IN ('queued','running','paused') AND job.error IS NULL\n"
    "    AND item.state NOT IN ('failed','skipped','done')))";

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

const std::string& recount_statement() {
    static const std::string statement =
        "WITH visible AS MATERIALIZED (\n"
        "            SELECT id,folder_id,seen FROM messages WHERE account_id=?1 AND " +
        NOT_MOVING_TO_TRASH +
        "\n"
        "            AND pending_purge IS NULL AND "
        "COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0\n"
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
        "        )\n"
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

}  // namespace quillmere::store::folders
