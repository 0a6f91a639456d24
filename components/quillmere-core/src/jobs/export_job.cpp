/*
 * Writes the messages of a job as .eml files into a folder, one at a time, and can resume after a
 * stop. For each message the run checks that the job is still active, reads the blob, puts the
 * file in place, saves `completed` in the job's options, then updates the visible counts. That
 * order matters: `completed` moves only after the file is durable, so a run that stops in between
 * meets the file again and accepts it if its content is the same. The first error ends the run,
 * and `completed` still points at the file that failed.
 */
#include "quillmere/core/jobs/export_job.hpp"

#include <algorithm>
#include <limits>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/jobs/job_rows.hpp"
#include "quillmere/core/json/value_records.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::core::jobs {

namespace {

namespace cj = contracts::json;
namespace files = os::files;
using Bytes = std::vector<std::uint8_t>;

CoreError invalid_job() {
    return protocol_error(kInvalidExportJob);
}

// The name depends on the id alone, so a repeated run looks for the same file it wrote before.
std::string export_name(LocalId id) {
    return std::to_string(id.value()) + ".eml";
}

// Equal when the file holds exactly `bytes`; a longer file is told apart without reading more
// than one byte past their length.
std::expected<bool, CoreError> existing_matches(int dir_fd, const std::string& name,
                                                std::span<const std::uint8_t> bytes) {
    auto fd = files::open_read_at_nofollow(dir_fd, name);
    if (!fd)
        return std::unexpected(protocol_error(kCannotReadExisting));
    // The check is made on the open descriptor, because the name may point elsewhere since the
    // caller looked at it.
    auto st = files::stat_fd(fd->get());
    if (!st || !S_ISREG(st->st_mode))
        return std::unexpected(protocol_error(kCannotReadExisting));
    auto content = files::read_all(fd->get(), bytes.size());
    if (!content) {
        // Hitting the limit means the file is longer than the message, which is a plain mismatch;
        // other read failures stay errors. A shorter file is read whole and told apart by its
        // digest.
        if (content.error() == std::errc::file_too_large)
            return false;
        return std::unexpected(protocol_error(kCannotReadExisting));
    }
    return contracts::support::sha256(*content) == contracts::support::sha256(bytes);
}

}  // namespace

// Takes two shapes: an object with the keys ids, dir and completed, or an array of exactly three
// values in that order. A missing or unreadable part makes the whole job invalid.
std::expected<ExportOptions, CoreError> read_export_options(const cj::Value& value) {
    const cj::Value* ids = nullptr;
    const cj::Value* dir = nullptr;
    const cj::Value* completed = nullptr;
    if (value.is_object()) {
        auto find = [&](const char* name) -> const cj::Value* {
            auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        };
        ids = find("ids");
        dir = find("dir");
        completed = find("completed");
    } else if (value.is_array() && value.size() == 3) {
        ids = &value[0];
        dir = &value[1];
        completed = &value[2];
    }
    if (!ids || !dir || !completed)
        return std::unexpected(invalid_job());
    auto id_list = json::local_id_vec_from_value(*ids);
    auto dir_text = cj::from_value<std::string>(*dir);
    auto done = cj::from_value<std::uint64_t>(*completed);
    if (!id_list || !dir_text || !done)
        return std::unexpected(invalid_job());
    // The counts are 32 bits wide; a longer list could never report its progress.
    if (id_list->size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(invalid_job());
    return ExportOptions{std::move(*id_list), std::move(*dir_text), *done};
}

// Writes the object form, so options stored as an array change to an object with the first saved
// file.
cj::Value export_options_to_value(const ExportOptions& options) {
    cj::Value ids = cj::Value::array();
    for (const auto& id : options.ids)
        ids.push_back(id.to_string());
    cj::Value object = cj::Value::object();
    object["completed"] = options.completed;
    object["dir"] = options.dir;
    object["ids"] = std::move(ids);
    return object;
}

// Puts one message in place so that its final name never shows half a file: write to a temporary
// file, sync it, rename it, sync the folder. An existing file with the same bytes counts as
// success, and one with other bytes is an error and stays as it is.
std::expected<void, CoreError> write_export_file(const std::filesystem::path& dir, LocalId id,
                                                 std::span<const std::uint8_t> bytes,
                                                 const FileJobProbe& probe, std::size_t index) {
    // A stored relative path would depend on wherever the process was started from.
    if (!dir.is_absolute())
        return std::unexpected(protocol_error(kChooseExportFolder));
    // Opened once; a link in place of the folder, or a name planted in it, is never followed.
    auto folder = files::open_directory(dir);
    if (!folder)
        return std::unexpected(protocol_error(kChooseExportFolder));
    const int dir_fd = folder->get();
    const std::string name = export_name(id);

    // This is also the path of a resumed run whose earlier attempt renamed the file but did not
    // save `completed`.
    if (auto existing = files::stat_at_nofollow(dir_fd, name); existing) {
        if (!S_ISREG(existing->st_mode))
            return std::unexpected(protocol_error(kCannotReadExisting));
        auto same = existing_matches(dir_fd, name, bytes);
        if (!same)
            return std::unexpected(std::move(same.error()));
        if (!*same)
            return std::unexpected(protocol_error(kExportDiffers));
        return {};
    }

    // Created in the target folder itself, so the rename stays within one directory.
    auto temp = files::create_temp_file(dir_fd);
    if (!temp)
        return std::unexpected(protocol_error(kCannotCreateExport));
    // Used only before the rename has succeeded, while the temporary name still belongs to this
    // call.
    auto discard = [&](std::string_view message) -> std::expected<void, CoreError> {
        temp->fd.reset();
        (void)files::unlink_at(dir_fd, temp->name);
        return std::unexpected(protocol_error(message));
    };
    // Synced before the rename; otherwise a crash could leave the final name on incomplete
    // content.
    if (!files::write_all(temp->fd.get(), bytes) || !files::sync_file(temp->fd.get()))
        return discard(kCannotWriteExport);
    if (probe)
        probe(FileJobPoint::TempWritten, index);
    auto renamed = files::rename_no_replace(dir_fd, temp->name, dir_fd, name);
    // An error and a false answer are treated alike: the temporary file is removed and the export
    // fails.
    if (!renamed || !*renamed)
        return discard(kCannotFinishExport);
    temp->fd.reset();
    // The rename itself must survive a crash before progress past this file is saved.
    if (!files::sync_directory(dir_fd))
        return std::unexpected(protocol_error(kCannotWriteExport));
    if (probe)
        probe(FileJobPoint::Renamed, index);
    return {};
}

// Starts at the stored `completed`. With 5 ids and `completed` 2 it writes indexes 2, 3 and 4;
// with `completed` 9 the value is cut to 5, the loop is skipped and the job is marked done.
runtime::Task<std::expected<void, CoreError>> run_export_job(store::transfers::Job job,
                                                             lib::Core core, FileJobProbe probe) {
    using Result = std::expected<void, CoreError>;
    auto read = read_export_options(job.options);
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    ExportOptions options = std::move(*read);
    runtime::BlockingPool& pool = core.blocking();
    const LocalId job_id = job.id;
    // The cast loses nothing, because read_export_options() refuses longer lists.
    const auto total = static_cast<std::uint32_t>(options.ids.size());
    const std::uint64_t count = options.ids.size();
    // A stored `completed` past the end counts as the end.
    options.completed = std::min(options.completed, count);

    for (std::uint64_t index = options.completed; index < count; ++index) {
        // A pause or cancellation stored meanwhile stops the run before the next file.
        auto state = co_await load_job_state(pool, core.store, job_id);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        // Stopping for a pause or cancellation is a success, and the stored state is left as it
        // is.
        if (!job_is_active(*state))
            co_return Result{};

        const LocalId message_id = options.ids[index];
        // The closure holds its own copies of the store handle and the id, because it is handed to
        // the pool.
        auto read_message = [store = core.store, message_id]() -> store::StoreResult<Bytes> {
            auto message = store::messages::query_messages(store, message_id.value());
            if (!message)
                return std::unexpected(std::move(message.error()));
            // A message without a stored body ends the whole export with a not-found error; it is
            // not skipped.
            if (!message->blob_hash)
                return std::unexpected(store::StoreError::not_found());
            return store::blobs::read_blob(store, *message->blob_hash);
        };
        auto bytes =
            co_await lib::store_call(pool, std::move(read_message), lib::kStorageWorkerStopped);
        if (!bytes)
            co_return std::unexpected(std::move(bytes.error()));

        auto write = [dir = std::filesystem::path(options.dir), message_id,
                      bytes = std::move(*bytes), probe, index] {
            return write_export_file(dir, message_id, bytes, probe,
                                     static_cast<std::size_t>(index));
        };
        auto written = co_await lib::core_call(pool, std::move(write), kExportWorkerStopped);
        if (!written)
            co_return std::unexpected(std::move(written.error()));

        // `completed` is a count, so after index 2 it is 3, which is also the next index to write.
        options.completed = index + 1;
        auto save = [store = core.store, job_id, value = export_options_to_value(options)] {
            return store::transfers::save_job_options(store, job_id.value(), value);
        };
        auto saved = co_await lib::store_call(pool, std::move(save), lib::kStorageWorkerStopped);
        if (!saved)
            co_return std::unexpected(std::move(saved.error()));
        if (probe)
            probe(FileJobPoint::Saved, static_cast<std::size_t>(index));

        // Taken from `completed`, so files written by earlier runs are included. A stop between
        // the two saves leaves the counts behind the options, and the options decide where to
        // resume.
        const JobCounts counts{total, static_cast<std::uint32_t>(options.completed), 0, 0};
        auto progress = [store = core.store, job_id, account = job.target.account_id, counts] {
            return update_job_while_active(store, job_id.value(), account, JobState::Running,
                                           counts, std::nullopt);
        };
        auto active =
            co_await lib::store_call(pool, std::move(progress), lib::kStorageWorkerStopped);
        if (!active)
            co_return std::unexpected(std::move(active.error()));
        // False means the job stopped being active meanwhile; the file just written is already
        // recorded in the options.
        if (!*active)
            co_return Result{};
    }

    // Here `completed` equals the number of ids. An empty list also arrives here and ends as done
    // with 0 of 0.
    const JobCounts counts{total, static_cast<std::uint32_t>(options.completed), 0, 0};
    auto finish = [store = core.store, job_id, account = job.target.account_id, counts] {
        return update_job_while_active(store, job_id.value(), account, JobState::Done, counts,
                                       std::nullopt);
    };
    auto finished = co_await lib::store_call(pool, std::move(finish), lib::kStorageWorkerStopped);
    if (!finished)
        co_return std::unexpected(std::move(finished.error()));
    co_return Result{};
}

}  // namespace quillmere::core::jobs
