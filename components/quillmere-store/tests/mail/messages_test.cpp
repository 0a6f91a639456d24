/*
 * Runs messages through import, server insert, document storage and removal on a real store, and
 * compares the resulting rows, refcounts and index entries. Each test prepares folders, adds
 * messages with the fixture's helpers, calls the store function in question and then counts rows.
 * The fixture's checks follow after the body, so a test must leave refcounts and kept documents
 * consistent and name the words it expects to be gone from the index.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/messages/remote.hpp"

namespace quillmere::store::testing {
namespace {

using Messages = MailFixture;

TEST_F(Messages, ImportIsIdempotentPerFolderAndSharesTheBlob) {
    const auto a = folder(local_, "Work");
    const auto b = folder(local_, "Play");
    const auto text = mail("Quarterly numbers");
    auto first = import(a, text);
    // The flag tells whether the folder already held the message: false for the new row here, true
    // for the repeat below, which returns the same reference.
    EXPECT_FALSE(first.first);
    const auto refs = count("SELECT refcount FROM blobs");
    auto again = import(a, text);
    EXPECT_TRUE(again.first);
    EXPECT_EQ(again.second, first.second);
    EXPECT_EQ(count("SELECT refcount FROM blobs"), refs);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);

    // The same bytes in a second folder make a second message, with its own thread and index
    // entry, but share the blob: one blob row whose refcount goes from 1 to 2.
    auto other = import(b, text);
    EXPECT_FALSE(other.first);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 2);
    EXPECT_EQ(count("SELECT count(DISTINCT thread_id) FROM messages"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM messages_fts_map"), 2);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", b)), 1);

    auto read = messages::get_by_remote_id(store(), first.second);
    ASSERT_TRUE(read) << read.error().debug_text();
    // A message imported under the Local account uses its own row id, as text, for the remote id.
    EXPECT_EQ(read->remote->remote_id, read->id.to_string());
    EXPECT_TRUE(read->body_cached);
    EXPECT_EQ(read->blob_hash, contracts::support::sha256(text));
    EXPECT_EQ(read->subject, "Quarterly numbers");
}

TEST_F(Messages, MismatchedFingerprintOrVirtualFolderWritesNothing) {
    const auto work = folder(local_, "Work");
    auto p = parse(mail("Tampered"));
    // Flips one bit in the last of the 32 digest bytes, so the fingerprint no longer fits the MIME
    // bytes.
    p.import.fingerprint[31] ^= 1;
    auto bad = messages::import_message(store(), work, p.import, p.summary, p.document);
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), "MIME fingerprint mismatch");

    const auto virt = folder(local_, "Virtual", "", true);
    auto good = parse(mail("Fine"));
    auto refused =
        messages::import_message(store(), virt, good.import, good.summary, good.document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Cannot import into a virtual folder");
    EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
    // The directory is named after the first two hex digits. The flipped bit is in byte 31, so
    // this prefix is the same for the true and the altered fingerprint, and one check covers both.
    EXPECT_FALSE(std::filesystem::exists(
        dir_.path() / "blobs" /
        contracts::support::hex_encode_digest(p.import.fingerprint).substr(0, 2)));
}

TEST_F(Messages, InsertKeepsTheDocumentAndLowerCasesTheThread) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    MessageMeta meta;
    // The last three digits are milliseconds (.123), which a column of whole seconds would lose.
    meta.received_at = UtcTime{std::chrono::milliseconds{1'780'000'000'123}};
    const auto id =
        insert(inbox, server_, mail("ÄRGER ÜBER Straße", "body text", "<ann@example.test>"),
               std::string("srv-1"), meta);
    // Lower-casing has to reach beyond ASCII: Ä and Ü change, while ß is already lower case and
    // stays.
    EXPECT_EQ(value<std::string>("SELECT subject_norm FROM threads"), "ärger über straße");
    EXPECT_EQ(value<std::string>("SELECT remote_id FROM messages"), "srv-1");
    auto m = messages::get_by_remote_id(
        store(), RemoteRef{LocalId::from_row_id(server_).value(), "srv-1", {}});
    ASSERT_TRUE(m) << m.error().debug_text();
    EXPECT_EQ(m->id.value(), id);
    EXPECT_EQ(m->received_at, meta.received_at);  // milliseconds kept by the sidecar
    auto r = store().reader();
    auto sidecar = records::MessageSidecar::load(r->connection(), id);
    ASSERT_TRUE(sidecar && sidecar->index);
    // The text is display name, space, address. This sender has no name, which leaves the leading
    // space; the recipient below has one.
    EXPECT_EQ(sidecar->index->from_text, " ann@example.test");
    EXPECT_EQ(sidecar->index->to_text, "Bob bob@example.test");
}

// A kept document comes back as it went in whatever the size of its body (a large one is
// written into its row in place), and a later one replaces it.
TEST_F(Messages, KeptDocumentsComeBackWholeAtEverySize) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto id = insert(inbox, server_, mail("sizes"), std::string("1"));
    auto w = store().writer();
    ASSERT_TRUE(w);
    auto& c = w->connection();
    // Saved so that it can be put back at the end of the test.
    const auto indexed = search::kept_document(c, id);
    ASSERT_TRUE(indexed && *indexed);
    std::string large;
    while (large.size() <= (1u << 20))
        large += "Grüße aus Köln ";
    // The order makes each write replace a body of another size, from just over 1 MiB to empty and
    // up again. The last needs an explicit length, or it would end at the first NUL; the 11 bytes
    // are "nul", a NUL, "inside" and the literal's own terminator.
    const std::string bodies[] = {large, "", "small body", std::string(1u << 20, 'x'),
                                  std::string("nul\0inside", 11)};
    for (const auto& body : bodies) {
        const records::SearchDocument d{"s", "f", "t", body, "a.txt"};
        ASSERT_TRUE(search::keep_document(c, id, d));
        auto kept = search::kept_document(c, id);
        ASSERT_TRUE(kept && *kept) << body.size();
        EXPECT_EQ(**kept, d) << body.size();
    }
    // Five documents were kept under one id, so a single row shows that each replaced the one
    // before.
    EXPECT_EQ(*c.query_one<std::int64_t>("SELECT count(*) FROM message_search_documents"), 1);
    // `check_index` takes its search word from the kept document. Without this step it would look
    // for "s", from the loop's last document, instead of "sizes".
    ASSERT_TRUE(search::keep_document(c, id, **indexed));
}

// Ids come from the sequence: deleting the newest message never hands its id out again.
TEST_F(Messages, DeletedNewestIdIsNotReused) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    insert(inbox, server_, mail("first"), std::string("s1"));
    const auto newest = insert(inbox, server_, mail("second one"), std::string("s2"));
    auto deleted = write_transaction(store(), [&](sqlite::Connection& c) {
        return remote::remove_server_membership(c, inbox, newest);
    });
    ASSERT_TRUE(deleted) << deleted.error().debug_text();
    EXPECT_TRUE(*deleted);
    removed(newest, "second");
    const auto next = insert(inbox, server_, mail("third"), std::string("s3"));
    // A plain SQLite rowid is the largest one present plus one, which would hand the deleted id
    // out again here.
    EXPECT_GT(next, newest);
}

}  // namespace
}  // namespace quillmere::store::testing

namespace quillmere::store::testing {
namespace {

// Older rows kept no document: removal rebuilds it from the stored MIME, or, without the
// body, drops the map row and goes on.
TEST_F(Messages, AccountRemovalTakesOlderRowsOutOfTheIndex) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto rebuilt =
        insert(inbox, server_, mail("rebuildable", "stored body"), std::string("1"));
    const auto bodiless = insert(inbox, server_, mail("vanished", "lost body"), std::string("2"));
    const auto kept = insert(inbox, server_, mail("current", "kept body"), std::string("3"));
    // Puts two messages into the state of older rows: still in the index map, but with no kept
    // document.
    sql(fmt::format("DELETE FROM message_search_documents WHERE message_id IN({},{})", rebuilt,
                    bodiless));
    // Parsing the same text again gives the same fingerprint and so the path of the stored body.
    // `remove` returns false when no file was there, so the assertion also proves the path right.
    ASSERT_TRUE(std::filesystem::remove(
        blobs::blob_path(store(), parse(mail("vanished", "lost body")).import.fingerprint)));

    ASSERT_TRUE(accounts::delete_account_rows(store(), server_));
    // One word from the subject and one from the body show that the rebuilt document covered both.
    // The bodiless message is left out of the list, because its words cannot be taken out of the
    // index without its text.
    removed(rebuilt, "rebuildable");
    removed(rebuilt, "stored");
    removed(kept, "current");
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM messages_fts_map"), 0);
}

TEST_F(Messages, ForgettingReportsHowTheDocumentWent) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto rebuilt =
        insert(inbox, server_, mail("rebuildable", "stored body"), std::string("1"));
    const auto bodiless = insert(inbox, server_, mail("vanished", "lost body"), std::string("2"));
    const auto kept = insert(inbox, server_, mail("current", "kept body"), std::string("3"));
    sql(fmt::format("DELETE FROM message_search_documents WHERE message_id IN({},{})", rebuilt,
                    bodiless));
    // Just the file goes; the blob row and its refcount stay, so the fixture's reference check
    // still holds.
    ASSERT_TRUE(std::filesystem::remove(
        blobs::blob_path(store(), parse(mail("vanished", "lost body")).import.fingerprint)));
    using R = search::IndexRemoval;
    std::vector<R> outcomes;
    ASSERT_TRUE(write_transaction(store(), [&](sqlite::Connection& c) -> StoreResult<void> {
        // `rebuilt` comes twice on purpose: its second turn finds no map row left and must report
        // `NotIndexed`. The expected outcomes below follow the order of this list.
        for (auto id : {rebuilt, bodiless, kept, rebuilt}) {
            auto r = search::forget_document(store(), c, id);
            if (!r)
                return std::unexpected(r.error());
            outcomes.push_back(*r);
        }
        return {};
    }));
    EXPECT_EQ(outcomes, (std::vector<R>{R::Rebuilt, R::MapDropped, R::Removed, R::NotIndexed}));
    EXPECT_EQ(matches("rebuildable", rebuilt), 0);
    EXPECT_EQ(matches("current", kept), 0);
    EXPECT_EQ(matches("vanished", bodiless), 1);  // stale, but under an id never reused
}

}  // namespace
}  // namespace quillmere::store::testing
