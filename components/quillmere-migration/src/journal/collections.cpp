// A run's collections and the pages of their inventory.
#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal {

InventoryItem InventoryItem::from_record(ItemRecord record) {
    return InventoryItem{std::move(record.key),    record.kind,
                         std::move(record.source), std::move(record.payload),
                         std::move(record.meta),   std::move(record.uid)};
}

}  // namespace quillmere::migration::journal

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// An item's memberships are numbered in the order they are written (see keep_one_membership).
constexpr std::string_view kAddMembership =
    "INSERT OR IGNORE INTO memberships(run,item,collection,seq) VALUES(?1,?2,?3,(SELECT "
    "COALESCE(MAX(seq),0)+1 FROM memberships WHERE run=?1 AND item=?2))";

// Mail keys stay as the source formed them, so a message that two folders deliver is one
// item; every other entry belongs to its own collection.
std::string stored_item_key(const InventoryItem& entry, const std::string& collection_key) {
    if (entry.kind == model::DataKind::Mail)
        return entry.key;
    return collection_key + "::" + entry.key;
}

}  // namespace

Result<std::optional<PendingCollection>> next_collection(sqlite::Connection& conn,
                                                         const std::string& run_id) {
    QM_TRY(auto row,
           select_optional(conn,
                           "SELECT data,cursor FROM collections WHERE run=?1 AND done=0 "
                           "ORDER BY key LIMIT 1",
                           sqlite::columns<std::string, std::optional<std::string>>, run_id));
    if (!row)
        return std::optional<PendingCollection>{};
    auto& [data, cursor] = *row;
    QM_TRY(auto collection, codec::parse_collection(data));
    return std::optional<PendingCollection>(
        PendingCollection{std::move(collection), std::move(cursor)});
}

// A done collection's cursor is no page's: it names what arrived since the listing (see
// keep_changes_cursor).
Result<std::vector<ListedCollection>> listed_mail_collections(sqlite::Connection& conn,
                                                              const std::string& run_id) {
    QM_TRY(auto rows,
           select_all(
               conn,
               "SELECT data,cursor,(SELECT count(*) FROM memberships m WHERE m.run=c.run "
               "AND m.collection=c.key),(SELECT coalesce(max(rowid),0) FROM items) FROM "
               "collections c WHERE run=?1 AND done=1 AND NOT EXISTS(SELECT 1 FROM items "
               "i WHERE i.run=c.run AND i.key=c.key||?2) ORDER BY key",
               sqlite::columns<std::string, std::optional<std::string>, std::int64_t, std::int64_t>,
               run_id, std::string(kCollectionFailureSuffix)));
    std::vector<ListedCollection> out;
    for (auto& [data, cursor, items, through] : rows) {
        QM_TRY(auto collection, codec::parse_collection(data));
        if (collection.kind == model::DataKind::Mail)
            out.push_back(
                ListedCollection{std::move(collection), std::move(cursor), items, through});
    }
    return out;
}

// A read of changes that finds nothing gone vouches only while no read of the collection
// found anything gone since its listing: it cannot tell which of its messages went. A read
// from the first page that lists as many messages as the collection holds in the run vouches
// for all of them again. Rows deleted since `through` was taken leave its id to be handed out
// again, so the highest row left bounds it.
Result<void> record_collection_read(sqlite::Connection& conn, const std::string& run_id,
                                    const std::string& collection_key, const CollectionRead& read) {
    QM_TRY(auto tx, begin(conn));
    bool held = read.departures == 0;
    if (read.listed_whole) {
        QM_TRY(auto members, select_one(conn,
                                        "SELECT count(*) FROM memberships WHERE run=?1 AND "
                                        "collection=?2 AND item<>?3",
                                        sqlite::columns<std::int64_t>, run_id, collection_key,
                                        collection_failure_key(collection_key)));
        held = members <= static_cast<std::int64_t>(*read.listed_whole);
    }
    const bool whole = read.listed_whole.has_value();
    if (held) {
        QM_CHECK(execute(conn,
                         "UPDATE collections SET seen_through=max(coalesce(seen_through,0),min(?3,"
                         "(SELECT coalesce(max(rowid),0) FROM items))),seen_lost=0 WHERE run=?1 "
                         "AND key=?2 AND (?4 OR seen_lost=0)",
                         run_id, collection_key, read.through, whole));
    } else {
        QM_CHECK(execute(conn, "UPDATE collections SET seen_lost=1 WHERE run=?1 AND key=?2", run_id,
                         collection_key));
    }
    QM_CHECK(execute(conn, "UPDATE runs SET rounds_from=coalesce(rounds_from,?2) WHERE id=?1",
                     run_id, read.through));
    return commit(tx);
}

Result<void> record_listing_departures(sqlite::Connection& conn, const std::string& run_id,
                                       const std::string& collection_key) {
    return execute(conn, "UPDATE collections SET seen_lost=1 WHERE run=?1 AND key=?2", run_id,
                   collection_key);
}

Result<void> keep_seen_below_rows(sqlite::Connection& conn) {
    return execute(conn,
                   "UPDATE collections SET seen_through=(SELECT max(rowid) FROM items) WHERE "
                   "seen_through>(SELECT coalesce(max(rowid),0) FROM items)");
}

Result<void> keep_changes_cursor(sqlite::Connection& conn, const std::string& run_id,
                                 const std::string& collection_key, const std::string& cursor) {
    return execute(conn, "UPDATE collections SET cursor=?3 WHERE run=?1 AND key=?2 AND done=1",
                   run_id, collection_key, cursor);
}

Result<void> store_inventory_page(sqlite::Connection& conn, const std::string& run_id,
                                  const std::string& collection_key,
                                  const std::string& collection_name,
                                  const std::vector<InventoryItem>& entries,
                                  const std::optional<std::string>& next_cursor) {
    QM_TRY(auto tx, begin(conn));
    for (const auto& entry : entries) {
        auto key = stored_item_key(entry, collection_key);
        const auto source = codec::write_item_source(entry.source, key);
        std::optional<std::string> meta;
        if (entry.meta) {
            QM_TRY(meta, codec::write_message_meta(*entry.meta));
        }
        std::string kind(model::data_kind_text(entry.kind));
        QM_CHECK(execute(conn,
                         "INSERT OR IGNORE INTO items(run,key,kind,source,meta,uid) "
                         "VALUES(?1,?2,?3,?4,?5,?6)",
                         run_id, key, kind, source, meta, entry.uid));
        // Content listed with the item is staged with it, and only for a new row.
        if (entry.payload && conn.changes() == 1) {
            QM_CHECK(write_staged(conn, run_id, key, entry.payload));
        }
        QM_CHECK(execute(conn, kAddMembership, run_id, key, collection_key));
    }
    std::int64_t done = next_cursor ? 0 : 1;
    QM_CHECK(execute(conn, "UPDATE collections SET cursor=?3,done=?4 WHERE run=?1 AND key=?2",
                     run_id, collection_key, next_cursor, done));
    // Once the copy goes on, its folder line is the copy's: the rounds' pages do not take it.
    QM_CHECK(execute(conn,
                     "UPDATE runs SET current_collection=CASE WHEN inventory_complete=0 THEN ?2 "
                     "ELSE current_collection END,detail=NULL WHERE id=?1",
                     run_id, collection_name));
    return commit(tx);
}

Result<void> show_collection(sqlite::Connection& conn, const std::string& run_id,
                             const std::string& collection_name) {
    return execute(conn, "UPDATE runs SET current_collection=?2 WHERE id=?1", run_id,
                   collection_name);
}

Result<void> update_collection_data(sqlite::Connection& conn, const std::string& run_id,
                                    const model::Collection& collection) {
    QM_TRY(auto data, codec::write_collection(collection));
    return execute(conn, "UPDATE collections SET data=?3 WHERE run=?1 AND key=?2", run_id,
                   collection.key, data);
}

// Only what the listing alone produced goes: pending items without a receipt (and not possibly
// sent by an interrupted import) lose their
// membership here and are deleted once no collection holds them. Verified and failed items and
// items with a receipt stay with their memberships, so counts, reports and the rule that an item
// with a receipt is never imported again survive the listing starting over.
Result<void> drop_collection(sqlite::Connection& conn, const std::string& run_id,
                             const std::string& collection_key) {
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(execute(conn,
                     item_sql<"DELETE FROM memberships WHERE run=?1 AND collection=?2 AND item IN "
                              "(SELECT key FROM items WHERE run=?1 AND state={pending} AND target "
                              "IS NULL AND in_flight=0)">,
                     run_id, collection_key));
    QM_CHECK(execute(conn,
                     item_sql<"DELETE FROM items WHERE run=?1 AND state={pending} AND target IS "
                              "NULL AND in_flight=0 AND NOT EXISTS(SELECT 1 FROM memberships "
                              "WHERE memberships.run=items.run AND memberships.item=items.key)">,
                     run_id));
    QM_CHECK(keep_seen_below_rows(conn));
    QM_CHECK(execute(conn, "UPDATE collections SET cursor=NULL,done=0 WHERE run=?1 AND key=?2",
                     run_id, collection_key));
    QM_CHECK(commit(tx));
    // Rows that went took their staged content with them.
    return remove_unnamed_staged_files(conn);
}

// An item listed by collections that no longer hold it leaves them; it never leaves its last.
Result<void> drop_memberships(sqlite::Connection& conn, const std::string& run_id,
                              const std::string& item_key,
                              const std::vector<std::string>& collection_keys) {
    QM_TRY(auto tx, begin(conn));
    for (const auto& key : collection_keys) {
        QM_CHECK(execute(conn,
                         "DELETE FROM memberships WHERE run=?1 AND item=?2 AND collection=?3 AND "
                         "(SELECT count(*) FROM memberships WHERE run=?1 AND item=?2)>1",
                         run_id, item_key, key));
    }
    return commit(tx);
}

// Memberships are written in listing order, so the one written last (the highest `seq`) is
// the collection that listed the item last.
Result<model::Collection> keep_one_membership(sqlite::Connection& conn, const std::string& run_id,
                                              const std::string& item_key,
                                              const std::optional<std::string>& collection_key) {
    QM_TRY(auto tx, begin(conn));
    std::string kept;
    if (collection_key) {
        QM_CHECK(execute(conn, kAddMembership, run_id, item_key, *collection_key));
        kept = *collection_key;
    } else {
        QM_TRY(auto last, select_optional(conn,
                                          "SELECT collection FROM memberships WHERE run=?1 AND "
                                          "item=?2 ORDER BY seq DESC LIMIT 1",
                                          sqlite::columns<std::string>, run_id, item_key));
        if (!last)
            return std::unexpected(invalid_record());
        kept = std::move(*last);
    }
    QM_CHECK(execute(conn, "DELETE FROM memberships WHERE run=?1 AND item=?2 AND collection<>?3",
                     run_id, item_key, kept));
    QM_TRY(auto data, select_optional(conn, "SELECT data FROM collections WHERE run=?1 AND key=?2",
                                      sqlite::columns<std::string>, run_id, kept));
    if (!data)
        return std::unexpected(invalid_record());
    QM_TRY(auto collection, codec::parse_collection(*data));
    QM_CHECK(commit(tx));
    return collection;
}

namespace {

// The names of the collections that list `item_key`, by key.
Result<std::vector<std::string>> member_names(sqlite::Connection& conn, const std::string& run_id,
                                              const std::string& item_key) {
    QM_TRY(auto rows, select_all(conn,
                                 "SELECT c.data FROM memberships m JOIN collections c ON "
                                 "c.run=m.run AND c.key=m.collection WHERE m.run=?1 AND m.item=?2 "
                                 "ORDER BY c.key",
                                 sqlite::columns<std::string>, run_id, item_key));
    std::vector<std::string> names;
    for (auto& data : rows) {
        QM_TRY(auto collection, codec::parse_collection(data));
        names.push_back(std::move(collection.name));
    }
    return names;
}

// `l` takes `e`'s place: it stands for `e` as listed and for every row `e` stood for, and `e`
// leaves the run (its memberships, staged bytes and receipts with it).
Result<void> take_place(sqlite::Connection& conn, const std::string& run_id, const std::string& e,
                        const std::string& l) {
    QM_CHECK(execute(
        conn,
        "INSERT OR REPLACE INTO taken_moves(run,item,takers) SELECT ?1,?3,json_group_array(json("
        "w)) FROM (SELECT w.value AS w FROM taken_moves t,json_each(t.takers) w WHERE t.run=?1 "
        "AND t.item IN (?2,?3) UNION ALL SELECT json_object('row',i.rowid,'in',(SELECT "
        "json_group_array(m.collection) FROM memberships m WHERE m.run=i.run AND m.item=i.key),"
        "'seen',(SELECT coalesce(max(c.seen_through),0) FROM memberships m JOIN collections c ON "
        "c.run=m.run AND c.key=m.collection WHERE m.run=i.run AND m.item=i.key)) FROM items i "
        "WHERE i.run=?1 AND i.key=?2)",
        run_id, e, l));
    return execute(conn, "DELETE FROM items WHERE run=?1 AND key=?2", run_id, e);
}

}  // namespace

// The vanished row `e` is the later row `l` when kSameMessage holds, no digest of the two
// differs and `l` did not fail. A later row the listing itself brought (up to `rounds_from`),
// not read with the same bytes, may be a look-alike the vanished one left beside without a
// read seeing them together: the note says so; so does any pair without a Message-ID whose
// bytes are not known to match. The vanished row is never the highest (the later one is), so
// no row id it frees is handed out again.
Result<bool> drop_moved_message(sqlite::Connection& conn, const std::string& run_id,
                                const std::string& item_key,
                                const std::function<std::string(const UndecidedMove&)>& note) {
    QM_TRY(auto tx, begin(conn));
    static const std::string statement =
        "SELECT l.key,coalesce(l.digest=e.digest,0) OR (substr(e.uid,1,1)<>char(10) AND "
        "coalesce(l.rowid>(SELECT rounds_from FROM runs r WHERE r.id=e.run),0)),e.uid FROM items "
        "e JOIN items l ON " +
        std::string(kSameMessage) +
        std::string(item_sql<" WHERE e.run=?1 AND e.key=?2 AND e.kind=?3 AND e.target IS NULL AND "
                             "e.in_flight=0 AND l.state<>{failed} AND (e.digest IS NULL OR "
                             "l.digest IS NULL OR l.digest=e.digest) ORDER BY l.rowid LIMIT 1">);
    QM_TRY(auto later,
           select_optional(conn, statement,
                           sqlite::columns<std::string, std::int64_t, std::optional<std::string>>,
                           run_id, item_key,
                           std::string(model::data_kind_text(model::DataKind::Mail))));
    if (!later)
        return false;
    auto& [taken, known, identity] = *later;
    if (known == 0 && note) {
        QM_TRY(auto left, member_names(conn, run_id, item_key));
        QM_TRY(auto names, member_names(conn, run_id, taken));
        QM_CHECK(
            add_note(conn, run_id,
                     note(UndecidedMove{std::move(identity), std::move(left), std::move(names)})));
    }
    QM_CHECK(take_place(conn, run_id, item_key, taken));
    QM_CHECK(commit(tx));
    // The row that left took its staged content with it.
    QM_CHECK(remove_unnamed_staged_files(conn));
    return true;
}

// The pairing of drop_moved_message the other way round: the earlier row was copied before its
// message moved, and the later row is read now, with the same size and digest. Only a row the
// rounds listed (above `rounds_from`) is looked for: the listing's own rows were all written
// before any copy began. The earlier row's copy need not be verified yet, as copied_joining
// takes it: the engine writes an item's verification with its next write, and a stopped
// attempt leaves it unwritten, while the message may have moved on into a folder copied at
// once. The later row's own read-back verifies the copy it takes. An earlier row that failed
// (its message not found at its last look, as when it moved on during a stop) still holds its
// copy: the later row takes that too, and the failure leaves the run with the row. The taker
// keeps the size and digest it was paired by, so that a stop before its own staging leaves it
// to be paired in turn when the message moves on.
Result<std::optional<MovedCopy>> moved_copy(sqlite::Connection& conn, const std::string& run_id,
                                            const std::string& item_key, std::uint64_t size,
                                            const contracts::support::Digest& digest) {
    static const std::string statement =
        "SELECT e.key,e.source,e.target FROM items l JOIN items e ON " +
        same_message_read_now("?4") +
        std::string(item_sql<" WHERE l.run=?1 AND l.key=?2 AND l.kind=?5 AND l.rowid>(SELECT "
                             "rounds_from FROM runs r WHERE r.id=l.run) AND l.target IS NULL AND "
                             "e.present IN (0,1) AND e.size=?3 AND "
                             "e.target IS NOT NULL AND e.digest=?4 ORDER BY e.rowid LIMIT 1">);
    QM_TRY(
        auto row,
        select_optional(conn, statement, sqlite::columns<std::string, std::string, std::string>,
                        run_id, item_key, static_cast<std::int64_t>(size), sqlite::ByteView(digest),
                        std::string(model::data_kind_text(model::DataKind::Mail))));
    if (!row)
        return std::optional<MovedCopy>{};
    auto& [key, source_text, target_text] = *row;
    QM_TRY(auto source, codec::parse_item_source(source_text, key));
    QM_TRY(auto target, codec::parse_remote_ref(target_text));
    QM_TRY(auto collections, item_collection_data(conn, run_id, key));
    return std::optional<MovedCopy>(
        MovedCopy{std::move(key), std::move(source), std::move(target), std::move(collections)});
}

Result<void> take_moved_copy(sqlite::Connection& conn, const std::string& run_id,
                             const std::string& item_key, const std::string& copied,
                             const std::optional<model::RemoteRef>& left_behind) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(const bool held, check_step(conn, run_id, item_key, ItemEvent::Record));
    if (!held)
        return commit(tx);
    std::optional<std::string> sent_to;
    if (left_behind) {
        QM_TRY(sent_to, codec::write_remote_ref(*left_behind));
    }
    QM_CHECK(execute(conn,
                     "UPDATE items SET (target,size,digest)=(SELECT e.target,e.size,e.digest "
                     "FROM items e WHERE e.run=?1 AND "
                     "e.key=?3),present=1,in_flight=0,sent_to=coalesce(?4,sent_to) WHERE run=?1 "
                     "AND key=?2 AND target IS NULL AND EXISTS(SELECT 1 FROM items WHERE run=?1 "
                     "AND key=?3 AND target IS NOT NULL)",
                     run_id, item_key, copied, sent_to));
    if (conn.changes() == 1) {
        QM_CHECK(take_place(conn, run_id, copied, item_key));
    }
    return commit(tx);
}

Result<JoiningItems> copied_joining(sqlite::Connection& conn, const std::string& run_id,
                                    const std::string& collection_key,
                                    const std::vector<std::string>& item_keys) {
    QM_TRY(auto rows,
           select_all(conn,
                      item_sql<"SELECT key,source,target FROM items i WHERE run=?1 AND key IN "
                               "(SELECT value FROM json_each(?3)) AND kind=?4 AND (target IS NOT "
                               "NULL OR (in_flight=1 AND sent_to IS NULL)) AND state<>{failed} "
                               "AND NOT EXISTS(SELECT 1 FROM memberships m WHERE m.run=i.run AND "
                               "m.item=i.key AND m.collection=?2) ORDER BY key">,
                      sqlite::columns<std::string, std::string, std::optional<std::string>>, run_id,
                      collection_key, codec::write_text_list(item_keys),
                      std::string(model::data_kind_text(model::DataKind::Mail))));
    JoiningItems out;
    for (auto& [key, source_text, target_text] : rows) {
        if (!target_text) {
            out.in_flight.push_back(std::move(key));
            continue;
        }
        QM_TRY(auto source, codec::parse_item_source(source_text, key));
        QM_TRY(auto target, codec::parse_remote_ref(*target_text));
        QM_TRY(auto collections, item_collection_data(conn, run_id, key));
        out.copied.push_back(MovedCopy{std::move(key), std::move(source), std::move(target),
                                       std::move(collections)});
    }
    return out;
}

Result<void> complete_inventory(sqlite::Connection& conn, const std::string& run_id) {
    return execute(conn,
                   "UPDATE runs SET inventory_complete=1,phase='copy',current_collection=NULL "
                   "WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM collections WHERE run=?1 AND done=0)",
                   run_id);
}

Result<void> fail_collection(sqlite::Connection& conn, const std::string& run_id,
                             const std::string& collection_key, const std::string& text) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(auto data, select_optional(conn, "SELECT data FROM collections WHERE run=?1 AND key=?2",
                                      sqlite::columns<std::string>, run_id, collection_key));
    if (!data)
        return std::unexpected(invalid_record());
    QM_TRY(auto collection, codec::parse_collection(*data));
    QM_TRY(auto source, codec::write_remote_ref(collection.remote));
    std::string kind(model::data_kind_text(collection.kind));
    auto key = collection_failure_key(collection_key);
    QM_CHECK(execute(conn,
                     "INSERT INTO items(run,key,kind,source,state,error) VALUES(?1,?2,?3,?4,?6,"
                     "?5) ON CONFLICT(run,key) DO UPDATE SET state=?6,error=?5",
                     run_id, key, kind, source, text, item_state_after(ItemEvent::Fail)));
    QM_CHECK(execute(conn, kAddMembership, run_id, key, collection_key));
    QM_CHECK(execute(conn, "UPDATE collections SET cursor=NULL,done=1 WHERE run=?1 AND key=?2",
                     run_id, collection_key));
    return commit(tx);
}

Result<ListedItems> listed_items(sqlite::Connection& conn, const std::string& run_id,
                                 const std::string& collection_key) {
    QM_TRY(auto listed,
           select_one(
               conn, "SELECT COUNT(*) FROM memberships WHERE run=?1 AND collection=?2 AND item<>?3",
               sqlite::columns<std::int64_t>, run_id, collection_key,
               collection_failure_key(collection_key)));
    return ListedItems{static_cast<std::uint64_t>(std::max<std::int64_t>(listed, 0))};
}

}  // namespace quillmere::migration::journal::ops
