/*
 * Stores byte strings as files named by their SHA-256 digest, with one row for each digest in the
 * blobs table that counts references. Staging takes the store's blob lock, records a row with
 * count zero, writes the file and hands the lock on inside the StagedBlob, so the caller can
 * retain the blob before collection can run. Releasing only lowers the count. collect_garbage
 * later deletes unreferenced rows with their files, and sweep_stranded_files removes files that no
 * row knows. The read functions take no lock and hash the content again before returning it.
 */
#include "quillmere/store/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>

#include "lib/files.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::blobs {

namespace {

using Bytes = std::vector<std::uint8_t>;

StoreError lock_poisoned() {
    return StoreError::conflict("Blob lock poisoned");
}

// The hash column holds the raw digest bytes, not the hex form used in file names, so a digest is
// bound to a query in this form.
sqlite::ByteView view(const BlobRef& ref) {
    return sqlite::ByteView(ref.data(), ref.size());
}

// Reads at most `limit` bytes (all of the file when nullopt).
StoreResult<Bytes> read_file(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                             std::optional<std::uint64_t>* size_out = nullptr) {
    lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(StoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(StoreError::io_errno(errno));
    if (size_out)
        *size_out = static_cast<std::uint64_t>(st.st_size);
    Bytes out;
    // The size is only a hint for the reservation. The loop below runs to the end of the file or
    // the limit, so a file that changes length after fstat is still read correctly.
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t want = sizeof(buffer);
        if (limit) {
            if (out.size() >= *limit)
                break;
            // Shrinks the last request so that the result never passes the limit. With a limit of
            // 100000 and a full first read of 65536, the second read asks for 34464 bytes. A limit
            // of 0 stops above before any read.
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - out.size()));
        }
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            // A signal that interrupts the read before any data arrives is not a failure, so the
            // same read is tried again.
            if (errno == EINTR)
                continue;
            return std::unexpected(StoreError::io_errno(errno));
        }
        if (n == 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// The digest of a file's content, read in pieces: checking a stored body never holds a copy
// of it.
StoreResult<BlobRef> file_digest(const std::filesystem::path& path) {
    lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(StoreError::io_errno(errno));
    contracts::support::Sha256Stream digest;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(StoreError::io_errno(errno));
        }
        if (n == 0)
            break;
        digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return digest.finish();
}

}  // namespace

BlobRef digest_of(std::span<const std::uint8_t> bytes) {
    return contracts::support::sha256(bytes);
}

// Two directory levels come from the first four hex digits, which keeps single directories small:
// a digest starting abcd lies at ab/cd/abcd... under kBlobDir. The sweep walks exactly this
// layout, so both must change together.
std::filesystem::path blob_path(const std::filesystem::path& dir, const BlobRef& ref) {
    const auto hex = contracts::support::hex_encode_digest(ref);
    return dir / kBlobDir / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

std::filesystem::path blob_path(const Store& store, const BlobRef& ref) {
    return blob_path(store.dir(), ref);
}

// Stores the bytes under their digest and returns it. New content goes to a temporary file in the
// target directory, is synced and then renamed, so the final name appears only once the whole body
// is there. Calling it again with the same bytes writes nothing and only checks the stored file.
StoreResult<BlobRef> write_blob_file(const std::filesystem::path& dir,
                                     std::span<const std::uint8_t> bytes) {
    const BlobRef ref = digest_of(bytes);
    const auto path = blob_path(dir, ref);
    const auto parent = path.parent_path();
    if (parent.empty())
        return std::unexpected(StoreError::invalid("Blob path"));
    if (auto made = lib::create_private_directories(parent); !made)
        return std::unexpected(made.error());

    struct stat st {};
    // lstat does not follow links, so a dangling link at the path counts as present. The digest
    // check at the end then fails when it tries to open it.
    if (::lstat(path.c_str(), &st) != 0) {
        auto dir = os::files::open_directory(parent);
        if (!dir)
            return std::unexpected(StoreError::io_errno(dir.error().value()));
        // The temporary file lives in the same directory as the target, since a rename is atomic
        // only within one filesystem.
        auto temp = os::files::create_temp_file(dir->get(), lib::kFileMode);
        if (!temp) {
            if (temp.error() == std::errc::file_exists)
                return std::unexpected(StoreError::io(
                    IoError::with_message(EEXIST, "too many temporary files exist")));
            return std::unexpected(StoreError::io_errno(temp.error().value()));
        }
        // Closes and removes the temporary file, then reports the error that led here. A failure
        // to remove it is ignored so that it cannot hide the first error; the sweep picks up such
        // leftovers by name.
        auto fail = [&](std::error_code e) -> StoreResult<BlobRef> {
            temp->fd.reset();
            (void)os::files::unlink_at(dir->get(), temp->name);
            return std::unexpected(StoreError::io_errno(e.value()));
        };
        if (auto w = os::files::write_all(temp->fd.get(), bytes); !w)
            return fail(w.error());
        // The content must reach the disk before the rename. Otherwise a crash could leave the
        // final name on a file with missing data.
        if (auto synced = os::files::sync_file(temp->fd.get()); !synced)
            return fail(synced.error());
        temp->fd.reset();
        const std::string name = path.filename().string();
        // There are three outcomes: an error, false when the name is already taken, and true when
        // the file was moved. Only a real move needs the directory sync, which makes the new name
        // itself survive a crash.
        auto renamed = os::files::rename_no_replace(dir->get(), temp->name, dir->get(), name);
        if (!renamed)
            return fail(renamed.error());
        if (!*renamed) {
            // another writer stored the same blob meanwhile
            (void)os::files::unlink_at(dir->get(), temp->name);
        } else if (auto synced = os::files::sync_directory(dir->get()); !synced) {
            return std::unexpected(StoreError::io_errno(synced.error().value()));
        }
    }

    // Runs for a file that was already there as well as for a new one, so a damaged older body
    // gives a conflict instead of being accepted as these bytes.
    auto stored = file_digest(path);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored != ref)
        return std::unexpected(StoreError::conflict("Blob content does not match address"));
    return ref;
}

StoreResult<BlobRef> write_blob_file(const Store& store, std::span<const std::uint8_t> bytes) {
    return write_blob_file(store.dir(), bytes);
}

// Adds one reference. The first call for a digest inserts the row with count 1; later calls raise
// the count and leave the recorded sizes and creation time alone. The file itself is not touched.
StoreResult<void> retain_blob(sqlite::Connection& c, const BlobRef& ref, std::uint64_t size) {
    // SQLite integers are signed 64-bit, so a larger size would turn negative in the cast below.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(StoreError::sql(sqlite::Error::out_of_range(2, -1)));
    auto r = sql::execute(c,
                          "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
                          "(?1,?2,?2,1,unixepoch()) "
                          "ON CONFLICT(hash) DO UPDATE SET refcount=refcount+1",
                          view(ref), static_cast<std::int64_t>(size));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Makes a blob known without holding a reference to it. An existing row keeps its count, so
// staging a blob that is already retained does not reset it to zero.
StoreResult<void> record_blob(sqlite::Connection& c, const BlobRef& ref, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(StoreError::sql(sqlite::Error::out_of_range(2, -1)));
    auto r = sql::execute(c,
                          "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
                          "(?1,?2,?2,0,unixepoch()) ON CONFLICT(hash) DO NOTHING",
                          view(ref), static_cast<std::int64_t>(size));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Works on the caller's connection, so the count can change in the same transaction as the row
// that refers to the blob.
StoreResult<void> StagedBlob::retain(sqlite::Connection& c) const {
    return retain_blob(c, ref_, size_);
}

// Prepares a blob that is stored but not yet retained. The returned object owns the lock guard,
// and collect_garbage needs the same lock, so the zero count cannot get the blob deleted while the
// caller still holds the result.
StoreResult<StagedBlob> stage_blob(const Store& store, std::span<const std::uint8_t> bytes) {
    auto guard = store.blob_lock().lock();
    if (!guard)
        return std::unexpected(lock_poisoned());
    const BlobRef ref = digest_of(bytes);
    // A file already there is checked, not written, and keeps whatever row it has.
    struct stat st {};
    if (::lstat(blob_path(store, ref).c_str(), &st) != 0) {
        // The row goes in before the file, so a stop in between leaves a row without a file, which
        // collection can clear. The writer is released at the end of this block and is not held
        // during the slower file work. Lock order is blob lock first, then writer, as in
        // collect_garbage.
        auto w = store.writer();
        if (!w)
            return std::unexpected(w.error());
        if (auto recorded = record_blob(w->connection(), ref, bytes.size()); !recorded)
            return std::unexpected(recorded.error());
    }
    auto written = write_blob_file(store, bytes);
    if (!written)
        return std::unexpected(written.error());
    return StagedBlob(std::move(*guard), ref, bytes.size());
}

// Each call adds a reference, even for equal content: writing the same bytes twice leaves one file
// and a count of 2, which needs two releases. The staged object lives to the end of the function,
// so the lock also covers the retain.
StoreResult<BlobRef> write_blob(const Store& store, std::span<const std::uint8_t> bytes) {
    auto staged = stage_blob(store, bytes);
    if (!staged)
        return std::unexpected(staged.error());
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    if (auto r = staged->retain(w->connection()); !r)
        return std::unexpected(r.error());
    return staged->ref();
}

// Returns the number of rows changed. An unknown digest or a count already at zero gives 0, so the
// count cannot go below zero.
StoreResult<std::int64_t> release_blob_ref(sqlite::Connection& c, const BlobRef& ref) {
    return sql::execute(c, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                        view(ref));
}

// Drops one reference and leaves the file in place even when the count reaches zero. Releasing
// more often than retaining is reported as a conflict.
StoreResult<void> release_blob(const Store& store, const BlobRef& ref) {
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    auto changed = release_blob_ref(w->connection(), ref);
    if (!changed)
        return std::unexpected(changed.error());
    if (*changed != 1)
        return std::unexpected(StoreError::conflict("Blob is not retained"));
    return {};
}

StoreResult<bool> is_retained(sqlite::Connection& c, const BlobRef& ref) {
    return sql::query_row<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM blobs WHERE hash=?1 AND refcount>0)", view(ref));
}

namespace {

// A zero count alone does not make a blob garbage, because these columns can name a digest without
// counting it. A new column that stores blob digests must be added here, or its blobs would be
// deleted while in use.
constexpr std::string_view kUnreferenced =
    "SELECT hash FROM blobs b WHERE refcount=0"
    " AND NOT EXISTS(SELECT 1 FROM messages WHERE blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM events WHERE ical_blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM contacts WHERE vcard_blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM contacts WHERE photo_blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM tasks WHERE vtodo_blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM job_items WHERE fingerprint=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM message_images WHERE image_blob_hash=b.hash)"
    " AND NOT EXISTS(SELECT 1 FROM message_images WHERE message_blob_hash=b.hash)"
    " LIMIT 64";

// One batch inside the caller's transaction; returns how many blobs it deleted.
StoreResult<std::uint64_t> collect_batch(const Store& store, sqlite::Connection& c) {
    // The hashes are gathered first and the statement ends with the block, so no rows are deleted
    // from a table that is still being scanned.
    std::vector<Bytes> hashes;
    {
        auto stmt = sql::prepare(c, kUnreferenced);
        if (!stmt)
            return std::unexpected(stmt.error());
        for (;;) {
            auto row = sql::lift(stmt->step());
            if (!row)
                return std::unexpected(row.error());
            if (!*row)
                break;
            Bytes h;
            // A hash stored as another type becomes an empty entry, which the length check below
            // turns into an error instead of a wrong path.
            if (stmt->column_type(0) == 4 /* SQLITE_BLOB */) {
                auto b = sql::lift(stmt->column_blob(0));
                if (!b)
                    return std::unexpected(b.error());
                h = std::move(*b);
            }
            hashes.push_back(std::move(h));
        }
    }
    for (const auto& h : hashes) {
        if (h.size() != 32)
            return std::unexpected(StoreError::invalid("Blob hash length"));
        BlobRef ref;
        std::copy(h.begin(), h.end(), ref.begin());
        const auto path = blob_path(store, ref);
        // The file goes before the row. If the transaction is rolled back, the row remains without
        // a file, and the next pass accepts ENOENT and deletes the row then.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(StoreError::io_errno(errno));
        if (auto d = sql::execute(c, "DELETE FROM blobs WHERE hash=?1", sqlite::ByteView(h)); !d)
            return std::unexpected(d.error());
    }
    return hashes.size();
}

}  // namespace

// Repeats batches until one finds nothing and returns the sum: 130 unreferenced blobs go as 64,
// 64, 2 and a last empty batch. An error ends the run, but the batches before it stay deleted.
StoreResult<std::uint64_t> collect_garbage(const Store& store) {
    std::uint64_t total = 0;
    for (;;) {
        std::uint64_t deleted = 0;
        {
            // The lock is taken anew for each batch and dropped before the yield, so threads
            // waiting to stage a blob get a turn during a long collection.
            auto guard = store.blob_lock().lock();
            if (!guard)
                return std::unexpected(lock_poisoned());
            auto batch = write_transaction(
                store, [&](sqlite::Connection& c) { return collect_batch(store, c); });
            if (!batch)
                return std::unexpected(batch.error());
            deleted = *batch;
        }
        if (deleted == 0)
            return total;
        total += deleted;
        std::this_thread::yield();
    }
}

namespace {

// The digest a blob file's name spells (64 lower-case hex digits), or nothing.
std::optional<BlobRef> digest_named(std::string_view name) {
    if (name.size() != 64)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    BlobRef ref{};
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const int high = nibble(name[2 * i]);
        const int low = nibble(name[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63.
        ref[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return ref;
}

}  // namespace

// Deletes leftover temporary files and blob files without a row, and returns how many. Holding the
// blob lock keeps it from removing the temporary file of a staging that is still under way.
StoreResult<std::uint64_t> sweep_stranded_files(const Store& store) {
    const auto root = store.dir() / kBlobDir;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
        return std::uint64_t{0};
    auto guard = store.blob_lock().lock();
    if (!guard)
        return std::unexpected(lock_poisoned());
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    std::uint64_t removed = 0;
    // Only the two levels blob_path makes; nothing else under the directory is looked at.
    for (const auto& first : std::filesystem::directory_iterator(root, ec)) {
        if (!first.is_directory(ec))
            continue;
        for (const auto& second : std::filesystem::directory_iterator(first.path(), ec)) {
            if (!second.is_directory(ec))
                continue;
            for (const auto& file : std::filesystem::directory_iterator(second.path(), ec)) {
                // is_regular_file follows links, so a link to a regular file has to be excluded
                // separately.
                if (!file.is_regular_file(ec) || file.is_symlink(ec))
                    continue;
                const std::string name = file.path().filename().string();
                bool stranded = os::files::is_temp_name(name);
                // A temporary name is enough by itself; a digest name must also lack a row. Files
                // with other names stay. A row with count zero still protects its file here,
                // because removing that pair is the work of collect_garbage.
                if (auto digest = digest_named(name); !stranded && digest) {
                    auto known = sql::query_row<bool>(
                        reader->connection(), "SELECT EXISTS(SELECT 1 FROM blobs WHERE hash=?1)",
                        view(*digest));
                    if (!known)
                        return std::unexpected(known.error());
                    stranded = !*known;
                }
                if (!stranded)
                    continue;
                if (::unlink(file.path().c_str()) != 0 && errno != ENOENT)
                    return std::unexpected(StoreError::io_errno(errno));
                ++removed;
            }
        }
    }
    if (ec)
        return std::unexpected(StoreError::io_errno(ec.value()));
    return removed;
}

// Reads the whole body and compares its digest with the one asked for, so altered or cut content
// comes back as a conflict and not as data.
StoreResult<Bytes> read_blob(const Store& store, const BlobRef& ref) {
    auto bytes = read_file(blob_path(store, ref), std::nullopt);
    if (!bytes)
        return bytes;
    if (digest_of(*bytes) != ref)
        return std::unexpected(StoreError::conflict("Blob integrity check failed"));
    return bytes;
}

// Like read_blob, but refuses a body longer than the limit. The size check rejects a large file
// before any of it is read; the capped read covers a file that grows after that check.
StoreResult<Bytes> read_blob_limited(const Store& store, const BlobRef& ref, std::uint64_t limit) {
    const auto path = blob_path(store, ref);
    {
        struct stat st {};
        lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return std::unexpected(StoreError::io_errno(errno));
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(StoreError::io_errno(errno));
        if (static_cast<std::uint64_t>(st.st_size) > limit)
            return std::unexpected(StoreError::invalid("Resource exceeds size limit"));
    }
    // One byte beyond the limit is enough to notice an oversized file: with a limit of 1000 the
    // cap is 1001, and getting 1001 bytes means refusal. The largest limit is kept as it is, since
    // adding 1 would wrap to 0 and read nothing.
    const std::uint64_t cap =
        limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    auto bytes = read_file(path, cap);
    if (!bytes)
        return bytes;
    if (bytes->size() > limit)
        return std::unexpected(StoreError::invalid("Resource exceeds size limit"));
    if (digest_of(*bytes) != ref)
        return std::unexpected(StoreError::conflict("Blob integrity check failed"));
    return bytes;
}

// Depends on the text of the directory path, so the same directory reached through another
// spelling gives a different address.
std::string address_of(const Store& store) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(store.dir().string()));
}

}  // namespace quillmere::store::blobs
