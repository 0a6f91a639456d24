#pragma once

// Export jobs: stored messages written as "<id>.eml" files into a folder, one at a time, with
// `completed` and the counts saved after each. A file is written under a temporary name,
// flushed and renamed without replacing; a file already in place with the same bytes counts
// as exported, one with other bytes stops the job. Resumable from the stored row at any point.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/jobs/file_job_probe.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/jobs.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::jobs {

inline constexpr std::string_view kInvalidExportJob = "Invalid export job";
inline constexpr std::string_view kChooseExportFolder = "Choose an existing export folder";
inline constexpr std::string_view kCannotReadExisting = "Cannot read existing export";
inline constexpr std::string_view kExportDiffers =
    "Export file already exists with different content";
inline constexpr std::string_view kCannotCreateExport = "Cannot create export file";
inline constexpr std::string_view kCannotWriteExport = "Cannot write export file";
inline constexpr std::string_view kCannotFinishExport =
    "Could not finish export without overwriting a file";
inline constexpr std::string_view kCannotEncodeJob = "Cannot encode job";
inline constexpr std::string_view kExportWorkerStopped = "Export worker stopped";

struct ExportOptions {
    std::vector<contracts::identity::LocalId> ids;
    std::string dir;
    std::uint64_t completed = 0;
};

// The object {"ids","dir","completed"} (other members ignored) or the array of those three;
// "Invalid export job" otherwise, and for more ids than a 32-bit count holds.
std::expected<ExportOptions, CoreError> read_export_options(const contracts::json::Value& value);
// The object form, ids in plain decimal.
contracts::json::Value export_options_to_value(const ExportOptions& options);

// Writes (or accepts) "<id>.eml" in `dir`, which must be an absolute path to a directory that
// is not a link. Every step is relative to the folder opened once, never following a link.
std::expected<void, CoreError> write_export_file(const std::filesystem::path& dir,
                                                 contracts::identity::LocalId id,
                                                 std::span<const std::uint8_t> bytes,
                                                 const FileJobProbe& probe = {},
                                                 std::size_t index = 0);

// Runs the job from its stored `completed`; before each message it re-reads the row and stops
// (with success, writing nothing) once the job is no longer queued or running. Success once
// the job is done or was stopped; otherwise the first error, with nothing written for it.
runtime::Task<std::expected<void, CoreError>> run_export_job(store::transfers::Job job,
                                                             lib::Core core,
                                                             FileJobProbe probe = {});

}  // namespace quillmere::core::jobs
