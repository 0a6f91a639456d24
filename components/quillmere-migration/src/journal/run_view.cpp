// A run's view and its failed items, computed from the journal on every request.
#include <array>

#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

constexpr std::array<model::DataKind, 4> kKindOrder = {
    model::DataKind::Mail, model::DataKind::Calendar, model::DataKind::Contacts,
    model::DataKind::Tasks};

Result<std::uint64_t> count(const sqlite::Statement& stmt, int index) {
    QM_TRY(auto value, integer(stmt, index));
    if (value < 0)
        return std::unexpected(progress_error());
    return static_cast<std::uint64_t>(value);
}

// One pass over the covering index item_counts: the view is read at every progress poll, and
// reading the item rows themselves made each poll cost the whole run's journal.
Result<std::vector<model::KindCounts>> kind_counts(sqlite::Connection& conn,
                                                   const std::string& run_id) {
    QM_TRY(auto stmt,
           prepare(conn,
                   "SELECT kind, COUNT(*), COALESCE(SUM(state='verified'),0), "
                   "COALESCE(SUM(state='verified' AND present=1),0), "
                   "COALESCE(SUM(state='failed'),0), COALESCE(SUM(CASE WHEN state='verified' THEN "
                   "size ELSE 0 END),0), COALESCE(SUM(CASE WHEN state='verified' THEN attachments "
                   "ELSE 0 END),0) FROM items WHERE run=?1 GROUP BY kind",
                   run_id));
    std::vector<model::KindCounts> found;
    for (;;) {
        QM_TRY(bool row, step(stmt));
        if (!row)
            break;
        QM_TRY(auto kind_text, text(stmt, 0));
        // A damaged row's kind counts under none; the engine fails that item on its own.
        auto kind = model::data_kind_from_text(kind_text);
        if (!kind)
            continue;
        model::Counts counts{};
        QM_TRY(counts.total, count(stmt, 1));
        QM_TRY(counts.verified, count(stmt, 2));
        QM_TRY(counts.already_present, count(stmt, 3));
        QM_TRY(counts.failed, count(stmt, 4));
        QM_TRY(counts.bytes, count(stmt, 5));
        QM_TRY(counts.attachments, count(stmt, 6));
        found.push_back(model::KindCounts{*kind, counts});
    }
    std::vector<model::KindCounts> ordered;
    for (auto kind : kKindOrder) {
        model::Counts counts{};
        for (const auto& entry : found) {
            if (entry.kind == kind)
                counts = entry.counts;
        }
        ordered.push_back(model::KindCounts{kind, counts});
    }
    return ordered;
}

void add(model::Counts& sum, const model::Counts& part) {
    sum.total += part.total;
    sum.verified += part.verified;
    sum.already_present += part.already_present;
    sum.failed += part.failed;
    sum.bytes += part.bytes;
    sum.attachments += part.attachments;
}

}  // namespace

Result<model::RunView> load_run_view(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto stmt,
           prepare(conn,
                   "SELECT plan,state,phase,created_at,finished_at,retry_at,detail,"
                   "current_collection,inventory_complete,retry_info FROM runs WHERE id=?1",
                   run_id));
    QM_TRY(bool row, step(stmt));
    if (!row)
        return std::unexpected(progress_error());
    QM_TRY(auto plan_text, text(stmt, 0));
    QM_TRY(auto state, text(stmt, 1));
    QM_TRY(auto phase, text(stmt, 2));
    QM_TRY(auto created_at, integer(stmt, 3));
    QM_TRY(auto finished_at, optional_integer(stmt, 4));
    QM_TRY(auto retry_at, optional_integer(stmt, 5));
    QM_TRY(auto detail, optional_text(stmt, 6));
    QM_TRY(auto current_collection, optional_text(stmt, 7));
    QM_TRY(auto inventory_complete, integer(stmt, 8));
    QM_TRY(auto retry_info_text, optional_text(stmt, 9));

    QM_TRY(auto plan, codec::parse_plan(plan_text));
    std::optional<model::RetryInfo> retry_info;
    if (retry_info_text) {
        QM_TRY(retry_info, codec::parse_retry_info(*retry_info_text));
    }

    model::RunView view{
        .id = run_id,
        .source = plan.source,
        .target = plan.target,
        .state = std::move(state),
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
    };
    QM_TRY(view.kinds, kind_counts(conn, run_id));
    for (const auto& entry : view.kinds)
        add(view.counts, entry.counts);

    QM_TRY(auto collections,
           prepare(conn, "SELECT COALESCE(SUM(done),0),COUNT(*) FROM collections WHERE run=?1",
                   run_id));
    QM_TRY(bool collection_row, step(collections));
    if (!collection_row)
        return std::unexpected(progress_error());
    QM_TRY(view.collections_done, count(collections, 0));
    QM_TRY(view.collections_total, count(collections, 1));

    // A running run inside its retry wait is shown as waiting; the stored state stays.
    if (view.state == run_state::kRunning && view.retry_at && now_seconds() < *view.retry_at)
        view.state = std::string(run_state::kWaiting);
    return view;
}

Result<void> add_note(sqlite::Connection& conn, const std::string& run_id,
                      const std::string& text) {
    return execute(conn, "INSERT OR IGNORE INTO notes(run,text) VALUES(?1,?2)", run_id, text);
}

Result<std::vector<std::string>> notes(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto stmt, prepare(conn, "SELECT text FROM notes WHERE run=?1 ORDER BY rowid", run_id));
    std::vector<std::string> out;
    for (;;) {
        QM_TRY(bool row, step(stmt));
        if (!row)
            return out;
        QM_TRY(auto line, text(stmt, 0));
        out.push_back(std::move(line));
    }
}

Result<std::vector<model::Failure>> failures(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto stmt, prepare(conn,
                              "SELECT kind,source,error FROM items WHERE run=?1 AND state='failed' "
                              "ORDER BY key",
                              run_id));
    struct Row {
        std::string kind, source, error;
    };
    std::vector<Row> rows;
    for (;;) {
        QM_TRY(bool row, step(stmt));
        if (!row)
            break;
        Row r;
        QM_TRY(r.kind, text(stmt, 0));
        QM_TRY(r.source, text(stmt, 1));
        QM_TRY(r.error, text(stmt, 2));
        rows.push_back(std::move(r));
    }
    std::vector<model::Failure> list;
    list.reserve(rows.size());
    for (auto& r : rows) {
        QM_TRY(auto source, codec::parse_remote_ref(r.source));
        list.push_back(
            model::Failure{std::move(r.kind), std::move(source.remote_id), std::move(r.error)});
    }
    return list;
}

}  // namespace quillmere::migration::journal::ops
