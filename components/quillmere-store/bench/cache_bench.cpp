// Body caching of 10,000 bodies through cache_message_body and one eviction pass over them,
// each beside a bare SQLite loop of the same blob writes and statements (prepared once, the
// same transactions and locks). Prints the figures and the ratios (bare time / store time);
// never fails on time. Run by hand in a Release build.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/body_cache.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace qs = quillmere::store;
using Clock = std::chrono::steady_clock;
using quillmere::contracts::identity::LocalId;
using quillmere::contracts::identity::RemoteRef;

namespace {

// Drives generation, the envelope rows and both caching loops, so one value keeps the two runs at
// the same amount of work.
constexpr int kBodies = 10000;

// steady_clock never runs backwards, so a change of the system time during a long run cannot
// distort a figure.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// mkdtemp rewrites the six X characters in place and creates the directory, so it needs the
// string's own writable buffer. Two calls give two different directories; main removes them at the
// end, and an abort leaves them behind.
std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-cache-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

// Both documents are kept because the full-text index has to be given the old text to remove it:
// bare_cache deletes headers and inserts full.
struct Body {
    std::vector<std::uint8_t> mime;
    qs::SearchDocument headers;  // indexed while only the envelope is stored
    qs::SearchDocument full;
};

// The number i goes into each text, so no two bodies share a digest. The blob upsert in bare_cache
// therefore inserts a new row with refcount 1 each time, and one release in bare_evict takes it to
// 0.
std::vector<Body> generate() {
    std::vector<Body> out;
    out.reserve(kBodies);
    for (int i = 0; i < kBodies; ++i) {
        // The 900 filler characters make up most of the stored bytes but stay out of the search
        // documents. For i = 7 the indexed body is just "figures 7".
        const std::string text =
            "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: report " +
            std::to_string(i) + "\r\n\r\n" + std::string(900, 'x') + " figures " +
            std::to_string(i) + "\r\n";
        Body b;
        b.mime.assign(text.begin(), text.end());
        b.headers = qs::SearchDocument{"report " + std::to_string(i), "Ann ann@example.test",
                                       "Bob bob@example.test", "", ""};
        // The two documents differ in the body column alone, so caching a body re-indexes the same
        // subject and addresses plus one short text.
        b.full = b.headers;
        b.full.body = "figures " + std::to_string(i);
        out.push_back(std::move(b));
    }
    return out;
}

// dir is kept beside the store because the bare loops build the staging lock and blob paths from
// it themselves. account is the row id they bind in SQL.
struct Target {
    std::filesystem::path dir;
    qs::Store store;
    std::int64_t account = 0;
};

// Unlike assert, this still evaluates its argument when NDEBUG is set, as is usual in a Release
// build. Callers rely on that by putting needed calls such as flock inside it.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::abort();
    }
}

// A desktop budget and 10,000 envelopes with their header terms indexed; outside the timing.
Target open_target(const std::vector<Body>& bodies) {
    auto dir = temp_dir();
    auto store = qs::Store::open(dir);
    check(store.has_value(), "open");
    qs::accounts::AccountSettings s;
    s.kind = qs::accounts::AccountKind::Imap;
    s.email = "bench@example.test";
    s.sync_window = quillmere::contracts::model::SyncWindow::all();
    auto account = qs::accounts::create_account(*store, s, std::nullopt);
    check(account.has_value(), "account");
    const auto id = account->id.value();
    // The policy row, the folder and all the envelopes go into one transaction. An error returned
    // from the lambda ends up in done, and the check after it aborts.
    auto done =
        qs::write_transaction(*store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<void> {
            (void)qs::sql::execute(c, "INSERT INTO desktop_content_policy VALUES(1,26843545600)");
            (void)qs::sql::execute(
                c,
                "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) "
                "VALUES(100,?1,'INBOX','INBOX','inbox','INBOX')",
                id);
            // Body i gets id i + 1 as thread, message and index document. bare_evict depends on
            // this when it maps a row back with bodies[id - 1]: message 1 is bodies[0] and message
            // 10000 is bodies[9999].
            for (int i = 0; i < kBodies; ++i) {
                const auto& b = bodies[i];
                qs::records::MessageSidecar sidecar;
                auto thread = qs::sql::execute(
                    c,
                    "INSERT INTO threads(id,account_id,subject_norm,newest_at) VALUES(?1,?2,?3,0)",
                    std::int64_t{i + 1}, id, b.headers.subject);
                if (!thread)
                    return std::unexpected(thread.error());
                // ?1 serves as both the message id and thread_id, matching the thread just
                // inserted. blob_hash and body_cached are not named, so they keep their column
                // defaults until a body is cached.
                auto r = qs::sql::execute(
                    c,
                    "INSERT INTO messages(id,account_id,folder_id,remote_id,size,received_at,"
                    "from_json,to_json,cc_json,subject,snippet,thread_id,sidecar_json) "
                    "VALUES(?1,?2,100,?3,?4,1700000000,'[]','[]','[]',?5,'',?1,?6)",
                    std::int64_t{i + 1}, id, "r" + std::to_string(i),
                    static_cast<std::int64_t>(b.mime.size()), b.headers.subject,
                    *sidecar.to_json());
                if (!r)
                    return std::unexpected(r.error());
                // The header document is both indexed and kept. bare_cache later removes exactly
                // this text from the index, so the two must agree with bodies[i].headers.
                if (auto a = qs::search::add_document(c, i + 1, b.headers); !a)
                    return a;
                if (auto k = qs::search::keep_document(c, i + 1, b.headers); !k)
                    return k;
            }
            return {};
        });
    check(done.has_value(), "envelopes");
    // The store is moved out of the local result into the Target, which owns it from here until
    // main ends.
    return Target{dir, std::move(*store), id};
}

double store_cache(Target& t, const std::vector<Body>& bodies) {
    const auto start = Clock::now();
    for (int i = 0; i < kBodies; ++i) {
        const auto& b = bodies[i];
        // The reference must name the row as open_target wrote it: the same account and "r" plus
        // i. Message id 1 therefore goes with "r0", not "r1".
        const RemoteRef expected{LocalId::from_row_id(t.account).value(), "r" + std::to_string(i),
                                 std::nullopt};
        auto r =
            qs::remote::cache_message_body(t.store, LocalId::from_row_id(i + 1).value(), expected,
                                           b.mime, b.full, std::nullopt, std::nullopt);
        // There are two ways to fail: an error, or a successful call whose value is false because
        // nothing was stored. Both abort, since a skipped body would make the store look faster
        // than it is.
        if (!r || !*r) {
            std::fprintf(stderr, "%s\n", r ? "not stored" : r.error().debug_text().c_str());
            std::abort();
        }
    }
    return seconds_since(start);
}

double store_evict(Target& t) {
    {
        // The budget drops to 1, less than a single body, so no cached body fits. The writer lives
        // in its own block and is gone before evict_bodies is called, and the update stays outside
        // the timing.
        auto w = t.store.writer();
        check(w->connection()
                  .exec("UPDATE desktop_content_policy SET mail_cache_bytes=1")
                  .has_value(),
              "budget");
    }
    const auto start = Clock::now();
    auto r = qs::content_cache::evict_bodies(t.store, 0, 0);
    check(r.has_value(), "evict_bodies");
    return seconds_since(start);
}

// Borrows the connection and owns the statements prepared on it. It must be declared after the
// writer it takes db from, so that it is destroyed first and finalizes while the connection is
// still held.
struct Bare {
    sqlite3* db;
    std::vector<sqlite3_stmt*> all;
    // The returned pointer stays valid as long as the Bare object, and callers must not finalize
    // it. A statement that does not fit the schema stops the run with its text printed.
    sqlite3_stmt* prep(const char* text) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, text, -1, &s, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", text, sqlite3_errmsg(db));
            std::abort();
        }
        all.push_back(s);
        return s;
    }
    ~Bare() {
        for (auto* s : all)
            sqlite3_finalize(s);
    }
};

// Steps to the end and throws rows away, so a SELECT costs its full read. The reset matters:
// SQLite refuses new bindings on a statement that is still mid-run. Bindings survive the reset
// until they are overwritten.
void run(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    // A failed statement aborts here, because a loop that skipped work would report too good a
    // time.
    if (rc != SQLITE_DONE)
        std::abort();
    sqlite3_reset(s);
}
// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries such as
// the result of to_json().
void text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// 32 is the length of a SHA-256 digest, which is the key of the blob tables.
void blob(sqlite3_stmt* s, int i, const qs::blobs::BlobRef& r) {
    sqlite3_bind_blob(s, i, r.data(), 32, SQLITE_TRANSIENT);
}
// The kept document of ?1, as the store reads it.
constexpr const char* kKeptDocument =
    "SELECT subject,from_text,to_text,CAST(body AS TEXT),attachment_names FROM "
    "message_search_documents WHERE message_id=?1";

// Fills five parameters in a row, in the column order of messages_fts. With from = 2 they are ?2
// to ?6, after the rowid in ?1. The statement on message_search_documents puts attachment_names
// before body, so it cannot use this helper.
void document(sqlite3_stmt* s, int from, const qs::SearchDocument& d) {
    text(s, from, d.subject);
    text(s, from + 1, d.from_text);
    text(s, from + 2, d.to_text);
    text(s, from + 3, d.body);
    text(s, from + 4, d.attachment_names);
}

// The statements of staging and applying, with the staging lock held across both and
// blob_lock across the file step.
double bare_cache(Target& t, const std::vector<Body>& bodies) {
    // The writer is held for the whole loop, and b runs its statements on that same connection.
    auto w = t.store.writer();
    Bare b{w->connection().handle(), {}};
    auto* budget = b.prep(
        "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1 UNION ALL SELECT "
        "mail_cache_bytes FROM desktop_content_policy WHERE id=1 LIMIT 1");
    auto* counted = b.prep("SELECT EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=?1)");
    auto* usage = b.prep("SELECT bytes FROM content_usage WHERE id=1");
    // ?2 fills both size and stored_size. A hash that already exists would only gain a reference.
    auto* retain = b.prep(
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
        "(?1,?2,?2,1,unixepoch()) ON CONFLICT(hash) DO UPDATE SET refcount=refcount+1");
    // Puts the blob on the list of cache blobs. The size query in bare_evict joins on this table
    // and finds nothing for an unlisted hash.
    auto* track = b.prep("INSERT OR IGNORE INTO mobile_cache_blobs(hash) VALUES(?1)");
    auto* staging_id = b.prep("SELECT lower(hex(randomblob(16)))");
    auto* stage = b.prep("INSERT INTO cache_staging VALUES(?1,?2,unixepoch())");
    auto* message = b.prep("SELECT * FROM messages WHERE id=?1");
    auto* kind = b.prep("SELECT kind IN ('ews','gmail','graph') FROM accounts WHERE id=?1");
    auto* held = b.prep("SELECT blob_hash FROM messages WHERE id=?1");
    auto* consume = b.prep("DELETE FROM cache_staging WHERE id=?1");
    auto* sidecar = b.prep("SELECT sidecar_json FROM messages WHERE id=?1");
    auto* kept = b.prep(kKeptDocument);
    // The 'delete' command of FTS5 has to receive the very text that was indexed under that rowid;
    // other text would leave wrong entries in the index.
    auto* fts_delete = b.prep(
        "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,"
        "attachment_names) VALUES('delete',?1,?2,?3,?4,?5,?6)");
    auto* map_delete = b.prep("DELETE FROM messages_fts_map WHERE message_id=?1");
    auto* fts_insert = b.prep(
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    auto* map_insert = b.prep("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)");
    auto* keep = b.prep(
        "INSERT OR REPLACE INTO message_search_documents(message_id,subject,from_text,to_text,"
        "attachment_names,body) VALUES(?1,?2,?3,?4,?5,?6)");
    auto* update = b.prep(
        "UPDATE messages SET blob_hash=?2,fingerprint=?2,body_cached=1,size=?3,"
        "os_index_state='stale',os_index_at=NULL WHERE id=?1");
    // Eviction finds its candidates through content_access, so a body without this row would never
    // be paged. Stamps are whole seconds and many bodies share one, which is why the page query
    // also orders by message_id.
    auto* stamp = b.prep(
        "INSERT INTO content_access VALUES(?1,unixepoch()) ON CONFLICT(message_id) DO UPDATE SET "
        "used_at=excluded.used_at");
    // The clock starts after the statements are prepared, so preparing them costs the bare loop
    // nothing.
    const auto start = Clock::now();
    for (int i = 0; i < kBodies; ++i) {
        const auto& body = bodies[i];
        const std::int64_t id = i + 1;
        // The lock is opened and taken anew for each body, and the object lives to the end of the
        // iteration, across both transactions.
        auto lock = qs::content_cache::open_staging_lock(t.dir);
        check(lock && ::flock(lock->fd(), LOCK_EX) == 0, "staging lock");
        // Hashing is part of the measured work. The digest serves as blob key, file address and
        // fingerprint.
        const auto address = quillmere::contracts::support::sha256(body.mime);
        std::string staged;
        {
            auto guard = t.store.blob_lock().lock();
            // IMMEDIATE takes SQLite's write lock at the start rather than at the first write.
            // Each body uses two such transactions, so 10,000 bodies make 20,000 commits.
            sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            run(budget);
            blob(counted, 1, address);
            run(counted);
            run(usage);
            blob(retain, 1, address);
            sqlite3_bind_int64(retain, 2, static_cast<std::int64_t>(body.mime.size()));
            run(retain);
            blob(track, 1, address);
            run(track);
            // Stepped by hand because run would discard the row. The text is copied into staged
            // before the reset, which invalidates the column pointer.
            sqlite3_step(staging_id);
            staged = reinterpret_cast<const char*>(sqlite3_column_text(staging_id, 0));
            sqlite3_reset(staging_id);
            text(stage, 1, staged);
            blob(stage, 2, address);
            run(stage);
            sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
            // The file is written after the commit, so the blob row and the staging row that name
            // it already exist when it appears.
            check(qs::blobs::write_blob_file(t.dir, body.mime).has_value(), "blob file");
        }
        sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // These reads count for their cost alone: the rows are dropped and the loop takes its
        // values from bodies. kind follows separately because its ?1 is the account, not the
        // message.
        for (auto* s : {message, held, sidecar, kept}) {
            sqlite3_bind_int64(s, 1, id);
            run(s);
        }
        sqlite3_bind_int64(kind, 1, t.account);
        run(kind);
        // Removes the staging row the first transaction added, in the same transaction that points
        // the message at the blob.
        text(consume, 1, staged);
        run(consume);
        // The old header text leaves the index before the full text enters under the same rowid.
        // Reversing the two would delete against an entry that already holds both.
        sqlite3_bind_int64(fts_delete, 1, id);
        document(fts_delete, 2, body.headers);
        run(fts_delete);
        sqlite3_bind_int64(map_delete, 1, id);
        run(map_delete);
        sqlite3_bind_int64(fts_insert, 1, id);
        document(fts_insert, 2, body.full);
        run(fts_insert);
        sqlite3_bind_int64(map_insert, 1, id);
        run(map_insert);
        sqlite3_bind_int64(keep, 1, id);
        text(keep, 2, body.full.subject);
        text(keep, 3, body.full.from_text);
        text(keep, 4, body.full.to_text);
        text(keep, 5, body.full.attachment_names);
        // The body is bound as a blob while the other columns are text, which is why kKeptDocument
        // casts it back to TEXT.
        sqlite3_bind_blob(keep, 6, body.full.body.data(), static_cast<int>(body.full.body.size()),
                          SQLITE_TRANSIENT);
        run(keep);
        sqlite3_bind_int64(update, 1, id);
        blob(update, 2, address);
        sqlite3_bind_int64(update, 3, static_cast<std::int64_t>(body.mime.size()));
        run(update);
        sqlite3_bind_int64(stamp, 1, id);
        run(stamp);
        sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The time is taken before the destructors run, so finalizing the statements is not measured.
    return seconds_since(start);
}

// Pages of 100 in the eviction order with each candidate's statements, then the blob files
// and rows of the freed bodies.
double bare_evict(Target& t, const std::vector<Body>& bodies) {
    {
        auto w = t.store.writer();
        check(w->connection()
                  .exec("UPDATE desktop_content_policy SET mail_cache_bytes=1")
                  .has_value(),
              "budget");
    }
    auto w = t.store.writer();
    Bare b{w->connection().handle(), {}};
    // Pages by key, not by offset: each page starts after the last (used_at, message_id) pair
    // seen. Clearing body_cached on earlier rows therefore cannot shift later ones out of view.
    auto* page = b.prep(
        "SELECT m.id,a.used_at FROM content_access a JOIN messages m ON m.id=a.message_id WHERE "
        "m.body_cached=1 AND (a.used_at,a.message_id)>(?1,?2) AND m.id<>?3 ORDER BY "
        "a.used_at,a.message_id LIMIT 100");
    auto* usage = b.prep("SELECT bytes FROM content_usage WHERE id=1");
    // Run for its cost only. The answer is discarded, so each message on a page is evicted here
    // whatever this returns.
    auto* pinned = b.prep(
        "SELECT a.kind='local' OR m.remote_id IS NULL OR m.draft<>0 OR m.flagged<>0 OR "
        "m.pending_purge IS NOT NULL OR json_extract(m.sidecar_json,'$.submission') IS NOT NULL "
        "OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id) OR EXISTS(SELECT 1 "
        "FROM folders f WHERE f.id=m.folder_id AND f.role='outbox') OR EXISTS(SELECT 1 FROM "
        "message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE mf.message_id=m.id AND "
        "f.role='outbox') OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND "
        "state IN ('pending','inflight','failed')) FROM messages m JOIN accounts a ON "
        "a.id=m.account_id WHERE m.id=?1");
    auto* sidecar = b.prep("SELECT sidecar_json FROM messages WHERE id=?1");
    auto* kept = b.prep(kKeptDocument);
    auto* fts_delete = b.prep(
        "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,"
        "attachment_names) VALUES('delete',?1,?2,?3,?4,?5,?6)");
    auto* map_delete = b.prep("DELETE FROM messages_fts_map WHERE message_id=?1");
    auto* fts_insert = b.prep(
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    auto* map_insert = b.prep("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)");
    auto* owner = b.prep("SELECT account_id,blob_hash FROM messages WHERE id=?1");
    auto* freed = b.prep(
        "SELECT blob_hash FROM messages WHERE id=?1 UNION SELECT image_blob_hash FROM "
        "message_images WHERE message_id=?1");
    auto* update = b.prep(
        "UPDATE messages SET blob_hash=NULL,fingerprint=NULL,body_cached=0,sidecar_json=?2,"
        "os_index_state='stale',os_index_at=NULL WHERE id=?1");
    // The guard on refcount keeps a second release from taking the count below zero.
    auto* release = b.prep("UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0");
    auto* size = b.prep(
        "SELECT b.stored_size FROM blobs b JOIN mobile_cache_blobs c ON c.hash=b.hash WHERE "
        "b.hash=?1 AND b.refcount=0");
    // At most 64 hashes come back per round. A page that frees 100 bodies needs rounds of 64 and
    // 36, then an empty one that ends the collecting loop.
    auto* unreferenced = b.prep("SELECT hash FROM blobs WHERE refcount=0 LIMIT 64");
    auto* drop = b.prep("DELETE FROM blobs WHERE hash=?1");
    const auto start = Clock::now();
    // Starts below any real pair, since stamps are positive and ids begin at 1.
    std::int64_t used_at = -1, last = 0;
    for (bool more = true; more;) {
        sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(page, 1, used_at);
        sqlite3_bind_int64(page, 2, last);
        sqlite3_bind_int64(page, 3, 0);
        // The page is read out in full and its statement reset before the updates begin, because
        // they change body_cached, which the query filters on.
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;
        while (sqlite3_step(page) == SQLITE_ROW)
            rows.emplace_back(sqlite3_column_int64(page, 0), sqlite3_column_int64(page, 1));
        sqlite3_reset(page);
        // Only a full page asks for another. With 10,000 bodies that is 100 full pages and an
        // empty one that stops the loop. The cursor moves only after a full page, so back() is
        // never called on an empty vector.
        more = rows.size() == 100;
        if (more) {
            last = rows.back().first;
            used_at = rows.back().second;
        }
        run(usage);
        for (auto [id, stamp] : rows) {
            const auto& body = bodies[id - 1];
            for (auto* s : {pinned, sidecar, kept, owner, freed}) {
                sqlite3_bind_int64(s, 1, id);
                run(s);
            }
            // The same full document is deleted and inserted again: eviction drops the stored
            // bytes, but the message stays searchable by its body.
            sqlite3_bind_int64(fts_delete, 1, id);
            document(fts_delete, 2, body.full);
            run(fts_delete);
            sqlite3_bind_int64(map_delete, 1, id);
            run(map_delete);
            sqlite3_bind_int64(fts_insert, 1, id);
            document(fts_insert, 2, body.full);
            run(fts_insert);
            sqlite3_bind_int64(map_insert, 1, id);
            run(map_insert);
            qs::records::MessageSidecar s;
            sqlite3_bind_int64(update, 1, id);
            text(update, 2, *s.to_json());
            run(update);
            // The digest is computed again inside the timing, because the row that owner read was
            // thrown away.
            const auto address = quillmere::contracts::support::sha256(body.mime);
            blob(release, 1, address);
            run(release);
            // Must follow the release: the query only returns a blob whose refcount has already
            // reached 0.
            blob(size, 1, address);
            run(size);
        }
        sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
        for (bool collecting = true; collecting;) {
            sqlite3_exec(b.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            std::vector<qs::blobs::BlobRef> hashes;
            while (sqlite3_step(unreferenced) == SQLITE_ROW) {
                // The hash is copied out at once, since the column pointer is valid only until the
                // next step or reset.
                qs::blobs::BlobRef r;
                std::memcpy(r.data(), sqlite3_column_blob(unreferenced, 0), 32);
                hashes.push_back(r);
            }
            sqlite3_reset(unreferenced);
            // Deleting starts only once the query on the same table has been reset. The file goes
            // before its row's deletion commits, so an interruption in between leaves a row that
            // still names the hash rather than a file nothing refers to.
            for (const auto& h : hashes) {
                ::unlink(qs::blobs::blob_path(t.dir, h).c_str());
                blob(drop, 1, h);
                run(drop);
            }
            sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
            collecting = !hashes.empty();
        }
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    const auto bodies = generate();
    // Both stores are filled from the same bodies but live in separate directories, so neither run
    // sees rows or files of the other.
    auto ours = open_target(bodies);
    auto bare = open_target(bodies);

    const double cache_store = store_cache(ours, bodies);
    const double cache_bare = bare_cache(bare, bodies);
    // For example, 4.0 s in the store and 3.0 s bare print 2500/s, 3333/s and a ratio of 0.750.
    // Below 1 means the store is slower than the bare loop.
    std::printf("cache_message_body: %.2f s (%.0f/s); bare loop: %.2f s (%.0f/s); ratio %.3f\n",
                cache_store, kBodies / cache_store, cache_bare, kBodies / cache_bare,
                cache_bare / cache_store);
    // Eviction must come after caching in each store, because it works on the bodies that caching
    // left behind.
    const double evict_store = store_evict(ours);
    const double evict_bare = bare_evict(bare, bodies);
    std::printf("evict_bodies over %d: %.2f s; bare loop: %.2f s; ratio %.3f\n", kBodies,
                evict_store, evict_bare, evict_bare / evict_store);
    // This is the ratio of the sums, so the longer phase weighs more. With 4 s and 1 s in the
    // store against 3 s and 1 s bare it is 0.800, not the 0.875 a mean of the two ratios would
    // give.
    std::printf("together: %.2f s against %.2f s; ratio %.3f\n", cache_store + evict_store,
                cache_bare + evict_bare, (cache_bare + evict_bare) / (cache_store + evict_store));

    // The error_code overload keeps a failed removal from throwing, so cleanup cannot spoil a
    // finished run.
    std::error_code ec;
    std::filesystem::remove_all(ours.dir, ec);
    std::filesystem::remove_all(bare.dir, ec);
    return 0;
}
