// A run's items through the copy phase: next pending, staging, receipt, outcome.
#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

Result<std::optional<ItemRecord>> next_pending_item(sqlite::Connection& conn,
                                                    const std::string& run_id) {
    QM_TRY(auto stmt, prepare(conn,
                              "SELECT key,kind,source,payload,meta,uid,target,present FROM items "
                              "WHERE run=?1 AND state='pending' ORDER BY key LIMIT 1",
                              run_id));
    QM_TRY(bool row, step(stmt));
    if (!row)
        return std::optional<ItemRecord>{};
    QM_TRY(auto key, text(stmt, 0));
    QM_TRY(auto kind_text, text(stmt, 1));
    QM_TRY(auto source_text, text(stmt, 2));
    QM_TRY(auto payload, optional_blob(stmt, 3));
    QM_TRY(auto meta_text, optional_text(stmt, 4));
    QM_TRY(auto uid, optional_text(stmt, 5));
    QM_TRY(auto target_text, optional_text(stmt, 6));
    QM_TRY(auto present, integer(stmt, 7));

    auto kind = model::data_kind_from_text(kind_text);
    if (!kind)
        return std::unexpected(invalid_record());
    QM_TRY(auto source, codec::parse_remote_ref(source_text));
    std::optional<model::MessageMeta> meta;
    if (meta_text) {
        QM_TRY(meta, codec::parse_message_meta(*meta_text));
    }
    std::optional<model::RemoteRef> target;
    if (target_text) {
        QM_TRY(target, codec::parse_remote_ref(*target_text));
    }
    return std::optional<ItemRecord>(ItemRecord{std::move(key), *kind, std::move(source),
                                                std::move(payload), std::move(meta), std::move(uid),
                                                std::move(target), present != 0, 0});
}

Result<std::vector<model::Collection>> item_collection_data(sqlite::Connection& conn,
                                                            const std::string& run_id,
                                                            const std::string& item_key) {
    QM_TRY(auto stmt, prepare(conn,
                              "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run "
                              "AND m.collection=c.key WHERE m.run=?1 AND m.item=?2 ORDER BY c.key",
                              run_id, item_key));
    std::vector<std::string> texts;
    for (;;) {
        QM_TRY(bool row, step(stmt));
        if (!row)
            break;
        QM_TRY(auto data, text(stmt, 0));
        texts.push_back(std::move(data));
    }
    std::vector<model::Collection> collections;
    collections.reserve(texts.size());
    for (const auto& data : texts) {
        QM_TRY(auto collection, codec::parse_collection(data));
        collections.push_back(std::move(collection));
    }
    return collections;
}

Result<void> stage_item(sqlite::Connection& conn, const std::string& run_id,
                        const ItemRecord& item) {
    std::optional<std::string> meta;
    if (item.meta) {
        QM_TRY(meta, codec::write_message_meta(*item.meta));
    }
    std::optional<sqlite::ByteView> payload;
    if (item.payload)
        payload = sqlite::ByteView(*item.payload);
    auto size = static_cast<std::int64_t>(item.payload ? item.payload->size() : 0);
    auto attachments = static_cast<std::int64_t>(item.attachments);
    return execute(conn,
                   "UPDATE items SET payload=?3,meta=?4,uid=?5,size=?6,attachments=?7 WHERE run=?1 "
                   "AND key=?2",
                   run_id, item.key, payload, meta, item.uid, size, attachments);
}

Result<void> record_receipt(sqlite::Connection& conn, const std::string& run_id,
                            const ItemRecord& item) {
    std::optional<std::string> target;
    if (item.target) {
        QM_TRY(target, codec::write_remote_ref(*item.target));
    }
    std::int64_t present = item.present ? 1 : 0;
    return execute(conn, "UPDATE items SET target=?3,present=?4 WHERE run=?1 AND key=?2", run_id,
                   item.key, target, present);
}

// A receipt whose destination copy is gone would otherwise fail the item at every attempt:
// the engine never imports an item that has a receipt. Clearing it lets the item be imported
// again (the destination's fingerprint check still prevents a duplicate). The same copy named
// as receipt by other runs' rows of this key is cleared there too, so that the earlier-receipt
// search cannot hand the gone copy back.
Result<void> clear_receipt(sqlite::Connection& conn, const std::string& run_id,
                           const std::string& item_key, const model::RemoteRef& gone) {
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(execute(conn, "UPDATE items SET target=NULL,present=0 WHERE run=?1 AND key=?2", run_id,
                     item_key));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        QM_TRY(auto stmt,
               prepare(conn,
                       "SELECT run,target FROM items WHERE key=?1 AND run<>?2 AND target "
                       "IS NOT NULL",
                       item_key, run_id));
        for (;;) {
            QM_TRY(bool row, step(stmt));
            if (!row)
                break;
            QM_TRY(auto run, integer(stmt, 0));
            QM_TRY(auto target, text(stmt, 1));
            rows.emplace_back(run, std::move(target));
        }
    }
    for (const auto& [run, target_text] : rows) {
        auto target = codec::parse_remote_ref(target_text);
        // A receipt that does not read is left as it is; it names nothing this call knows.
        if (!target || !contracts::identity::same_object(*target, gone))
            continue;
        QM_CHECK(
            execute(conn, "UPDATE items SET target=NULL WHERE run=?1 AND key=?2", run, item_key));
    }
    return commit(tx);
}

Result<void> finish_item(sqlite::Connection& conn, const std::string& run_id,
                         const std::string& item_key, const ItemOutcome& outcome) {
    if (!outcome)
        return execute(conn,
                       "UPDATE items SET state='verified',payload=NULL,meta=NULL,error=NULL WHERE "
                       "run=?1 AND key=?2",
                       run_id, item_key);
    return execute(conn, "UPDATE items SET state='failed',error=?3 WHERE run=?1 AND key=?2", run_id,
                   item_key, *outcome);
}

}  // namespace quillmere::migration::journal::ops
