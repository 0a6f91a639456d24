/*
 * Turns short mail texts into stored messages and, once a test body has run, compares the store's
 * bookkeeping with its rows. Text from `mail` goes through `parse`, which derives fingerprint,
 * summary and search document together, so that `import` and `insert` hand the store matching
 * parts. A test that takes a message out of the index reports it through `removed`, and `TearDown`
 * reads that list beside the database. The account ids come from `SetUp`, so the folder and
 * message helpers depend on it having succeeded.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "../accounts/fixture.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::store::testing {

// A small message; `extra` is added to the header section.
inline std::string mail(std::string_view subject, std::string_view body = "hello world",
                        std::string_view from = "Ann Example <ann@example.test>",
                        std::string_view extra = "") {
    // `extra` sits between the Date line and the CRLF that closes the header section, so a
    // non-empty value must bring its own line end: "X-A: 1\r\n" adds one header, while a bare
    // "X-A: 1" would use up the blank line and run the body into the headers. The Message-ID
    // depends on subject and body alone, so repeating both repeats the id.
    return fmt::format(
        "From: {}\r\nTo: Bob <bob@example.test>\r\nSubject: {}\r\nMessage-ID: <{}@example.test>\r\n"
        "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n{}\r\n{}\r\n",
        from, subject, std::hash<std::string_view>{}(subject) ^ std::hash<std::string_view>{}(body),
        extra, body);
}

// A store with the Local account and one server account, checking after every test that each
// blob's refcount equals the rows naming it and that the index agrees with the messages.
class MailFixture : public StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        auto local = accounts::ensure_local_account(store(), {});
        ASSERT_TRUE(local) << local.error().debug_text();
        local_ = *local;
        server_ = create(imap_settings("a@example.test"));
    }

    void TearDown() override {
        check_blob_references();
        check_index();
    }

    // A folder row as synchronization would write it.
    std::int64_t folder(std::int64_t account, std::string name, std::string role = "",
                        bool is_virtual = false) {
        // Name and role are pasted between single quotes, so neither may contain one. An empty
        // role is stored as NULL, not as an empty string.
        sql(
            fmt::format("INSERT INTO folders(account_id,name,full_path,role,is_virtual,remote_id) "
                        "VALUES({},'{}','{}',{},{},'{}')",
                        account, name, name, role.empty() ? "NULL" : "'" + role + "'",
                        is_virtual ? 1 : 0, name));
        // The new id is looked up by account and name, so a test should use a name once per
        // account.
        return count(
            fmt::format("SELECT id FROM folders WHERE account_id={} AND name='{}'", account, name));
    }

    struct Parsed {
        MessageImport import;
        mime::MessageSummary summary;
        SearchDocument document;
    };
    Parsed parse(std::string_view text, MessageMeta meta = {}) {
        MessageImport import;
        import.meta = meta;
        import.mime.assign(text.begin(), text.end());
        import.fingerprint = contracts::support::sha256(import.mime);
        auto s = mime::parse_message(import.mime,
                                     RemoteRef{LocalId::from_row_id(1).value(), "f", {}}, meta);
        // The helpers that return a value throw, because ASSERT_* works in void functions only;
        // GoogleTest reports the exception as a failure of the running test.
        if (!s)
            throw std::runtime_error("parse failed");
        // Must come before the return, which moves the summary, and with it the header and body
        // text, away.
        auto document = SearchDocument::build(s->header, s->body_text);
        return Parsed{std::move(import), std::move(*s), std::move(document)};
    }

    std::pair<bool, RemoteRef> import(std::int64_t folder_id, std::string_view text,
                                      MessageMeta meta = {}) {
        auto p = parse(text, meta);
        auto r = messages::import_message(store(), folder_id, p.import, p.summary, p.document);
        if (!r)
            throw std::runtime_error("import: " + r.error().debug_text());
        return *r;
    }

    // A server message: blob, row, thread and document in one transaction.
    std::int64_t insert(std::int64_t folder_id, std::int64_t account, std::string_view text,
                        std::optional<std::string> remote_id, MessageMeta meta = {}) {
        auto p = parse(text, meta);
        // This call finishes before the transaction opens, so a failure inside the lambda comes
        // after the blob step.
        auto blob = blobs::write_blob(store(), p.import.mime);
        if (!blob)
            throw std::runtime_error("blob");
        auto id = write_transaction(store(), [&](sqlite::Connection& c) {
            return messages::insert_message(c, folder_id, account, p.import, p.summary, p.document,
                                            remote_id);
        });
        if (!id)
            throw std::runtime_error("insert: " + id.error().debug_text());
        return id->value();
    }

    // Remembers that a message left the index: none of its words may find it afterwards.
    void removed(std::int64_t id, std::string word) { removed_.emplace_back(id, std::move(word)); }

    std::int64_t matches(std::string_view word, std::int64_t id) {
        auto r = store().reader();
        // The double quotes make the word an FTS string, so characters such as "-" are not read as
        // query syntax. The rowid condition limits the count to 0 or 1; -1 marks a failed query
        // and equals neither expectation.
        auto n = r->connection().query_one<std::int64_t>(
            "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid=?2",
            "\"" + std::string(word) + "\"", id);
        EXPECT_TRUE(n) << n.error().text();
        return n ? *n : -1;
    }

    void check_blob_references() {
        auto r = store().reader();
        ASSERT_TRUE(r);
        // Both messages and job items count as holders: a blob named by two messages and no job
        // item needs a refcount of 2.
        auto rows = sql::query_all(
            r->connection(),
            "SELECT hex(hash),refcount,(SELECT count(*) FROM messages WHERE blob_hash=hash)+"
            "(SELECT count(*) FROM job_items WHERE fingerprint=hash) FROM blobs",
            sql::columns<std::string, std::int64_t, std::int64_t>);
        ASSERT_TRUE(rows);
        // A hash absent from `extra_refs_` reads as 0, so a test fills in an entry just for
        // references that no row shows.
        for (auto& [hash, refcount, named] : *rows)
            EXPECT_EQ(refcount, named + extra_refs_[hash]) << "blob " << hash;
    }

    void check_index() {
        auto r = store().reader();
        ASSERT_TRUE(r);
        auto ids = sql::query_all(r->connection(), "SELECT message_id FROM messages_fts_map",
                                  sql::columns<std::int64_t>);
        ASSERT_TRUE(ids);
        // Starts from the map rows, so a message without one is not looked at here. A mapped
        // message must still have its kept document, since the word to search for comes from
        // there.
        for (auto id : *ids) {
            auto sidecar = records::MessageSidecar::load(r->connection(), id);
            ASSERT_TRUE(sidecar && sidecar->index) << "message " << id;
            const auto& d = *sidecar->index;
            const std::string text = d.subject + " " + d.body;
            // "Quarterly numbers" yields "Quarterly". An empty subject makes the text start with a
            // space, so the word is empty and the search is skipped.
            const auto word = text.substr(0, text.find_first_of(" ,.!?"));
            if (!word.empty()) {
                EXPECT_EQ(matches(word, id), 1) << "message " << id << " word " << word;
            }
        }
        for (const auto& [id, word] : removed_)
            EXPECT_EQ(matches(word, id), 0) << "removed message " << id << " word " << word;
    }

    std::int64_t local_ = 0;
    std::int64_t server_ = 0;
    // Keys use the upper-case digits that SQLite's hex() returns.
    std::map<std::string, std::int64_t> extra_refs_;  // references held by payloads
    std::vector<std::pair<std::int64_t, std::string>> removed_;
};

}  // namespace quillmere::store::testing
