// A run's items through the copy phase: next pending, staging, receipt, outcome.
#include <fmt/format.h>

#include <algorithm>

#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// The staged content is not among the columns: it is read from `staged` once the row is known.
constexpr std::string_view kPendingColumns =
    "SELECT key,kind,source,meta,uid,target,present,rowid,size,digest,source_rev FROM items l "
    "WHERE ";

// A message the rounds listed waits while an earlier row that may be the same message has its
// import in doubt: only once that row has its answer can the later row be told a copy already
// made (moved_copy), and a read of it before would import it a second time.
const std::string& none_in_doubt_before() {
    static const std::string clause =
        std::string(item_sql<" AND (l.kind<>'mail' OR coalesce(l.rowid>(SELECT rounds_from "
                             "FROM runs r WHERE r.id=l.run),0)=0 OR NOT EXISTS(SELECT 1 FROM "
                             "items e WHERE e.run=l.run AND e.in_flight=1 AND e.target IS NULL "
                             "AND e.state<>{failed} AND ">) +
        std::string(kSameMessage) + "))";
    return clause;
}

// The pending rows `where` names, first by key, that none_in_doubt_before leaves.
std::string next_pending_sql(std::string_view where) {
    return std::string(kPendingColumns) + std::string(where) + none_in_doubt_before() +
           " ORDER BY key LIMIT 1";
}

const std::string& next_pending() {
    static const std::string sql = next_pending_sql(item_sql<"run=?1 AND state={pending}">);
    return sql;
}

const std::string& next_pending_skipping() {
    static const std::string sql =
        next_pending_sql(item_sql<"run=?1 AND state={pending} AND key<>?2">);
    return sql;
}

const std::string& next_pending_after() {
    static const std::string sql =
        next_pending_sql(item_sql<"run=?1 AND state={pending} AND key>?2">);
    return sql;
}

// The first pending item after ?2 other than ?3 that WorkFilter leaves: none of its collections
// in the array ?4, its key not in the array ?5, and with ?6 no message staged and not sent.
const std::string& next_pending_filtered() {
    static const std::string sql = next_pending_sql(
        item_sql<
            "run=?1 AND state={pending} AND key>?2 AND key<>?3 AND key NOT IN (SELECT value FROM "
            "json_each(?5)) AND NOT EXISTS(SELECT 1 FROM memberships m WHERE m.run=l.run AND "
            "m.item=l.key AND m.collection IN (SELECT value FROM json_each(?4))) AND NOT (?6 AND "
            "l.kind='mail' AND l.target IS NULL AND l.in_flight=0 AND EXISTS(SELECT 1 FROM "
            "staged s WHERE s.run=l.run AND s.item=l.key))">);
    return sql;
}

// The filter's two arrays and its flag, bound as ?4, ?5 and ?6 of the filtered statements.
struct FilterTexts {
    std::string unsettled;
    std::string waiting;
    std::int64_t since_stop = 0;

    explicit FilterTexts(const WorkFilter& filter)
        : unsettled(codec::write_text_list(filter.unsettled)),
          waiting(codec::write_text_list(filter.waiting)),
          since_stop(filter.since_stop ? 1 : 0) {}
};

}  // namespace

Result<std::optional<SourceFingerprint>> make_fingerprint(
    std::int64_t size, const std::optional<sqlite::Bytes>& digest,
    std::optional<std::string> revision) {
    if (!digest)
        return std::optional<SourceFingerprint>{};
    SourceFingerprint fingerprint{static_cast<std::uint64_t>(size), {}, std::move(revision)};
    if (size < 0 || digest->size() != fingerprint.digest.size())
        return std::unexpected(invalid_record());
    std::ranges::copy(*digest, fingerprint.digest.begin());
    return std::optional<SourceFingerprint>(std::move(fingerprint));
}

Result<std::optional<SourceFingerprint>> read_fingerprint(const sqlite::Statement& stmt,
                                                          int first) {
    sqlite::Row r(stmt);
    const auto size = r.get<std::int64_t>(first);
    auto digest = r.get<std::optional<sqlite::Bytes>>(first + 1);
    auto revision = r.get<std::optional<std::string>>(first + 2);
    if (!r.ok())
        return std::unexpected(invalid_record());
    return make_fingerprint(size, digest, std::move(revision));
}

namespace {

// The record on the statement's current row (the columns of kPendingColumns), without its staged
// content.
Result<ItemRecord> read_item(const sqlite::Statement& stmt) {
    sqlite::Row r(stmt);
    auto key = r.get<std::string>(0);
    const auto kind_text = r.get<std::string>(1);
    const auto source_text = r.get<std::string>(2);
    const auto meta_text = r.get<std::optional<std::string>>(3);
    auto uid = r.get<std::optional<std::string>>(4);
    const auto target_text = r.get<std::optional<std::string>>(5);
    const auto present = r.get<std::int64_t>(6);
    if (!r.ok())
        return std::unexpected(progress_error());
    QM_TRY(auto fingerprint, read_fingerprint(stmt, 8));

    auto kind = model::data_kind_from_text(kind_text);
    if (!kind)
        return std::unexpected(invalid_record());
    QM_TRY(auto source, codec::parse_item_source(source_text, key));
    std::optional<model::MessageMeta> meta;
    if (meta_text) {
        QM_TRY(meta, codec::parse_message_meta(*meta_text));
    }
    std::optional<model::RemoteRef> target;
    if (target_text) {
        QM_TRY(target, codec::parse_remote_ref(*target_text));
    }
    return ItemRecord{std::move(key),        *kind,           std::move(source),
                      std::nullopt,          std::move(meta), std::move(uid),
                      std::move(target),     present != 0,    0,
                      std::move(fingerprint)};
}

// A pending row: its rowid, and its record or why the record does not read.
struct PendingRow {
    std::int64_t rowid = 0;
    Result<ItemRecord> item;
};

Result<PendingRow> read_pending(const sqlite::Statement& stmt) {
    auto rowid = stmt.column_int64(7);
    if (!rowid)
        return std::unexpected(progress_error(rowid.error()));
    return PendingRow{*rowid, read_item(stmt)};
}

// The record naming its staged content, whose bytes stay in the journal.
Result<ItemRecord> with_staged(sqlite::Connection& conn, const std::string& run_id,
                               Result<ItemRecord> item) {
    if (!item)
        return item;
    QM_TRY(item->staged, staged_content(conn, run_id, item->key));
    return item;
}

}  // namespace

Result<std::optional<ItemRecord>> next_pending_item(sqlite::Connection& conn,
                                                    const std::string& run_id) {
    QM_TRY(auto row, select_optional(conn, next_pending(), read_item, run_id));
    if (!row)
        return std::optional<ItemRecord>{};
    QM_TRY(auto item, with_staged(conn, run_id, std::move(*row)));
    if (item.staged) {
        QM_TRY(item.payload, read_staged(conn, run_id, item.key));
        // A file that does not read as staged is no staged content.
        if (!item.payload)
            item.staged.reset();
    }
    return std::optional<ItemRecord>(std::move(item));
}

namespace {

// next_work's answer for the row `found` (if any).
Result<std::optional<NextWork>> work_of(sqlite::Connection& conn, const std::string& run_id,
                                        Result<std::optional<PendingRow>> found) {
    QM_TRY(auto row, std::move(found));
    if (!row)
        return std::optional<NextWork>{};
    const std::int64_t rowid = row->rowid;
    // Whatever does not read in a row that was found is the row's fault, not the database's:
    // it would fail the same way at every attempt.
    auto unreadable = [rowid] {
        return std::optional<NextWork>(UnreadableItem{rowid, invalid_record()});
    };
    auto item = with_staged(conn, run_id, std::move(row->item));
    if (!item)
        return unreadable();
    auto collections = item_collection_data(conn, run_id, item->key);
    if (!collections) {
        if (collections.error().get_if<JournalError::Unavailable>() != nullptr)
            return std::unexpected(std::move(collections.error()));
        return unreadable();
    }
    return std::optional<NextWork>(WorkItem{std::move(*item), std::move(*collections)});
}

}  // namespace

Result<std::optional<NextWork>> next_work(sqlite::Connection& conn, const std::string& run_id,
                                          const std::optional<std::string>& skip,
                                          const std::optional<WorkFilter>& filter) {
    if (filter) {
        const FilterTexts texts(*filter);
        return work_of(conn, run_id,
                       select_optional(conn, next_pending_filtered(), read_pending, run_id,
                                       std::string(), skip.value_or(std::string()), texts.unsettled,
                                       texts.waiting, texts.since_stop));
    }
    auto found = skip ? select_optional(conn, next_pending_skipping(), read_pending, run_id, *skip)
                      : select_optional(conn, next_pending(), read_pending, run_id);
    return work_of(conn, run_id, std::move(found));
}

Result<std::optional<NextWork>> next_work_after(sqlite::Connection& conn, const std::string& run_id,
                                                const std::string& item_key,
                                                const std::optional<WorkFilter>& filter) {
    if (filter) {
        const FilterTexts texts(*filter);
        return work_of(
            conn, run_id,
            select_optional(conn, next_pending_filtered(), read_pending, run_id, item_key,
                            std::string(), texts.unsettled, texts.waiting, texts.since_stop));
    }
    return work_of(conn, run_id,
                   select_optional(conn, next_pending_after(), read_pending, run_id, item_key));
}

Result<std::vector<model::RemoteRef>> unread_mail_after(
    sqlite::Connection& conn, const std::string& run_id, const std::string& item_key,
    std::int64_t limit, const std::optional<WorkFilter>& filter,
    std::optional<std::uint64_t> listed_within) {
    constexpr std::string_view kUnread = item_sql<
        "SELECT source,key,uid FROM items i WHERE run=?1 AND state={pending} AND "
        "key>?2 AND kind='mail' AND NOT EXISTS(SELECT 1 FROM staged s "
        "WHERE s.run=i.run AND s.item=i.key) AND NOT EXISTS(SELECT 1 FROM items "
        "o WHERE o.key=i.key AND o.run<>i.run AND o.target IS NOT "
        "NULL AND o.digest IS NOT NULL) ORDER BY key LIMIT ?3">;
    // kUnread with what WorkFilter leaves (?4, ?5 as in next_pending_filtered).
    constexpr std::string_view kUnreadFiltered = item_sql<
        "SELECT source,key,uid FROM items i WHERE run=?1 AND state={pending} AND "
        "key>?2 AND kind='mail' AND NOT EXISTS(SELECT 1 FROM staged s "
        "WHERE s.run=i.run AND s.item=i.key) AND NOT EXISTS(SELECT 1 FROM items "
        "o WHERE o.key=i.key AND o.run<>i.run AND o.target IS NOT "
        "NULL AND o.digest IS NOT NULL) AND key NOT IN (SELECT value FROM json_each(?5)) AND NOT "
        "EXISTS(SELECT 1 FROM memberships m WHERE m.run=i.run AND m.item=i.key AND "
        "m.collection IN (SELECT value FROM json_each(?4))) ORDER BY key LIMIT ?3">;
    const FilterTexts lists(filter.value_or(WorkFilter{}));
    using Columns = sqlite::Columns<std::string, std::string, std::optional<std::string>>;
    QM_TRY(auto texts, filter ? select_all(conn, kUnreadFiltered, Columns{}, run_id, item_key,
                                           limit, lists.unsettled, lists.waiting)
                              : select_all(conn, kUnread, Columns{}, run_id, item_key, limit));
    // An item an earlier run copied may be adopted without its body, so it is not read ahead.
    std::vector<model::RemoteRef> sources;
    for (const auto& [source_text, key, uid] : texts) {
        if (listed_within && uid) {
            const auto listed = contracts::provider::read_listed_identity(*uid);
            if (listed && listed->size > *listed_within)
                continue;
        }
        // A row that does not read is left to next_work, which fails it.
        if (auto source = codec::parse_item_source(source_text, key))
            sources.push_back(std::move(*source));
    }
    return sources;
}

Result<std::optional<ItemState>> item_state(sqlite::Connection& conn, const std::string& run_id,
                                            const std::string& item_key) {
    QM_TRY(auto row,
           select_optional(conn,
                           "SELECT state,target IS NOT NULL,in_flight FROM items WHERE run=?1 "
                           "AND key=?2",
                           sqlite::columns<std::string, std::int64_t, std::int64_t>, run_id,
                           item_key));
    if (!row)
        return std::optional<ItemState>{};
    const auto& [stored, receipt, in_flight] = *row;
    const auto state = item_state_of(stored, receipt != 0, in_flight != 0);
    if (!state)
        return std::unexpected(invalid_record());
    return state;
}

namespace {

JournalError refused_step(const std::string& item_key, ItemState from, ItemEvent event) {
    return JournalError::message(
        fmt::format("Migration journal refuses {} for item {}, which is {}", item_event_name(event),
                    item_key, item_state_name(from)));
}

// A receipt's write as the table lets it: it records the copy of a row without one (none
// written when `target` is absent), and a row that holds one stays copied when it is written
// again (a repaired event's revision). A receipt is dropped only by clear_receipt.
Result<bool> check_receipt(sqlite::Connection& conn, const std::string& run_id,
                           const std::string& item_key, bool target) {
    QM_TRY(const auto from, item_state(conn, run_id, item_key));
    if (!from)
        return false;
    const bool rewritten = *from == ItemState::Copied && target;
    if (!rewritten && !next_item_state(*from, ItemEvent::Record))
        return std::unexpected(refused_step(item_key, *from, ItemEvent::Record));
    return true;
}

}  // namespace

Result<bool> check_step(sqlite::Connection& conn, const std::string& run_id,
                        const std::string& item_key, ItemEvent event) {
    QM_TRY(const auto from, item_state(conn, run_id, item_key));
    if (!from)
        return false;
    if (!next_item_state(*from, event))
        return std::unexpected(refused_step(item_key, *from, event));
    return true;
}

Result<void> fail_row(sqlite::Connection& conn, const std::string& run_id, std::int64_t row,
                      const std::string& text) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(const auto key, select_optional(conn, "SELECT key FROM items WHERE run=?1 AND rowid=?2",
                                           sqlite::columns<std::string>, run_id, row));
    if (!key)
        return commit(tx);
    QM_TRY(const bool held, check_step(conn, run_id, *key, ItemEvent::Fail));
    if (held) {
        QM_CHECK(execute(conn, "UPDATE items SET state=?4,error=?3 WHERE run=?1 AND rowid=?2",
                         run_id, row, text, item_state_after(ItemEvent::Fail)));
    }
    return commit(tx);
}

Result<std::vector<model::Collection>> item_collection_data(sqlite::Connection& conn,
                                                            const std::string& run_id,
                                                            const std::string& item_key) {
    QM_TRY(auto texts,
           select_all(conn,
                      "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run AND "
                      "m.collection=c.key WHERE m.run=?1 AND m.item=?2 ORDER BY c.key",
                      sqlite::columns<std::string>, run_id, item_key));
    std::vector<model::Collection> collections;
    collections.reserve(texts.size());
    for (const auto& data : texts) {
        QM_TRY(auto collection, codec::parse_collection(data));
        collections.push_back(std::move(collection));
    }
    return collections;
}

namespace {

// stage_item inside the caller's transaction.
Result<void> write_stage(sqlite::Connection& conn, const std::string& run_id,
                         const ItemRecord& item) {
    std::optional<std::string> meta;
    if (item.meta) {
        QM_TRY(meta, codec::write_message_meta(*item.meta));
    }
    const auto& fingerprint = item.fingerprint;
    auto size = static_cast<std::int64_t>(item.payload  ? item.payload->size()
                                          : fingerprint ? fingerprint->size
                                                        : 0);
    auto attachments = static_cast<std::int64_t>(item.attachments);
    std::optional<sqlite::ByteView> digest;
    if (fingerprint)
        digest = sqlite::ByteView(fingerprint->digest);
    std::optional<std::string> revision = fingerprint ? fingerprint->revision : std::nullopt;
    // Content this attempt read from here (or reads from here as it goes, its payload absent)
    // is here already, staged with the same fingerprint: written again, a large message would
    // pass through the log and the file once more on every resumed attempt.
    std::optional<std::int64_t> kept;  // 1 when the content kept is in a file of its own
    const std::uint64_t content_size = item.payload  ? item.payload->size()
                                       : item.staged ? item.staged->size
                                                     : 0;
    if (item.staged && fingerprint && item.staged->size == content_size &&
        fingerprint->size == content_size) {
        QM_TRY(kept,
               select_optional(conn,
                               "SELECT s.file IS NOT NULL FROM staged s JOIN items i ON "
                               "i.run=s.run AND i.key=s.item WHERE s.run=?1 AND s.item=?2 "
                               "AND COALESCE(s.size,length(s.payload))=?3 AND i.digest=?4",
                               sqlite::columns<std::int64_t>, run_id, item.key, size, digest));
    }
    QM_CHECK(execute(conn,
                     "UPDATE items SET meta=?3,uid=?4,size=?5,attachments=?6,digest=?7,"
                     "source_rev=?8 WHERE run=?1 AND key=?2",
                     run_id, item.key, meta, item.uid, size, attachments, digest, revision));
    if (kept)
        return *kept != 0 ? Result<void>{} : keep_staged(conn, item.staged->size);
    QM_CHECK(write_staged(conn, run_id, item.key, item.payload));
    return {};
}

// finish_item inside the caller's transaction, for a row the table lets take the outcome's step
// (a row the run no longer has gets nothing); answers the size of the content released.
Result<std::int64_t> write_outcome(sqlite::Connection& conn, const std::string& run_id,
                                   const std::string& item_key, const ItemOutcome& outcome) {
    QM_TRY(const bool held,
           check_step(conn, run_id, item_key, outcome ? ItemEvent::Fail : ItemEvent::Verify));
    if (!held)
        return 0;
    if (outcome) {
        QM_CHECK(execute(conn, "UPDATE items SET state=?4,error=?3 WHERE run=?1 AND key=?2", run_id,
                         item_key, *outcome, item_state_after(ItemEvent::Fail)));
        return 0;
    }
    QM_CHECK(execute(conn,
                     "UPDATE items SET state=?3,payload=NULL,meta=NULL,error=NULL WHERE "
                     "run=?1 AND key=?2",
                     run_id, item_key, item_state_after(ItemEvent::Verify)));
    return write_staged(conn, run_id, item_key, std::nullopt);
}

// record_receipt inside the caller's transaction.
Result<void> write_receipt(sqlite::Connection& conn, const std::string& run_id,
                           const ItemRecord& item) {
    QM_TRY(const bool held, check_receipt(conn, run_id, item.key, item.target.has_value()));
    if (!held)
        return {};
    std::optional<std::string> target;
    if (item.target) {
        QM_TRY(target, codec::write_remote_ref(*item.target));
    }
    std::int64_t present = item.present ? 1 : 0;
    return execute(conn, "UPDATE items SET target=?3,present=?4 WHERE run=?1 AND key=?2", run_id,
                   item.key, target, present);
}

// write_receipt of a receipt that ends the item's import in flight, in the same statement.
Result<void> record_landed(sqlite::Connection& conn, const std::string& run_id,
                           const ItemRecord& item) {
    QM_TRY(const bool held, check_receipt(conn, run_id, item.key, true));
    if (!held)
        return {};
    QM_TRY(auto target, codec::write_remote_ref(*item.target));
    std::int64_t present = item.present ? 1 : 0;
    return execute(conn,
                   "UPDATE items SET target=?3,present=?4,in_flight=0 WHERE run=?1 AND key=?2",
                   run_id, item.key, target, present);
}

}  // namespace

Result<void> stage_item(sqlite::Connection& conn, const std::string& run_id,
                        const ItemRecord& item) {
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(write_stage(conn, run_id, item));
    return commit(tx);
}

Result<void> record_receipt(sqlite::Connection& conn, const std::string& run_id,
                            const ItemRecord& item) {
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(write_receipt(conn, run_id, item));
    return commit(tx);
}

namespace {

// stage_for_import of one item inside the caller's transaction, without the run's state.
Result<StagedItem> write_import_stage(sqlite::Connection& conn, const std::string& run_id,
                                      const ItemRecord& item,
                                      const std::optional<ReceiptQuery>& search) {
    StagedItem out;
    QM_TRY(auto marked,
           select_optional(
               conn,
               "SELECT in_flight,sent_to,state,target IS NOT NULL FROM items WHERE run=?1 "
               "AND key=?2",
               sqlite::columns<std::int64_t, std::optional<std::string>, std::string, std::int64_t>,
               run_id, item.key));
    out.import_in_flight = marked && std::get<0>(*marked) != 0;
    if (marked && std::get<1>(*marked)) {
        QM_TRY(out.sent_to, codec::parse_remote_ref(*std::get<1>(*marked)));
        QM_TRY(auto took,
               select_optional(conn,
                               "SELECT 1 FROM items i JOIN taken_moves t ON t.run=i.run AND "
                               "t.item=i.key WHERE i.run=?1 AND i.key=?2 AND i.present=1 AND "
                               "i.target IS NOT NULL",
                               sqlite::columns<std::int64_t>, run_id, item.key));
        out.took_moved_copy = took.has_value();
    }
    const std::string stored(marked ? std::get<2>(*marked) : stored_item_state(ItemState::Listed));
    QM_CHECK(write_stage(conn, run_id, item));
    if (item.target) {
        // A copy adopted before staging is the item's receipt from here on; for a receipt of an
        // earlier attempt this writes what the row holds.
        QM_CHECK(record_landed(conn, run_id, item));
    } else if (search) {
        QM_TRY(out.adopted, earlier_receipt(conn, *search));
        if (out.adopted) {
            ItemRecord received{item.key,     item.kind,    item.source,
                                std::nullopt, std::nullopt, std::nullopt,
                                out.adopted,  true,         0};
            QM_CHECK(record_landed(conn, run_id, received));
        }
    }
    // A receipt written here ends the mark (record_landed).
    const bool receipt = (marked && std::get<3>(*marked) != 0) || item.target || out.adopted;
    const auto state = item_state_of(stored, receipt, out.import_in_flight && !receipt);
    if (!state)
        return std::unexpected(invalid_record());
    out.state = *state;
    return out;
}

}  // namespace

Result<StagedItem> stage_for_import(sqlite::Connection& conn, const std::string& run_id,
                                    const ItemRecord& item,
                                    const std::optional<std::string>& verified,
                                    const std::optional<ReceiptQuery>& search) {
    QM_TRY(auto tx, begin(conn));
    std::int64_t released = 0;
    if (verified) {
        QM_TRY(released, write_outcome(conn, run_id, *verified, std::nullopt));
    }
    QM_TRY(auto out, write_import_stage(conn, run_id, item, search));
    QM_TRY(out.run, run_state(conn, run_id));
    QM_CHECK(commit(tx));
    QM_CHECK(settle_release(conn, released));
    return out;
}

Result<std::vector<StagedItem>> stage_batch(
    sqlite::Connection& conn, const std::string& run_id, const std::vector<ItemRecord>& items,
    const std::optional<std::string>& verified,
    const std::vector<std::optional<ReceiptQuery>>& searches) {
    QM_TRY(auto tx, begin(conn));
    std::int64_t released = 0;
    if (verified) {
        QM_TRY(released, write_outcome(conn, run_id, *verified, std::nullopt));
    }
    std::vector<StagedItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::optional<ReceiptQuery> none;
        QM_TRY(auto staged, write_import_stage(conn, run_id, items[i],
                                               i < searches.size() ? searches[i] : none));
        out.push_back(std::move(staged));
    }
    QM_TRY(auto state, run_state(conn, run_id));
    for (auto& staged : out)
        staged.run = state;
    QM_CHECK(commit(tx));
    QM_CHECK(settle_release(conn, released));
    return out;
}

Result<void> mark_in_flight(sqlite::Connection& conn, const std::string& run_id,
                            const std::vector<SentImport>& imports) {
    QM_TRY(auto tx, begin(conn));
    for (const auto& sent : imports) {
        QM_TRY(const bool held, check_step(conn, run_id, sent.key, ItemEvent::Send));
        if (!held)
            continue;
        QM_TRY(auto folder, codec::write_remote_ref(sent.folder));
        QM_CHECK(execute(conn, "UPDATE items SET in_flight=1,sent_to=?3 WHERE run=?1 AND key=?2",
                         run_id, sent.key, folder));
    }
    return commit(tx);
}

Result<void> not_landed(sqlite::Connection& conn, const std::string& run_id,
                        const std::vector<std::string>& item_keys) {
    QM_TRY(auto tx, begin(conn));
    for (const auto& key : item_keys) {
        QM_TRY(const bool held, check_step(conn, run_id, key, ItemEvent::NotLanded));
        if (!held)
            continue;
        // The folder it was sent to stays: a look for a copy there is still the right one.
        QM_CHECK(
            execute(conn, "UPDATE items SET in_flight=0 WHERE run=?1 AND key=?2", run_id, key));
    }
    return commit(tx);
}

Result<RunStateInfo> record_import(sqlite::Connection& conn, const std::string& run_id,
                                   const ItemRecord& item) {
    return record_imports(conn, run_id, std::span(&item, 1));
}

// A receipt whose destination copy is gone would otherwise fail the item at every attempt:
// the engine never imports an item that has a receipt. Only this run's row changes; other runs'
// records stay as they were. The gone copy is remembered for this item, so that the search for
// an earlier run's receipt does not hand it back.
Result<void> clear_receipt(sqlite::Connection& conn, const std::string& run_id,
                           const std::string& item_key, const model::RemoteRef& gone) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(const bool held_row, check_step(conn, run_id, item_key, ItemEvent::LoseCopy));
    if (!held_row)
        return commit(tx);
    // A copied row holds its receipt.
    QM_TRY(const auto held, select_one(conn, "SELECT target FROM items WHERE run=?1 AND key=?2",
                                       sqlite::columns<std::string>, run_id, item_key));
    // A receipt recorded since the read-back names another copy and stays.
    auto target = codec::parse_remote_ref(held);
    if (target && !contracts::identity::same_object(*target, gone))
        return commit(tx);
    QM_CHECK(execute(conn, "INSERT INTO gone_receipts(run,item,target) VALUES(?1,?2,?3)", run_id,
                     item_key, held));
    QM_CHECK(execute(conn, "UPDATE items SET target=NULL,present=0 WHERE run=?1 AND key=?2", run_id,
                     item_key));
    return commit(tx);
}

Result<void> finish_item(sqlite::Connection& conn, const std::string& run_id,
                         const std::string& item_key, const ItemOutcome& outcome) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(auto released, write_outcome(conn, run_id, item_key, outcome));
    QM_CHECK(commit(tx));
    return settle_release(conn, released);
}

Result<RunStateInfo> record_imports(sqlite::Connection& conn, const std::string& run_id,
                                    std::span<const ItemRecord> items) {
    QM_TRY(auto tx, begin(conn));
    for (const auto& item : items) {
        if (item.target) {
            QM_CHECK(record_landed(conn, run_id, item));
        } else {
            QM_CHECK(write_receipt(conn, run_id, item));
        }
    }
    QM_TRY(auto state, run_state(conn, run_id));
    QM_CHECK(commit(tx));
    return state;
}

Result<void> verify_items(sqlite::Connection& conn, const std::string& run_id,
                          const std::vector<std::string>& item_keys) {
    QM_TRY(auto tx, begin(conn));
    std::int64_t released = 0;
    for (const auto& key : item_keys) {
        QM_TRY(auto freed, write_outcome(conn, run_id, key, std::nullopt));
        released += freed;
    }
    QM_CHECK(commit(tx));
    return settle_release(conn, released);
}

}  // namespace quillmere::migration::journal::ops
