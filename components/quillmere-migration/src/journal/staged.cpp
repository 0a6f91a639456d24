// Staged content: a large one in a file of its own beside the journal, written in one pass and
// synced before the row that names it commits; a small one bound in place in its row of `staged`.
// Files are read straight into the record's buffer or in pieces, and taken only at the size and
// digest their row holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include "journal/operations.hpp"
#include "journal/support.hpp"
#include "quillmere/os/files.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;
namespace files = os::files;

namespace {

// Released content of at least this size is checkpointed at once (see settle_release); smaller
// releases wait for the log's own checkpoint.
constexpr std::int64_t kCheckpointAfter = std::int64_t{1} << 20;

// Content in a row that reaches this size may fill the log past its automatic checkpoint, which
// would copy it into the file while it is still staged, so that the disk holds it twice (the log
// is only cut back after). While such content is staged the automatic checkpoint waits: the
// release cuts the content off the file's end, and the checkpoint after it skips those pages.
// New content that large goes to a file; rows staged before files were kept may hold it still.
Result<std::int64_t> held_in_log_from(sqlite::Connection& conn) {
    QM_TRY(auto page_size, pragma_integer(conn, "PRAGMA page_size"));
    return kAutoCheckpointPages * page_size / 2;
}

// Content of at least this size goes to a file of its own. Bound into a row, SQLite builds the
// whole record in memory for the insert and writes it to the log in pages, then to the database
// at the checkpoint: a large message was held twice and written in thousands of small steps.
constexpr std::size_t kFileContent = std::size_t{1} << 20;
// The most one system call writes or reads of a staged file.
constexpr std::size_t kFilePiece = std::size_t{1} << 20;

// Rows staged before files were kept, read with the page cache cut down to this size.
constexpr std::size_t kLargeRow = std::size_t{4} << 20;
constexpr std::int64_t kLargeContentCacheKiB = 1024;

// The page cache at kLargeContentCacheKiB while it lives, then at the size it had. Pages the
// smaller cache cannot keep are read again when needed; nothing else changes.
class SmallCache {
  public:
    static Result<SmallCache> hold(sqlite::Connection& conn) {
        QM_TRY(const auto kept, pragma_integer(conn, "PRAGMA cache_size"));
        QM_CHECK(db(conn.exec("PRAGMA cache_size=-" + std::to_string(kLargeContentCacheKiB))));
        return SmallCache(conn, kept);
    }
    SmallCache(SmallCache&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), kept_(other.kept_) {}
    SmallCache(const SmallCache&) = delete;
    SmallCache& operator=(const SmallCache&) = delete;
    SmallCache& operator=(SmallCache&&) = delete;
    ~SmallCache() {
        // A pragma that cannot run leaves the smaller cache, which is only slower.
        if (conn_ != nullptr)
            (void)conn_->exec("PRAGMA cache_size=" + std::to_string(kept_));
    }

  private:
    SmallCache(sqlite::Connection& conn, std::int64_t kept) : conn_(&conn), kept_(kept) {}

    sqlite::Connection* conn_;
    std::int64_t kept_;
};

// Where the journal's staged files are: its own folder, each named by the journal's file name
// and the number its row holds, never by anything an account sent.
struct StagedFiles {
    std::filesystem::path dir;
    std::string prefix;

    std::string name(std::int64_t file) const { return prefix + std::to_string(file); }
    // The number a name of this form holds; none for any other name.
    std::optional<std::int64_t> number(std::string_view name) const {
        if (!name.starts_with(prefix))
            return std::nullopt;
        const auto digits = name.substr(prefix.size());
        std::int64_t file = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), file);
        if (ec != std::errc{} || end != digits.data() + digits.size() || file <= 0 ||
            digits != std::to_string(file))
            return std::nullopt;
        return file;
    }
};

// None for a journal that is not in a file: its content stays in rows.
std::optional<StagedFiles> staged_files(sqlite::Connection& conn) {
    const std::filesystem::path path = conn.filename();
    if (path.empty())
        return std::nullopt;
    return StagedFiles{path.parent_path(), path.filename().string() + "-staged-"};
}

JournalError file_error(std::string_view step, const std::error_code& error) {
    return JournalError::unavailable("staged content could not be " + std::string(step) + " (" +
                                     error.message() + ")");
}

// The whole of `content` in a new file `name`, in pieces of kFilePiece, synced with its folder
// so that it is there whole before the row naming it commits. A file of that name (left by a
// write whose row never committed) is replaced by a new one: a reader may still hold the old.
files::FileResult<void> write_file(const StagedFiles& where, const std::string& name,
                                   std::span<const std::uint8_t> content) {
    // The folder may be reached through a link (a profile moved elsewhere); the file itself
    // never is.
    const files::UniqueFd dir(::open(where.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::unexpected(files::last_error());
    if (auto gone = files::unlink_at(dir.get(), name);
        !gone && gone.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(gone.error());
    auto fd = files::create_exclusive(dir.get(), name);
    if (!fd)
        return std::unexpected(fd.error());
    auto written = [&]() -> files::FileResult<void> {
        for (std::size_t at = 0; at < content.size(); at += kFilePiece) {
            const auto piece = content.subspan(at, std::min(kFilePiece, content.size() - at));
            if (auto done = files::write_all(fd->get(), piece); !done)
                return done;
        }
        if (auto synced = files::sync_file(fd->get()); !synced)
            return synced;
        return files::sync_directory(dir.get());
    }();
    if (!written)
        (void)files::unlink_at(dir.get(), name);
    return written;
}

// The staged file `name` opened for reading, when it is a regular file of `size` bytes.
std::optional<files::UniqueFd> open_file(const StagedFiles& where, const std::string& name,
                                         std::uint64_t size) {
    auto fd = files::open_read_nofollow(where.dir / name);
    if (!fd)
        return std::nullopt;
    auto st = files::stat_fd(fd->get());
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != size)
        return std::nullopt;
    return std::move(*fd);
}

// Fills `into` from `offset` on; false when the file ends early or does not read.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into, std::string* failure) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n =
            ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (failure != nullptr)
                *failure = n < 0 ? files::last_error().message() : "it ends early";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The digest a row holds; none when it holds none of the right length.
std::optional<contracts::support::Digest> digest_of(const std::optional<sqlite::Bytes>& held) {
    contracts::support::Digest digest{};
    if (!held || held->size() != digest.size())
        return std::nullopt;
    std::ranges::copy(*held, digest.begin());
    return digest;
}

// The file's content whole, read in pieces of kFilePiece into the one buffer it is handed out
// in; none unless it is there at the row's size and digest.
std::optional<Bytes> read_file(const StagedFiles& where, std::int64_t file, std::uint64_t size,
                               const std::optional<sqlite::Bytes>& digest) {
    auto fd = open_file(where, where.name(file), size);
    if (!fd)
        return std::nullopt;
    Bytes content(static_cast<std::size_t>(size));
    contracts::support::Sha256Stream hash;
    for (std::size_t at = 0; at < content.size(); at += kFilePiece) {
        const auto piece =
            std::span(content).subspan(at, std::min(kFilePiece, content.size() - at));
        if (!read_at(fd->get(), at, piece, nullptr))
            return std::nullopt;
        hash.update(chars(piece));
    }
    if (digest_of(digest) != hash.finish())
        return std::nullopt;
    return content;
}

// Staged content read in pieces from its file. The open file keeps the bytes it had whatever
// the journal does meanwhile: the release of this very content removes the name only.
class FileReader final : public contracts::support::ContentReader {
  public:
    FileReader(files::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset >= size_)
            return std::size_t{0};
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset));
        std::string why;
        if (!read_at(fd_.get(), offset, into.first(piece), &why)) {
            failure_ = "Staged content does not read (" + why + ")";
            return std::nullopt;
        }
        return piece;
    }

    std::string failure() const override { return failure_; }

  private:
    files::UniqueFd fd_;
    std::uint64_t size_;
    std::string failure_;
};

// Staged content in a row, read through its own connection: the blob handle keeps that
// connection's read transaction, so the journal's writes meanwhile (the release of this very
// content included) leave the bytes being read as they were.
class StagedReader final : public contracts::support::ContentReader {
  public:
    StagedReader(sqlite::Connection conn, sqlite::BlobReader blob)
        : conn_(std::move(conn)), blob_(std::move(blob)) {}

    std::uint64_t size() const override { return blob_.size(); }

    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset >= blob_.size())
            return std::size_t{0};
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), blob_.size() - offset));
        if (auto read = blob_.read(offset, into.first(piece)); !read) {
            failure_ = "Staged content does not read (" + read.error().text() + ")";
            return std::nullopt;
        }
        return piece;
    }

    std::string failure() const override { return failure_; }

  private:
    // Declared first: the blob is closed before its connection.
    sqlite::Connection conn_;
    sqlite::BlobReader blob_;
    std::string failure_;
};

// A row of `staged`: its content in the row (`file` absent) or in the file it names.
struct StagedRow {
    std::int64_t rowid = 0;
    std::string type;
    std::int64_t length = 0;  // of the payload in the row
    std::optional<std::int64_t> file;
    std::optional<std::int64_t> size;
    std::optional<sqlite::Bytes> digest;
};

constexpr auto kStagedRowColumns =
    sqlite::columns<std::int64_t, std::string, std::int64_t, std::optional<std::int64_t>,
                    std::optional<std::int64_t>, std::optional<sqlite::Bytes>>;

Result<std::optional<StagedRow>> staged_row(sqlite::Connection& conn, const std::string& run_id,
                                            const std::string& item_key) {
    // typeof() and length() are answered from the record header, without reading the content.
    QM_TRY(auto row, select_optional(conn,
                                     "SELECT rowid,typeof(payload),length(payload),file,size,"
                                     "digest FROM staged WHERE run=?1 AND item=?2",
                                     kStagedRowColumns, run_id, item_key));
    if (!row)
        return std::optional<StagedRow>{};
    auto& [rowid, type, length, file, size, digest] = *row;
    if (type != "blob" || length < 0 || (file && (!size || *size < 0 || *file <= 0)))
        return std::unexpected(progress_error());
    return std::optional<StagedRow>(
        StagedRow{rowid, std::move(type), length, file, size, std::move(digest)});
}

// The content of `payload` in a new file, named by its row, which is inserted (inside the
// caller's transaction) for an item the run has; none is written for one it does not have.
Result<void> stage_in_file(sqlite::Connection& conn, const StagedFiles& where,
                           const std::string& run_id, const std::string& item_key,
                           const Bytes& payload) {
    QM_TRY(const auto run, select_optional(conn, "SELECT run FROM items WHERE run=?1 AND key=?2",
                                           sqlite::columns<std::int64_t>, run_id, item_key));
    if (!run)
        return {};
    QM_TRY(const auto file, select_one(conn, "SELECT COALESCE(MAX(file),0)+1 FROM staged",
                                       sqlite::columns<std::int64_t>));
    const auto digest = contracts::support::sha256(payload);
    QM_CHECK(execute(conn,
                     "INSERT INTO staged(run,item,payload,file,size,digest) "
                     "VALUES(?1,?2,X'',?3,?4,?5)",
                     *run, item_key, file, static_cast<std::int64_t>(payload.size()),
                     sqlite::ByteView(digest)));
    if (auto written = write_file(where, where.name(file), payload); !written)
        return std::unexpected(file_error("written", written.error()));
    return {};
}

}  // namespace

Result<std::int64_t> pragma_integer(sqlite::Connection& conn, std::string_view pragma) {
    return select_one(conn, pragma, sqlite::columns<std::int64_t>);
}

Result<void> hold_log_while_staged(sqlite::Connection& conn) {
    QM_TRY(const auto large, held_in_log_from(conn));
    QM_TRY(const auto held,
           select_one(conn, "SELECT COUNT(*) FROM staged WHERE length(payload)>=?1",
                      sqlite::columns<std::int64_t>, large));
    return db(conn.exec("PRAGMA wal_autocheckpoint=" +
                        std::to_string(held > 0 ? 0 : kAutoCheckpointPages)));
}

Result<void> remove_unnamed_staged_files(sqlite::Connection& conn) {
    const auto where = staged_files(conn);
    if (!where)
        return {};
    QM_TRY(const auto rows, select_all(conn, "SELECT file FROM staged WHERE file IS NOT NULL",
                                       sqlite::columns<std::int64_t>));
    const std::set<std::int64_t> named(rows.begin(), rows.end());
    // A folder that does not list leaves its files for the next look; nothing is lost by that.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(where->dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (const auto file = where->number(name); file && !named.contains(*file)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
    return {};
}

Result<std::optional<StagedContent>> staged_content(sqlite::Connection& conn,
                                                    const std::string& run_id,
                                                    const std::string& item_key) {
    // typeof() and length() are answered from the record header, without reading the content.
    QM_TRY(const auto row,
           select_optional(conn,
                           "SELECT typeof(s.payload),length(s.payload),s.file,s.size,"
                           "i.attachments FROM staged s "
                           "JOIN items i ON i.run=s.run AND i.key=s.item "
                           "WHERE s.run=?1 AND s.item=?2",
                           sqlite::columns<std::string, std::int64_t, std::optional<std::int64_t>,
                                           std::optional<std::int64_t>, std::int64_t>,
                           run_id, item_key));
    if (!row)
        return std::optional<StagedContent>{};
    const auto& [type, length, file, file_size, attachments] = *row;
    if (type != "blob" || length < 0 || attachments < 0 || (file && (!file_size || *file_size < 0)))
        return std::unexpected(progress_error());
    std::int64_t size = length;
    if (file) {
        // A file that is not there at its row's size is no staged content: the item is read
        // again, and its new content replaces the row.
        const auto where = staged_files(conn);
        if (!where ||
            !open_file(*where, where->name(*file), static_cast<std::uint64_t>(*file_size)))
            return std::optional<StagedContent>{};
        size = *file_size;
    }
    return std::optional<StagedContent>(
        StagedContent{static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(attachments)});
}

Result<void> keep_staged(sqlite::Connection& conn, std::uint64_t size) {
    QM_TRY(const auto large, held_in_log_from(conn));
    if (static_cast<std::int64_t>(size) >= large)
        QM_CHECK(db(conn.exec("PRAGMA wal_autocheckpoint=0")));
    return {};
}

Result<std::int64_t> write_staged(sqlite::Connection& conn, const std::string& run_id,
                                  const std::string& item_key,
                                  const std::optional<Bytes>& payload) {
    QM_TRY(const auto row,
           select_one(conn,
                      "SELECT COUNT(*),COALESCE(SUM(COALESCE(size,length(payload))),0) FROM "
                      "staged WHERE run=?1 AND item=?2",
                      sqlite::columns<std::int64_t, std::int64_t>, run_id, item_key));
    const auto [held, released] = row;
    // A file of the row removed here goes once that removal has committed (settle_release, or
    // the next open).
    if (held > 0)
        QM_CHECK(execute(conn, "DELETE FROM staged WHERE run=?1 AND item=?2", run_id, item_key));
    if (!payload)
        return released;
    if (const auto where = staged_files(conn); where && payload->size() >= kFileContent) {
        QM_CHECK(stage_in_file(conn, *where, run_id, item_key, *payload));
        return released;
    }
    QM_TRY(auto stmt, db(conn.prepare("INSERT INTO staged(run,item,payload) SELECT run,key,?3 "
                                      "FROM items WHERE run=?1 AND key=?2")));
    QM_CHECK(db(stmt.bind(1, run_id)));
    QM_CHECK(db(stmt.bind(2, item_key)));
    // Bound in place: the caller's bytes outlive the statement, and SQLite writes each page of
    // them once, where a zero blob written over afterwards would pass through the log twice
    // unless the cache held it whole.
    QM_CHECK(db(stmt.bind(3, sqlite::BorrowedBlob{*payload})));
    if (auto done = stmt.execute(); !done)
        return std::unexpected(progress_error(done.error()));
    QM_CHECK(keep_staged(conn, payload->size()));
    return released;
}

Result<void> settle_release(sqlite::Connection& conn, std::int64_t released) {
    // Files are only ever this large; the rows whose removal committed no longer name theirs.
    if (released >= static_cast<std::int64_t>(kFileContent))
        QM_CHECK(remove_unnamed_staged_files(conn));
    QM_TRY(const auto automatic, pragma_integer(conn, "PRAGMA wal_autocheckpoint"));
    if (automatic == 0) {
        // Large content still staged keeps the log to itself: a checkpoint now would copy that
        // content into the file while the log still holds it.
        QM_TRY(const auto large, held_in_log_from(conn));
        QM_TRY(const auto still_held,
               select_one(conn, "SELECT COUNT(*) FROM staged WHERE length(payload)>=?1",
                          sqlite::columns<std::int64_t>, large));
        if (still_held > 0)
            return {};
    }
    if (released >= kCheckpointAfter)
        QM_CHECK(db(conn.exec("PRAGMA wal_checkpoint(PASSIVE)")));
    if (automatic != 0)
        return {};
    return db(conn.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kAutoCheckpointPages)));
}

Result<std::optional<Bytes>> read_staged(sqlite::Connection& conn, const std::string& run_id,
                                         const std::string& item_key) {
    QM_TRY(const auto row, staged_row(conn, run_id, item_key));
    if (!row)
        return std::optional<Bytes>{};
    if (row->file) {
        const auto where = staged_files(conn);
        if (!where)
            return std::optional<Bytes>{};
        return read_file(*where, *row->file, static_cast<std::uint64_t>(*row->size), row->digest);
    }
    Bytes content(static_cast<std::size_t>(row->length));
    if (content.empty())
        return std::optional<Bytes>(std::move(content));
    std::optional<SmallCache> cache;
    if (content.size() >= kLargeRow) {
        QM_TRY(auto held, SmallCache::hold(conn));
        cache.emplace(std::move(held));
    }
    QM_CHECK(db(conn.read_blob("staged", "payload", row->rowid, content)));
    return std::optional<Bytes>(std::move(content));
}

Result<std::optional<contracts::support::SharedContentReader>> open_staged(
    sqlite::Connection& conn, const std::string& run_id, const std::string& item_key) {
    using Answer = std::optional<contracts::support::SharedContentReader>;
    const auto where = staged_files(conn);
    if (!where)
        return Answer{};
    QM_TRY(const auto row, staged_row(conn, run_id, item_key));
    if (!row)
        return Answer{};
    if (row->file) {
        const auto size = static_cast<std::uint64_t>(*row->size);
        auto fd = open_file(*where, where->name(*row->file), size);
        const auto digest = digest_of(row->digest);
        if (!fd || !digest)
            return Answer{};
        // Checked as it is read, in the one pass: the piece that would end other bytes than
        // those staged is withheld, and the read fails.
        return Answer(contracts::support::checked_content(
            std::make_shared<FileReader>(std::move(*fd), size), *digest));
    }
    // A row's content read through a connection of its own (see StagedReader).
    QM_TRY(auto own, db(sqlite::Connection::open(conn.filename(),
                                                 sqlite::kOpenReadWrite | sqlite::kOpenNoMutex)));
    QM_CHECK(db(own.set_busy_timeout(10'000)));
    // Pages the reading passes are not kept: each is read once, in order.
    QM_CHECK(db(own.exec("PRAGMA cache_size=-" + std::to_string(kLargeContentCacheKiB))));
    QM_TRY(const auto held,
           select_optional(own, "SELECT rowid,typeof(payload) FROM staged WHERE run=?1 AND item=?2",
                           sqlite::columns<std::int64_t, std::string>, run_id, item_key));
    if (!held)
        return Answer{};
    const auto& [rowid, type] = *held;
    if (type != "blob")
        return std::unexpected(progress_error());
    QM_TRY(auto blob, db(own.open_blob("staged", "payload", rowid)));
    return Answer(std::make_shared<StagedReader>(std::move(own), std::move(blob)));
}

Result<void> drop_staged(sqlite::Connection& conn, const std::string& run_id,
                         const std::string& item_key) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(const auto released, write_staged(conn, run_id, item_key, std::nullopt));
    QM_CHECK(commit(tx));
    return settle_release(conn, released);
}

}  // namespace quillmere::migration::journal::ops
