#include "quillmere/store/folder_counts.hpp"

#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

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

namespace {

struct RecountScope {
    std::string_view with;      // leading common table expressions, ending in ","
    std::string_view messages;  // narrows the messages read, "" for the whole account
    std::string_view folders;   // narrows the folders written, "" for the whole account
};

std::string recount_text(RecountScope scope) {
    std::string text = "WITH ";
    text += scope.with;
    text +=
        "visible AS MATERIALIZED (\n"
        "            SELECT id,folder_id,seen FROM messages WHERE account_id=?1 AND ";
    text += scope.messages;
    text += NOT_MOVING_TO_TRASH;
    text +=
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
    text += scope.folders;
    return text;
}

std::string json_ids(std::span<const std::int64_t> ids) {
    std::string text = "[";
    for (auto id : ids) {
        if (text.size() > 1)
            text += ',';
        text += std::to_string(id);
    }
    text += ']';
    return text;
}

}  // namespace

const std::string& recount_statement() {
    static const std::string statement = recount_text({});
    return statement;
}

StoreResult<void> recount_account_folders(sqlite::Connection& connection, std::int64_t account_id) {
    auto r = sql::execute_id_param(connection, recount_statement(), account_id);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<std::vector<std::int64_t>> folders_holding(sqlite::Connection& connection,
                                                       std::span<const std::int64_t> message_ids) {
    return sql::query_all(connection,
                          "SELECT folder_id FROM messages WHERE id IN (SELECT value FROM "
                          "json_each(?1)) UNION SELECT folder_id FROM message_folders WHERE "
                          "message_id IN (SELECT value FROM json_each(?1))",
                          sql::columns<std::int64_t>, json_ids(message_ids));
}

StoreResult<void> recount_folders(sqlite::Connection& connection, std::int64_t account_id,
                                  std::span<const std::int64_t> folder_ids) {
    if (folder_ids.empty())
        return {};
    static const std::string statement = recount_text({
        .with = "targets(id) AS MATERIALIZED (SELECT DISTINCT value FROM json_each(?2)),\n"
                "        candidates(id) AS MATERIALIZED (\n"
                "            SELECT id FROM messages WHERE folder_id IN (SELECT id FROM targets)\n"
                "            UNION SELECT message_id FROM message_folders\n"
                "            WHERE folder_id IN (SELECT id FROM targets)\n"
                "        ), ",
        .messages = "id IN (SELECT id FROM candidates) AND ",
        .folders = " AND id IN (SELECT id FROM targets)",
    });
    auto r = sql::execute(connection, statement, account_id, json_ids(folder_ids));
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace quillmere::store::folders
