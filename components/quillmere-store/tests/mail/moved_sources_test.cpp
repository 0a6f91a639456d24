/*
 * Checks the closing steps of a message transfer in the store: deleting the source of a move, and
 * recording an imported message as a finished job item. The tests write the job, its item and the
 * staged blob reference with plain SQL, then call the transfer functions and compare the rows,
 * reference counts, folder counters and search matches left behind. A message is imported first,
 * then held by a job, and its stored search document is loaded just before the deletion that takes
 * it.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/jobs.hpp"

namespace quillmere::store::testing {
namespace {

// As SQLite's hex() writes it.
std::string hex_of_blob(const blobs::BlobRef& d) {
    std::string out;
    // Two upper-case digits per byte, so 0x0a becomes 0A. The text is compared with hex(hash)
    // inside SQL, where lower case would match no row.
    for (auto b : d)
        out += fmt::format("{:02X}", b);
    return out;
}

// Local messages held by a move job whose item journal the test writes as the transfer does.
class MovedSources : public MailFixture {
  protected:
    std::int64_t folder_of(std::int64_t account, std::string_view role) {
        return count(
            fmt::format("SELECT id FROM folders WHERE account_id={} AND role='{}'", account, role));
    }
    // The import returns the new row's id as decimal text in remote_id, so it is parsed back to a
    // number for the SQL that follows.
    std::int64_t imported(std::string_view subject) {
        auto [present, ref] = import(folder_of(local_, "inbox"), mail(subject));
        EXPECT_FALSE(present);
        return std::stoll(ref.remote_id);
    }
    // A move job holding the message at item 0 with a staged reference of its content.
    void hold(std::int64_t job, std::int64_t message, std::string_view kind = "\"MoveMessages\"",
              std::string_view state = "running", std::string_view item_state = "verified") {
        const auto scope = fmt::format(
            R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],)"
            R"("recursive":false}})",
            local_);
        sql(
            fmt::format("INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,"
                        "updated_at) VALUES({},'{}','{}','{}','{}',0,0)",
                        job, kind, scope, scope, state));
        // The fingerprint is copied from the message's own blob_hash, so the item matches the
        // content held at this moment. An unknown message id would insert no item at all.
        sql(
            fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) "
                        "SELECT {},0,'message',id,blob_hash,'{}' FROM messages WHERE id={}",
                        job, item_state, message));
        sql(fmt::format("UPDATE messages SET in_flight_job_id={} WHERE id={}", job, message));
        // Stands for the job's staged reference, on top of the one the message row has: a count of
        // 1 becomes 2.
        sql(
            fmt::format("UPDATE blobs SET refcount=refcount+1 WHERE hash=(SELECT blob_hash FROM "
                        "messages WHERE id={})",
                        message));
    }
    // A missing sidecar or index is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value; the caller then goes on with an empty document.
    SearchDocument document_of(std::int64_t message) {
        auto r = store().reader();
        auto sidecar = records::MessageSidecar::load(r->connection(), message);
        EXPECT_TRUE(sidecar && sidecar->index);
        return sidecar && sidecar->index ? *sidecar->index : SearchDocument{};
    }
};

TEST_F(MovedSources, OnlyAnActiveVerifiedMoveRemovesTheSource) {
    const auto server_folder = folder(server_, "INBOX", "inbox");
    struct Case {
        const char* name;
        std::string kind;
        std::string state;
        std::string item_state;
        bool server_message;
    };
    // The accepted combination is a running MoveMessages job, a verified item and a local message,
    // as in the next test. Three rows change one of these; the copy row also has the state queued.
    const std::vector<Case> cases = {
        {"item imported, not verified", "\"MoveMessages\"", "running", "imported", false},
        {"paused job", "\"MoveMessages\"", "paused", "verified", false},
        {"copy job", "\"CopyMessages\"", "queued", "verified", false},
        {"server account's message", "\"MoveMessages\"", "running", "verified", true},
    };
    std::int64_t job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused cases leave their rows behind, so each case needs its own job id. The subject is
        // built from it, which keeps the search below to one match.
        ++job;
        const auto subject = fmt::format("Held{}", job);
        const auto message = c.server_message ? insert(server_folder, server_, mail(subject),
                                                       fmt::format("srv-{}", job))
                                              : imported(subject);
        hold(job, message, c.kind, c.state, c.item_state);
        // Taken after hold, so the sum includes the staged reference; a refusal must not release
        // that one either.
        const auto refs = count("SELECT sum(refcount) FROM blobs");
        auto r = transfers::delete_moved_source(store(), message, document_of(message),
                                                transfers::MovedItem{job, 0});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "Source deletion requires an active verified move");
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", message)), 1);
        EXPECT_EQ(count("SELECT sum(refcount) FROM blobs"), refs);
        EXPECT_EQ(matches(subject, message), 1);
    }
}

TEST_F(MovedSources, RemovalTakesTheThreadAndRecountsFolders) {
    const auto inbox = folder_of(local_, "inbox");
    const auto message = imported("Leaving");
    // Read now, because the message row that names the thread is gone after the deletion.
    const auto thread = count(fmt::format("SELECT thread_id FROM messages WHERE id={}", message));
    hold(1, message);
    ASSERT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", inbox)), 1);

    // Without the job the message is held by it.
    auto held =
        transfers::delete_moved_source(store(), message, document_of(message), std::nullopt);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().text(),
              "Message is being transferred; cancel its job or wait for completion");

    // Subscribed after the setup and the refused call, so the first change received belongs to the
    // deletion.
    auto changes = store().changes().subscribe();
    ASSERT_TRUE(transfers::delete_moved_source(store(), message, document_of(message),
                                               transfers::MovedItem{1, 0})
                    .has_value());
    removed(message, "Leaving");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM threads WHERE id={}", thread)), 0);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", inbox)), 0);
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    EXPECT_EQ((*change)->folder_id, inbox);
    EXPECT_EQ((*change)->entity, ChangeEntity::Message);

    // The same id a second time: the row is gone, so the answer is NotFound and no longer the
    // refusal for a held message.
    auto missing = transfers::delete_moved_source(store(), message, {}, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(MovedSources, RecordingAnImportedMessageTwice) {
    const auto message_id = imported("Imported");
    auto message = messages::query_messages(store(), message_id);
    ASSERT_TRUE(message.has_value()) << message.error().debug_text();
    const auto scope =
        fmt::format(R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],)"
                    R"("recursive":false}})",
                    local_);
    sql(
        fmt::format("INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
                    "VALUES(3,'\"ImportFile\"','{}','{}',0,0)",
                    scope, scope));
    // The import keeps one reference for its item beside the row's own.
    const auto hash = hex_of_blob(*message->blob_hash);
    sql(fmt::format("UPDATE blobs SET refcount=2 WHERE hex(hash)='{}'", hash));
    // Both calls record the same message for job 3. The first lowers the count from 2 to 1 and the
    // second leaves it at 1, while the options are rewritten each time and end as n=2.
    for (int n : {1, 2}) {
        lib::JsonValue options = lib::JsonValue::object();
        options["n"] = n;
        ASSERT_TRUE(transfers::add_job_items(store(), 3, 0, *message, options).has_value());
        // Given back once: a repeated call finds the item and keeps the count.
        EXPECT_EQ(count(fmt::format("SELECT refcount FROM blobs WHERE hex(hash)='{}'", hash)), 1);
    }
    // State, attempts and target id read as one text. The attempts stay at 1 after two calls,
    // which shows that the repeat did not count as another try.
    EXPECT_EQ(value<std::string>("SELECT state||attempts||target_remote_id FROM job_items"),
              fmt::format("done1{}", message_id));
    EXPECT_EQ(value<std::string>("SELECT options_json FROM jobs"), R"({"n":2})");
    // A finished item's fingerprint records what was copied; it holds no reference.
    extra_refs_[hash] = -1;
}

}  // namespace
}  // namespace quillmere::store::testing
