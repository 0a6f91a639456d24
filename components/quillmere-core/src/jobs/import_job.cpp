/*
 * Imports .eml files into a mail folder, keeping each file's progress in its own database row so
 * that a run can resume. A file is first staged, meaning its bytes are copied into the blob store
 * and its row is committed, then passed to the provider, then recorded as a job item. The job's
 * options hold the list of paths, and a file's index in that list is the sequence number of its
 * row. Older options with progress inside the records are moved to rows before work starts. An
 * error in one file fails that file only, while failures to read or save job state end the run.
 */
#include "quillmere/core/jobs/import_job.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/jobs/file_errors.hpp"
#include "quillmere/core/jobs/job_rows.hpp"
#include "quillmere/core/json/value_records.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::core::jobs {

namespace {

namespace cj = contracts::json;
namespace files = os::files;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<void, CoreError>;

CoreError too_large() {
    return from_provider(contracts::provider::ProviderError::too_large(kMaxImportBytes));
}

// The text after the name's last dot, unless that dot opens the name.
bool has_eml_extension(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "..")
        return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    // Case is ignored: mail.EML passes, while .eml, mail.eml.txt and a path ending in a slash do
    // not.
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return contracts::support::ascii_iequals(extension, "eml");
}

// A failed file is not pending, so a resumed run does not try it again.
bool is_pending(const ImportFile& file) {
    return !file.done && !file.error;
}

// Worked out from the records, so results of earlier runs are included. Four files with two done
// and one failed give total 4, done 2 and failed 1, and the last is pending. The size fits 32 bits
// because read_import_options() limits it.
JobCounts counts_of(const std::vector<ImportFile>& list) {
    JobCounts counts{static_cast<std::uint32_t>(list.size()), 0, 0, 0};
    for (const auto& file : list) {
        counts.done += file.done ? 1 : 0;
        counts.failed += file.error ? 1 : 0;
    }
    return counts;
}

// First in list order, which need not be the file that failed first in time.
std::optional<std::string> first_error(const std::vector<ImportFile>& list) {
    for (const auto& file : list)
        if (file.error)
            return file.error;
    return std::nullopt;
}

// True for a record that carries more than its path, which marks options of the older form.
bool has_progress(const ImportFile& file) {
    return file.blob || file.received_at || file.done || file.error;
}

std::optional<store::sqlite::Bytes> digest_bytes(
    const std::optional<contracts::support::Digest>& d) {
    if (!d)
        return std::nullopt;
    return store::sqlite::Bytes(d->begin(), d->end());
}

std::optional<std::string> time_text(const std::optional<cj::UtcTime>& at) {
    if (!at)
        return std::nullopt;
    return cj::format_rfc3339(*at);
}

// A file's progress row: staged (the blob and its reference, the date) or failed (the text,
// and what staging had given). A done file's row is its job item.
store::StoreResult<void> write_progress(store::sqlite::Connection& c, std::int64_t job_id,
                                        std::size_t index, const ImportFile& file) {
    // The state follows from the error alone, so a done file passed here would be stored as
    // staged. Callers pass only files that are not done.
    return store::transfers::write_import_progress(c, job_id,
                                                   {.seq = static_cast<std::int64_t>(index),
                                                    .state = file.error ? "failed" : "staged",
                                                    .fingerprint = digest_bytes(file.blob),
                                                    .error = file.error,
                                                    .received = time_text(file.received_at)});
}

// The file records of the options with the progress rows laid over them.
store::StoreResult<void> read_progress(store::sqlite::Connection& c, std::int64_t job_id,
                                       std::vector<ImportFile>& list) {
    // The list size is passed as the bound that the indexing below relies on.
    auto rows =
        store::transfers::read_import_progress(c, job_id, static_cast<std::int64_t>(list.size()));
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    for (const auto& [seq, state, fingerprint, error, received] : *rows) {
        if (seq < 0)
            continue;
        auto& file = list[static_cast<std::size_t>(seq)];
        const bool done = state == "done";
        file.done = done;
        file.blob.reset();
        // A done file gets no blob, and a fingerprint of the wrong length is ignored. A pending
        // file left without a blob is then staged again from its path.
        if (!done && fingerprint && fingerprint->size() == contracts::support::Digest{}.size()) {
            contracts::support::Digest digest{};
            std::copy(fingerprint->begin(), fingerprint->end(), digest.begin());
            file.blob = digest;
        }
        file.received_at.reset();
        if (received) {
            auto at = cj::parse_rfc3339(*received);
            // One unreadable date fails the whole read, not just its file.
            if (!at)
                return std::unexpected(store::StoreError::invalid(std::string(kInvalidImportJob)));
            file.received_at = *at;
        }
        // A failed row without a text gives no error here, and the file then counts as pending
        // again.
        file.error = state == "failed" ? error : std::nullopt;
    }
    return {};
}

// Options of the older form carry each file's progress in its record: it moves to the rows
// (the references named there go with it) and the records are written back bare, once.
store::StoreResult<void> migrate_progress(store::sqlite::Connection& c, std::int64_t job_id,
                                          const std::vector<ImportFile>& list) {
    std::vector<ImportFile> bare;
    bare.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto& file = list[index];
        bare.push_back(ImportFile{file.path, std::nullopt, std::nullopt, false, std::nullopt});
        // Done is tested first, so a done record that still names a blob or an error does not
        // become a staged or failed row.
        if (file.done) {
            // Recorded with its job item in the same transaction, unless that row was lost; the
            // item takes the record's date.
            if (auto kept = store::transfers::keep_done_import_item(
                    c, job_id, static_cast<std::int64_t>(index), time_text(file.received_at));
                !kept)
                return kept;
        } else if (file.blob || file.error) {
            if (auto r = write_progress(c, job_id, index, file); !r)
                return r;
        }
    }
    auto options = job_to_json(bare);
    if (!options)
        return std::unexpected(store::StoreError::invalid(std::string(kCannotEncodeJob)));
    return store::transfers::save_job_options(c, job_id, *options);
}

}  // namespace

// Copies one file into the blob store and commits what `keep` writes about it. The path checks
// come first and need no file access, then the name is checked, then the open file. Nothing is
// stored unless the whole file was read within the size limit. The returned digest and date are
// the values `keep` was given.
std::expected<StagedFile, CoreError> stage_import_file(const store::Store& store,
                                                       const std::string& path,
                                                       const KeepStaged& keep) {
    if (!has_eml_extension(path))
        return std::unexpected(protocol_error(kOnlyEml));
    // A stored relative path would depend on wherever the process was started from.
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected(protocol_error(kFileUnavailable));
    // Looks at the name itself without following a link, so a link gets its own message instead of
    // a failed open.
    auto named = files::lstat_path(path);
    if (!named)
        return std::unexpected(protocol_error(kFileUnavailable));
    if (!S_ISREG(named->st_mode))
        return std::unexpected(protocol_error(kNotRegularOrLink));
    auto fd = files::open_read_nofollow(path);
    if (!fd)
        return std::unexpected(protocol_error(kCannotOpenFile));
    auto opened = files::stat_fd(fd->get());
    if (!opened)
        return std::unexpected(protocol_error(kFileMetadataUnavailable));
    // The name may have been pointed elsewhere between the two looks.
    if (!S_ISREG(opened->st_mode))
        return std::unexpected(protocol_error(kNotRegular));
    // Refuses a large file before reading it. The read below has the same limit, because the file
    // can grow after this check.
    if (static_cast<std::uint64_t>(opened->st_size) > kMaxImportBytes)
        return std::unexpected(too_large());
    auto bytes = files::read_all(fd->get(), kMaxImportBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::file_too_large)
            return std::unexpected(too_large());
        return std::unexpected(file_read_error(bytes.error()));
    }
    // The file is no longer needed, so it is closed before the database work.
    fd->reset();

    // The date comes from the descriptor that was read, so it belongs to the same file as the
    // bytes.
    const StagedFile staged{
        contracts::support::sha256(*bytes),
        std::chrono::time_point_cast<cj::UtcNanoseconds>(files::modification_time(*opened))};
    // The file's row is committed before the file is written, and the record that names the
    // blob takes its reference; the staged blob keeps the collector off it until then.
    auto blob = store::blobs::stage_blob(store, *bytes);
    if (!blob)
        return std::unexpected(lib::store_error_to_core_error(std::move(blob.error())));
    // The reference and the row share one transaction, so there is no committed row without its
    // reference. `blob` stays alive until the function returns, past the commit.
    auto kept = store::write_transaction(store, [&](store::sqlite::Connection& c) {
        if (auto retained = blob->retain(c); !retained)
            return retained;
        return keep(c, staged);
    });
    if (!kept)
        return std::unexpected(lib::store_error_to_core_error(std::move(kept.error())));
    return staged;
}

// Produces the object form that read_import_options() accepts. Migration passes bare records, so
// there each entry carries only its path and empty progress.
std::expected<cj::Value, CoreError> job_to_json(const std::vector<ImportFile>& list) {
    cj::Value records = cj::Value::array();
    for (const auto& file : list) {
        cj::Value record = cj::Value::object();
        json::value_insert_digest(record, "blob", file.blob);
        record["done"] = file.done;
        json::value_insert_opt_str(record, "error", file.error);
        json::value_insert_str(record, "path", file.path);
        json::value_insert_opt_str(
            record, "received_at",
            file.received_at ? std::optional(cj::format_rfc3339(*file.received_at)) : std::nullopt);
        records.push_back(std::move(record));
    }
    cj::Value options = cj::Value::object();
    options["files"] = std::move(records);
    return options;
}

// Takes an object with "files" or an array holding just the list. The size limit keeps the 32-bit
// counts and item numbers valid.
std::expected<std::vector<ImportFile>, CoreError> read_import_options(const cj::Value& value) {
    const cj::Value* list = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("files"); it != value.end())
            list = &*it;
    } else if (value.is_array() && value.size() == 1) {
        list = &value[0];
    }
    if (!list)
        return std::unexpected(protocol_error(kInvalidImportJob));
    auto read = ImportFile::vec_from_value(*list);
    if (!read || read->size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(protocol_error(kInvalidImportJob));
    return std::move(*read);
}

namespace {

// The records of the job's options with their progress rows, moved out of the options first
// when they still carry it.
store::StoreResult<std::vector<ImportFile>> load_progress(const store::Store& store,
                                                          std::int64_t job_id,
                                                          std::vector<ImportFile> list) {
    if (std::ranges::any_of(list, has_progress)) {
        return store::write_transaction(
            store,
            [&](store::sqlite::Connection& c) -> store::StoreResult<std::vector<ImportFile>> {
                if (auto r = migrate_progress(c, job_id, list); !r)
                    return std::unexpected(std::move(r.error()));
                // The rows hold the progress now. Records are cleared first because
                // read_progress() leaves files without a row untouched.
                for (auto& file : list)
                    file = ImportFile{file.path, std::nullopt, std::nullopt, false, std::nullopt};
                if (auto r = read_progress(c, job_id, list); !r)
                    return std::unexpected(std::move(r.error()));
                return std::move(list);
            });
    }
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    if (auto r = read_progress(reader->connection(), job_id, list); !r)
        return std::unexpected(std::move(r.error()));
    return list;
}

}  // namespace

// Reads progress without changing the job. Options of the older form are not migrated here: their
// records show through wherever no row exists.
std::expected<std::vector<ImportFile>, CoreError> read_import_progress(const store::Store& store,
                                                                       std::int64_t job_id) {
    auto job = store::transfers::get_job(store, job_id);
    if (!job)
        return std::unexpected(lib::store_error_to_core_error(std::move(job.error())));
    auto list = read_import_options(job->options);
    if (!list)
        return std::unexpected(std::move(list.error()));
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(lib::store_error_to_core_error(std::move(reader.error())));
    if (auto r = read_progress(reader->connection(), job_id, *list); !r)
        return std::unexpected(lib::store_error_to_core_error(std::move(r.error())));
    return std::move(*list);
}

// Goes through the pending files in list order, one at a time. The job ends as done even if some
// files failed; an error result means the run itself could not go on.
runtime::Task<std::expected<void, CoreError>> run_import_job(store::transfers::Job job,
                                                             lib::Core core, FileJobProbe probe) {
    auto read = read_import_options(job.options);
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    if (job.target.folder_ids.empty())
        co_return std::unexpected(protocol_error(kNoTargetFolder));
    runtime::BlockingPool& pool = core.blocking();
    const store::Store store = core.store;
    const std::int64_t job_id = job.id.value();
    // Only the first target folder is used.
    const LocalId folder_id = job.target.folder_ids.front();
    const LocalId account = job.target.account_id;

    auto get_folder = [store, folder_id] {
        return store::folders::get_folder(store, folder_id.value());
    };
    // Looked up before the files, so a missing folder ends the job at once instead of failing
    // every file in turn.
    auto folder = co_await lib::store_call(pool, std::move(get_folder), lib::kStorageWorkerStopped);
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));

    auto load = [store, job_id, files = std::move(*read)] {
        return load_progress(store, job_id, files);
    };
    auto loaded = co_await lib::store_call(pool, std::move(load), lib::kStorageWorkerStopped);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    std::vector<ImportFile> list = std::move(*loaded);
    // Starts from the loaded rows and is then kept in step by hand: each file handled below raises
    // either done or failed by one.
    JobCounts counts = counts_of(list);

    for (std::size_t index = 0; index < list.size(); ++index) {
        if (!is_pending(list[index]))
            continue;
        // A pause or cancellation stored meanwhile stops the run before the next file.
        auto state = co_await load_job_state(pool, store, job.id);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        if (!job_is_active(*state))
            co_return Result{};

        // The file's own outcome: an error here fails only this file.
        auto work = [&]() -> runtime::Task<Result> {
            // A file staged by an earlier run already has its blob and is not read from disk
            // again, so it may have been moved or deleted since.
            if (!list[index].blob) {
                auto stage = [store, job_id, path = list[index].path, index] {
                    // Runs inside the staging transaction, so the staged row and the blob's
                    // reference are committed together.
                    KeepStaged keep = [&](store::sqlite::Connection& c, const StagedFile& staged) {
                        ImportFile file{path, staged.blob, staged.received_at, false, std::nullopt};
                        return write_progress(c, job_id, index, file);
                    };
                    return stage_import_file(store, path, keep);
                };
                auto staged = co_await lib::core_call(pool, std::move(stage), kImportWorkerStopped);
                if (!staged)
                    co_return std::unexpected(std::move(staged.error()));
                // The list is updated only after the commit. If a later step fails, the failed row
                // is written from this record and keeps the blob and the date.
                list[index].blob = staged->blob;
                list[index].received_at = staged->received_at;
                if (probe)
                    probe(FileJobPoint::Staged, index);
            }
            if (!list[index].blob)
                co_return std::unexpected(protocol_error(kNotStaged));
            auto read_blob = [store, blob = *list[index].blob] {
                return store::blobs::read_blob(store, blob);
            };
            auto bytes =
                co_await lib::store_call(pool, std::move(read_blob), lib::kStorageWorkerStopped);
            if (!bytes)
                co_return std::unexpected(std::move(bytes.error()));
            // A blob can come without a date from a stored row, so the date is checked before it
            // is used.
            if (!list[index].received_at)
                co_return std::unexpected(protocol_error(kNoDate));

            contracts::provider::ImportRequest request{
                .raw = std::move(*bytes),
                .fingerprint = *list[index].blob,
                .meta = {.received_at = *list[index].received_at, .flags = {}, .keywords = {}}};
            // Copied, because the next files need the folder's remote as well.
            auto target = folder->remote;
            auto receipt = co_await core.local_account.provider->import_message(std::move(target),
                                                                                std::move(request));
            if (!receipt)
                co_return std::unexpected(from_provider(std::move(receipt.error())));
            if (probe)
                probe(FileJobPoint::Imported, index);

            // The message is in the folder now: it is never imported again. The record is
            // tried twice, and a file whose record cannot be written counts as failed only,
            // keeping its blob (and the reference) on its progress row.
            std::expected<void, CoreError> recorded;
            // Only the database record is repeated, not the import. If the first attempt fails the
            // probe is told and the second runs; if that fails too, its error becomes the file's
            // error.
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto record = [store, job_id, index,
                               remote = receipt->remote()]() -> store::StoreResult<void> {
                    // The provider's receipt names the remote message; the job item needs the
                    // local one, so a message not found locally counts as a failed attempt.
                    auto message = store::messages::get_by_remote_id(store, remote);
                    if (!message)
                        return std::unexpected(std::move(message.error()));
                    return store::transfers::record_import_item(
                        store, job_id, static_cast<std::uint32_t>(index), *message);
                };
                recorded =
                    co_await lib::store_call(pool, std::move(record), lib::kStorageWorkerStopped);
                if (recorded)
                    break;
                if (attempt == 0 && probe)
                    probe(FileJobPoint::RecordFailed, index);
            }
            if (!recorded)
                co_return std::unexpected(std::move(recorded.error()));
            list[index].done = true;
            // Matches what read_progress() gives for a done row: no blob.
            list[index].blob.reset();
            ++counts.done;
            if (probe)
                probe(FileJobPoint::Recorded, index);
            co_return Result{};
        };
        auto outcome = co_await work();
        if (!outcome) {
            // Set before the record is copied into `fail`, because write_progress() picks the
            // failed state from this text.
            list[index].error = outcome.error().message;
            ++counts.failed;
            auto fail = [store, job_id, index, file = list[index]] {
                return store::write_transaction(store, [&](store::sqlite::Connection& c) {
                    return write_progress(c, job_id, index, file);
                });
            };
            auto saved =
                co_await lib::store_call(pool, std::move(fail), lib::kStorageWorkerStopped);
            // Without this row a later run would take the file as pending, so failing to save it
            // ends the whole run.
            if (!saved)
                co_return std::unexpected(std::move(saved.error()));
            if (probe)
                probe(FileJobPoint::Saved, index);
        }

        // Captures a copy of the counts as they stand after this file, whether it was imported or
        // failed.
        auto progress = [store, job_id, account, counts] {
            return update_job_while_active(store, job_id, account, JobState::Running, counts,
                                           std::nullopt);
        };
        auto active =
            co_await lib::store_call(pool, std::move(progress), lib::kStorageWorkerStopped);
        if (!active)
            co_return std::unexpected(std::move(active.error()));
        // The job was paused or cancelled while the file was being handled; that file's result is
        // already stored, so the run just stops.
        if (!*active)
            co_return Result{};
    }

    // With three files of which one failed, the job is stored as done with done 2, failed 1 and
    // that file's text as its error. An empty list, or one with nothing pending, also ends here.
    auto finish = [store, job_id, account, counts, error = first_error(list)] {
        return update_job_while_active(store, job_id, account, JobState::Done, counts, error);
    };
    auto finished = co_await lib::store_call(pool, std::move(finish), lib::kStorageWorkerStopped);
    if (!finished)
        co_return std::unexpected(std::move(finished.error()));
    co_return Result{};
}

}  // namespace quillmere::core::jobs
