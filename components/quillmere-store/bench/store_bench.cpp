// Opening an existing store and a small write transaction through the writer queue, beside a
// bare SQLite loop doing the same statements. Run by hand; prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "quillmere/store/store.hpp"

namespace qs = quillmere::store;

namespace {

// The static is set up on the first call and then shared by all benchmarks and by Finalize. The
// store opened inside closes when the lambda returns, so later opens find an existing, closed
// database. Callers ask for the directory before their timed loop, which keeps its creation out of
// the figures.
std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qm-store-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        auto s = qs::Store::open(tmpl);  // create schema 24 once
        if (!s)
            std::abort();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

void BM_OpenStore(benchmark::State& state) {
    const auto dir = bench_dir();
    for (auto _ : state) {
        // The store is destroyed at the end of each iteration, so the figure covers opening and
        // closing, as the bare loop's does.
        auto s = qs::Store::open(dir);
        if (!s)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(s);
    }
}

// The raw steps an open of an up-to-date file does: connection, pragmas, version check.
void BM_OpenBareSqlite(benchmark::State& state) {
    const auto db = (bench_dir() / "quillmere.db").string();
    for (auto _ : state) {
        sqlite3* c = nullptr;
        sqlite3_open_v2(
            db.c_str(), &c,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            nullptr);
        sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr);
        // SQLite reads the schema only when a statement first needs it, so this query also brings
        // that cost into the bare open.
        sqlite3_exec(c, "SELECT version FROM schema_version", nullptr, nullptr, nullptr);
        sqlite3_close_v2(c);
    }
}

// Shared by both write benchmarks. They use one key, so at most the first write inserts and the
// rest update the same row; the table does not grow with the number of iterations.
constexpr const char* kUpsert =
    "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
    "value_json=excluded.value_json";

void BM_WriteThroughQueue(benchmark::State& state) {
    // Opened once before the loop, so that only the transactions are timed.
    auto s = qs::Store::open(bench_dir());
    if (!s) {
        state.SkipWithError("open failed");
        // Without a store the loop below must not be entered, since it dereferences `s`.
        return;
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        // One transaction per iteration, like the BEGIN and COMMIT pair of the bare loop. The
        // counter makes each value differ from the last.
        auto ok = qs::write_transaction(*s, [&](qs::sqlite::Connection& c) -> qs::StoreResult<int> {
            auto r = c.execute(kUpsert, std::string("bench.key"), std::to_string(++n));
            if (!r)
                return std::unexpected(qs::StoreError::sql(r.error()));
            return 0;
        });
        if (!ok)
            state.SkipWithError("write failed");
    }
}

void BM_WriteBareSqlite(benchmark::State& state) {
    const auto db = (bench_dir() / "quillmere.db").string();
    sqlite3* c = nullptr;
    // Opened without the create flag: the file exists because bench_dir has already run in the
    // first line.
    sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
    std::int64_t n = 0;
    for (auto _ : state) {
        // Takes the write lock at the start instead of at the first write.
        sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        // Prepared and finalized in each iteration, so the cost of compiling the statement is part
        // of the bare figure.
        sqlite3_prepare_v2(c, kUpsert, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, "bench.key", -1, SQLITE_STATIC);
        const std::string v = std::to_string(++n);
        // SQLite copies this text because `v` lives for one iteration only; the key is a literal
        // and can be bound without a copy.
        sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(c);
}

// Finalize looks the results up by these names, so a rename has to be made there as well. The two
// sides of a ratio also need the same unit, because the adjusted times are expressed in it.
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenBareSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteThroughQueue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBareSqlite)->Unit(benchmark::kMicrosecond);

// Collects the real time per iteration of each run to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Stores the figures, then passes the runs on so the usual table still appears. A later run
    // with the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.iterations > 0)
                per_iteration_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Runs after the last benchmark, so the ratios follow the table and the shared directory can
    // go. No benchmark can use bench_dir after this, since it would still return the deleted path.
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* a, const char* b) {
            // A filter on the command line may leave one side out; that ratio is then skipped.
            // Testing with count first also avoids adding empty entries through operator[].
            if (!per_iteration_.count(a) || !per_iteration_.count(b) || per_iteration_[b] == 0)
                return;
            std::printf("%s / %s = %.2f\n", a, b, per_iteration_[a] / per_iteration_[b]);
        };
        ratio("BM_OpenStore", "BM_OpenBareSqlite");
        ratio("BM_WriteThroughQueue", "BM_WriteBareSqlite");
        std::error_code ec;
        std::filesystem::remove_all(bench_dir(), ec);
    }

  private:
    std::map<std::string, double> per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
