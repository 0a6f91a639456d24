// One run of 10,000 small mail messages between two zero-latency fake accounts on a real
// journal file, beside the bare commit rate of SQLite on a journal-shaped file (WAL,
// synchronous FULL, one commit per statement) measured in the same program. The ratio is what
// each item costs in commits plus the engine's own overhead.
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON, then run quillmere-engine-bench; with the
// argument "large", one 30 MiB message instead, for the peak memory of its transfer.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "journal/schema.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/migration/testing/crash_point.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/testing/fake_formats.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using migration::testing::FakeAccount;
using migration::testing::local_id;

constexpr int kItems = 10'000;

std::filesystem::path fresh_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("quillmere-bench-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Items per second of one whole run: inventory, then stage, import, receipt, read-back and
// verification of every message.
double engine_rate() {
    runtime::Runtime rt;
    auto dir = fresh_dir("engine");
    auto opened = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!opened)
        throw std::runtime_error(opened.error().fmt());

    auto source = std::make_shared<FakeAccount>(local_id(1), contracts::model::AccountKind::Imap);
    auto inbox =
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    for (int i = 0; i < kItems; ++i) {
        auto n = std::to_string(i);
        source->add_message({"inbox"}, "From: a@example.test\r\nSubject: " + n +
                                           "\r\nMessage-ID: <" + n + "@example.test>\r\n\r\nBody " +
                                           n + "\r\n");
    }
    auto destination = std::make_shared<FakeAccount>(local_id(2));
    auto target = destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                          contracts::model::FolderRole::Inbox);

    migration::model::Collection collection{
        "mail:inbox", migration::model::DataKind::Mail, inbox, "Inbox", std::nullopt, target};
    migration::model::Plan plan{
        local_id(1), local_id(2), "a@example.test", "b@example.test", {collection}};
    auto run = rt.block_on(opened->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());

    migration::engine::EngineContext context{*opened, source, destination,
                                             std::make_shared<migration::testing::FakeFormats>(),
                                             migration::engine::system_clock()};
    auto writes = migration::testing::CrashPoint::install(*opened, std::nullopt);
    auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    double elapsed = seconds_since(start);
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());

    auto view = rt.block_on(opened->run_view(*run));
    if (!view)
        throw std::runtime_error(view.error().fmt());
    if (view->counts.verified != static_cast<std::uint64_t>(kItems) ||
        destination->copies() != static_cast<std::size_t>(kItems))
        throw std::runtime_error("the run did not verify every message once");
    std::printf("engine: %d messages in %.2f s, %llu journal writes\n", kItems, elapsed,
                static_cast<unsigned long long>(writes->events()));
    std::filesystem::remove_all(dir);
    return kItems / elapsed;
}

// Resident set in bytes: the current size, or the peak since the last reset_peak().
double resident(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::strlen(field))) * 1024;
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One 30 MiB message through the same fakes: the peak resident set above what the process held
// before the run (the source's copy included there). The fake destination keeps a copy of its
// own, as a server would, which counts in the peak.
void large_message_peak() {
    runtime::Runtime rt;
    auto dir = fresh_dir("engine-large");
    auto opened = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!opened)
        throw std::runtime_error(opened.error().fmt());
    auto source = std::make_shared<FakeAccount>(local_id(1), contracts::model::AccountKind::Imap);
    auto inbox =
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    std::string message = "From: a@example.test\r\nSubject: large\r\n\r\n";
    while (message.size() < (std::size_t{30} << 20))
        message += std::string(998, 'x') + "\r\n";
    const double size = static_cast<double>(message.size());
    source->add_message({"inbox"}, std::move(message));
    auto destination = std::make_shared<FakeAccount>(local_id(2));
    auto target = destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                          contracts::model::FolderRole::Inbox);
    migration::model::Collection collection{
        "mail:inbox", migration::model::DataKind::Mail, inbox, "Inbox", std::nullopt, target};
    migration::model::Plan plan{
        local_id(1), local_id(2), "a@example.test", "b@example.test", {collection}};
    auto run = rt.block_on(opened->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    migration::engine::EngineContext context{*opened, source, destination,
                                             std::make_shared<migration::testing::FakeFormats>(),
                                             migration::engine::system_clock()};
    reset_peak();
    const double base = resident("VmRSS:");
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());
    const double peak = resident("VmHWM:");
    auto view = rt.block_on(opened->run_view(*run));
    if (!view || view->counts.verified != 1 || destination->copies() != 1)
        throw std::runtime_error("the large message was not verified once");
    std::printf("large message: %.1f MiB, peak %.1f MiB above the base (%.2f times the message)\n",
                size / (1 << 20), (peak - base) / (1 << 20), (peak - base) / size);
    std::filesystem::remove_all(dir);
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// Commits per second of single-row updates, each its own transaction, straight on the C API.
double bare_commit_rate() {
    auto dir = fresh_dir("bare-commits");
    sqlite3* db = nullptr;
    check(sqlite3_open((dir / "bare.db").string().c_str(), &db), db);
    check(sqlite3_exec(db, std::string(migration::journal::schema::kBatch).c_str(), nullptr,
                       nullptr, nullptr),
          db);
    check(sqlite3_exec(db,
                       "INSERT INTO runs(plan,state,phase,created_at) VALUES('{}','running','copy',"
                       "0);INSERT INTO items(run,key,kind,source) VALUES(1,'mail:1','mail','{}')",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* update = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE items SET size=?1 WHERE run=1 AND key='mail:1'", -1,
                             &update, nullptr),
          db);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kItems; ++i) {
        sqlite3_bind_int64(update, 1, i);
        check(sqlite3_step(update), db);
        sqlite3_reset(update);
    }
    double elapsed = seconds_since(start);
    sqlite3_finalize(update);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return kItems / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::string_view(argv[1]) == "large") {
            large_message_peak();
            return 0;
        }
        double engine = engine_rate();
        double bare = bare_commit_rate();
        std::printf("engine run: %.0f items/s\nbare sqlite: %.0f commits/s\n", engine, bare);
        std::printf("ratio engine items / bare commits: %.4f\n", engine / bare);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine benchmark failed: %s\n", e.what());
        return 1;
    }
}
