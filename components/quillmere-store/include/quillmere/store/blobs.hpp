// Content-addressed blob files under "blobs" in the profile directory, counted in `blobs`.
//
// Calling order for a new body: stage_blob (takes blob_lock and its own writer turn), then the
// caller's own write transaction that attaches the digest to its row and takes the reference
// with StagedBlob::retain; then the StagedBlob is dropped. A rollback, a failure or a kill
// before that commit leaves no reference behind, only a row at its old count (0 for a new
// blob) that collect_garbage takes with its file. Neither stage_blob nor write_blob may be
// called while holding the writer turn or blob_lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "quillmere/store/blob_lock.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store {
class Store;
}

namespace quillmere::store::blobs {

using BlobRef = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kBlobDir = "blobs";
inline constexpr std::size_t kCollectBatch = 64;

// dir / "blobs" / hex[0..2] / hex[2..4] / hex.
std::filesystem::path blob_path(const Store& store, const BlobRef& ref);
std::filesystem::path blob_path(const std::filesystem::path& dir, const BlobRef& ref);

// A blob file held for the owner transaction of the caller. It holds blob_lock for its whole
// life, so the collector cannot take the file before a committed row names it: drop it right
// after that commit (before publishing changes), and stage nothing else while it lives.
class StagedBlob {
  public:
    const BlobRef& ref() const noexcept { return ref_; }
    // One reference more on the owner transaction's connection.
    StoreResult<void> retain(sqlite::Connection& c) const;

  private:
    friend StoreResult<StagedBlob> stage_blob(const Store& store,
                                              std::span<const std::uint8_t> bytes);
    StagedBlob(BlobLock::Guard guard, const BlobRef& ref, std::uint64_t size)
        : guard_(std::move(guard)), ref_(ref), size_(size) {}
    BlobLock::Guard guard_;
    BlobRef ref_;
    std::uint64_t size_;
};

// Under blob_lock: when the file is new, records the blob's row (no reference added; a new one
// starts at 0) in a statement of its own, then writes the file (temporary ".tmp" name, fsync,
// rename without replacing, directory fsync). A kill anywhere in between leaves a row the collector
// takes, never a file without a row.
StoreResult<StagedBlob> stage_blob(const Store& store, std::span<const std::uint8_t> bytes);
// stage_blob and a reference for the caller in a statement of its own: for owners that are
// not rows of this store (the reference must then be given back with release_blob).
StoreResult<BlobRef> write_blob(const Store& store, std::span<const std::uint8_t> bytes);
// The file only, no reference; the caller holds blob_lock. An existing file is never
// overwritten; its content is verified against the address.
StoreResult<BlobRef> write_blob_file(const Store& store, std::span<const std::uint8_t> bytes);
StoreResult<BlobRef> write_blob_file(const std::filesystem::path& dir,
                                     std::span<const std::uint8_t> bytes);
// The blob's row without a reference (a new row starts at 0, an existing one is left as it is),
// on the caller's connection, before its file is written; the caller holds blob_lock.
StoreResult<void> record_blob(sqlite::Connection& c, const BlobRef& ref, std::uint64_t size);
// One reference more (a new row starts with one), on the caller's connection.
StoreResult<void> retain_blob(sqlite::Connection& c, const BlobRef& ref, std::uint64_t size);
// Gives back one reference under its own writer turn; Conflict "Blob is not retained" when
// no reference was left.
StoreResult<void> release_blob(const Store& store, const BlobRef& ref);
// Deletes unreferenced blobs in batches of at most 64; returns how many were deleted.
StoreResult<std::uint64_t> collect_garbage(const Store& store);
// Under blob_lock: deletes the files of the blob directory that no row names and the
// temporary files a write stopped midway left; answers how many went. Every writer of blob
// files holds blob_lock from the file to its row, so neither is ever one in progress.
StoreResult<std::uint64_t> sweep_stranded_files(const Store& store);
StoreResult<std::vector<std::uint8_t>> read_blob(const Store& store, const BlobRef& ref);
StoreResult<std::vector<std::uint8_t>> read_blob_limited(const Store& store, const BlobRef& ref,
                                                         std::uint64_t limit);

// Single statements on the caller's connection.
StoreResult<bool> is_retained(sqlite::Connection& c, const BlobRef& ref);
// The number of rows changed: 1, or 0 when the blob is absent or no longer referenced.
StoreResult<std::int64_t> release_blob_ref(sqlite::Connection& c, const BlobRef& ref);

// SHA-256 of the canonical profile directory, as 64 lower-case hexadecimal digits.
std::string address_of(const Store& store);

BlobRef digest_of(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::store::blobs
