/*
 * Adds local changes to the local_ops table and reports what is still waiting there. Kinds are
 * stored as JSON strings with their quotes, which is why the SQL compares against '"Send"' in
 * double quotes. The two lookups for one account borrow a reader from the store, send_queue_floor
 * runs in a write transaction, and insert_local_op works on the connection its caller passes in.
 */
#include "quillmere/store/outbox_queue.hpp"

#include <fmt/format.h>

#include <limits>

#include "quillmere/store/ids.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::outbox {

// The kind's numeric value is the index into kLocalChangeKindNames, so enum and table must keep
// the same order. The name is quoted but not escaped, so it must need no JSON escaping.
std::string op_kind_to_json(LocalChangeKind kind) {
    return fmt::format("\"{}\"", kLocalChangeKindNames[static_cast<std::size_t>(kind)]);
}

StoreResult<LocalChangeKind> op_kind_from_json(std::string_view text) {
    contracts::json::Reader reader(text);
    auto index = lib::read_variant_index(reader, kLocalChangeKindNames);
    if (!index)
        return std::unexpected(lib::json_error(index.error()));
    if (auto end = reader.finish(); !end)
        return std::unexpected(lib::json_error(end.error()));
    return static_cast<LocalChangeKind>(*index);
}

StoreResult<bool> has_pending_outbound(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    // kPendingOutbound is spliced in as SQL text, while the account id is bound. EXISTS yields one
    // row even when nothing matches.
    return sql::query_row<bool>(
        reader->connection(),
        fmt::format("SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND {})",
                    kPendingOutbound),
        account_id);
}

StoreResult<std::optional<std::int64_t>> next_scheduled_send(const Store& store,
                                                             std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    // min() over no rows gives NULL, hence the optional. Rows whose not_before is absent or not an
    // integer are passed over, and so are times already reached: at 1000, values of 900, 1000 and
    // 1060 give 1060.
    return sql::query_row<std::optional<std::int64_t>>(
        reader->connection(),
        "SELECT min(json_extract(payload_json,'$.not_before')) FROM local_ops WHERE account_id=?1 "
        "AND kind='\"Send\"' "
        "AND state='pending' AND typeof(json_extract(payload_json,'$.not_before'))='integer' AND "
        "json_extract(payload_json,'$.not_before')>unixepoch()",
        account_id);
}

StoreResult<std::int64_t> send_queue_floor(const Store& store) {
    return write_transaction(store, [](sqlite::Connection& c) -> StoreResult<std::int64_t> {
        auto high = ids::reserve_ids(ids::IdSequence::LocalOps, c, 0);
        if (!high)
            return high;
        auto floor = sql::query_row<std::optional<std::int64_t>>(
            c,
            "SELECT min(o.id) FROM local_ops o JOIN accounts a ON a.id=o.account_id WHERE o.state "
            "IN('pending','inflight') "
            "AND o.kind='\"Send\"'");
        if (!floor)
            return std::unexpected(floor.error());
        // The oldest unfinished send sets the floor; with none, it lies just above the highest id.
        // Sends 12 and 15 give 12; no sends and a high mark of 20 give 21.
        if (*floor)
            return **floor;
        // Adding one to the largest int64 would be signed overflow, so that value is returned as
        // it is.
        if (*high == std::numeric_limits<std::int64_t>::max())
            return *high;
        return *high + 1;
    });
}

}  // namespace quillmere::store::outbox

namespace quillmere::store::outbox {

StoreResult<std::int64_t> insert_local_op(sqlite::Connection& connection, std::int64_t account_id,
                                          LocalChangeKind kind, std::string_view payload_json) {
    // For account 7 the key looked up is internal.account_removal.7. Its mere presence blocks the
    // insert; the stored value is not read.
    auto removing = sql::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||?1)",
        account_id);
    if (!removing)
        return std::unexpected(std::move(removing.error()));
    if (*removing)
        return std::unexpected(StoreError::conflict("This account is being removed"));
    auto id = ids::next_id(ids::IdSequence::LocalOps, connection);
    if (!id)
        return id;
    auto inserted =
        sql::execute(connection,
                     "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
                     "VALUES(?1,?2,?3,?4,unixepoch())",
                     *id, account_id, op_kind_to_json(kind), payload_json);
    if (!inserted)
        return std::unexpected(std::move(inserted.error()));
    return *id;
}

}  // namespace quillmere::store::outbox
