// Staged content in its own table, written and read in place through incremental blob I/O.
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

// Blob I/O moves at most this much per call, so SQLite never needs a buffer of the whole.
constexpr std::size_t kBlobChunk = std::size_t{1} << 20;

// Free pages are given back once they add up to this much; below it the next staged item
// reuses them, and small messages do not pay a vacuum step each.
constexpr std::int64_t kFreeBytesKept = std::int64_t{1} << 20;

struct BlobCloser {
    void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using BlobHandle = std::unique_ptr<sqlite3_blob, BlobCloser>;

Result<BlobHandle> open_blob(sqlite::Connection& conn, std::int64_t row, bool write) {
    sqlite3_blob* blob = nullptr;
    int rc =
        sqlite3_blob_open(conn.handle(), "main", "staged", "payload", row, write ? 1 : 0, &blob);
    BlobHandle handle(blob);
    if (rc != SQLITE_OK)
        return std::unexpected(progress_error());
    return handle;
}

}  // namespace

Result<std::int64_t> pragma_integer(sqlite::Connection& conn, std::string_view pragma) {
    QM_TRY(auto stmt, prepare(conn, pragma));
    QM_TRY(bool row, step(stmt));
    if (!row)
        return std::unexpected(progress_error());
    return integer(stmt, 0);
}

Result<void> write_staged(sqlite::Connection& conn, const std::string& run_id,
                          const std::string& item_key, const std::optional<Bytes>& payload) {
    QM_CHECK(execute(conn, "DELETE FROM staged WHERE run=?1 AND item=?2", run_id, item_key));
    if (!payload)
        return {};
    auto size = static_cast<std::int64_t>(payload->size());
    QM_CHECK(execute(conn,
                     "INSERT INTO staged(run,item,payload) SELECT run,key,zeroblob(?3) FROM items "
                     "WHERE run=?1 AND key=?2",
                     run_id, item_key, size));
    if (conn.changes() == 0 || payload->empty())
        return {};
    QM_TRY(auto blob, open_blob(conn, conn.last_insert_rowid(), true));
    for (std::size_t offset = 0; offset < payload->size(); offset += kBlobChunk) {
        auto length = std::min(kBlobChunk, payload->size() - offset);
        if (sqlite3_blob_write(blob.get(), payload->data() + offset, static_cast<int>(length),
                               static_cast<int>(offset)) != SQLITE_OK)
            return std::unexpected(progress_error());
    }
    return {};
}

Result<std::optional<Bytes>> read_staged(sqlite::Connection& conn, const std::string& run_id,
                                         const std::string& item_key) {
    // typeof() and length() are answered from the record header, without reading the content.
    QM_TRY(auto stmt, prepare(conn,
                              "SELECT rowid,typeof(payload),length(payload) FROM staged WHERE "
                              "run=?1 AND item=?2",
                              run_id, item_key));
    QM_TRY(bool row, step(stmt));
    if (!row)
        return std::optional<Bytes>{};
    QM_TRY(auto rowid, integer(stmt, 0));
    QM_TRY(auto type, text(stmt, 1));
    QM_TRY(auto size, integer(stmt, 2));
    if (type != "blob" || size < 0)
        return std::unexpected(progress_error());
    Bytes content(static_cast<std::size_t>(size));
    if (content.empty())
        return std::optional<Bytes>(std::move(content));
    QM_TRY(auto blob, open_blob(conn, rowid, false));
    for (std::size_t offset = 0; offset < content.size(); offset += kBlobChunk) {
        auto length = std::min(kBlobChunk, content.size() - offset);
        if (sqlite3_blob_read(blob.get(), content.data() + offset, static_cast<int>(length),
                              static_cast<int>(offset)) != SQLITE_OK)
            return std::unexpected(progress_error());
    }
    return std::optional<Bytes>(std::move(content));
}

Result<void> release_space(sqlite::Connection& conn) {
    QM_TRY(auto free_pages, pragma_integer(conn, "PRAGMA freelist_count"));
    QM_TRY(auto page_size, pragma_integer(conn, "PRAGMA page_size"));
    if (free_pages * page_size <= kFreeBytesKept)
        return {};
    return db(conn.exec("PRAGMA incremental_vacuum"));
}

}  // namespace quillmere::migration::journal::ops
