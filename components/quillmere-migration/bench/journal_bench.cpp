// Staging and finishing 10,000 items through the journal, beside a bare SQLite loop that
// makes the same commits (one per statement, WAL with synchronous FULL) on its own file.
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON, then run quillmere-journal-bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "journal/schema.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using migration::journal::MigrationJournal;

// Used by both the journal loop and the bare loop, so that their rates can be divided by each
// other. prepare_run() also takes it as its default, which is why the journal loop finds exactly
// this many pending items.
constexpr int kItems = 10'000;
constexpr std::size_t kPayloadBytes = 2'048;
// 10,000 items are inventoried in 50 pages, 2,000 in 10.
constexpr int kPageSize = 200;

// The process id keeps benchmarks running at the same time apart. Anything left under the same
// name is deleted first, so a second call with one name in one process empties the earlier
// directory; close its database before calling again.
std::filesystem::path fresh_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("quillmere-bench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The journal of a directory made for the benchmark.
MigrationJournal open_journal(runtime::Runtime& rt, const std::filesystem::path& dir) {
    // Throws on failure, so a journal that did not open ends the program and never yields a
    // figure.
    auto opened = MigrationJournal::open(dir, rt.blocking());
    if (!opened)
        throw std::runtime_error(opened.error().fmt());
    return std::move(*opened);
}

// The row id is dereferenced without a check, so account must be one that from_row_id() accepts;
// the callers here pass 1 and 2.
migration::model::RemoteRef ref(std::int64_t account, std::string remote) {
    return {*migration::model::LocalId::from_row_id(account), std::move(remote), std::nullopt};
}

// Pads to six digits, so 42 becomes "mail:000042" and text order equals number order, which
// matters where items are picked by ORDER BY key. i must lie between 0 and 999,999: with seven
// digits the unsigned subtraction wraps around and the string constructor throws.
std::string item_key(int i) {
    auto digits = std::to_string(i);
    return "mail:" + std::string(6 - digits.size(), '0') + digits;
}

// A run with `items` pending mail items, inventoried in pages.
std::string prepare_run(runtime::Runtime& rt, const MigrationJournal& journal, int items = kItems) {
    // The key "mail:INBOX" must be the same as the one given to store_inventory_page() below,
    // which files the items under this collection.
    migration::model::Collection inbox{"mail:INBOX",    migration::model::DataKind::Mail,
                                       ref(1, "INBOX"), "INBOX",
                                       std::nullopt,    ref(2, "dst")};
    migration::model::Plan plan{*migration::model::LocalId::from_row_id(1),
                                *migration::model::LocalId::from_row_id(2),
                                "a@example.test",
                                "b@example.test",
                                {inbox}};
    auto run = rt.block_on(journal.create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    // The last page may be short: 2,028 items make ten pages of 200 and one of 28.
    for (int start = 0; start < items; start += kPageSize) {
        std::vector<migration::journal::InventoryItem> page;
        for (int i = start; i < std::min(start + kPageSize, items); ++i)
            page.push_back({item_key(i), migration::model::DataKind::Mail,
                            ref(1, std::to_string(i)), std::nullopt, std::nullopt, std::nullopt});
        // A cursor is passed only while another page follows. With 2,000 items the page starting
        // at 1,600 gets "c" and the one starting at 1,800 gets none, which closes the inventory.
        auto stored = rt.block_on(journal.store_inventory_page(
            *run, "mail:INBOX", "INBOX", std::move(page),
            start + kPageSize < items ? std::optional<std::string>("c") : std::nullopt));
        if (!stored)
            throw std::runtime_error(stored.error().fmt());
    }
    return *run;
}

// Times three journal calls for each item: fetch the next pending one, stage it with its payload,
// finish it. Making and removing the journal happens with the timer paused, so that only these
// calls count.
void BM_JournalStageAndFinish(benchmark::State& state) {
    runtime::Runtime rt;
    const migration::Bytes payload(kPayloadBytes, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("journal");
        // Held in an optional so that the journal can be closed by reset() before its directory is
        // deleted.
        std::optional<MigrationJournal> journal(open_journal(rt, dir));
        auto run = prepare_run(rt, *journal);
        state.ResumeTiming();

        // The coroutine uses the lambda's captures after it suspends, so the lambda has to be a
        // named object that outlives block_on().
        auto work = [&]() -> runtime::Task<void> {
            for (int i = 0; i < kItems; ++i) {
                auto item = co_await journal->next_pending_item(run);
                // Covers both a journal error and an empty answer. The run holds as many items as
                // the loop takes, so running out early means that a step went wrong.
                if (!item || !*item)
                    throw std::runtime_error("no pending item");
                (*item)->payload = payload;
                auto staged = co_await journal->stage_item(run, **item);
                if (!staged)
                    throw std::runtime_error(staged.error().fmt());
                auto finished = co_await journal->finish_item(run, (*item)->key, std::nullopt);
                if (!finished)
                    throw std::runtime_error(finished.error().fmt());
            }
        };
        rt.block_on(work());

        state.PauseTiming();
        journal.reset();
        std::filesystem::remove_all(dir);
        // The timer has to be running again when control returns to the loop condition, since the
        // library stops it itself after the last iteration.
        state.ResumeTiming();
    }
    // A rate counter is divided by the measured time: 3 iterations give 30,000 items over the
    // total of the timed sections. RatioReporter finds the result by the name "items/s", so a new
    // name must be changed there too.
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(kItems) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

// SQLITE_ROW and SQLITE_DONE are the normal answers of sqlite3_step(), so they pass along with
// SQLITE_OK. Anything else throws with the connection's latest message.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows, the same statements and the same commits, straight on the C API on this
// thread: no lock, no blocking pool, statements prepared once.
void BM_BareSqliteStageAndFinish(benchmark::State& state) {
    const std::string payload(kPayloadBytes, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("bare");
        sqlite3* db = nullptr;
        check(sqlite3_open((dir / "bare.db").string().c_str(), &db), db);
        // Running the journal's own schema batch gives this file the same tables. The string is
        // built because the C function needs text that ends in a null character.
        check(sqlite3_exec(db, std::string(migration::journal::schema::kBatch).c_str(), nullptr,
                           nullptr, nullptr),
              db);
        // The run is the first row of a new database, and the statements below refer to it as run
        // 1.
        check(sqlite3_exec(
                  db,
                  "INSERT INTO runs(plan,state,phase,created_at) VALUES('{}','running','copy',0);"
                  "INSERT INTO collections(run,key,data) VALUES(1,'mail:INBOX','{}')",
                  nullptr, nullptr, nullptr),
              db);
        // One transaction for all the inserts keeps the untimed setup short; otherwise each of the
        // 10,000 inserts would be a commit of its own.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < kItems; ++i) {
            // The key can be pasted into the statement because item_key() yields only letters,
            // digits and a colon for these numbers.
            auto sql = "INSERT INTO items(run,key,kind,source) VALUES(1,'" + item_key(i) +
                       "','mail','{}')";
            check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_stmt *next = nullptr, *stage = nullptr, *finish = nullptr;
        // Picks the lowest pending key. A finished item leaves this set through its state, so the
        // same query moves on to the next item on each pass.
        check(
            sqlite3_prepare_v2(db,
                               "SELECT key,kind,source,payload,meta,uid,target,present FROM items "
                               "WHERE run=?1 AND state='pending' ORDER BY key LIMIT 1",
                               -1, &next, nullptr),
            db);
        // Staging leaves the state alone, so the item stays pending until the finish statement
        // runs.
        check(
            sqlite3_prepare_v2(db,
                               "UPDATE items SET payload=?3,meta=?4,uid=?5,size=?6,attachments=?7 "
                               "WHERE run=?1 AND key=?2",
                               -1, &stage, nullptr),
            db);
        check(sqlite3_prepare_v2(
                  db,
                  "UPDATE items SET state='verified',payload=NULL,meta=NULL,error=NULL "
                  "WHERE run=?1 AND key=?2",
                  -1, &finish, nullptr),
              db);
        state.ResumeTiming();

        // No transaction is open here, so each update commits by itself: two commits an item,
        // 20,000 in one iteration.
        for (int i = 0; i < kItems; ++i) {
            // The run id is bound as text although it was inserted as a number; the comparison
            // relies on the affinity of the column to convert one of them.
            sqlite3_bind_text(next, 1, "1", -1, SQLITE_STATIC);
            check(sqlite3_step(next), db);
            // Copied before the reset, because the text returned by SQLite is valid only until the
            // statement is reset or stepped again.
            std::string key(reinterpret_cast<const char*>(sqlite3_column_text(next, 0)));
            sqlite3_reset(next);

            sqlite3_bind_text(stage, 1, "1", -1, SQLITE_STATIC);
            // SQLITE_STATIC makes SQLite use the caller's memory without a copy. That holds here
            // because key and payload stay alive and unchanged until the statements have been
            // stepped.
            sqlite3_bind_text(stage, 2, key.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(stage, 3, payload.data(), static_cast<int>(payload.size()),
                              SQLITE_STATIC);
            sqlite3_bind_null(stage, 4);
            sqlite3_bind_null(stage, 5);
            sqlite3_bind_int64(stage, 6, static_cast<sqlite3_int64>(payload.size()));
            sqlite3_bind_int64(stage, 7, 0);
            check(sqlite3_step(stage), db);
            sqlite3_reset(stage);

            sqlite3_bind_text(finish, 1, "1", -1, SQLITE_STATIC);
            sqlite3_bind_text(finish, 2, key.c_str(), -1, SQLITE_STATIC);
            check(sqlite3_step(finish), db);
            sqlite3_reset(finish);
        }

        state.PauseTiming();
        // Statements go first: sqlite3_close() refuses to close a connection that still has
        // unfinalized ones.
        sqlite3_finalize(next);
        sqlite3_finalize(stage);
        sqlite3_finalize(finish);
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(kItems) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

// Bytes this process read and wrote through system calls so far (/proc/self/io).
struct IoTotals {
    double read = 0;
    double written = 0;
};

// The totals run from the start of the process and include bytes served from the page cache, so
// callers read them before and after the work and use the difference. If the file cannot be read,
// both stay 0.
IoTotals io_totals() {
    std::ifstream in("/proc/self/io");
    IoTotals totals;
    std::string name;
    double value = 0;
    // Each line is a name with its colon and then a number, so reading pairs walks through the
    // file line by line.
    while (in >> name >> value) {
        if (name == "rchar:")
            totals.read = value;
        else if (name == "wchar:")
            totals.written = value;
    }
    return totals;
}

// The journal's file, its log and the files of large staged content.
double journal_files_size(const std::filesystem::path& dir) {
    double size = 0;
    std::error_code ec;
    // Errors end the loop instead of throwing; a directory that cannot be listed counts as 0.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Only these names are summed, so other files beside the database, such as SQLite's
        // shared-memory file, are left out.
        const auto name = it->path().filename().string();
        if (name != "migration.db" && name != "migration.db-wal" &&
            !name.starts_with("migration.db-staged-"))
            continue;
        // A separate error code, so that a file that vanishes between listing and measuring is
        // skipped without ending the walk.
        std::error_code ignored;
        auto bytes = std::filesystem::file_size(it->path(), ignored);
        if (!ignored)
            size += static_cast<double>(bytes);
    }
    return size;
}

// The time is fixed and the flags and keywords are empty, so the metadata adds the same bytes for
// every message.
migration::model::MessageMeta bench_meta() {
    return {contracts::model::Timestamp{std::chrono::seconds{1'700'000'000}}, {}, {}};
}

// The status view polled while one 30 MiB message is staged and waits for its import.
void BM_StatusWhileLargeMessageInFlight(benchmark::State& state) {
    runtime::Runtime rt;
    auto dir = fresh_dir("status");
    {
        // The inner scope closes the journal before its directory is deleted below.
        auto opened = MigrationJournal::open(dir, rt.blocking());
        if (!opened)
            throw std::runtime_error(opened.error().fmt());
        auto run = prepare_run(rt, *opened, 2'000);
        auto item = rt.block_on(opened->next_pending_item(run));
        if (!item || !*item)
            throw std::runtime_error("no pending item");
        (*item)->payload = migration::Bytes(std::size_t{30} << 20, 'm');
        (*item)->meta = bench_meta();
        // Done once before the timed loop. No receipt is recorded afterwards, so the message stays
        // in flight during all the polls.
        auto staged = rt.block_on(opened->stage_for_import(run, **item));
        if (!staged)
            throw std::runtime_error(staged.error().fmt());
        // Taken after staging, so that writing and reading during setup stay out of the figure.
        auto before = io_totals();
        for (auto _ : state) {
            auto view = rt.block_on(opened->run_view(run));
            if (!view)
                throw std::runtime_error(view.error().fmt());
            benchmark::DoNotOptimize(view->counts.total);
        }
        auto after = io_totals();
        // Average bytes read for one view. If a view loaded the staged body through system calls,
        // this would rise by about 30 MiB a call.
        state.counters["read/call"] = (after.read - before.read) / state.iterations();
    }
    std::filesystem::remove_all(dir);
}

// Messages through the journal as the engine takes them (next, stage, receipt, verified with
// the next staging): bytes written per MiB of mail and the journal's size once all are done.
void BM_MessagesThroughTheJournal(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    runtime::Runtime rt;
    for (auto _ : state) {
        auto dir = fresh_dir("through");
        std::optional<MigrationJournal> journal(open_journal(rt, dir));
        auto run = prepare_run(rt, *journal, count);
        auto before = io_totals();
        auto work = [&]() -> runtime::Task<void> {
            // Key of the message whose import is done but whose verification is not yet written.
            // Carrying it to the next staging lets one write serve both, so it is empty only for
            // the first message.
            std::optional<std::string> verified;
            for (int i = 0; i < count; ++i) {
                auto item = co_await journal->next_work(run, verified);
                if (!item || !*item)
                    throw std::runtime_error("no pending item");
                // std::get throws if the work is of another kind than a plain item. The reference
                // points into item, so the fields set below are the ones that the later calls see.
                auto& record = std::get<migration::journal::WorkItem>(**item).item;
                record.payload = migration::Bytes(size, 'm');
                record.meta = bench_meta();
                auto staged = co_await journal->stage_for_import(run, record, verified);
                if (!staged)
                    throw std::runtime_error(staged.error().fmt());
                // The receipt stores where the copy went, so the target has to be set before
                // record_import().
                record.target = ref(2, "copy-" + std::to_string(i));
                auto recorded = co_await journal->record_import(run, record);
                if (!recorded)
                    throw std::runtime_error(recorded.error().fmt());
                verified = record.key;
            }
            // No staging follows the last message, so its verification is written on its own. The
            // dereference needs count to be at least 1.
            auto finished = co_await journal->finish_item(run, *verified, std::nullopt);
            if (!finished)
                throw std::runtime_error(finished.error().fmt());
        };
        rt.block_on(work());
        // Read while the journal is still open, so whatever closing it writes is not part of the
        // figure.
        auto after = io_totals();
        // With 2,028 messages of 3,723 bytes this is about 7.2 MiB.
        double mib = static_cast<double>(count) * static_cast<double>(size) / (1 << 20);
        state.counters["written/MiB"] = (after.written - before.written) / mib;
        // Measured once with the journal open, its log included, and again after reset(); the
        // difference is what closing changes on disk.
        state.counters["journal_after"] = journal_files_size(dir);
        journal.reset();
        state.counters["closed_after"] = journal_files_size(dir);
        std::filesystem::remove_all(dir);
    }
}

// Messages through the journal in the engine's batches: the next 50 items, staged in one
// write with the previous batch's last verification, their receipts in one, their
// verifications in one (the last carried on). Bytes written per message and per MiB.
void BM_BatchesThroughTheJournal(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    // For 2,000 messages this makes 40 batches, each with one staging, one receipt and one
    // verification call, so 120 such calls and one finish at the end.
    constexpr int kBatch = 50;
    runtime::Runtime rt;
    for (auto _ : state) {
        auto dir = fresh_dir("batches");
        std::optional<MigrationJournal> journal(open_journal(rt, dir));
        auto run = prepare_run(rt, *journal, count);
        auto before = io_totals();
        auto work = [&]() -> runtime::Task<void> {
            // Only the last key of a batch travels to the next staging; the others are verified
            // within their own batch.
            std::optional<std::string> verified;
            for (int done = 0; done < count; done += kBatch) {
                std::vector<migration::ItemRecord> records;
                records.reserve(kBatch);
                for (int i = done; i < std::min(count, done + kBatch); ++i) {
                    // Declared with its full type because the value comes from one of two
                    // different calls.
                    std::expected<std::optional<migration::journal::NextWork>,
                                  migration::journal::JournalError>
                        next;
                    // The first item of a batch comes from next_work(), which is told of the
                    // carried key. The records taken so far are not staged yet, so the journal
                    // does not know of them; later items are therefore asked for by position,
                    // after the last key taken.
                    if (records.empty())
                        next = co_await journal->next_work(run, verified);
                    else
                        next = co_await journal->next_work_after(run, records.back().key);
                    if (!next || !*next)
                        throw std::runtime_error("no pending item");
                    records.push_back(
                        std::get<migration::journal::WorkItem>(std::move(**next)).item);
                    records.back().payload = migration::Bytes(size, 'm');
                    records.back().meta = bench_meta();
                }
                // The pointers are collected only once records is complete, since growing the
                // vector could move its elements and leave them dangling.
                std::vector<migration::ItemRecord*> batch;
                for (auto& record : records)
                    batch.push_back(&record);
                // std::exchange passes the carried key on and empties the variable in one step, so
                // the key is handed over once.
                auto staged =
                    co_await journal->stage_batch(run, batch, std::exchange(verified, {}));
                if (!staged)
                    throw std::runtime_error(staged.error().fmt());
                // The batch start and the index together keep targets unique: the fourth record of
                // the second batch becomes "copy-50-3".
                for (std::size_t i = 0; i < records.size(); ++i)
                    records[i].target =
                        ref(2, "copy-" + std::to_string(done) + "-" + std::to_string(i));
                auto recorded = co_await journal->record_imports(run, records);
                if (!recorded)
                    throw std::runtime_error(recorded.error().fmt());
                std::vector<std::string> keys;
                // Stops one short, so a batch of 50 gives 49 keys. Writing i + 1 on the left
                // avoids subtracting from an unsigned size.
                for (std::size_t i = 0; i + 1 < records.size(); ++i)
                    keys.push_back(records[i].key);
                auto written = co_await journal->verify_items(run, std::move(keys));
                if (!written)
                    throw std::runtime_error(written.error().fmt());
                verified = records.back().key;
            }
            // The last key of the last batch has no staging left to join, so it is finished here.
            auto finished = co_await journal->finish_item(run, *verified, std::nullopt);
            if (!finished)
                throw std::runtime_error(finished.error().fmt());
        };
        rt.block_on(work());
        auto after = io_totals();
        state.counters["written/msg"] = (after.written - before.written) / count;
        // The same bytes set against the mail carried: 200 messages of 105,472 bytes are about
        // 20.1 MiB, 2,000 of 1,024 bytes about 1.95 MiB.
        state.counters["written/MiB"] =
            (after.written - before.written) /
            (static_cast<double>(count) * static_cast<double>(size) / (1 << 20));
        journal.reset();
        std::filesystem::remove_all(dir);
    }
}

// Real time is used because the journal's work runs on the blocking pool, and the CPU time of the
// calling thread would miss it. The iteration count is fixed because the untimed setup of each one
// is long.
BENCHMARK(BM_JournalStageAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StatusWhileLargeMessageInFlight)->Unit(benchmark::kMillisecond)->Iterations(20);
// The arguments are the message count and the size in bytes: first a single 30 MiB message, then
// 2,028 small ones.
BENCHMARK(BM_MessagesThroughTheJournal)
    ->Args({1, 30 << 20})
    ->Args({2'028, 3'723})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_BatchesThroughTheJournal)
    ->Args({2'000, 1'024})
    ->Args({10'000, 1'024})
    ->Args({200, 105'472})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
// Uses real time and the same iteration count as the journal benchmark, so the two rates compare
// like with like.
BENCHMARK(BM_BareSqliteStageAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prints both rates and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Benchmarks without this counter are skipped. That matters because others also have
            // "Journal" in their names and would otherwise overwrite the journal's rate.
            auto it = run.counters.find("items/s");
            if (it == run.counters.end())
                continue;
            // The library has already divided the counter by the time when it reports a run, so
            // this is a finished rate.
            double rate = it->second.value;
            if (run.benchmark_name().find("Journal") != std::string::npos)
                journal_ = rate;
            else
                bare_ = rate;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("journal: %.0f items/s\nbare sqlite: %.0f items/s\n", journal_, bare_);
        // The bare rate stays 0 if that benchmark was filtered out on the command line, and then
        // no ratio is printed. Rates of 2,000 and 8,000 would print 0.250.
        if (bare_ > 0)
            std::printf("ratio journal/bare: %.3f\n", journal_ / bare_);
    }

  private:
    double journal_ = 0;
    double bare_ = 0;
};

}  // namespace

// Replaces the library's ready-made main so that the custom reporter can be passed in.
// Initialize() comes first because it takes the benchmark flags, such as a filter, out of the
// arguments before anything runs.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
