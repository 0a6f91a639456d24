/*
 * Checks how remote::apply_collaboration_resources turns a server's vCards and VTODOs into address
 * books, task lists, contacts, tasks and reference-counted blobs. The tests build input with the
 * fixture's helpers, hand it to apply and read the result back with SQL from the same store. A
 * collection carries the checkpoint to store and, when it continues an earlier sync, the token
 * expected to be stored already. Repeated calls on one collection therefore chain their tokens, as
 * in t1 to t2 to t3. A refused call has to leave rows, token and held blobs as they were.
 */
#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/collection_apply.hpp"
#include "quillmere/store/records/task_record.hpp"

namespace quillmere::store::testing {
namespace {

using remote::CollaborationCollection;
using remote::CollaborationItem;
using remote::CollaborationKind;
using remote::DuplicateResource;

std::string card(std::string_view uid, std::string_view name) {
    return fmt::format(
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\nEMAIL;TYPE=work:{}@example."
        "test\r\nEND:VCARD\r\n",
        uid, name, uid);
}

// All but UID and title is fixed, so equal arguments give equal bytes and different UIDs give
// different bodies, which keeps their blobs apart.
std::string todo(std::string_view uid, std::string_view title) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VTODO\r\n"
        "UID:{}\r\nSUMMARY:{}\r\nSTATUS:IN-PROCESS\r\nDUE:20270101T100000Z\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n",
        uid, title);
}

// A card of exactly `size` bytes.
std::string card_of_size(std::size_t size) {
    // The NOTE value is padded to fill what head and tail leave over. The size must be at least
    // head plus tail, because the subtraction is unsigned and would wrap to a huge length.
    const std::string head = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:big\r\nFN:Big\r\nNOTE:";
    const std::string tail = "\r\nEND:VCARD\r\n";
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

class CollaborationApply : public CollabFixture {
  protected:
    void SetUp() override {
        CollabFixture::SetUp();
        account_ = server_account(AccountKind::Tarvexo, "dav@example.test");
    }

    // The default revision is an entity tag with its quotes included. Passing nullopt makes a
    // resource without a tag, which apply refuses; collections themselves are built without one.
    RemoteRef ref(std::string id, std::optional<std::string> rev = "\"1\"") {
        return RemoteRef{lid(account_), std::move(id), std::move(rev)};
    }

    // Without an expected token the collection is a full listing; with one it is an incremental
    // change. A test that needs a full listing on top of a known token sets complete itself
    // afterwards.
    CollaborationCollection collection(std::string id, CollaborationKind kind,
                                       std::vector<CollaborationItem> items,
                                       std::optional<std::string> expected = {},
                                       std::string checkpoint = "t1") {
        // The id is copied here and not moved, because the name initializer that runs next reads
        // it again.
        CollaborationCollection c{.remote = ref(id, std::nullopt),
                                  .name = "Book " + id,
                                  .can_write = true,
                                  .checkpoint = std::move(checkpoint),
                                  .resources = std::move(items),
                                  .expected_token = std::move(expected),
                                  .kind = kind};
        c.complete = !c.expected_token;
        return c;
    }

    CollaborationItem contact(std::string id, std::string uid, std::string name = "Ann") {
        return {ref(std::move(id)), card(uid, name)};
    }
    CollaborationItem task(std::string id, std::string uid, std::string title = "Do") {
        return {ref(std::move(id)), todo(uid, title)};
    }

    StoreResult<remote::ApplyOutcome> apply(std::vector<CollaborationCollection> collections,
                                            CollaborationKind kind) {
        return remote::apply_collaboration_resources(store(), account_, collections, kind);
    }

    // Flattens a book to sorted id=name pairs, for example "a.vcf=Abe m.vcf=Mia", so one
    // comparison covers which contacts exist and what they are called. Over no rows group_concat
    // gives NULL, so an empty book and an unknown one both read as an empty string. A contact with
    // a NULL name would drop out of the text.
    std::string contacts_of(std::string_view book) {
        return value<std::optional<std::string>>(
                   fmt::format("SELECT group_concat(x,' ') FROM (SELECT c.remote_id||'='||"
                               "c.display_name x FROM contacts c JOIN addressbooks b ON "
                               "b.id=c.addressbook_id WHERE b.remote_id='{}' ORDER BY 1)",
                               book))
            .value_or("");
    }
    // Same form as contacts_of but with task titles, for example "t1=Done t3=Do", and likewise
    // empty for an unknown list.
    std::string tasks_of(std::string_view list) {
        return value<std::optional<std::string>>(
                   fmt::format(
                       "SELECT group_concat(x,' ') FROM (SELECT t.remote_id||'='||t.title x "
                       "FROM tasks t JOIN task_lists l ON l.id=t.list_id WHERE "
                       "l.remote_id='{}' ORDER BY 1)",
                       list))
            .value_or("");
    }
    // Counts blobs that something still refers to, not the references, so two rows sharing one
    // body add one.
    std::int64_t held_blobs() { return count("SELECT count(*) FROM blobs WHERE refcount>0"); }

    // The server account that apply passes on; it is zero until SetUp has stored the id.
    std::int64_t account_ = 0;
};

TEST_F(CollaborationApply, StoresContactsAndTasksWithTheirFields) {
    ASSERT_TRUE(apply({collection("B", CollaborationKind::Contacts, {contact("c1", "u1")})},
                      CollaborationKind::Contacts));
    EXPECT_EQ(contacts_of("B"), "c1=Ann");
    // The label comes from the TYPE=work parameter of the card's EMAIL line.
    EXPECT_EQ(value<std::string>("SELECT emails_json FROM contacts"),
              R"([{"label":"work","value":"u1@example.test"}])");
    // This is the default checkpoint of collection(), and the token that a following incremental
    // call has to expect.
    EXPECT_EQ(value<std::string>("SELECT sync_token FROM addressbooks WHERE remote_id='B'"), "t1");

    ASSERT_TRUE(apply({collection("L", CollaborationKind::Tasks, {task("t1", "v1", "Write")})},
                      CollaborationKind::Tasks));
    EXPECT_EQ(tasks_of("L"), "t1=Write");
    // The column holds a JSON string, so the quotes belong to the value. IN-PROCESS in the VTODO
    // becomes InProgress.
    EXPECT_EQ(value<std::string>("SELECT status FROM tasks"), "\"InProgress\"");
    // DUE:20270101T100000Z is rewritten with separators, a form in which UTC times of equal width
    // sort correctly as text.
    EXPECT_EQ(value<std::string>("SELECT due_sort FROM tasks"), "2027-01-01T10:00:00Z");
    auto record = records::Task::from_json(value<std::string>("SELECT data_json FROM tasks"));
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->uid, "v1");
    EXPECT_EQ(record->remote.remote_id, "t1");
    // The hash column and the JSON record both name the blob of the VTODO body and must agree.
    EXPECT_EQ(record->vtodo_blob_ref,
              *reinterpret_cast<const Digest*>(
                  value<std::vector<std::uint8_t>>("SELECT vtodo_blob_hash FROM tasks").data()));
}

TEST_F(CollaborationApply, LimitsAtAndOverTheirEdges) {
    struct Case {
        const char* name;
        // A function and not a value, so that an input is built when its case runs and freed after
        // it; the largest one holds more than 64 MiB of bodies.
        std::function<std::vector<CollaborationCollection>()> input;
        std::optional<std::string> refusal;
    };
    // Limits are inclusive: the value at the edge is accepted and one more is refused. The count
    // and body-size limits appear as such pairs, while the total size of bodies is tried just past
    // its edge.
    const std::vector<Case> cases = {
        {"200 collections",
         [&] {
             std::vector<CollaborationCollection> cs;
             for (int i = 0; i < 200; ++i)
                 cs.push_back(collection(fmt::format("b{}", i), CollaborationKind::Contacts, {}));
             return cs;
         },
         std::nullopt},
        {"201 collections",
         [&] {
             std::vector<CollaborationCollection> cs;
             for (int i = 0; i < 201; ++i)
                 cs.push_back(collection(fmt::format("b{}", i), CollaborationKind::Contacts, {}));
             return cs;
         },
         "Collaboration sync exceeds limits"},
        // One UID throughout: the limit counts every resource, the store keeps one.
        {"10,000 resources",
         [&] {
             std::vector<CollaborationItem> items;
             for (int i = 0; i < 10'000; ++i)
                 items.push_back(contact(fmt::format("r{:05}", i), "same"));
             return std::vector{collection("B", CollaborationKind::Contacts, std::move(items))};
         },
         std::nullopt},
        {"10,001 resources",
         [&] {
             std::vector<CollaborationItem> items;
             for (int i = 0; i < 10'001; ++i)
                 items.push_back(contact(fmt::format("r{:05}", i), "same"));
             return std::vector{collection("B", CollaborationKind::Contacts, std::move(items))};
         },
         "Collaboration sync exceeds limits"},
        {"a body of 4,194,304 bytes",
         [&] {
             // An oversized body gets a different message from an oversized call: the fault lies
             // with one resource, so the text is "Invalid collaboration resource" and not the sync
             // limit.
             return std::vector{collection(
                 "B", CollaborationKind::Contacts,
                 {CollaborationItem{ref("big"), card_of_size(remote::kMaxResourceBytes)}})};
         },
         std::nullopt},
        {"a body of 4,194,305 bytes",
         [&] {
             return std::vector{collection(
                 "B", CollaborationKind::Contacts,
                 {CollaborationItem{ref("big"), card_of_size(remote::kMaxResourceBytes + 1)}})};
         },
         "Invalid collaboration resource"},
        {"67,108,865 bytes of bodies",
         [&] {
             // Sixteen bodies at the single-body limit make 16 * 4,194,304 = 67,108,864 bytes, and
             // the one-byte body goes one past that. No single body is too large, so the sum alone
             // causes the refusal. The last body is no vCard either, so the expected text also
             // shows that the limit is reported ahead of a parse error.
             std::vector<CollaborationItem> items;
             for (int i = 0; i < 16; ++i)
                 items.push_back(
                     {ref(fmt::format("r{}", i)), card_of_size(remote::kMaxResourceBytes)});
             items.push_back({ref("r16"), "x"});
             return std::vector{collection("B", CollaborationKind::Contacts, std::move(items))};
         },
         "Collaboration sync exceeds limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one store, so the contacts and books of the previous case go first;
        // otherwise its rows would spoil the count of zero that follows a refusal.
        sql("DELETE FROM contacts WHERE remote_id IS NOT NULL");
        sql(fmt::format("DELETE FROM addressbooks WHERE account_id={}", account_));
        // Drops references to cards that no remaining contact names. The inner IS NOT NULL
        // matters: a single NULL in the list would make NOT IN match no row at all.
        sql("UPDATE blobs SET refcount=0 WHERE hash NOT IN (SELECT vcard_blob_hash FROM contacts "
            "WHERE vcard_blob_hash IS NOT NULL)");
        auto r = apply(c.input(), CollaborationKind::Contacts);
        if (!c.refusal) {
            EXPECT_TRUE(r) << r.error().debug_text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), *c.refusal);
        // The account's books were deleted at the top of the loop, so any book found here was
        // written by the refused call.
        EXPECT_EQ(
            count(fmt::format("SELECT count(*) FROM addressbooks WHERE account_id={}", account_)),
            0);
    }
    sql("DELETE FROM contacts WHERE remote_id IS NOT NULL");
    sql("UPDATE blobs SET refcount=0 WHERE hash NOT IN (SELECT vcard_blob_hash FROM contacts WHERE "
        "vcard_blob_hash IS NOT NULL)");
}

// Starts from one stored contact at token t1, then sends inputs that must fail. The store is not
// reset between cases, since a correct refusal leaves it ready for the next one.
TEST_F(CollaborationApply, RefusalsLeaveEverythingAsItWas) {
    ASSERT_TRUE(apply({collection("B", CollaborationKind::Contacts, {contact("c1", "u1")})},
                      CollaborationKind::Contacts));
    const auto blobs_before = held_blobs();
    struct Case {
        const char* name;
        std::vector<CollaborationCollection> input;
        StoreErrorKind kind;
        std::string text;
    };
    // The cases that aim at a resource expect t1, the stored token, so that the checkpoint test
    // passes and the fault in the resource is what gets reported. Book N is not stored, so even a
    // token for it counts as a changed checkpoint. In the last case c2 is valid and comes first,
    // yet must not remain once c1 turns out to have another UID than the stored u1.
    const std::vector<Case> cases = {
        {"collection of the other kind",
         {collection("L", CollaborationKind::Tasks, {})},
         StoreErrorKind::Invalid,
         "Invalid collaboration collection"},
        {"new collection with a token",
         {collection("N", CollaborationKind::Contacts, {}, "t0")},
         StoreErrorKind::Conflict,
         "Collaboration checkpoint changed"},
        {"stale token",
         {collection("B", CollaborationKind::Contacts, {contact("c2", "u2")}, "t0")},
         StoreErrorKind::Conflict,
         "Collaboration checkpoint changed"},
        {"resource without entity tag",
         {collection("B", CollaborationKind::Contacts,
                     {CollaborationItem{ref("c2", std::nullopt), card("u2", "Bo")}}, "t1")},
         StoreErrorKind::Invalid,
         "Invalid collaboration resource"},
        {"empty body",
         {collection("B", CollaborationKind::Contacts, {CollaborationItem{ref("c2"), ""}}, "t1")},
         StoreErrorKind::Invalid,
         "Cannot parse remote vCard"},
        {"contact whose UID changed",
         {collection("B", CollaborationKind::Contacts,
                     {contact("c2", "u2", "Bo"), contact("c1", "other-uid")}, "t1")},
         StoreErrorKind::Conflict,
         "Remote resource UID changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = apply(c.input, CollaborationKind::Contacts);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(error_text(r.error()), c.text);
        EXPECT_EQ(contacts_of("B"), "c1=Ann");
        EXPECT_EQ(value<std::string>("SELECT sync_token FROM addressbooks WHERE remote_id='B'"),
                  "t1");
        // A body written for a refused resource must not stay referenced. Comparing with the count
        // from before the loop would reveal one left over from c2.
        EXPECT_EQ(held_blobs(), blobs_before);
    }
}

TEST_F(CollaborationApply, IncrementalChangesAndFullListings) {
    ASSERT_TRUE(apply({collection("L", CollaborationKind::Tasks,
                                  {task("t1", "v1"), task("t2", "v2"), task("t3", "v3")})},
                      CollaborationKind::Tasks));
    // The hashes are read now because the next call overwrites the row of t1 and deletes that of
    // t2, after which the old blobs could no longer be found through the tasks.
    const auto t1_body = value<std::string>(
        "SELECT hex(vtodo_blob_hash) FROM tasks WHERE "
        "remote_id='t1'");
    const auto t2_body = value<std::string>(
        "SELECT hex(vtodo_blob_hash) FROM tasks WHERE "
        "remote_id='t2'");
    auto refs = [&](const std::string& hex) {
        return count(fmt::format("SELECT refcount FROM blobs WHERE hex(hash)='{}'", hex));
    };

    // The last two arguments are tokens: the store must hold t1 and moves on to t2. The task ids
    // look the same but are unrelated. Task t3 is not mentioned and survives, because a collection
    // with an expected token is not complete.
    auto incremental =
        collection("L", CollaborationKind::Tasks, {task("t1", "v1", "Done")}, "t1", "t2");
    // This names the task with remote id t2, not the checkpoint.
    incremental.removed = {"t2"};
    ASSERT_TRUE(apply({incremental}, CollaborationKind::Tasks));
    EXPECT_EQ(tasks_of("L"), "t1=Done t3=Do");
    EXPECT_EQ(refs(t1_body), 0);  // the replaced body went back
    EXPECT_EQ(refs(t2_body), 0);  // the trigger alone gave the deleted one back

    auto full = collection("L", CollaborationKind::Tasks, {task("t3", "v3")}, "t2", "t3");
    // The expected token made collection() clear this flag. With it set, the listing is the whole
    // truth, so t1 is deleted merely for being absent.
    full.complete = true;
    ASSERT_TRUE(apply({full}, CollaborationKind::Tasks));
    EXPECT_EQ(tasks_of("L"), "t3=Do");
}

TEST_F(CollaborationApply, ListMissingFromTheCallKeepsItsTasksReadOnly) {
    ASSERT_TRUE(apply({collection("L", CollaborationKind::Tasks, {task("t1", "v1")}),
                       collection("M", CollaborationKind::Tasks, {task("m1", "w1")})},
                      CollaborationKind::Tasks));
    // An empty incremental change leaves the tasks of L alone; what matters is that M is absent
    // from the call.
    auto only_l = collection("L", CollaborationKind::Tasks, {}, "t1", "t2");
    ASSERT_TRUE(apply({only_l}, CollaborationKind::Tasks));
    // Absence of a whole list withdraws write access but deletes nothing, unlike a task absent
    // from a complete listing.
    EXPECT_EQ(count("SELECT can_write FROM task_lists WHERE remote_id='M'"), 0);
    EXPECT_EQ(count("SELECT can_write FROM task_lists WHERE remote_id='L'"), 1);
    EXPECT_EQ(tasks_of("M"), "m1=Do");

    // M still expects t1, since the call that left it out did not move its token, while L has gone
    // on to t2. The builder sets can_write, which restores access.
    auto back = collection("M", CollaborationKind::Tasks, {}, "t1", "t2");
    ASSERT_TRUE(apply({collection("L", CollaborationKind::Tasks, {}, "t2", "t3"), back},
                      CollaborationKind::Tasks));
    EXPECT_EQ(count("SELECT can_write FROM task_lists WHERE remote_id='M'"), 1);
    EXPECT_EQ(tasks_of("M"), "m1=Do");
}

TEST_F(CollaborationApply, PendingLocalChangesBlockOnlyTheirKind) {
    ASSERT_TRUE(apply({collection("L", CollaborationKind::Tasks, {})}, CollaborationKind::Tasks));
    // The doubled braces are fmt escapes, so the payload is an empty JSON object. The kind is a
    // JSON string with its own quotes.
    sql(
        fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
                    "VALUES({},'\"UpsertTask\"','{{}}','pending',0)",
                    account_));
    // The token matches and the task is valid, so the queued local change is the sole reason for
    // the refusal.
    auto tasks = apply({collection("L", CollaborationKind::Tasks, {task("t1", "v1")}, "t1", "t2")},
                       CollaborationKind::Tasks);
    ASSERT_FALSE(tasks);
    EXPECT_EQ(error_text(tasks.error()),
              "Pending collaboration changes must finish before inbound synchronization");
    // L was stored empty, so a held blob here could come only from the refused task body.
    EXPECT_EQ(held_blobs(), 0);
    EXPECT_TRUE(apply({collection("B", CollaborationKind::Contacts, {contact("c1", "u1")})},
                      CollaborationKind::Contacts));

    // Called directly because apply always passes the server account. The local account is refused
    // even with no collections at all.
    auto local =
        remote::apply_collaboration_resources(store(), local_, {}, CollaborationKind::Contacts);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind(), StoreErrorKind::Forbidden);
}

TEST_F(CollaborationApply, CardsSharingAUidKeepTheFirstRemoteId) {
    // z.vcf is sent first but a.vcf is kept: the lowest remote id wins, not the order of arrival.
    // The loser is reported as book, remote id and UID, and the call still succeeds.
    auto r = apply({collection("B", CollaborationKind::Contacts,
                               {contact("z.vcf", "dup", "Zed"), contact("a.vcf", "dup", "Abe"),
                                contact("m.vcf", "solo", "Mia")})},
                   CollaborationKind::Contacts);
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(contacts_of("B"), "a.vcf=Abe m.vcf=Mia");
    EXPECT_EQ(r->duplicates, (std::vector<DuplicateResource>{{"B", "z.vcf", "dup"}}));

    // A new server id for a UID already stored leaves the stored card in place.
    auto again = apply({collection("B", CollaborationKind::Contacts,
                                   {contact("b.vcf", "solo", "Other")}, "t1", "t2")},
                       CollaborationKind::Contacts);
    ASSERT_TRUE(again) << again.error().debug_text();
    // b.vcf sorts before m.vcf, so by id order alone it would have won; being stored already
    // counts for more.
    EXPECT_EQ(contacts_of("B"), "a.vcf=Abe m.vcf=Mia");
    EXPECT_EQ(again->duplicates, (std::vector<DuplicateResource>{{"B", "b.vcf", "solo"}}));
}

}  // namespace
}  // namespace quillmere::store::testing
