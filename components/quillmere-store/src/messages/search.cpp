/*
 * Builds the searchable text of a message, adds it to and removes it from a full-text index, and
 * turns typed search text into a query for that index. The index is contentless, so an entry
 * leaves it only when the same texts are supplied again; removal therefore works from the loaded
 * document or from one rebuilt out of the stored MIME. messages_fts_map records which messages are
 * indexed and changes together with the index. Nothing here opens a transaction, so paired writes
 * hold together only inside the caller's. A lower-casing helper and a thread lookup stand beside
 * this.
 */
#include <unicode/ucasemap.h>

#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/search_terms.hpp"

namespace quillmere::store::records {

namespace {

// A missing name adds nothing but its separator stays: a first entry with name Ann and a second
// without one give "Ann", the first email, two spaces, then the second email. Name comes before
// email; rebuilt documents pass through here too, so a new order or content would no longer match
// entries already indexed.
void append_addresses(std::string& out, const std::vector<contracts::model::Address>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += list[i].name.value_or("");
        out += ' ';
        out += list[i].email;
    }
}

}  // namespace

// Copies the body into a temporary string, which selects the rvalue overload below rather than
// this one again.
SearchDocument SearchDocument::build(const contracts::provider::MessageHeader& parsed,
                                     std::string_view body) {
    return build(parsed, std::string(body));
}

// Takes the body over without copying it. The result must depend on the parsed message alone,
// because rebuilt_document calls build again later and expects the texts that were indexed.
SearchDocument SearchDocument::build(const contracts::provider::MessageHeader& parsed,
                                     std::string&& body) {
    SearchDocument d;
    d.subject = parsed.subject;
    append_addresses(d.from_text, parsed.from);
    append_addresses(d.to_text, parsed.to);
    d.body = std::move(body);
    // Unnamed attachments are skipped before the separator is added, so they leave no stray space:
    // names "a.pdf", none and "b.txt" give "a.pdf b.txt".
    for (const auto& a : parsed.attachments) {
        if (!a.filename)
            continue;
        if (!d.attachment_names.empty())
            d.attachment_names += ' ';
        d.attachment_names += *a.filename;
    }
    return d;
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

// Falls back to the unchanged text whenever ICU fails, so callers get no error and cannot assume
// the result is lower case.
std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status))
        return std::string(text);
    // Lower-casing can lengthen UTF-8, so 16 spare bytes cover the common case. Seventeen copies
    // of U+023A take 34 bytes and get a buffer of 50, but their lower-case form needs 51; the
    // first pass reports that length and the second one fits.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions do nothing when handed a failing status, so the overflow from the first
        // pass has to be cleared before the second.
        status = U_ZERO_ERROR;
        const int32_t n =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        ucasemap_close(map);
        if (U_FAILURE(status))
            return std::string(text);
        // Cuts off the unused zero bytes. After a resize to exactly n there is no room for a
        // terminator, which ICU reports as a warning; U_FAILURE does not count that as an error.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    ucasemap_close(map);
    return std::string(text);
}

}  // namespace quillmere::store::lib

namespace quillmere::store::search {

// Three outcomes: an empty optional when the text holds no words, an error when a limit is
// exceeded, otherwise the quoted words joined with AND, so that a message must match each of them.
// Quoting keeps a typed word such as OR from acting as an operator.
StoreResult<std::optional<std::string>> search_expression(std::string_view text) {
    // search_terms quotes each word: two quote characters more, and every inner one doubled.
    auto terms = lib::search_terms(text);
    if (terms.empty())
        return std::optional<std::string>{};
    if (terms.size() > kMaxSearchWords)
        return std::unexpected(
            StoreError::invalid("Search text is limited to 32 words of at most 256 bytes each"));
    std::string expression;
    for (const auto& term : terms) {
        std::size_t bytes = 0;
        // Counts the bytes of the word as typed: the outer quotes are left out and a doubled quote
        // counts once. The term "a""b" is 6 bytes long and gives 3: a, one quote, b. A word of
        // exactly kMaxSearchWordBytes passes.
        for (std::size_t i = 1; i + 1 < term.size(); ++i, ++bytes)
            if (term[i] == '"')
                ++i;
        if (bytes > kMaxSearchWordBytes)
            return std::unexpected(StoreError::invalid(
                "Search text is limited to 32 words of at most 256 bytes each"));
        if (!expression.empty())
            expression += " AND ";
        expression += term;
    }
    return std::optional<std::string>{std::move(expression)};
}

// The message id serves as the index rowid and fills both columns of the map. If the second insert
// fails the first has already run, so the caller must roll back.
StoreResult<void> add_document(sqlite::Connection& c, std::int64_t message_id,
                               const SearchDocument& d) {
    // The body can be a whole message's text: bound in place, with its terminator, so that the
    // index tokenizes it where it is rather than from a copy.
    if (auto r = sql::execute(c,
                              "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,"
                              "attachment_names) VALUES(?1,?2,?3,?4,?5,?6)",
                              message_id, d.subject, d.from_text, d.to_text,
                              sqlite::TerminatedText{d.body}, d.attachment_names);
        !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(c, "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(?1,?1)",
                              message_id);
        !r)
        return std::unexpected(r.error());
    return {};
}

// The 'delete' command of FTS5 subtracts the tokens of the values given to it. They must equal
// what add_document stored for this id; other texts would leave old tokens behind and upset the
// index.
StoreResult<void> remove_document(sqlite::Connection& c, std::int64_t message_id,
                                  const SearchDocument& d) {
    if (auto r = sql::execute(c,
                              "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,"
                              "to_text,body,attachment_names) VALUES('delete',?1,?2,?3,?4,?5,?6)",
                              message_id, d.subject, d.from_text, d.to_text,
                              sqlite::TerminatedText{d.body}, d.attachment_names);
        !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(c, "DELETE FROM messages_fts_map WHERE message_id=?1", message_id);
        !r)
        return std::unexpected(r.error());
    return {};
}

// Replaces an earlier kept document of the same message. For a large body the row is inserted
// first and filled afterwards, so a failed write_blob leaves a zero-filled body unless the caller
// rolls back.
StoreResult<void> keep_document(sqlite::Connection& c, std::int64_t message_id,
                                const SearchDocument& d) {
    // Bound as bytes, so both routes below store a blob; kept_document casts it back to text.
    const sqlite::ByteView body(reinterpret_cast<const std::uint8_t*>(d.body.data()),
                                d.body.size());
    // A large body is written into the row's pages in place: bound as a value, it would be built
    // into a whole record in memory first. A small one costs less bound.
    constexpr std::size_t kWrittenInPlace = 1u << 20;
    // The limit is 1,048,576 bytes: a body of exactly that size is written in place, one byte less
    // is bound.
    const bool in_place = body.size() >= kWrittenInPlace;
    // zeroblob reserves the full size up front, because incremental blob writes cannot change the
    // length of a value.
    auto kept =
        in_place
            ? sql::execute(c,
                           "INSERT OR REPLACE INTO message_search_documents(message_id,subject,"
                           "from_text,to_text,attachment_names,body) VALUES(?1,?2,?3,?4,?5,"
                           "zeroblob(?6))",
                           message_id, d.subject, d.from_text, d.to_text, d.attachment_names,
                           static_cast<std::int64_t>(body.size()))
            : sql::execute(c,
                           "INSERT OR REPLACE INTO message_search_documents(message_id,subject,"
                           "from_text,to_text,attachment_names,body) VALUES(?1,?2,?3,?4,?5,?6)",
                           message_id, d.subject, d.from_text, d.to_text, d.attachment_names, body);
    if (!kept)
        return std::unexpected(kept.error());
    if (!in_place)
        return {};
    return sql::lift(c.write_blob("message_search_documents", "body", message_id, body));
}

// Indexes first and keeps second. An error from either is returned, with any earlier write left to
// the caller's transaction.
StoreResult<void> add_and_keep_document(sqlite::Connection& c, std::int64_t message_id,
                                        const SearchDocument& d) {
    if (auto r = add_document(c, message_id, d); !r)
        return r;
    return keep_document(c, message_id, d);
}

// An empty optional means that no document is kept for this message; a failed query is an error.
StoreResult<std::optional<SearchDocument>> kept_document(sqlite::Connection& c,
                                                         std::int64_t message_id) {
    auto row = sql::query_optional(
        c,
        "SELECT subject,from_text,to_text,CAST(body AS TEXT),attachment_names FROM "
        "message_search_documents WHERE message_id=?1",
        sql::columns<std::string, std::string, std::string, std::string, std::string>, message_id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<SearchDocument>{};
    // The column order of the SELECT must follow the member order of SearchDocument. All five are
    // strings, so a swap would still compile.
    auto& [subject, from_text, to_text, body, attachment_names] = **row;
    return std::optional<SearchDocument>{SearchDocument{std::move(subject), std::move(from_text),
                                                        std::move(to_text), std::move(body),
                                                        std::move(attachment_names)}};
}

namespace {

// The document of an older row, rebuilt from its stored MIME; none when the body is gone or
// no longer parses.
std::optional<SearchDocument> rebuilt_document(const Store& store, sqlite::Connection& c,
                                               std::int64_t message_id) {
    auto row = sql::query_optional(
        c,
        "SELECT blob_hash,received_at,account_id,folder_id FROM messages WHERE id=?1 AND "
        "blob_hash IS NOT NULL",
        sql::columns<sqlite::Bytes, std::int64_t, std::int64_t, std::int64_t>, message_id);
    // A failed query is treated like a missing row, as are the failures below: forget_document
    // then drops the map row instead of stopping.
    if (!row || !*row)
        return std::nullopt;
    auto& [hash, received, account, folder] = **row;
    // std::copy does not check its destination, so the length has to be settled before the hash
    // goes into ref.
    if (hash.size() != 32)
        return std::nullopt;
    blobs::BlobRef ref;
    std::copy(hash.begin(), hash.end(), ref.begin());
    auto bytes = blobs::read_blob(store, ref);
    if (!bytes)
        return std::nullopt;
    auto account_id = LocalId::from_row_id(account);
    if (!account_id)
        return std::nullopt;
    MessageMeta meta;
    meta.received_at = UtcTime{std::chrono::seconds{received}};
    auto parsed =
        mime::parse_message(*bytes, RemoteRef{*account_id, std::to_string(folder), {}}, meta);
    if (!parsed)
        return std::nullopt;
    return SearchDocument::build(parsed->header, parsed->body_text);
}

}  // namespace

// Run this while the messages row still exists, since the rebuild reads its blob hash. The result
// tells which way was taken: nothing indexed, removed with the sidecar's texts, removed with
// rebuilt texts, or only the map row dropped.
StoreResult<IndexRemoval> forget_document(const Store& store, sqlite::Connection& c,
                                          std::int64_t message_id) {
    auto indexed =
        sql::query_single(c, "SELECT EXISTS(SELECT 1 FROM messages_fts_map WHERE message_id=?1)",
                          sql::columns<bool>, message_id);
    if (!indexed)
        return std::unexpected(indexed.error());
    // Leaving early matters: a 'delete' for a message that was never indexed would subtract tokens
    // the index does not hold.
    if (!*indexed)
        return IndexRemoval::NotIndexed;
    // An unreadable sidecar counts as one without a kept document: the row still goes.
    auto sidecar = records::MessageSidecar::load(c, message_id);
    if (!sidecar && !sidecar.error().is(StoreErrorKind::Json))
        return std::unexpected(sidecar.error());
    if (sidecar && sidecar->index) {
        if (auto r = remove_document(c, message_id, *sidecar->index); !r)
            return std::unexpected(r.error());
        return IndexRemoval::Removed;
    }
    // Reached when the sidecar has no index texts or its JSON is unreadable. This route reads and
    // parses the whole stored message, so it comes second.
    if (auto document = rebuilt_document(store, c, message_id)) {
        if (auto r = remove_document(c, message_id, *document); !r)
            return std::unexpected(r.error());
        return IndexRemoval::Rebuilt;
    }
    // Without the indexed texts the entries cannot leave the contentless index; they stay
    // under this message's id, which is never handed out again, so nothing matches them.
    if (auto r = sql::execute(c, "DELETE FROM messages_fts_map WHERE message_id=?1", message_id);
        !r)
        return std::unexpected(r.error());
    return IndexRemoval::MapDropped;
}

}  // namespace quillmere::store::search

namespace quillmere::store::threads {

// Several threads may share a remote id; the lowest row id wins, so with rows 7 and 12 the answer
// is 7 each time. No match gives an empty optional, not an error.
StoreResult<std::optional<std::int64_t>> id_by_remote_thread(sqlite::Connection& c,
                                                             std::int64_t account_id,
                                                             std::string_view remote_thread_id) {
    return sql::query_optional(c,
                               "SELECT id FROM threads WHERE account_id=?1 AND remote_thread_id=?2 "
                               "ORDER BY id LIMIT 1",
                               sql::columns<std::int64_t>, account_id, remote_thread_id);
}

}  // namespace quillmere::store::threads
