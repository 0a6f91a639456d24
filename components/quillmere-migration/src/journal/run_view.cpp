// A run's view and its failed items, computed from the journal on every request.
#include <algorithm>
#include <array>

#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// The order in which a view lists its kinds. A kind left out of this list would be missing from
// the view's kinds and, since the overall counts are summed from those, from the totals too.
constexpr std::array<model::DataKind, 4> kKindOrder = {
    model::DataKind::Mail, model::DataKind::Calendar, model::DataKind::Contacts,
    model::DataKind::Tasks};

// SQLite integers are signed while the view's counts are not. A plain cast would turn a stored -1
// into 18446744073709551615, so a negative value becomes an error and the caller's view fails with
// it.
Result<std::uint64_t> count(std::int64_t value) {
    if (value < 0)
        return std::unexpected(progress_error());
    return static_cast<std::uint64_t>(value);
}

// The counts kept beside the items (item_totals): the view is read at every progress poll,
// and counting the item rows made each poll cost the whole run's journal.
Result<std::vector<model::KindCounts>> kind_counts(sqlite::Connection& conn,
                                                   const std::string& run_id) {
    using I = std::int64_t;
    // The primary key of item_totals is (run,kind), so this reads one small row per kind text
    // however many items the run has. The column order here must match both the type list and the
    // names bound in the loop below.
    QM_TRY(auto rows, select_all(conn,
                                 "SELECT kind,total,verified,already_present,failed,bytes,"
                                 "attachments FROM item_totals WHERE run=?1",
                                 sqlite::columns<std::string, I, I, I, I, I, I>, run_id));
    std::vector<model::KindCounts> ordered;
    // Goes by the fixed order and not by the rows, so each listed kind gets an entry, with zero
    // counts when the run has no items of it. The rows are scanned again for each kind, which
    // stays cheap as there are so few.
    for (auto kind : kKindOrder) {
        model::Counts counts{};
        for (const auto& [kind_text, total, verified, already_present, failed, bytes, attachments] :
             rows) {
            // A damaged row's kind counts under none; the engine fails that item on its own.
            if (model::data_kind_from_text(kind_text) != kind)
                continue;
            // These assign and do not add, as a kind's text has one row per run.
            QM_TRY(counts.total, count(total));
            QM_TRY(counts.verified, count(verified));
            QM_TRY(counts.already_present, count(already_present));
            QM_TRY(counts.failed, count(failed));
            QM_TRY(counts.bytes, count(bytes));
            QM_TRY(counts.attachments, count(attachments));
        }
        ordered.push_back(model::KindCounts{kind, counts});
    }
    return ordered;
}

// Adds field by field, so a count added to model::Counts needs a line here too, or the view's
// overall figure for it stays at zero.
void add(model::Counts& sum, const model::Counts& part) {
    sum.total += part.total;
    sum.verified += part.verified;
    sum.already_present += part.already_present;
    sum.failed += part.failed;
    sum.bytes += part.bytes;
    sum.attachments += part.attachments;
}

}  // namespace

// Puts the view together from the run's row, its item_totals rows and its collections. A plan,
// state, retry information or rounds text that does not read fails the whole view; cancel_run
// avoids those parsers for that reason.
Result<model::RunView> load_run_view(sqlite::Connection& conn, const std::string& run_id) {
    using Text = std::optional<std::string>;
    using Integer = std::optional<std::int64_t>;
    QM_TRY(
        auto row,
        select_one(conn,
                   "SELECT plan,state,phase,created_at,finished_at,retry_at,detail,"
                   "current_collection,inventory_complete,retry_info,rounds FROM runs WHERE id=?1",
                   sqlite::columns<std::string, std::string, std::string, std::int64_t, Integer,
                                   Integer, Text, Text, std::int64_t, Text, Text>,
                   run_id));
    // Bound by position, so these names, the SELECT's columns and the type list have to change
    // together. They refer into the row itself, which lets the texts be moved out of it further
    // down.
    auto& [plan_text, state_text, phase, created_at, finished_at, retry_at, detail,
           current_collection, inventory_complete, retry_info_text, rounds_text] = row;

    QM_TRY(const RunState state, stored_state(state_text));
    QM_TRY(auto plan, codec::parse_plan(plan_text));
    std::optional<model::RetryInfo> retry_info;
    // NULL means that no retry information is kept and leaves the optional empty; text that is
    // there must parse.
    if (retry_info_text) {
        QM_TRY(retry_info, codec::parse_retry_info(*retry_info_text));
    }

    std::optional<model::Rounds> rounds;
    if (rounds_text) {
        QM_TRY(auto kept, codec::parse_rounds(*rounds_text));
        // Rounds are shown only while they go on. A record marked as ended, such as the one the
        // upgrade to version 10 writes for runs with a complete inventory, leaves the view's
        // rounds empty.
        if (!kept.ended) {
            // The record counts the rounds that have ended, while the view shows the one now under
            // way: a stored 2 is shown as round 3. A negative stored number is taken as 0 before
            // the cast, so it shows as round 1.
            const auto ended = static_cast<std::uint64_t>(std::max<std::int64_t>(kept.rounds, 0));
            rounds = model::Rounds{ended + 1, kept.read.size(), kept.folders};
        }
    }

    model::RunView view{
        .id = run_id,
        .source = plan.source,
        .target = plan.target,
        .state = state,
        .phase = std::move(phase),
        .source_email = std::move(plan.source_email),
        .target_email = std::move(plan.target_email),
        .created_at = created_at,
        .finished_at = finished_at,
        .retry_at = retry_at,
        .detail = std::move(detail),
        .retry_info = std::move(retry_info),
        .current_collection = std::move(current_collection),
        .inventory_complete = inventory_complete != 0,
        .counts = {},
        .kinds = {},
        .collections_done = 0,
        .collections_total = 0,
        // The journal knows only what was done; the service adds what is under way.
        .activity = std::nullopt,
        .rounds = std::move(rounds),
        .transfer = std::nullopt,
    };
    // The overall counts are summed from the kinds just read and not queried again, so the total
    // and its parts agree within one view.
    QM_TRY(view.kinds, kind_counts(conn, run_id));
    for (const auto& entry : view.kinds)
        add(view.counts, entry.counts);

    // SUM over no rows is NULL in SQL, which the plain integer column type has no place for, hence
    // the COALESCE; COUNT gives 0 by itself. With three collections, two of them marked done as 1,
    // this yields 2 and 3.
    QM_TRY(auto collections,
           select_one(conn, "SELECT COALESCE(SUM(done),0),COUNT(*) FROM collections WHERE run=?1",
                      sqlite::columns<std::int64_t, std::int64_t>, run_id));
    QM_TRY(view.collections_done, count(std::get<0>(collections)));
    QM_TRY(view.collections_total, count(std::get<1>(collections)));

    // A running run inside its retry wait is shown as waiting; the stored state stays.
    if (view.state == RunState::Running && view.retry_at && now_seconds() < *view.retry_at)
        view.state = RunState::Waiting;
    return view;
}

// The table's primary key is (run,text), so the same words are kept once per run and a repeated
// call changes nothing. OR IGNORE does not cover foreign keys: with those enforced, a note for a
// run that does not exist still fails.
Result<void> add_note(sqlite::Connection& conn, const std::string& run_id,
                      const std::string& text) {
    return execute(conn, "INSERT OR IGNORE INTO notes(run,text) VALUES(?1,?2)", run_id, text);
}

namespace {

// How many of the run's verified items hold a new copy because the one an earlier run made was
// gone: the receipts the run forgot that were another run's receipt of the same item.
Result<std::uint64_t> earlier_copies_made_again(sqlite::Connection& conn,
                                                const std::string& run_id) {
    // The join keeps only forgotten receipts whose item is verified in this run, so an item still
    // pending or failed is not yet told as copied again.
    QM_TRY(auto gone,
           select_all(conn,
                      item_sql<"SELECT g.item,g.target FROM gone_receipts g JOIN items i "
                               "ON i.run=g.run AND i.key=g.item WHERE g.run=?1 AND "
                               "i.state={verified}">,
                      sqlite::columns<std::string, std::string>, run_id));
    // Keys of the items counted so far. An item can have several rows in gone_receipts, which has
    // no key of its own, and must still count once: two matching receipts of one item give 1.
    std::vector<std::string> counted;
    for (const auto& [item, text] : gone) {
        if (std::ranges::find(counted, item) != counted.end())
            continue;
        // A receipt that does not read is passed over, so one damaged text does not cost the run
        // all its notes. The same holds for the other runs' receipts below.
        auto target = codec::parse_remote_ref(text);
        if (!target)
            continue;
        // Looks at every other run's receipt for the same key, whatever that run's state. The
        // partial index item_receipts covers just the rows with a target, which keeps this look-up
        // per item small.
        QM_TRY(auto earlier,
               select_all(
                   conn, "SELECT target FROM items WHERE key=?1 AND run<>?2 AND target IS NOT NULL",
                   sqlite::columns<std::string>, item, run_id));
        // The parsed references are compared, not their texts, so what decides is whether both
        // name the same object.
        const bool made_before = std::ranges::any_of(earlier, [&](const std::string& held) {
            auto ref = codec::parse_remote_ref(held);
            return ref && contracts::identity::same_object(*ref, *target);
        });
        if (made_before)
            counted.push_back(item);
    }
    return static_cast<std::uint64_t>(counted.size());
}

}  // namespace

// The mark that is counted and the note that is shown go into one transaction, so a stop between
// the two cannot leave one without the other.
Result<void> note_deleted_copy(sqlite::Connection& conn, const std::string& run_id,
                               const std::string& item_key, const std::string& text) {
    QM_TRY(auto tx, begin(conn));
    // Selecting the key from items means that an unknown item inserts nothing instead of breaking
    // the foreign key. A second call for the same item meets the primary key and is ignored, so
    // the count does not grow.
    QM_CHECK(execute(conn,
                     "INSERT OR IGNORE INTO trashed_copies(run,item) SELECT run,key FROM "
                     "items WHERE run=?1 AND key=?2",
                     run_id, item_key));
    QM_CHECK(add_note(conn, run_id, text));
    return commit(tx);
}

// Gives the stored notes in the order they were written, then up to two lines worked out here.
// Those two are never stored, so their numbers cannot go stale or pile up as separate notes.
Result<std::vector<std::string>> notes(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto lines, select_all(conn, "SELECT text FROM notes WHERE run=?1 ORDER BY rowid",
                                  sqlite::columns<std::string>, run_id));
    // Counted at every request, so that a run resumed after a stop tells one total.
    // One per item, while look-alikes' notes, which name the message alike, are one line.
    QM_TRY(const auto trashed, select_one(conn, "SELECT count(*) FROM trashed_copies WHERE run=?1",
                                          sqlite::columns<std::int64_t>, run_id));
    if (trashed == 1)
        lines.push_back(
            "1 copy this program made was deleted at the destination and stays in its Trash.");
    else if (trashed > 1)
        lines.push_back(std::to_string(trashed) +
                        " copies this program made were deleted at the destination and stay in "
                        "its Trash.");
    QM_TRY(const auto again, earlier_copies_made_again(conn, run_id));
    if (again == 1)
        lines.push_back("1 copy an earlier run made was gone and was copied again.");
    else if (again > 1)
        lines.push_back(std::to_string(again) +
                        " copies an earlier run made were gone and were copied again.");
    return lines;
}

// Ordered by item key, so that repeated calls list the same failures in the same order. A source
// text that does not parse fails the whole list.
Result<std::vector<model::Failure>> failures(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto rows,
           select_all(conn,
                      item_sql<"SELECT kind,source,error,key FROM items WHERE run=?1 AND "
                               "state={failed} ORDER BY key">,
                      sqlite::columns<std::string, std::string, std::string, std::string>, run_id));
    std::vector<model::Failure> list;
    list.reserve(rows.size());
    for (auto& [kind, source_text, error, key] : rows) {
        QM_TRY(auto source, codec::parse_item_source(source_text, key));
        list.push_back(
            model::Failure{std::move(kind), std::move(source.remote_id), std::move(error)});
    }
    return list;
}

}  // namespace quillmere::migration::journal::ops
