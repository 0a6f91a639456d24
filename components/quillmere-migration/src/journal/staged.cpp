// Staged content in its own table: bound in place when written (a large one written into a zero
// blob of its size), read through incremental blob I/O straight into the record's buffer.
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// Released content of at least this size is checkpointed at once (see settle_release); smaller
// releases wait for the log's own checkpoint.
constexpr std::int64_t kCheckpointAfter = std::int64_t{1} << 20;

// Content of at least this size may fill the log past its automatic checkpoint, which would
// copy it into the file while it is still staged, so that the disk holds it twice (the log is
// only cut back after). While such content is staged the automatic checkpoint waits: the
// release cuts the content off the file's end, and the checkpoint after it skips those pages.
Result<std::int64_t> held_in_log_from(sqlite::Connection& conn) {
    QM_TRY(auto page_size, pragma_integer(conn, "PRAGMA page_size"));
    return kAutoCheckpointPages * page_size / 2;
}

// Content of at least this size is written into a zero blob of its size, in place, with the page
// cache cut down to kLargeContentCacheKiB. Bound, SQLite builds the whole record in memory for
// the insert and the cache keeps its pages up to the cache's size, so that a large message was
// held three times at once. The zeros spill to the log ahead of the content, which then lands
// on the same frames before the commit syncs them: the log holds it once, written to it twice.
constexpr std::size_t kLargeContent = std::size_t{4} << 20;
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

// Staged content read through its own connection: the blob handle keeps that connection's
// read transaction, so the journal's writes meanwhile (the release of this very content
// included) leave the bytes being read as they were.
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

Result<std::optional<StagedContent>> staged_content(sqlite::Connection& conn,
                                                    const std::string& run_id,
                                                    const std::string& item_key) {
    // typeof() and length() are answered from the record header, without reading the content.
    QM_TRY(const auto row,
           select_optional(conn,
                           "SELECT typeof(s.payload),length(s.payload),i.attachments FROM staged s "
                           "JOIN items i ON i.run=s.run AND i.key=s.item "
                           "WHERE s.run=?1 AND s.item=?2",
                           sqlite::columns<std::string, std::int64_t, std::int64_t>, run_id,
                           item_key));
    if (!row)
        return std::optional<StagedContent>{};
    const auto& [type, size, attachments] = *row;
    if (type != "blob" || size < 0 || attachments < 0)
        return std::unexpected(progress_error());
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
                      "SELECT COUNT(*),COALESCE(SUM(length(payload)),0) FROM "
                      "staged WHERE run=?1 AND item=?2",
                      sqlite::columns<std::int64_t, std::int64_t>, run_id, item_key));
    const auto [held, released] = row;
    if (held > 0)
        QM_CHECK(execute(conn, "DELETE FROM staged WHERE run=?1 AND item=?2", run_id, item_key));
    if (!payload)
        return released;
    if (payload->size() >= kLargeContent) {
        // The zero blob is inserted as a value of its own: out of a SELECT it would be made
        // whole in memory first.
        QM_TRY(const auto run,
               select_optional(conn, "SELECT run FROM items WHERE run=?1 AND key=?2",
                               sqlite::columns<std::int64_t>, run_id, item_key));
        if (!run)
            return released;
        QM_TRY(const auto cache, SmallCache::hold(conn));
        QM_CHECK(execute(conn, "INSERT INTO staged(run,item,payload) VALUES(?1,?2,zeroblob(?3))",
                         *run, item_key, static_cast<std::int64_t>(payload->size())));
        QM_CHECK(db(conn.write_blob("staged", "payload", conn.last_insert_rowid(), *payload)));
    } else {
        QM_TRY(auto stmt, db(conn.prepare("INSERT INTO staged(run,item,payload) SELECT run,key,?3 "
                                          "FROM items WHERE run=?1 AND key=?2")));
        QM_CHECK(db(stmt.bind(1, run_id)));
        QM_CHECK(db(stmt.bind(2, item_key)));
        // Bound in place: the caller's bytes outlive the statement, and SQLite writes each page
        // of them once, where a zero blob written over afterwards would pass through the log
        // twice unless the cache held it whole.
        QM_CHECK(db(stmt.bind(3, sqlite::BorrowedBlob{*payload})));
        if (auto done = stmt.execute(); !done)
            return std::unexpected(progress_error(done.error()));
    }
    QM_CHECK(keep_staged(conn, payload->size()));
    return released;
}

Result<void> settle_release(sqlite::Connection& conn, std::int64_t released) {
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
    // typeof() and length() are answered from the record header, without reading the content.
    QM_TRY(auto row, select_optional(conn,
                                     "SELECT rowid,typeof(payload),length(payload) FROM staged "
                                     "WHERE run=?1 AND item=?2",
                                     sqlite::columns<std::int64_t, std::string, std::int64_t>,
                                     run_id, item_key));
    if (!row)
        return std::optional<Bytes>{};
    const auto& [rowid, type, size] = *row;
    if (type != "blob" || size < 0)
        return std::unexpected(progress_error());
    Bytes content(static_cast<std::size_t>(size));
    if (content.empty())
        return std::optional<Bytes>(std::move(content));
    std::optional<SmallCache> cache;
    if (content.size() >= kLargeContent) {
        QM_TRY(auto held, SmallCache::hold(conn));
        cache.emplace(std::move(held));
    }
    QM_CHECK(db(conn.read_blob("staged", "payload", rowid, content)));
    return std::optional<Bytes>(std::move(content));
}

}  // namespace quillmere::migration::journal::ops

namespace quillmere::migration::journal::ops {

Result<std::optional<contracts::support::SharedContentReader>> open_staged(
    sqlite::Connection& conn, const std::string& run_id, const std::string& item_key) {
    using Answer = std::optional<contracts::support::SharedContentReader>;
    const std::string path = conn.filename();
    if (path.empty())
        return Answer{};
    QM_TRY(auto own,
           db(sqlite::Connection::open(path, sqlite::kOpenReadWrite | sqlite::kOpenNoMutex)));
    QM_CHECK(db(own.set_busy_timeout(10'000)));
    // Pages the reading passes are not kept: each is read once, in order.
    QM_CHECK(db(own.exec("PRAGMA cache_size=-" + std::to_string(kLargeContentCacheKiB))));
    QM_TRY(const auto row,
           select_optional(own, "SELECT rowid,typeof(payload) FROM staged WHERE run=?1 AND item=?2",
                           sqlite::columns<std::int64_t, std::string>, run_id, item_key));
    if (!row)
        return Answer{};
    const auto& [rowid, type] = *row;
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
