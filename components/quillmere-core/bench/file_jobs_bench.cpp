// Import and export jobs of many small .eml files, files per second, beside a bare loop of the
// same file and store steps without the job runner. Prints; never fails on time.
//
//   quillmere-core-file-jobs-bench [files]   (10000 by default)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/jobs/export_job.hpp"
#include "quillmere/core/jobs/import_job.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/transfers.hpp"

namespace core = quillmere::core;
namespace store = quillmere::store;
namespace runtime = quillmere::runtime;
using quillmere::contracts::identity::LocalId;
using Clock = std::chrono::steady_clock;

namespace {

// The number goes into the subject, the Message-ID and the body, so no two messages have the same
// bytes or the same fingerprint.
std::string mail(std::size_t i) {
    return fmt::format(
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: bench {}\r\n"
        "Message-ID: <bench-{}@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\n"
        "A small message body, number {}.\r\n",
        i, i, i);
}

// Runs one insert and returns the id of its row. last_insert_rowid() belongs to a connection, so
// the query must go through the same writer as the insert. A failed insert aborts, because no
// timing would mean anything after it.
std::int64_t exec_id(const store::Store& s, const std::string& sql_text) {
    auto w = s.writer();
    if (!w || !w->connection().execute(sql_text))
        std::abort();
    return w->connection().query_one<std::int64_t>("SELECT last_insert_rowid()").value();
}

// The one name serves as name, full path and remote id of the folder.
std::int64_t folder(const store::Store& s, LocalId account, const std::string& name) {
    return exec_id(s, fmt::format("INSERT INTO folders(account_id,name,full_path,remote_id) "
                                  "VALUES({0},'{1}','{1}','{1}')",
                                  account.value(), name));
}

// Ids are written as JSON strings, not numbers: account 1 and folder 5 give "account_id":"1" and
// "folder_ids":["5"]. The doubled braces are fmt's way to print one.
std::string scope(LocalId account, std::int64_t folder_id) {
    return fmt::format(
        R"({{"account_id":"{}","folder_ids":["{}"],"calendar_ids":[],"addressbook_ids":[],)"
        R"("recursive":false}})",
        account.value(), folder_id);
}

// Inserts a job row already in the running state, so it can be handed straight to a run function.
// The kind column holds JSON, hence the added quotes around the name, and the target text is
// stored as the source too.
std::int64_t job(const store::Store& s, const std::string& kind, const std::string& target,
                 const std::string& options) {
    auto w = s.writer();
    if (!w || !w->connection().execute(
                  "INSERT INTO jobs(kind,source_json,target_json,options_json,state,created_at,"
                  "updated_at) VALUES(?1,?2,?2,?3,'running',0,0)",
                  "\"" + kind + "\"", target, options))
        std::abort();
    return w->connection().query_one<std::int64_t>("SELECT last_insert_rowid()").value();
}

// Converts to seconds as a double first, so that runs shorter than a second are not cut to zero:
// 500 files in 250 ms are 2000 per second.
double rate(std::size_t n, Clock::duration d) {
    return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 10000;
    std::string pattern = (std::filesystem::temp_directory_path() / "file-jobs-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and the
    // root path may be taken from it only afterwards.
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path root = pattern;
    const auto files = root / "files";
    std::filesystem::create_directories(files);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) {
        paths.push_back((files / fmt::format("{}.eml", i)).string());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a job reads it.
        std::ofstream(paths.back(), std::ios::binary) << mail(i);
    }

    // Declared before the core that is started on it, so it is destroyed after it.
    runtime::Runtime rt;
    // Credentials are kept in memory, so a run leaves nothing in the keychain of the machine.
    auto keychain = std::make_shared<core::OsKeychain>(
        std::make_shared<quillmere::os::MemoryCredentialStore>());
    auto started = rt.block_on(core::lib::start(rt, core::lib::CoreMode::migration(),
                                                root / "profile", keychain, nullptr, false, false));
    if (!started) {
        fmt::print(stderr, "core start failed: {}\n", started.error().message);
        return 1;
    }
    core::lib::Core c = std::move(*started);
    const LocalId local = c.local_account.id;

    // ---- import: the job, then the bare loop into another folder ----
    std::string list;
    // The list is empty just for the first path, which is how the comma is left out in front of it
    // and put before the later ones.
    for (const auto& p : paths)
        list += fmt::format(R"({}{{"path":"{}","done":false}})", list.empty() ? "" : ",", p);
    // The job and the bare loop import the same files, each into a folder of its own, so the
    // export below can pick out the job's messages by folder.
    const auto import_folder = folder(c.store, local, "Imported");
    const auto import_job = job(c.store, "ImportFile", scope(local, import_folder),
                                fmt::format(R"({{"files":[{}]}})", list));
    // The clock starts after the folder, the file list and the job row are made; loading the job
    // row is still within the measured time.
    auto t0 = Clock::now();
    auto imported = rt.block_on(
        core::jobs::run_import_job(store::transfers::get_job(c.store, import_job).value(), c));
    const auto import_time = Clock::now() - t0;
    if (!imported) {
        fmt::print(stderr, "import failed: {}\n", imported.error().message);
        return 1;
    }

    const auto bare_folder = folder(c.store, local, "Bare");
    // The loop needs the folder's remote to import into. It is read once, before the clock starts.
    auto bare_folder_row = store::folders::get_folder(c.store, bare_folder).value();
    // The options stay empty because the loop takes its paths from the vector; the row is there
    // for the items and counts to refer to.
    const auto bare_import_job = job(c.store, "ImportFile", scope(local, bare_folder), "{}");
    // The same steps one after the other on this thread, each writing the one row of its file
    // as the job does: staging (its progress row), import, record, counts.
    t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Staging calls this back with a connection, and the progress row is written through that
        // one instead of a new writer. The loop index is the row's seq, the same index under which
        // the item is recorded after the import.
        core::jobs::KeepStaged keep = [&](store::sqlite::Connection& conn,
                                          const core::jobs::StagedFile& staged) {
            const store::sqlite::Bytes digest(staged.blob.begin(), staged.blob.end());
            auto r = store::sql::execute(
                conn,
                "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state,reason) "
                "VALUES(?1,?2,'message',0,?3,'staged',?4)",
                bare_import_job, static_cast<std::int64_t>(i), digest,
                quillmere::contracts::json::format_rfc3339(staged.received_at));
            // The result of the insert is dropped and just its error is passed on, since the
            // callback returns no value.
            return r ? store::StoreResult<void>{}
                     : store::StoreResult<void>(std::unexpect, r.error());
        };
        auto staged = core::jobs::stage_import_file(c.store, paths[i], keep);
        // The message is read back from the blob store by its hash, not from the source file
        // again.
        auto bytes = store::blobs::read_blob(c.store, staged->blob).value();
        quillmere::contracts::provider::ImportRequest request{
            .raw = std::move(bytes), .fingerprint = staged->blob, .meta = {}};
        // The time found while staging travels with the request, so the imported message and the
        // staged row carry the same one.
        request.meta.received_at = staged->received_at;
        // Waits for each import before the next file begins, so the loop never overlaps two files.
        auto receipt = rt.block_on(
            c.local_account.provider->import_message(bare_folder_row.remote, std::move(request)));
        // The receipt names the message by its remote id, but the job item needs the local one,
        // hence this lookup.
        auto message = store::messages::get_by_remote_id(c.store, receipt->remote()).value();
        (void)store::transfers::record_import_item(c.store, bare_import_job,
                                                   static_cast<std::uint32_t>(i), message);
        (void)store::transfers::update_job(
            c.store, bare_import_job, store::transfers::JobState::Running,
            {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(i + 1), 0, 0}, std::nullopt);
    }
    const auto bare_import_time = Clock::now() - t0;

    // ---- export: the imported messages, then the bare loop into another folder ----
    std::vector<LocalId> ids;
    {
        // The writer and the statement live only in this block and are released before the export
        // starts; the statement goes first, as it was declared last.
        auto w = c.store.writer();
        // Takes just the messages the import job made and fixes their order, so both exports
        // handle the same messages in the same order.
        auto stmt = w->connection().prepare(
            fmt::format("SELECT id FROM messages WHERE folder_id={} ORDER BY id", import_folder));
        while (stmt->step().value())
            ids.push_back(LocalId::from_row_id(stmt->column_int64(0).value()).value());
    }
    const auto out = root / "export";
    const auto bare_out = root / "export-bare";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(bare_out);
    std::string id_list;
    for (auto id : ids)
        id_list += fmt::format("{}\"{}\"", id_list.empty() ? "" : ",", id.value());
    const auto export_job =
        job(c.store, "ExportFile", scope(local, import_folder),
            fmt::format(R"({{"ids":[{}],"dir":"{}","completed":0}})", id_list, out.string()));
    // Directories, id list and job row are ready by now, so this measures the run and the loading
    // of its row.
    t0 = Clock::now();
    auto exported = rt.block_on(
        core::jobs::run_export_job(store::transfers::get_job(c.store, export_job).value(), c));
    const auto export_time = Clock::now() - t0;
    if (!exported) {
        fmt::print(stderr, "export failed: {}\n", exported.error().message);
        return 1;
    }
    t0 = Clock::now();
    // Starts from the same ids with nothing completed and another directory. The loop saves these
    // options into the row of export_job, which is free for it because the job's run has returned.
    core::jobs::ExportOptions bare{ids, bare_out.string(), 0};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto message = store::messages::query_messages(c.store, ids[i].value()).value();
        // The hash is optional in the message row and must be present here, as it is dereferenced
        // unchecked; these messages came from the import above.
        auto bytes = store::blobs::read_blob(c.store, *message.blob_hash).value();
        (void)core::jobs::write_export_file(bare_out, ids[i], bytes);
        // Raised after the file is written, so the saved count covers finished files: after the
        // third file, i is 2 and completed is 3.
        bare.completed = i + 1;
        (void)store::transfers::save_job_options(c.store, export_job,
                                                 core::jobs::export_options_to_value(bare));
        (void)store::transfers::update_job(
            c.store, export_job, store::transfers::JobState::Running,
            {static_cast<std::uint32_t>(ids.size()), static_cast<std::uint32_t>(i + 1), 0, 0},
            std::nullopt);
    }
    const auto bare_export_time = Clock::now() - t0;

    // The ratio printed below is job over bare loop: 900 against 1000 files per second gives 0.90,
    // so a value under 1 is the cost of the job runner.
    const double ji = rate(n, import_time), bi = rate(n, bare_import_time);
    // Export rates divide by the messages found in the folder, not by the number of files asked
    // for.
    const double je = rate(ids.size(), export_time), be = rate(ids.size(), bare_export_time);
    fmt::print("import: {} files, job {:.0f} files/s, bare loop {:.0f} files/s, ratio {:.2f}\n", n,
               ji, bi, ji / bi);
    fmt::print("export: {} files, job {:.0f} files/s, bare loop {:.0f} files/s, ratio {:.2f}\n",
               ids.size(), je, be, je / be);
    // This is fixed text, not a measurement; it has to be edited by hand when the number of syncs
    // or commits per file changes.
    fmt::print(
        "fsyncs per file: import 2 (blob file, blob directory) plus the store's commits "
        "(staging, record, counts); export 2 (file, folder) plus two commits\n");
    // With an error code, a failed clean-up does not throw and the benchmark still ends with 0
    // after its figures are printed.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
