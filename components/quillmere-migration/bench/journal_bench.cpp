// Staging and finishing 10,000 items through the journal, beside a bare SQLite loop that
// makes the same commits (one per statement, WAL with synchronous FULL) on its own file.
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON, then run quillmere-journal-bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "journal/schema.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using migration::journal::MigrationJournal;

constexpr int kItems = 10'000;
constexpr std::size_t kPayloadBytes = 2'048;
constexpr int kPageSize = 200;

std::filesystem::path fresh_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("quillmere-bench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

migration::model::RemoteRef ref(std::int64_t account, std::string remote) {
    return {*migration::model::LocalId::from_row_id(account), std::move(remote), std::nullopt};
}

std::string item_key(int i) {
    auto digits = std::to_string(i);
    return "mail:" + std::string(6 - digits.size(), '0') + digits;
}

// A run with kItems pending mail items, inventoried in pages.
std::string prepare_run(runtime::Runtime& rt, const MigrationJournal& journal) {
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
    for (int start = 0; start < kItems; start += kPageSize) {
        std::vector<migration::journal::InventoryItem> page;
        for (int i = start; i < start + kPageSize; ++i)
            page.push_back({item_key(i), migration::model::DataKind::Mail,
                            ref(1, std::to_string(i)), std::nullopt, std::nullopt, std::nullopt});
        auto stored = rt.block_on(journal.store_inventory_page(
            *run, "mail:INBOX", "INBOX", std::move(page),
            start + kPageSize < kItems ? std::optional<std::string>("c") : std::nullopt));
        if (!stored)
            throw std::runtime_error(stored.error().fmt());
    }
    return *run;
}

void BM_JournalStageAndFinish(benchmark::State& state) {
    runtime::Runtime rt;
    const migration::Bytes payload(kPayloadBytes, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = fresh_dir("journal");
        auto opened = MigrationJournal::open(dir, rt.blocking());
        if (!opened)
            throw std::runtime_error(opened.error().fmt());
        std::optional<MigrationJournal> journal(std::move(*opened));
        auto run = prepare_run(rt, *journal);
        state.ResumeTiming();

        auto work = [&]() -> runtime::Task<void> {
            for (int i = 0; i < kItems; ++i) {
                auto item = co_await journal->next_pending_item(run);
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
        state.ResumeTiming();
    }
    state.counters["items/s"] = benchmark::Counter(static_cast<double>(kItems) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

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
        check(sqlite3_exec(db, std::string(migration::journal::schema::kBatch).c_str(), nullptr,
                           nullptr, nullptr),
              db);
        check(sqlite3_exec(
                  db,
                  "INSERT INTO runs(plan,state,phase,created_at) VALUES('{}','running','copy',0);"
                  "INSERT INTO collections(run,key,data) VALUES(1,'mail:INBOX','{}')",
                  nullptr, nullptr, nullptr),
              db);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < kItems; ++i) {
            auto sql = "INSERT INTO items(run,key,kind,source) VALUES(1,'" + item_key(i) +
                       "','mail','{}')";
            check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_stmt *next = nullptr, *stage = nullptr, *finish = nullptr;
        check(
            sqlite3_prepare_v2(db,
                               "SELECT key,kind,source,payload,meta,uid,target,present FROM items "
                               "WHERE run=?1 AND state='pending' ORDER BY key LIMIT 1",
                               -1, &next, nullptr),
            db);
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

        for (int i = 0; i < kItems; ++i) {
            sqlite3_bind_text(next, 1, "1", -1, SQLITE_STATIC);
            check(sqlite3_step(next), db);
            std::string key(reinterpret_cast<const char*>(sqlite3_column_text(next, 0)));
            sqlite3_reset(next);

            sqlite3_bind_text(stage, 1, "1", -1, SQLITE_STATIC);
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

BENCHMARK(BM_JournalStageAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareSqliteStageAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prints both rates and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items/s");
            if (it == run.counters.end())
                continue;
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
        if (bare_ > 0)
            std::printf("ratio journal/bare: %.3f\n", journal_ / bare_);
    }

  private:
    double journal_ = 0;
    double bare_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
