// Mail insertion and listing on a store of 100,000 messages, each beside a bare SQLite loop of
// the same statements (prepared once, the same transaction sizes). Prints the figures and the
// ratios (bare time / store time); never fails on time. Run by hand in a Release build.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace qs = quillmere::store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 100000;
// Must divide kMessages evenly, because the insert loops run to from + kBatch without checking the
// end of the corpus. 100,000 / 500 gives 200 transactions.
constexpr int kBatch = 500;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// mkdtemp fills in the X characters inside the string's own buffer and creates the directory, so
// the two targets never share one.
std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-mail-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    return tmpl;
}

// import holds the bytes and metadata for the message row; document holds the text for the search
// index. Both insert loops read the same objects, so building them is never timed.
struct Generated {
    qs::MessageImport import;
    qs::SearchDocument document;
};

// Two words are picked per message by the last two digits of i. "invoice" and "meeting" meet when
// i ends in 01 or 10, so 2,000 of the 100,000 bodies contain both words the search in main looks
// for.
const char* kWords[] = {"invoice", "meeting", "holiday", "report",  "budget",
                        "travel",  "review",  "launch",  "support", "design"};

// One parsed template; each message differs in subject, bytes, digest and time.
struct Corpus {
    quillmere::mime::MessageSummary summary;
    std::vector<Generated> messages;
};

Corpus generate() {
    const std::string text =
        "From: Ann Example <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: "
        "template\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nhello world\r\n";
    quillmere::contracts::model::MessageMeta meta;
    // Parsing happens once, over a view of text rather than a copy. The resulting summary is
    // shared by all messages, so parse time stays out of the figures.
    auto parsed = quillmere::mime::parse_message(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        qs::RemoteRef{qs::LocalId::from_row_id(1).value(), "f", {}}, meta);
    if (!parsed)
        std::abort();
    Corpus c{std::move(*parsed), {}};
    c.messages.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        Generated g;
        // For i = 123 this gives "report holiday message 123": index 3 from the last digit and
        // index 2 from the one before it.
        const std::string body = std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10] +
                                 " message " + std::to_string(i);
        // The number in the body makes the bytes, and so the digest, different for each message.
        // add_blob_rows relies on that to insert one row per message.
        const std::string mime = text + body;
        g.import.mime.assign(mime.begin(), mime.end());
        g.import.fingerprint = quillmere::contracts::support::sha256(g.import.mime);
        // Integer division puts three messages in each second: 0, 1 and 2 share the first, and 3
        // starts the next. The listing therefore has to deal with equal times.
        g.import.meta.received_at = qs::UtcTime{std::chrono::seconds{1'700'000'000 + i / 3}};
        g.document = qs::SearchDocument::build(c.summary.header, body);
        // Only the search document gets the numbered subject. The message row takes its subject
        // from the shared header.
        g.document.subject = "subject " + std::to_string(i);
        c.messages.push_back(std::move(g));
    }
    return c;
}

struct Target {
    std::filesystem::path dir;
    qs::Store store;
    std::int64_t account = 0;
    std::int64_t folder = 0;
};

Target open_target() {
    auto dir = temp_dir();
    auto store = qs::Store::open(dir);
    if (!store)
        std::abort();
    auto account = qs::accounts::ensure_local_account(*store, {});
    if (!account)
        std::abort();
    // The inbox row id is looked up once and then used by the inserts, the recount and the
    // listing.
    auto folder = store->reader()->connection().query_one<std::int64_t>(
        "SELECT id FROM folders WHERE account_id=?1 AND role='inbox'", *account);
    if (!folder)
        std::abort();
    return Target{dir, std::move(*store), *account, *folder};
}

// The blob rows the messages name; the same for both runs, outside the timing.
void add_blob_rows(Target& t, const Corpus& corpus) {
    auto w = t.store.writer();
    auto& c = w->connection();
    (void)c.exec("BEGIN");
    // ?2 fills both size and stored_size. The rows start at refcount 1 and no blob files are
    // written, so the insert figures contain no file work.
    auto stmt = c.prepare(
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(?1,?2,?2,1,0)");
    for (const auto& m : corpus.messages) {
        (void)stmt->bind(1, qs::sqlite::ByteView(m.import.fingerprint));
        (void)stmt->bind(2, static_cast<std::int64_t>(m.import.mime.size()));
        (void)stmt->execute();
        // The statement has to be reset before the next round can bind new values to it.
        stmt->reset();
    }
    (void)c.exec("COMMIT");
}

// Counts the whole folder again instead of adding the batch, so its cost grows with the folder.
// Both insert loops run it once per transaction, and the last one counts 100,000 rows.
constexpr const char* kRecount =
    "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE folder_id=?1),"
    "unread_count=(SELECT count(*) FROM messages WHERE folder_id=?1 AND seen=0) WHERE id=?1";

double store_insert(Target& t, const Corpus& corpus) {
    const auto start = Clock::now();
    for (int from = 0; from < kMessages; from += kBatch) {
        // One transaction per batch. An error from an insert or from the recount leaves the lambda
        // at once and ends the run below.
        auto done =
            qs::write_transaction(t.store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<void> {
                for (int i = from; i < from + kBatch; ++i) {
                    const auto& m = corpus.messages[i];
                    auto id = qs::messages::insert_message(
                        c, t.folder, t.account, m.import, corpus.summary, m.document, std::nullopt);
                    if (!id)
                        return std::unexpected(id.error());
                }
                // The recount runs after the batch in the same transaction, so the folder totals
                // are committed together with the messages they count.
                if (auto r = qs::sql::execute(c, kRecount, t.folder); !r)
                    return std::unexpected(r.error());
                return {};
            });
        if (!done) {
            std::fprintf(stderr, "insert failed: %s\n", done.error().debug_text().c_str());
            std::abort();
        }
    }
    return seconds_since(start);
}

// The statements insert_message runs, prepared once, with the values it binds.
double bare_insert(Target& t, const Corpus& corpus) {
    // The writer must outlive the statements, which are finalized at the end of this function
    // while it is still held.
    auto w = t.store.writer();
    sqlite3* db = w->connection().handle();
    // Nothing owns the returned statement. One added here must also go into the list that is
    // finalized after the loop.
    auto prep = [&](const char* text) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, text, -1, &s, nullptr) != SQLITE_OK)
            std::abort();
        return s;
    };
    sqlite3_stmt* thread =
        prep("INSERT INTO threads(account_id,subject_norm,newest_at) VALUES(?1,?2,?3)");
    sqlite3_stmt* high = prep("SELECT coalesce(max(id),0) FROM messages");
    sqlite3_stmt* seq_read = prep("SELECT value_json FROM settings WHERE key=?1");
    sqlite3_stmt* seq_write = prep(
        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json");
    // ?3 is both fingerprint and blob_hash, and the id comes last as ?27. The bindings below
    // depend on this numbering, so a new column shifts them.
    sqlite3_stmt* insert = prep(
        "INSERT INTO messages(account_id,folder_id,fingerprint,message_id,thread_id,blob_hash,"
        "size,received_at,sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,"
        "snippet,seen,flagged,answered,forwarded,draft,deleted,junk,importance,keywords_json,"
        "has_attachments,attachments_json,body_cached,id) VALUES(?1,?2,?3,?4,?5,?3,?6,?7,?8,"
        "?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,1,?27)");
    // The numbers do not follow the order of use: ?2 is the message id, while ?1 and ?3 are the
    // new values.
    sqlite3_stmt* sidecar = prep("UPDATE messages SET remote_id=?1,sidecar_json=?3 WHERE id=?2");
    sqlite3_stmt* fts = prep(
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    sqlite3_stmt* map = prep("INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)");
    sqlite3_stmt* keep = prep(
        "INSERT OR REPLACE INTO message_search_documents(message_id,subject,from_text,to_text,"
        "attachment_names,body) VALUES(?1,?2,?3,?4,?5,?6)");
    sqlite3_stmt* recount = prep(kRecount);
    auto run = [](sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            std::abort();
        sqlite3_reset(s);
    };
    auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    const auto& h = corpus.summary.header;
    // The header is the same for all messages, so its address lists are turned into JSON once,
    // before the clock starts.
    const std::string from = quillmere::mime::addresses_to_json(h.from);
    const std::string to = quillmere::mime::addresses_to_json(h.to);
    const auto start = Clock::now();
    for (int from_i = 0; from_i < kMessages; from_i += kBatch) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = from_i; i < from_i + kBatch; ++i) {
            const auto& m = corpus.messages[i];
            const auto received =
                std::chrono::floor<std::chrono::seconds>(m.import.meta.received_at)
                    .time_since_epoch()
                    .count();
            sqlite3_bind_int64(thread, 1, t.account);
            text(thread, 2, qs::lib::unicode_lower(h.subject));
            sqlite3_bind_int64(thread, 3, static_cast<std::int64_t>(received));
            run(thread);
            // Has to be read right after the thread insert, since later inserts on this connection
            // replace the value.
            const auto thread_id = sqlite3_last_insert_rowid(db);
            // Stepped by hand to read the value before the reset. The coalesce gives 0 when the
            // table has no messages.
            sqlite3_step(high);
            const std::int64_t max_id = sqlite3_column_int64(high, 0);
            sqlite3_reset(high);
            text(seq_read, 1, "internal.draft_sequence");
            // Stays 0 when the setting does not exist yet, so an empty store begins at id 1.
            std::int64_t stored = 0;
            if (sqlite3_step(seq_read) == SQLITE_ROW)
                stored =
                    std::stoll(reinterpret_cast<const char*>(sqlite3_column_text(seq_read, 0)));
            sqlite3_reset(seq_read);
            // Taking the larger of the two keeps an id from being reused after the newest message
            // is deleted. With a highest id of 7 and a stored 9, the next id is 10.
            const auto id = std::max(max_id, stored) + 1;
            text(seq_write, 1, "internal.draft_sequence");
            text(seq_write, 2, std::to_string(id));
            run(seq_write);
            sqlite3_bind_int64(insert, 1, t.account);
            sqlite3_bind_int64(insert, 2, t.folder);
            sqlite3_bind_blob(insert, 3, m.import.fingerprint.data(), 32, SQLITE_TRANSIENT);
            sqlite3_bind_null(insert, 4);
            sqlite3_bind_int64(insert, 5, thread_id);
            sqlite3_bind_int64(insert, 6, static_cast<std::int64_t>(m.import.mime.size()));
            sqlite3_bind_int64(insert, 7, static_cast<std::int64_t>(received));
            sqlite3_bind_null(insert, 8);
            text(insert, 9, from);
            text(insert, 10, to);
            // Parameters 11 to 13 are the cc, bcc and reply-to lists, all empty JSON arrays. The
            // loop over 16 to 23 further down sets the seven flags and the importance to 0.
            for (int k = 11; k <= 13; ++k)
                text(insert, k, "[]");
            text(insert, 14, h.subject);
            text(insert, 15, h.snippet);
            for (int k = 16; k <= 23; ++k)
                sqlite3_bind_int64(insert, k, 0);
            text(insert, 24, "[]");
            sqlite3_bind_int64(insert, 25, 0);
            text(insert, 26, "[]");
            sqlite3_bind_int64(insert, 27, id);
            run(insert);
            qs::records::MessageSidecar s;
            s.received_at = m.import.meta.received_at;
            // The remote id is the message id as decimal text, so it can only be written once the
            // id is known.
            text(sidecar, 1, std::to_string(id));
            sqlite3_bind_int64(sidecar, 2, id);
            text(sidecar, 3, *s.to_json());
            run(sidecar);
            // The index rowid equals the message id, which is what lets the map statement write ?1
            // for both of its columns.
            sqlite3_bind_int64(fts, 1, id);
            text(fts, 2, m.document.subject);
            text(fts, 3, m.document.from_text);
            text(fts, 4, m.document.to_text);
            text(fts, 5, m.document.body);
            text(fts, 6, m.document.attachment_names);
            run(fts);
            sqlite3_bind_int64(map, 1, id);
            run(map);
            sqlite3_bind_int64(keep, 1, id);
            text(keep, 2, m.document.subject);
            text(keep, 3, m.document.from_text);
            text(keep, 4, m.document.to_text);
            text(keep, 5, m.document.attachment_names);
            // Bound as a blob, unlike the text columns before it. In this table attachment_names
            // comes before body, the reverse of the index statement.
            sqlite3_bind_blob(keep, 6, m.document.body.data(),
                              static_cast<int>(m.document.body.size()), SQLITE_TRANSIENT);
            run(keep);
        }
        sqlite3_bind_int64(recount, 1, t.folder);
        run(recount);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Taken before the statements are finalized, so cleanup is not counted.
    const double elapsed = seconds_since(start);
    for (auto* s : {thread, high, seq_read, seq_write, insert, sidecar, fts, map, keep, recount})
        sqlite3_finalize(s);
    return elapsed;
}

// Times one call for up to 500 rows, the same limit bare_page binds. The clock is read before the
// result is checked, so error handling adds nothing.
double store_page(Target& t, std::optional<std::string_view> search, std::uint32_t offset) {
    const auto start = Clock::now();
    auto page = qs::messages::list_messages_page(t.store, t.folder, search, offset, 500);
    const double elapsed = seconds_since(start);
    if (!page) {
        std::fprintf(stderr, "page failed: %s\n", page.error().debug_text().c_str());
        std::abort();
    }
    return elapsed;
}

// The same two statements with the same values, reading every column of every row.
double bare_page(Target& t, std::optional<std::string> expression, std::uint32_t offset) {
    auto r = t.store.reader();
    sqlite3* db = r->connection().handle();
    const auto& [count_text, page_text] = qs::messages::listing_statements();
    // Here the clock starts before the statements are prepared, so unlike in bare_insert their
    // preparation is part of the time.
    const auto start = Clock::now();
    // Loops over pointers so that the address tells the page statement from the count statement.
    // Only the page statement takes a limit and an offset.
    for (const auto* text : {&count_text, &page_text}) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, text->c_str(), -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, t.folder);
        if (expression)
            sqlite3_bind_text(s, 2, expression->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(s, 2);
        if (text == &page_text) {
            sqlite3_bind_int64(s, 3, 500);
            sqlite3_bind_int64(s, 4, offset);
        }
        // Asking for the byte length makes SQLite fetch each column, and turns numbers into text.
        // The comparison after the loop puts the sum to use, so the reads have a visible result.
        std::size_t bytes = 0;
        while (sqlite3_step(s) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(s); ++i)
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        sqlite3_finalize(s);
        if (bytes == static_cast<std::size_t>(-1))
            std::abort();
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    std::printf("generating %d messages\n", kMessages);
    const auto corpus = generate();
    auto ours = open_target();
    auto bare = open_target();
    // Both stores get the blob rows before any message refers to them, and neither insert time
    // includes them.
    add_blob_rows(ours, corpus);
    add_blob_rows(bare, corpus);

    const double t_store = store_insert(ours, corpus);
    const double t_bare = bare_insert(bare, corpus);
    std::printf("insert_message: %.2f s (%.0f/s); bare loop: %.2f s (%.0f/s); ratio %.2f\n",
                t_store, kMessages / t_store, t_bare, kMessages / t_bare, t_bare / t_store);

    // The first page, one from the middle and the last full one: 99,500 + 500 reaches the end of
    // the 100,000 messages. Both functions read the same store, with the bare reading second.
    for (std::uint32_t offset : {0u, 50000u, 99500u}) {
        const double s = store_page(ours, std::nullopt, offset);
        const double b = bare_page(ours, std::nullopt, offset);
        std::printf("list_messages_page offset %u: %.1f ms; bare: %.1f ms; ratio %.2f\n", offset,
                    s * 1e3, b * 1e3, b / s);
    }
    const double s = store_page(ours, std::string_view("invoice meeting"), 0);
    // The search expression is built before bare_page starts its clock, so that figure covers only
    // the two statements, while store_page is given the plain words.
    const auto expression = qs::search::search_expression("invoice meeting");
    const double b = bare_page(ours, **expression, 0);
    std::printf("two-word search: %.1f ms; bare: %.1f ms; ratio %.2f\n", s * 1e3, b * 1e3, b / s);

    // A failed removal is reported through ec instead of thrown, and the printed figures stand
    // either way.
    std::error_code ec;
    std::filesystem::remove_all(ours.dir, ec);
    std::filesystem::remove_all(bare.dir, ec);
    return 0;
}
