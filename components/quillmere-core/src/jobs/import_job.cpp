#include "quillmere/core/jobs/import_job.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/core/jobs/file_errors.hpp"
#include "quillmere/core/jobs/job_rows.hpp"
#include "quillmere/core/json/value_records.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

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
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return extension.size() == 3 && std::tolower(static_cast<unsigned char>(extension[0])) == 'e' &&
           std::tolower(static_cast<unsigned char>(extension[1])) == 'm' &&
           std::tolower(static_cast<unsigned char>(extension[2])) == 'l';
}

bool is_pending(const ImportFile& file) {
    return !file.done && !file.error;
}

JobCounts counts_of(const std::vector<ImportFile>& list) {
    JobCounts counts{static_cast<std::uint32_t>(list.size()), 0, 0, 0};
    for (const auto& file : list) {
        counts.done += file.done ? 1 : 0;
        counts.failed += file.error ? 1 : 0;
    }
    return counts;
}

std::optional<std::string> first_error(const std::vector<ImportFile>& list) {
    for (const auto& file : list)
        if (file.error)
            return file.error;
    return std::nullopt;
}

store::StoreResult<void> write_options(store::sqlite::Connection& c, std::int64_t job_id,
                                       const cj::Value& options) {
    auto changed =
        store::sql::execute(c, "UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2",
                            store::lib::value_to_json_text(options), job_id);
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    if (*changed == 0)
        return std::unexpected(store::StoreError::not_found());
    return {};
}

}  // namespace

std::expected<StagedFile, CoreError> stage_import_file(const store::Store& store,
                                                       const std::string& path,
                                                       const KeepStaged& keep) {
    if (!has_eml_extension(path))
        return std::unexpected(protocol_error(kOnlyEml));
    // A stored relative path would depend on wherever the process was started from.
    if (!std::filesystem::path(path).is_absolute())
        return std::unexpected(protocol_error(kFileUnavailable));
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
    if (static_cast<std::uint64_t>(opened->st_size) > kMaxImportBytes)
        return std::unexpected(too_large());
    auto bytes = files::read_all(fd->get(), kMaxImportBytes);
    if (!bytes) {
        if (bytes.error() == std::errc::file_too_large)
            return std::unexpected(too_large());
        return std::unexpected(file_read_error(bytes.error()));
    }
    fd->reset();

    const StagedFile staged{
        contracts::support::sha256(*bytes),
        std::chrono::time_point_cast<cj::UtcNanoseconds>(files::modification_time(*opened))};
    // The blob lock keeps the collector off the new file until its reference is taken.
    auto guard = store.blob_lock().lock();
    if (!guard)
        return std::unexpected(
            lib::store_error_to_core_error(store::StoreError::conflict("Blob lock poisoned")));
    auto written = store::blobs::write_blob_file(store, *bytes);
    if (!written)
        return std::unexpected(lib::store_error_to_core_error(std::move(written.error())));
    auto kept = store::write_transaction(store, [&](store::sqlite::Connection& c) {
        if (auto retained = store::blobs::retain_blob(c, staged.blob, bytes->size()); !retained)
            return retained;
        return keep(c, staged);
    });
    if (!kept)
        return std::unexpected(lib::store_error_to_core_error(std::move(kept.error())));
    return staged;
}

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

runtime::Task<std::expected<void, CoreError>> run_import_job(store::transfers::Job job,
                                                             lib::Core core, FileJobProbe probe) {
    auto read = read_import_options(job.options);
    if (!read)
        co_return std::unexpected(std::move(read.error()));
    std::vector<ImportFile> list = std::move(*read);
    if (job.target.folder_ids.empty())
        co_return std::unexpected(protocol_error(kNoTargetFolder));
    runtime::BlockingPool& pool = core.blocking();
    const store::Store store = core.store;
    const std::int64_t job_id = job.id.value();
    const LocalId folder_id = job.target.folder_ids.front();

    auto get_folder = [store, folder_id] {
        return store::folders::get_folder(store, folder_id.value());
    };
    auto folder = co_await lib::store_call(pool, std::move(get_folder), lib::kStorageWorkerStopped);
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));

    auto save =
        [&](const std::vector<ImportFile>& files) -> runtime::Task<std::expected<void, CoreError>> {
        auto options = job_to_json(files);
        if (!options)
            co_return std::unexpected(std::move(options.error()));
        auto step = [store, job_id, value = std::move(*options)] {
            return store::transfers::save_job_options(store, job_id, value);
        };
        co_return co_await lib::store_call(pool, std::move(step), lib::kStorageWorkerStopped);
    };

    for (std::size_t index = 0; index < list.size(); ++index) {
        if (!is_pending(list[index]))
            continue;
        // A pause or cancellation stored meanwhile stops the run before the next file.
        auto row = co_await load_job_row(pool, store, job.id);
        if (!row)
            co_return std::unexpected(std::move(row.error()));
        if (!job_is_active(row->state))
            co_return Result{};

        // The file's own outcome: an error here fails only this file.
        auto work = [&]() -> runtime::Task<Result> {
            if (!list[index].blob) {
                auto stage = [store, job_id, list, index] {
                    KeepStaged keep = [&](store::sqlite::Connection& c, const StagedFile& staged) {
                        auto next = list;
                        next[index].blob = staged.blob;
                        next[index].received_at = staged.received_at;
                        auto options = job_to_json(next);
                        if (!options)
                            return store::StoreResult<void>(
                                std::unexpect,
                                store::StoreError::invalid(std::string(kCannotEncodeJob)));
                        return write_options(c, job_id, *options);
                    };
                    return stage_import_file(store, list[index].path, keep);
                };
                auto staged = co_await lib::core_call(pool, std::move(stage), kImportWorkerStopped);
                if (!staged)
                    co_return std::unexpected(std::move(staged.error()));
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
            if (!list[index].received_at)
                co_return std::unexpected(protocol_error(kNoDate));

            contracts::provider::ImportRequest request{
                .raw = std::move(*bytes),
                .fingerprint = *list[index].blob,
                .meta = {.received_at = *list[index].received_at, .flags = {}, .keywords = {}}};
            auto target = folder->remote;
            auto receipt = co_await core.local_account.provider->import_message(std::move(target),
                                                                                std::move(request));
            if (!receipt)
                co_return std::unexpected(from_provider(std::move(receipt.error())));
            if (probe)
                probe(FileJobPoint::Imported, index);

            // The message is in the folder now: it is never imported again. The record is
            // tried twice, and a file whose record cannot be written counts as failed only,
            // keeping its blob (and the reference) named in its record.
            auto imported = list;
            imported[index].done = true;
            imported[index].blob.reset();
            auto options = job_to_json(imported);
            if (!options)
                co_return std::unexpected(protocol_error(kCannotEncodeJob));
            std::expected<void, CoreError> recorded;
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto record = [store, job_id, index, remote = receipt->remote(),
                               value = *options]() -> store::StoreResult<void> {
                    auto message = store::messages::get_by_remote_id(store, remote);
                    if (!message)
                        return std::unexpected(std::move(message.error()));
                    return store::transfers::add_job_items(
                        store, job_id, static_cast<std::uint32_t>(index), *message, value);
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
            list = std::move(imported);
            if (probe)
                probe(FileJobPoint::Recorded, index);
            co_return Result{};
        };
        auto outcome = co_await work();
        if (!outcome) {
            list[index].error = outcome.error().message;
            auto saved = co_await save(list);
            if (!saved)
                co_return std::unexpected(std::move(saved.error()));
            if (probe)
                probe(FileJobPoint::Saved, index);
        }

        auto progress = [store, job_id, counts = counts_of(list)] {
            return update_job_while_active(store, job_id, JobState::Running, counts, std::nullopt);
        };
        auto active =
            co_await lib::store_call(pool, std::move(progress), lib::kStorageWorkerStopped);
        if (!active)
            co_return std::unexpected(std::move(active.error()));
        if (!*active)
            co_return Result{};
    }

    auto finish = [store, job_id, counts = counts_of(list), error = first_error(list)] {
        return update_job_while_active(store, job_id, JobState::Done, counts, error);
    };
    auto finished = co_await lib::store_call(pool, std::move(finish), lib::kStorageWorkerStopped);
    if (!finished)
        co_return std::unexpected(std::move(finished.error()));
    co_return Result{};
}

}  // namespace quillmere::core::jobs
