#pragma once

// Import jobs: ".eml" files read into a folder of Local Folders, one at a time. The options
// list the files; how far each got is a row of `job_items` at the file's position, written in
// the step that gets it there: staged (its blob, holding the reference, and its date in
// `reason`), imported (the job item, state done, the date kept) or failed (the text in
// `last_error`). So a run resumes each file where it stood and never imports a message twice, and a
// step writes one row, not the list. Options of the older form, whose records carry that progress,
// are moved to the rows once when the job next runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/jobs/file_job_probe.hpp"
#include "quillmere/core/jobs/import_file.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::jobs {

inline constexpr std::uint64_t kMaxImportBytes = 104'857'600;

inline constexpr std::string_view kInvalidImportJob = "Invalid import job";
inline constexpr std::string_view kNoTargetFolder = "Import job has no target folder";
inline constexpr std::string_view kOnlyEml = "Only .eml files can be imported in Phase 0";
inline constexpr std::string_view kFileUnavailable = "Selected file is unavailable";
inline constexpr std::string_view kNotRegularOrLink =
    "Select a regular file, not a link or directory";
inline constexpr std::string_view kCannotOpenFile = "Selected file could not be opened";
inline constexpr std::string_view kFileMetadataUnavailable =
    "Selected file metadata is unavailable";
inline constexpr std::string_view kNotRegular = "Select a regular file";
inline constexpr std::string_view kNotStaged = "Import was not staged";
inline constexpr std::string_view kNoDate = "Import has no date";
inline constexpr std::string_view kImportWorkerStopped = "Import worker stopped";

struct StagedFile {
    contracts::support::Digest blob{};
    contracts::json::UtcTime received_at{};
};

// Runs inside the transaction that takes the staged blob's reference; saves the digest where
// the job keeps it, so a reference is never held without its holder stored.
using KeepStaged =
    std::function<store::StoreResult<void>(store::sqlite::Connection&, const StagedFile&)>;

// Checks the name (".eml", any case), refuses links and directories before and after opening
// (without following a final link), reads at most 104,857,600 bytes and stores them as a
// blob, then runs `keep` in the transaction that takes the blob's reference. The file itself
// is only read. `path` must be absolute.
std::expected<StagedFile, CoreError> stage_import_file(const store::Store& store,
                                                       const std::string& path,
                                                       const KeepStaged& keep);

// {"files": [...]} with the members of every object in ascending order.
std::expected<contracts::json::Value, CoreError> job_to_json(const std::vector<ImportFile>& files);
// {"files": [...]} (other members ignored) or the array of one element.
std::expected<std::vector<ImportFile>, CoreError> read_import_options(
    const contracts::json::Value& value);

// The job's file records as its progress rows leave them.
std::expected<std::vector<ImportFile>, CoreError> read_import_progress(const store::Store& store,
                                                                       std::int64_t job_id);

// Runs every pending file into the first folder of the job's target scope; before each file it
// re-reads the row and stops (with success, writing nothing) once the job is no longer queued
// or running. Success once the job is done or was stopped; otherwise the first error that
// stops the job (a file's own failure only fails that file).
runtime::Task<std::expected<void, CoreError>> run_import_job(store::transfers::Job job,
                                                             lib::Core core,
                                                             FileJobProbe probe = {});

}  // namespace quillmere::core::jobs
