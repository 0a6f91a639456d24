/*
 * Drives the local mail provider through reads, flag changes, moves, copies and deletions on a
 * real store. Tests import their own messages, wait for provider calls with run(), and then
 * compare whole results or whole errors. Effects that a call does not return, such as the folder
 * of a message, unread counts and blob reference counts, are read straight from the tables with
 * query(). Some tests also change rows or body files behind the provider to reach states that its
 * own calls would not produce.
 */
#include "quillmere/store/messages/messages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "local_fixture.hpp"
#include "quillmere/store/blobs.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::support::Bytes;

// Expected for references made by foreign(), even when the remote id inside them belongs to a
// message or folder that exists here.
const ProviderError kDenied = ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
// Expected when the body file is gone; a body that is present but altered gives a conflict
// instead.
const ProviderError kStorage = ProviderError::protocol("Local storage operation failed");

// A text part and one attachment: parts 0 (the multipart), 1 (text) and 2 (the attachment).
Bytes with_attachment() {
    const std::string text =
        "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: report\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
        "--b1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n--b1--\r\n";
    return {text.begin(), text.end()};
}

class MessagesTest : public LocalFixture {
  protected:
    // The body's path follows from the content hash in the message's row, so two messages with the
    // same hash give the same file.
    std::filesystem::path blob_file(const RemoteRef& message) {
        auto stored = store::messages::get_by_remote_id(store(), message);
        EXPECT_TRUE(stored);
        return store::blobs::blob_path(store(), *stored->blob_hash);
    }
    // Counts through the join on the folder's remote id, so an unknown folder gives 0, not an
    // error.
    std::int64_t in_folder(std::string_view remote_id) {
        return query<std::int64_t>(
            "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
            "f.remote_id=?1",
            remote_id);
    }
    // Asks the database because a reference says nothing about the folder: a move leaves the
    // remote id as it was, and the tests go on using the old reference.
    std::string folder_of(const RemoteRef& message) {
        return query<std::string>(
            "SELECT f.remote_id FROM messages m JOIN folders f ON f.id=m.folder_id WHERE "
            "m.remote_id=?1",
            message.remote_id);
    }
};

TEST_F(MessagesTest, RawReadsAreByteForByteAndChecked) {
    const Bytes raw = mime("raw");
    // The keywords go in as b, a and are expected back sorted as a, b.
    const RemoteRef message = import("inbox", raw, {.keywords = {"b", "a"}});
    // The third field of the reference is arbitrary here and must not stop the read.
    EXPECT_EQ(run(local().fetch_raw(RemoteRef{account(), message.remote_id, "any"})), raw);
    auto flags = run(local().fetch_flags(message));
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->raw, raw);
    EXPECT_EQ(flags->keywords, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run(local().fetch_raw(foreign(message.remote_id))).error(), kDenied);
    EXPECT_EQ(run(local().fetch_raw(ref("999"))).error(), ProviderError::not_found());

    const auto file = blob_file(message);
    // The append below needs write permission, which the stored file may lack; without it the body
    // would stay unchanged and the conflict would not appear.
    std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    // One extra byte is enough for the content to stop matching its record. The temporary stream
    // closes at the end of the statement, so the byte is in the file before the next read.
    std::ofstream(file, std::ios::binary | std::ios::app) << "x";
    EXPECT_EQ(run(local().fetch_raw(message)).error(), ProviderError::conflict());
    EXPECT_EQ(run(local().fetch_flags(message)).error(), ProviderError::conflict());
    std::filesystem::remove(file);
    EXPECT_EQ(run(local().fetch_raw(message)).error(), kStorage);
}

TEST_F(MessagesTest, PartsByTheirRecordedIds) {
    const RemoteRef message = import("inbox", with_attachment());
    auto headers = run(local().fetch_headers(ref("inbox"), {message}));
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 1U);
    ASSERT_EQ((*headers)[0].attachments.size(), 1U);
    const std::string id = (*headers)[0].attachments[0].part_id;
    EXPECT_EQ(id, "2");
    // The attachment's content after its base64 encoding is undone, not the text that stands in
    // the message.
    const Bytes content = {0, 1, 2, 3, 4};
    // The id is read as a number, so an optional plus sign is accepted and "+2" finds part 2.
    // Trailing space, a minus sign, an empty string, a lone plus and a number too large to hold
    // are all simply not found. So is "1", which exists but is the text part and not an
    // attachment.
    const struct {
        std::string part_id;
        std::optional<Bytes> content;
    } cases[] = {{"2", content},       {"+2", content},
                 {"2 ", std::nullopt}, {"-2", std::nullopt},
                 {"1", std::nullopt},  {"", std::nullopt},
                 {"+", std::nullopt},  {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        auto part = run(local().fetch_partial(message, c.part_id));
        if (c.content)
            EXPECT_EQ(part, *c.content) << c.part_id;
        else
            EXPECT_EQ(part.error(), ProviderError::not_found()) << c.part_id;
    }
    const RemoteRef plain = import("inbox", mime("plain"));
    EXPECT_EQ(run(local().fetch_partial(plain, "0")).error(), ProviderError::not_found());
    EXPECT_EQ(run(local().fetch_partial(foreign(plain.remote_id), "2")).error(), kDenied);
}

TEST_F(MessagesTest, HeadersOfTheFolderOnlyInTheGivenOrder) {
    const RemoteRef a = import("inbox", mime("a"));
    const RemoteRef b = import("inbox", mime("b"));
    const RemoteRef elsewhere = import("archive", mime("c"));
    const RemoteRef folder{account(), "inbox", "rev"};
    // Five references go in and two headers come out. The order b, a is kept, the second b adds
    // nothing, and both the message in another folder and the unknown id are left out without an
    // error.
    auto headers = run(local().fetch_headers(folder, {b, a, elsewhere, ref("999"), b}));
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 2U);
    EXPECT_EQ((*headers)[0].remote.remote_id, b.remote_id);
    EXPECT_EQ((*headers)[1].remote.remote_id, a.remote_id);
    // The header carries the folder reference exactly as the caller gave it, with its "rev".
    EXPECT_EQ((*headers)[0].folder, folder);
    EXPECT_EQ(run(local().fetch_headers(ref("inbox"), {})),
              std::vector<contracts::provider::MessageHeader>{});
    // The folder is looked up even when no message is asked for, so an empty list does not hide an
    // unknown folder.
    EXPECT_EQ(run(local().fetch_headers(ref("nope"), {})).error(), ProviderError::not_found());
    EXPECT_EQ(run(local().fetch_headers(ref("inbox"), {foreign(a.remote_id)})).error(), kDenied);
}

TEST_F(MessagesTest, FlagsStopAtTheFirstMissingMessage) {
    const RemoteRef a = import("inbox", mime("a"));
    const RemoteRef c = import("inbox", mime("c"));
    // References are handled in order with no rollback: a keeps its new flag, 999 ends the call,
    // and c is never reached.
    EXPECT_EQ(run(local().set_flags({a, ref("999"), c}, {.flagged = true})).error(),
              ProviderError::not_found());
    EXPECT_TRUE(run(local().fetch_flags(a))->flags.flagged);
    EXPECT_FALSE(run(local().fetch_flags(c))->flags.flagged);
    EXPECT_TRUE(run(local().set_flags({}, {.seen = true})));
    EXPECT_EQ(run(local().set_flags({foreign(a.remote_id)}, {.seen = true})).error(), kDenied);

    // Both messages start unread, so marking c as seen must bring the folder's stored count from 2
    // down to 1.
    ASSERT_TRUE(run(local().set_flags({c}, {.seen = true})));
    EXPECT_EQ(query<std::int64_t>("SELECT unread_count FROM folders WHERE remote_id='inbox'"), 1);

    // Removal wins over addition, so x, named in both lists, is absent. The rest is stored in byte
    // order, which puts the capital B before a.
    ASSERT_TRUE(run(local().set_keywords({a}, {.add = {"a", "B", "x"}, .remove = {"x"}})));
    EXPECT_EQ(
        query<std::string>("SELECT keywords_json FROM messages WHERE remote_id=?1", a.remote_id),
        R"(["B","a"])");
}

TEST_F(MessagesTest, MovesAreAllOrNothing) {
    const RemoteRef a = import("inbox", mime("a"));
    const RemoteRef b = import("inbox", mime("b"));
    // Gives the id 77, set on message b below, a job row to refer to.
    exec(
        "INSERT INTO jobs(id,kind,state,source_json,target_json,options_json,created_at,"
        "updated_at) VALUES(77,'\"MoveMessages\"','running','{}','{}','{}',0,0)");
    exec("UPDATE messages SET in_flight_job_id=77 WHERE remote_id='" + b.remote_id + "'");
    // Only b is held by a job, yet a must stay too: one message in flight refuses the whole move,
    // and the inbox still counts 2.
    EXPECT_EQ(run(local().move_messages({a, b}, ref("archive"))).error(),
              ProviderError::conflict());
    EXPECT_EQ(in_folder("inbox"), 2);
    exec("UPDATE messages SET in_flight_job_id=NULL");

    // A message listed twice is moved once and is no error.
    ASSERT_TRUE(run(local().move_messages({a, a, b}, ref("archive"))));
    EXPECT_EQ(in_folder("archive"), 2);
    // The message is already in the archive; moving it there again succeeds.
    EXPECT_TRUE(run(local().move_messages({a}, ref("archive"))));
    EXPECT_EQ(run(local().move_messages({}, ref("archive"))).error(),
              ProviderError::protocol("Select between 1 and 256 messages"));
    EXPECT_EQ(run(local().move_messages({a}, ref("outbox"))).error(),
              ProviderError::protocol("Choose an ordinary mail folder"));
    EXPECT_EQ(run(local().move_messages({a}, ref("nope"))).error(), ProviderError::not_found());
    EXPECT_EQ(run(local().move_messages({a}, foreign("inbox"))).error(), kDenied);
    // Through the interface's default, the source folder is not needed.
    contracts::provider::MailProvider& mail = local();
    ASSERT_TRUE(run(mail.move_messages_from({a}, ref("nowhere"), ref("inbox"))));
    EXPECT_EQ(folder_of(a), "inbox");
}

TEST_F(MessagesTest, CopiesAreImportsOfTheSameState) {
    const contracts::model::MessageMeta meta{
        .received_at = contracts::model::Timestamp{std::chrono::seconds{1'700'000'000}},
        .flags = {.seen = true, .answered = true},
        .keywords = {"k"}};
    const RemoteRef a = import("inbox", mime("a"), meta);
    // Copying into the folder that already holds the message gives back the same reference and
    // adds no row.
    auto own = run(local().copy_messages({a}, ref("inbox")));
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, std::vector<RemoteRef>{a});
    EXPECT_EQ(in_folder("inbox"), 1);

    auto copied = run(local().copy_messages({a}, ref("archive")));
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->size(), 1U);
    auto copy = run(local().fetch_flags((*copied)[0]));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->received_at, meta.received_at);
    EXPECT_EQ(copy->flags, meta.flags);
    EXPECT_EQ(copy->keywords, meta.keywords);
    // With nothing to copy the target is not looked up, so even an unknown folder gives an empty
    // success.
    EXPECT_EQ(run(local().copy_messages({}, ref("nope"))), std::vector<RemoteRef>{});
}

TEST_F(MessagesTest, PermanentDeletionLeavesNoTraceInTheIndex) {
    const RemoteRef a = import("inbox", mime("zebrafinch"));
    // The same content in a second folder, so that both messages share one stored body.
    const RemoteRef twin = import("archive", mime("zebrafinch"));
    // Total matches for the search term. The fallback 99 differs from the expected totals 2, 1 and
    // 0, so a failed search cannot pass for a real count.
    auto found = [&] {
        auto page = store::messages::list_messages_page(store(), std::nullopt, "zebrafinch", 0, 10);
        EXPECT_TRUE(page);
        return page ? page->total : 99U;
    };
    EXPECT_EQ(found(), 2U);
    // Taken before the deletion, because the row that holds the hash goes with the message.
    const auto hash = *store::messages::get_by_remote_id(store(), a)->blob_hash;

    contracts::provider::MailProvider& mail = local();
    ASSERT_TRUE(run(mail.delete_messages_permanently(a)));
    EXPECT_EQ(found(), 1U);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 1);
    // The twin still uses the body, so its count drops to 1 and the blob stays.
    EXPECT_EQ(query<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1",
                                  store::sqlite::ByteView(hash.data(), hash.size())),
              1);

    // The body file gone does not make a message undeletable, and its terms still leave.
    std::filesystem::remove(blob_file(twin));
    ASSERT_TRUE(run(local().delete_messages({twin}, true)));
    EXPECT_EQ(found(), 0U);
    // The search map and the threads must be empty too once the last message is gone; rows left
    // there would outlive the messages they describe.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages_fts_map"), 0);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM threads"), 0);
    EXPECT_EQ(run(local().delete_messages({a}, true)).error(), ProviderError::not_found());
}

TEST_F(MessagesTest, DeletionWithoutPermanenceMovesToTrash) {
    const RemoteRef a = import("inbox", mime("a"));
    ASSERT_TRUE(run(local().delete_messages({a}, false)));
    EXPECT_EQ(folder_of(a), "trash");
    // Deleting a message that is already in the trash without permanence leaves it there; it does
    // not become a permanent deletion.
    ASSERT_TRUE(run(local().delete_messages({a}, false)));
    EXPECT_EQ(folder_of(a), "trash");
    EXPECT_EQ(run(local().delete_messages({}, false)).error(),
              ProviderError::protocol("Select between 1 and 256 messages"));
    // The trash is found by its role and not by its remote id, so without the role the deletion
    // has no target, although the folder itself still exists.
    exec("UPDATE folders SET role=NULL WHERE remote_id='trash'");
    EXPECT_EQ(run(local().delete_messages({a}, false)).error(), ProviderError::not_found());
}

}  // namespace
}  // namespace quillmere::local::testing
