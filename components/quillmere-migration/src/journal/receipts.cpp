// Searches for a copy that this application already made of an item, in other runs.
#include <algorithm>

#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// One parsed row of an earlier copy. The run is kept because memberships are stored per run, so
// the folders of the copy have to be looked up under the run that made it, not the current one.
struct Candidate {
    std::int64_t run;
    model::Plan plan;
    model::RemoteRef source;
    model::RemoteRef target;
};

// A candidate row: run, source, target and the run's plan, as stored.
constexpr auto kCandidateColumns =
    sqlite::columns<std::int64_t, std::string, std::string, std::string>;
using CandidateRow = sqlite::mapped_t<decltype(kCandidateColumns)>;
// The same with the copy's fingerprint (size, digest, source_rev) and its attachment count.
constexpr auto kCopyColumns =
    sqlite::columns<std::int64_t, std::string, std::string, std::string, std::int64_t,
                    std::optional<sqlite::Bytes>, std::optional<std::string>, std::int64_t>;

// Parses a candidate row.
Result<Candidate> read_candidate(const CandidateRow& row, std::string_view key) {
    // The three texts are all strings, so the compiler cannot notice a swap: each SELECT that
    // feeds this must give source, target, plan in this order. A text that does not parse ends the
    // caller's search with an error instead of skipping the row.
    const auto& [run, source_text, target_text, plan_text] = row;
    QM_TRY(auto plan, codec::parse_plan(plan_text));
    QM_TRY(auto source, codec::parse_item_source(source_text, key));
    QM_TRY(auto target, codec::parse_remote_ref(target_text));
    return Candidate{run, std::move(plan), std::move(source), std::move(target)};
}

// An equal item key is not enough to reuse a copy, so the row must also come from a run with the
// same plan accounts and the same source object. The last test drops a row whose target lies in
// another account than its own plan's target.
bool same_accounts(const Candidate& c, const model::LocalId& plan_source,
                   const model::LocalId& plan_target, const model::RemoteRef& source) {
    return c.plan.source == plan_source && c.plan.target == plan_target &&
           c.source.account_id == source.account_id && c.source.remote_id == source.remote_id &&
           c.target.account_id == c.plan.target;
}

// Compares account and remote id and ignores whatever else a reference carries. An empty optional
// names nothing, so a collection or row without a target never matches.
bool names(const std::optional<model::RemoteRef>& target, const model::RemoteRef& wanted) {
    return target && target->account_id == wanted.account_id &&
           target->remote_id == wanted.remote_id;
}

// Takes ?1 as run and ?2 as item key. Collection keys are matched within one run, so both values
// must come from the same item row; an earlier run's row needs its own run and its own key. No
// order is asked for, so callers must not rely on one.
constexpr std::string_view kMembershipCollections =
    "SELECT c.data FROM collections c JOIN memberships m ON m.run=c.run AND m.collection=c.key\n"
    "                     WHERE m.run=?1 AND m.item=?2";

// The folders `key` of `run` was filed in at the destination.
Result<std::vector<model::RemoteRef>> placed_folders(sqlite::Connection& conn, std::int64_t run,
                                                     const std::string& key) {
    QM_TRY(auto texts,
           select_all(conn, kMembershipCollections, sqlite::columns<std::string>, run, key));
    std::vector<model::RemoteRef> placed;
    for (const auto& data : texts) {
        QM_TRY(auto collection, codec::parse_collection(data));
        // A collection can be recorded without a target, and then it gives no folder to report.
        if (collection.target)
            placed.push_back(std::move(*collection.target));
    }
    return placed;
}

// A message that moved at the source between runs under a new id has no earlier row of its
// own: it is the verified row of another run with its listed identity, size and digest, as
// this run read them, whose id this run's listings no longer name (one still named is a
// look-alike beside it) and whose copy no other item of the run holds (one earlier row goes to
// one item). Its read-back checks the copy by its digest.
Result<std::optional<EarlierCopy>> moved_earlier_copy(sqlite::Connection& conn,
                                                      const ReceiptQuery& query,
                                                      const std::vector<model::RemoteRef>& gone) {
    // With no other run the self-join below could match nothing, so a first run is spared it.
    QM_TRY(const auto others, select_optional(conn, "SELECT 1 FROM runs WHERE id<>?1 LIMIT 1",
                                              sqlite::columns<std::int64_t>, query.run_id));
    if (!others)
        return std::optional<EarlierCopy>{};
    // Here i is this item's row and e a row of another run that agrees in kind, uid, size and
    // digest. SQL equality is never true for NULL, so an item missing one of these finds nothing.
    // The newest run comes first and rowid settles ties, which keeps the choice the same on each
    // call.
    QM_TRY(auto rows,
           select_all(conn,
                      item_sql<"SELECT e.run,e.key,e.source,e.target,r.plan,e.size,e.digest,"
                               "e.source_rev,e.attachments FROM items i JOIN items e ON "
                               "e.kind=i.kind AND e.uid=i.uid AND e.size=i.size AND "
                               "e.digest=i.digest JOIN runs r ON r.id=e.run WHERE i.run=?1 AND "
                               "i.key=?2 AND i.kind=?3 AND e.run<>i.run AND e.state={verified} "
                               "AND e.target IS NOT NULL AND NOT EXISTS(SELECT 1 FROM items x "
                               "WHERE x.run=i.run AND x.key=e.key) ORDER BY e.run DESC,e.rowid">,
                      sqlite::columns<std::int64_t, std::string, std::string, std::string,
                                      std::string, std::int64_t, std::optional<sqlite::Bytes>,
                                      std::optional<std::string>, std::int64_t>,
                      query.run_id, query.item_key,
                      std::string(model::data_kind_text(model::DataKind::Mail))));
    for (const auto& [run, key, source_text, target_text, plan_text, size, digest, revision,
                      attachments] : rows) {
        QM_TRY(auto candidate,
               read_candidate(CandidateRow{run, source_text, target_text, plan_text}, key));
        // The source's remote id is left out on purpose: a moved message has a new one, so
        // same_accounts would turn down exactly the rows wanted here.
        if (candidate.plan.source != query.plan_source ||
            candidate.plan.target != query.plan_target ||
            candidate.source.account_id != query.source.account_id ||
            candidate.target.account_id != candidate.plan.target)
            continue;
        if (std::ranges::any_of(gone, [&](const model::RemoteRef& ref) {
                return contracts::identity::same_object(ref, candidate.target);
            }))
            continue;
        // Two items of this run can share uid, size and digest and so find the same earlier rows.
        // If the first already holds copy T, the second passes over T here and goes on to the next
        // row, if there is one.
        QM_TRY(const bool held, receipt_of_another_item(conn, query.run_id, query.item_key,
                                                        model::DataKind::Mail, candidate.target));
        if (held)
            continue;
        // Stricter than earlier_copy, which accepts a copy without a fingerprint. This match rests
        // on content and not on the item's key, so a row whose fingerprint is absent or unreadable
        // cannot be used.
        auto fingerprint = make_fingerprint(size, digest, revision);
        if (!fingerprint || !*fingerprint)
            continue;
        // The count is raised to at least 0 before the cast, since -1 as an unsigned 64-bit value
        // would be 18446744073709551615. The target is moved out here, so the checks that read it
        // have to stay above.
        EarlierCopy copy{std::move(candidate.target), std::move(*fingerprint),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(attachments, 0))};
        // The key is the earlier row's, not query.item_key: the other run filed the message under
        // its old key.
        QM_TRY(copy.placed, placed_folders(conn, run, key));
        return std::optional<EarlierCopy>(std::move(copy));
    }
    return std::optional<EarlierCopy>{};
}

}  // namespace

// Goes through the other runs' rows for the same key, newest first, and returns the first one that
// passes. For mail a copy in any folder will do; for other kinds it must be in the destination
// collection. Only when no row passes does mail fall back to the search by content. An empty
// optional means that no copy was found, which is not an error.
Result<std::optional<EarlierCopy>> earlier_copy(sqlite::Connection& conn,
                                                const ReceiptQuery& query) {
    // Copies that this run's read-back found gone are not adopted again.
    std::vector<model::RemoteRef> gone;
    {
        QM_TRY(auto texts,
               select_all(conn, "SELECT target FROM gone_receipts WHERE run=?1 AND item=?2",
                          sqlite::columns<std::string>, query.run_id, query.item_key));
        for (const auto& text : texts)
            if (auto ref = codec::parse_remote_ref(text))
                gone.push_back(std::move(*ref));
    }
    // Having a target is all this asks of a row's state, while the search for moved messages also
    // wants it verified. The other runs are not limited to lower run ids.
    QM_TRY(auto rows,
           select_all(conn,
                      "SELECT i.run,i.source,i.target,r.plan,i.size,i.digest,i.source_rev,"
                      "i.attachments FROM items i JOIN runs r ON r.id=i.run WHERE i.key=?1 "
                      "AND i.run<>?2 AND i.target IS NOT NULL ORDER BY i.run DESC",
                      kCopyColumns, query.item_key, query.run_id));
    for (const auto& row : rows) {
        const auto& [run, source_text, target_text, plan_text, size, digest, revision,
                     attachments] = row;
        QM_TRY(
            auto candidate,
            read_candidate(CandidateRow{run, source_text, target_text, plan_text}, query.item_key));
        if (!same_accounts(candidate, query.plan_source, query.plan_target, query.source))
            continue;
        // A copy found gone rules out that row only. An older run may have made a different copy
        // of the same item, so the loop goes on.
        if (std::ranges::any_of(gone, [&](const model::RemoteRef& ref) {
                return contracts::identity::same_object(ref, candidate.target);
            }))
            continue;
        // A fingerprint that does not read only costs the reading of the source again.
        auto fingerprint = make_fingerprint(size, digest, revision);
        // An unreadable fingerprint becomes an empty one, so the copy is still offered. Afterwards
        // candidate.target is moved from and only candidate.run may still be used.
        EarlierCopy copy{std::move(candidate.target),
                         fingerprint ? std::move(*fingerprint) : std::nullopt,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(attachments, 0))};
        QM_TRY(auto texts, select_all(conn, kMembershipCollections, sqlite::columns<std::string>,
                                      candidate.run, query.item_key));
        std::vector<model::Collection> collections;
        for (const auto& data : texts) {
            QM_TRY(auto collection, codec::parse_collection(data));
            collections.push_back(std::move(collection));
        }
        // Mail is accepted wherever it was filed, and placed tells the caller which folders
        // already hold it. For other kinds placed stays empty.
        if (query.kind == model::DataKind::Mail) {
            for (auto& collection : collections)
                if (collection.target)
                    copy.placed.push_back(std::move(*collection.target));
            return std::optional<EarlierCopy>(std::move(copy));
        }
        // A copy in another collection does not count. If run 5 put the item in collection A and
        // run 3 in B, a query for B passes over run 5 and returns the copy of run 3.
        for (const auto& collection : collections) {
            if (names(collection.target, query.destination_collection))
                return std::optional<EarlierCopy>(std::move(copy));
        }
    }
    if (query.kind == model::DataKind::Mail)
        return moved_earlier_copy(conn, query, gone);
    return std::optional<EarlierCopy>{};
}

// Finds the folders in which the newest other run that recorded this copy had filed it. An empty
// optional means that no such run was found; an empty list means that one was, but without a
// folder that has a target. Callers need to keep the two apart.
Result<std::optional<std::vector<model::RemoteRef>>> earlier_placement(
    sqlite::Connection& conn, const ReceiptQuery& query, const model::RemoteRef& copy) {
    // Every other run's rows are read: on a profile of one run, none.
    QM_TRY(const auto others, select_optional(conn, "SELECT 1 FROM runs WHERE id<>?1 LIMIT 1",
                                              sqlite::columns<std::int64_t>, query.run_id));
    if (!others)
        return std::optional<std::vector<model::RemoteRef>>{};
    // The id as a substring picks the rows to parse; the parsed receipt decides.
    std::string kind_text(model::data_kind_text(query.kind));
    // The search for id 12 also brings in a row whose target holds 123; names() below discards it.
    QM_TRY(auto rows,
           select_all(
               conn,
               "SELECT i.run,i.key,i.source,i.target,r.plan FROM items i JOIN "
               "runs r ON r.id=i.run WHERE i.run<>?1 AND i.kind=?2 AND "
               "i.target IS NOT NULL AND instr(i.target,?3)>0 ORDER BY i.run DESC",
               sqlite::columns<std::int64_t, std::string, std::string, std::string, std::string>,
               query.run_id, kind_text, copy.remote_id));
    std::optional<std::int64_t> newest;
    std::vector<model::RemoteRef> placed;
    for (const auto& [run, key, source_text, target_text, plan_text] : rows) {
        // Rows are sorted by run, newest first, so the first row of an older run ends the search.
        // With rows of runs 7, 7 and 5 and a match in the first, the second row of 7 is still read
        // and 5 is not. If neither row of 7 matches, newest stays unset and 5 gets its turn.
        if (newest && run != *newest)
            break;
        QM_TRY(auto candidate,
               read_candidate(CandidateRow{run, source_text, target_text, plan_text}, key));
        // Any message of the source account: a move there may have given it another id.
        if (candidate.plan.source != query.plan_source ||
            candidate.plan.target != query.plan_target ||
            candidate.source.account_id != query.source.account_id ||
            !names(candidate.target, copy))
            continue;
        // Set only after the checks, so that a run with mere substring hits does not hide an older
        // run that really has the copy. Several items of that run may hold it; their folders are
        // joined and one may appear twice.
        newest = run;
        QM_TRY(auto texts,
               select_all(conn, kMembershipCollections, sqlite::columns<std::string>, run, key));
        for (const auto& data : texts) {
            QM_TRY(auto collection, codec::parse_collection(data));
            if (collection.target)
                placed.push_back(std::move(*collection.target));
        }
    }
    if (!newest)
        return std::optional<std::vector<model::RemoteRef>>{};
    return std::optional<std::vector<model::RemoteRef>>(std::move(placed));
}

// Follows the same rules as earlier_copy, including the search for moved mail, and gives back only
// the reference, without fingerprint or folders.
Result<std::optional<model::RemoteRef>> earlier_receipt(sqlite::Connection& conn,
                                                        const ReceiptQuery& query) {
    QM_TRY(auto copy, earlier_copy(conn, query));
    if (!copy)
        return std::optional<model::RemoteRef>{};
    return std::optional<model::RemoteRef>(std::move(copy->target));
}

// Looks for proof that this exact event content was already written to the given destination event
// and calendar. Unlike the other searches it includes the current run, and it takes only rows no
// longer marked present.
Result<std::optional<model::RemoteRef>> earlier_calendar_receipt(
    sqlite::Connection& conn, const CalendarReceiptQuery& query) {
    // The staged bytes must be equal to the query's. A payload kept in the row is compared
    // directly; one kept in a file is compared by length and SHA-256, so the file need not be
    // opened. AND binds tighter than OR in SQL, which makes these two separate cases.
    QM_TRY(
        auto rows,
        select_all(conn,
                   "SELECT i.run,i.source,i.target,r.plan FROM items i JOIN runs r ON r.id=i.run\n"
                   "                 WHERE i.key=?1 AND i.run<=?2 AND i.kind='calendar' AND "
                   "i.present=0\n"
                   "                 AND i.target IS NOT NULL AND EXISTS(SELECT 1 FROM staged s "
                   "WHERE s.run=i.run AND s.item=i.key AND (s.file IS NULL AND s.payload=?3 OR "
                   "s.file IS NOT NULL AND s.size=length(?3) AND s.digest=?4)) ORDER BY i.run DESC",
                   kCandidateColumns, query.item_key, query.run_id, sqlite::ByteView(query.staged),
                   sqlite::ByteView(contracts::support::sha256(query.staged))));
    for (const auto& row : rows) {
        QM_TRY(auto candidate, read_candidate(row, query.item_key));
        if (!same_accounts(candidate, query.plan_source, query.plan_target, query.source))
            continue;
        if (!names(candidate.target, query.destination_event))
            continue;

        // The event alone does not settle it: the same run must also have filed the item in the
        // destination calendar. If not, older rows are tried.
        QM_TRY(auto texts, select_all(conn, kMembershipCollections, sqlite::columns<std::string>,
                                      candidate.run, query.item_key));
        for (const auto& data : texts) {
            QM_TRY(auto collection, codec::parse_collection(data));
            if (collection.kind == model::DataKind::Calendar &&
                names(collection.target, query.destination_calendar))
                return std::optional<model::RemoteRef>(std::move(candidate.target));
        }
    }
    return std::optional<model::RemoteRef>{};
}

// Tells whether a different item of the same run and kind already holds this copy. The targets are
// parsed and compared by account and id, because the stored texts may differ in other parts. The
// item's own row is left out, so its own receipt never counts against it.
Result<bool> receipt_of_another_item(sqlite::Connection& conn, const std::string& run_id,
                                     const std::string& item_key, model::DataKind kind,
                                     const model::RemoteRef& copy) {
    std::string kind_text(model::data_kind_text(kind));
    QM_TRY(auto texts, select_all(conn,
                                  "SELECT target FROM items WHERE run=?1 AND key<>?2 AND kind=?3 "
                                  "AND target IS NOT NULL",
                                  sqlite::columns<std::string>, run_id, item_key, kind_text));
    for (const auto& data : texts) {
        QM_TRY(auto held, codec::parse_remote_ref(data));
        if (names(held, copy))
            return true;
    }
    return false;
}

// Collects the folders of the other mail items in this run that hold the same copy. The result is
// empty when the copy is not shared, and a folder appears twice if two such items are in it.
Result<std::vector<model::RemoteRef>> folders_sharing_receipt(sqlite::Connection& conn,
                                                              const std::string& run_id,
                                                              const std::string& item_key,
                                                              const model::RemoteRef& copy) {
    std::string kind_text(model::data_kind_text(model::DataKind::Mail));
    QM_TRY(auto rows,
           select_all(conn,
                      "SELECT key, target FROM items WHERE run=?1 AND key<>?2 AND "
                      "kind=?3 AND target IS NOT NULL",
                      sqlite::columns<std::string, std::string>, run_id, item_key, kind_text));
    std::vector<model::RemoteRef> folders;
    for (const auto& [key, data] : rows) {
        QM_TRY(auto held, codec::parse_remote_ref(data));
        if (!names(held, copy))
            continue;
        QM_TRY(auto texts,
               select_all(conn, kMembershipCollections, sqlite::columns<std::string>, run_id, key));
        for (const auto& text : texts) {
            QM_TRY(auto collection, codec::parse_collection(text));
            if (collection.target)
                folders.push_back(std::move(*collection.target));
        }
    }
    return folders;
}

// The collections of the rows the item took its copy from (taken_moves), as each was listed,
// that are not the item's own: the folders the copy was placed in for them.
Result<std::vector<model::Collection>> taken_folders(sqlite::Connection& conn,
                                                     const std::string& run_id,
                                                     const std::string& item_key) {
    // The outer json_each gives one row per taker, the inner one a row per collection key in its
    // 'in' list. DISTINCT is needed because takers can overlap: with lists [a,b] and [b,c] and the
    // item itself in a, the result is b and c.
    QM_TRY(auto rows,
           select_all(conn,
                      "SELECT DISTINCT c.key,c.data FROM taken_moves t JOIN items i ON "
                      "i.run=t.run AND i.key=t.item,json_each(t.takers) w,json_each(json_extract("
                      "w.value,'$.in')) g JOIN collections c ON c.run=t.run AND c.key=g.value "
                      "WHERE t.run=?1 AND t.item=?2 AND i.present=1 AND i.target IS NOT NULL AND "
                      "NOT EXISTS(SELECT 1 FROM memberships m WHERE m.run=t.run AND "
                      "m.item=t.item AND m.collection=g.value) ORDER BY c.key",
                      sqlite::columns<std::string, std::string>, run_id, item_key));
    std::vector<model::Collection> folders;
    for (auto& [key, data] : rows) {
        QM_TRY(auto collection, codec::parse_collection(data));
        folders.push_back(std::move(collection));
    }
    return folders;
}

// The mark of a move under way is a taker of the item's own row (taken_moves) that names the
// collection it goes into as well: the folders it was in before and after the move, so that
// kSameMessage tells look-alikes apart as before, and those it leaves.
Result<void> begin_copy_refile(sqlite::Connection& conn, const std::string& run_id,
                               const std::string& item_key, const std::string& collection_key,
                               const std::vector<std::string>& leaving) {
    // The mark and the membership changes share one transaction, so that the item is not seen in
    // its new folders without the mark that says what is still to be moved.
    QM_TRY(auto tx, begin(conn));
    // Takers without 'into' are carried over and an older mark is dropped, so an item has at most
    // one move under way. For an item in a and b that leaves a for c, the mark is 'in' [a,b,c] and
    // 'into' c. The leaving keys are added by name, so they are included even if their memberships
    // are already deleted. The json() call keeps each taker an object; plain text would be stored
    // as a quoted string.
    QM_CHECK(execute(
        conn,
        "INSERT OR REPLACE INTO taken_moves(run,item,takers) SELECT ?1,?2,json_group_array(json("
        "w)) FROM (SELECT w.value AS w FROM taken_moves t,json_each(t.takers) w WHERE t.run=?1 "
        "AND t.item=?2 AND json_extract(w.value,'$.into') IS NULL UNION ALL SELECT "
        "json_object('row',i.rowid,'in',(SELECT json_group_array(value) FROM (SELECT value FROM "
        "json_each(?4) UNION SELECT m.collection FROM memberships m WHERE m.run=i.run AND "
        "m.item=i.key UNION SELECT ?3)),'into',?3) FROM items i WHERE i.run=?1 AND i.key=?2)",
        run_id, item_key, collection_key, codec::write_text_list(leaving)));
    for (const auto& key : leaving)
        QM_CHECK(execute(conn, "DELETE FROM memberships WHERE run=?1 AND item=?2 AND collection=?3",
                         run_id, item_key, key));
    // An existing membership is kept with its place. A new one goes last: if 2 is the highest seq
    // left it gets 3, and if none is left it gets 1.
    QM_CHECK(execute(conn,
                     "INSERT OR IGNORE INTO memberships(run,item,collection,seq) VALUES(?1,?2,?3,"
                     "(SELECT COALESCE(MAX(seq),0)+1 FROM memberships WHERE run=?1 AND item=?2))",
                     run_id, item_key, collection_key));
    return commit(tx);
}

// Removes the mark and leaves the memberships as begin_copy_refile set them. Takers without 'into'
// record copies taken from other rows and must survive, because taken_folders still reads them.
Result<void> end_copy_refile(sqlite::Connection& conn, const std::string& run_id,
                             const std::string& item_key) {
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(execute(conn,
                     "UPDATE taken_moves SET takers=(SELECT json_group_array(json(w.value)) FROM "
                     "json_each(takers) w WHERE json_extract(w.value,'$.into') IS NULL) WHERE "
                     "run=?1 AND item=?2",
                     run_id, item_key));
    // With the mark gone the list may be [], and such a row is deleted. This has to follow the
    // update, which is what empties the list.
    QM_CHECK(execute(conn,
                     "DELETE FROM taken_moves WHERE run=?1 AND item=?2 AND "
                     "json_array_length(takers)=0",
                     run_id, item_key));
    return commit(tx);
}

// Lists the moves that were begun and not ended, rebuilt from the marks and the current
// memberships, so nothing else has to be remembered to carry on with them. Items without a target
// are left out, as they have no copy to move.
Result<std::vector<CopyRefile>> copy_refiles(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto rows,
           select_all(conn,
                      "SELECT t.item,i.target,json_extract(w.value,'$.into'),json_extract(w.value,"
                      "'$.in') FROM taken_moves t JOIN items i ON i.run=t.run AND i.key=t.item,"
                      "json_each(t.takers) w WHERE t.run=?1 AND i.target IS NOT NULL AND "
                      "json_extract(w.value,'$.into') IS NOT NULL ORDER BY t.item",
                      sqlite::columns<std::string, std::string, std::string, std::string>, run_id));
    std::vector<CopyRefile> out;
    for (auto& [key, target_text, into_key, in_text] : rows) {
        QM_TRY(auto target, codec::parse_remote_ref(target_text));
        // Where the move leaves: the folders it was in that the item no longer is.
        QM_TRY(
            auto folders,
            select_all(conn,
                       "SELECT c.key,c.data FROM collections c WHERE c.run=?1 AND (c.key=?3 "
                       "OR (c.key IN (SELECT value FROM json_each(?4)) AND NOT EXISTS(SELECT 1 "
                       "FROM memberships m WHERE m.run=c.run AND m.item=?2 AND "
                       "m.collection=c.key))) ORDER BY c.key",
                       sqlite::columns<std::string, std::string>, run_id, key, into_key, in_text));
        std::optional<model::Collection> into;
        std::vector<model::Collection> leaving;
        for (auto& [collection_key, data] : folders) {
            QM_TRY(auto collection, codec::parse_collection(data));
            if (collection_key == into_key)
                into = std::move(collection);
            else
                leaving.push_back(std::move(collection));
        }
        // A mark whose destination collection has no row in this run yields no entry.
        if (into)
            out.push_back(CopyRefile{std::move(key), std::move(target), std::move(*into),
                                     std::move(leaving)});
    }
    return out;
}

}  // namespace quillmere::migration::journal::ops
