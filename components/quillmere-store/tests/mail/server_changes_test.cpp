/*
 * Checks what changes coming from a mail server leave in the store: removed folder memberships,
 * flags, pending local work and arrival notices. The tests build rows with the fixture's helpers
 * and raw SQL, call the function under test, then read the tables back, since a successful result
 * alone doesn't show what was written. Calls that need a connection go through in_tx. Pending work
 * is whatever sits in local_ops, so a row left there would change later answers, and tests clear
 * that table between steps.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/messages/send_replay.hpp"

namespace quillmere::store::testing {
namespace {

class ServerChanges : public MailFixture {
  protected:
    // Lends the body the connection of the write transaction and returns what write_transaction
    // returns, so the caller must still test the result before reading its value.
    template <class F>
    auto in_tx(F body) {
        return write_transaction(store(), [&](sqlite::Connection& c) { return body(c); });
    }
    // Reads the folder_id column of the message row itself. Further memberships are rows in
    // message_folders and don't show up here.
    std::int64_t home_of(std::int64_t id) {
        return count(fmt::format("SELECT folder_id FROM messages WHERE id={}", id));
    }
};

TEST_F(ServerChanges, RemovingAServerMembership) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto low = folder(server_, "Low");
    const auto high = folder(server_, "High");
    const auto virt = folder(server_, "Virtual", "", true);
    struct Case {
        const char* name;
        std::vector<std::int64_t> extra;  // memberships besides the home folder
        std::int64_t removed_from;
        bool submission;
        bool deleted;
        std::int64_t home_after;  // 0: the row is gone
        // Counts message_folders rows alone; the home folder isn't among them, so a message that
        // lives just in its home has 0.
        std::size_t memberships_after;
    };
    // In the second case the message has home inbox and extras high and low. Removing inbox makes
    // low the home, and its message_folders row is used up, so just the row for high is left, a
    // count of 1. The extras are inserted high first, so the choice of low can't come from
    // insertion order.
    const Case cases[] = {
        {"an extra membership only", {low}, low, false, false, inbox, 0},
        {"the lowest ordinary folder takes over", {high, low}, inbox, false, false, low, 1},
        {"a virtual folder never takes over", {virt}, inbox, false, true, 0, 0},
        {"a message with a submission stays", {}, inbox, true, false, inbox, 0},
        {"the last folder deletes the row", {}, inbox, false, true, 0, 0},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Gives each case its own subject and search word, case1 to case5, so the index entries of
        // one case can't be taken for those of another.
        const std::string word = fmt::format("case{}", ++n);
        const auto id = insert(inbox, server_, mail(word), fmt::format("r{}", n));
        for (auto f : k.extra)
            sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{})", id,
                            f));
        // The submission mark is a key inside sidecar_json. With it the message keeps its home
        // folder although that is the membership being removed and no other folder could take
        // over.
        if (k.submission)
            sql(
                fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,"
                            "'$.submission','5') WHERE id={}",
                            id));
        auto deleted = in_tx([&](sqlite::Connection& c) {
            return remote::remove_server_membership(c, k.removed_from, id);
        });
        // Success of the call and the flag it carries are separate: a membership removed from a
        // message that stays is a success holding false.
        ASSERT_TRUE(deleted) << deleted.error().debug_text();
        EXPECT_EQ(*deleted, k.deleted);
        // A deleted row has no home to read, so the row is counted instead, and the id and its
        // word are handed to the fixture's removed.
        if (k.home_after == 0) {
            EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", id)), 0);
            removed(id, word);
        } else {
            EXPECT_EQ(home_of(id), k.home_after);
        }
        // For the virtual case this also shows that the extra row went with the message: it had
        // one membership there and must end with 0.
        EXPECT_EQ(
            count(fmt::format("SELECT count(*) FROM message_folders WHERE message_id={}", id)),
            static_cast<std::int64_t>(k.memberships_after));
    }
    // Two of the cases delete their message. A thread that lost its last message must have gone
    // with it.
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE NOT EXISTS(SELECT 1 FROM messages WHERE "
                    "thread_id=threads.id)"),
              0);
}

TEST_F(ServerChanges, ThreadsGoWithTheirLastMessageAndPinnedWorkRefuses) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto a = insert(inbox, server_, mail("thread a"), std::string("a"));
    const auto b = insert(inbox, server_, mail("thread b"), std::string("b"));
    // Puts both messages into one thread, so that removing a leaves the thread still in use by b.
    sql(
        fmt::format("UPDATE messages SET thread_id=(SELECT thread_id FROM messages WHERE id={}) "
                    "WHERE id={}",
                    a, b));
    // The update above empties b's former thread without deleting it. Clearing it here makes the
    // later count of 1 speak of the shared thread.
    sql("DELETE FROM threads WHERE id NOT IN(SELECT thread_id FROM messages)");
    ASSERT_TRUE(in_tx(
        [&](sqlite::Connection& c) { return remote::remove_server_membership(c, inbox, a); }));
    removed(a, "thread");
    EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);

    // A send waiting for a later time pins nothing; any other pending work does.
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES"
                    "(1,{},'\"Send\"','{{\"not_before\":'||(unixepoch()+3600)||'}}',0)",
                    server_));
    auto pinned =
        in_tx([&](sqlite::Connection& c) { return messages::is_pinned_by_local_work(c, b); });
    ASSERT_TRUE(pinned);
    EXPECT_FALSE(*pinned);
    // This operation has an empty payload and names no message, yet it is enough to hold back the
    // deletion of b. The waiting send is still in the table too, but was just shown not to pin.
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) VALUES"
                    "(2,{},'\"SetFlags\"','{{}}',0)",
                    server_));
    auto refused =
        in_tx([&](sqlite::Connection& c) { return remote::remove_server_membership(c, inbox, b); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Server deletion is waiting for pinned local work");
    // Pending work goes first, so that the next refusal can come from the search index alone.
    sql("DELETE FROM local_ops");
    // Drops both the kept document and the map row while the message stays. Without them the
    // deletion has no record of which terms to take out of the index, and it refuses.
    sql(fmt::format("DELETE FROM message_search_documents WHERE message_id={}", b));
    sql(fmt::format("DELETE FROM messages_fts_map WHERE message_id={}", b));
    auto unindexed =
        in_tx([&](sqlite::Connection& c) { return remote::remove_server_membership(c, inbox, b); });
    ASSERT_FALSE(unindexed);
    EXPECT_EQ(error_text(unindexed.error()),
              "Cached search terms need reconciliation before deletion");
    EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);
    // The test left b's terms behind on purpose; the index check only follows mapped rows.
}

TEST_F(ServerChanges, ReferencesFlagsAndAccounts) {
    const auto id = LocalId::from_row_id(server_).value();
    const auto other = LocalId::from_row_id(local_).value();
    struct Case {
        LocalId account;
        std::string remote_id;
        bool accepted;
    };
    // The length limit is inclusive: 4096 bytes pass and 4097 don't. Tab and the bytes C2 85,
    // which are UTF-8 for the control character U+0085, are refused, while ü passes, so it isn't
    // non-ASCII text as such that fails. The literal is split before "b" because b is a hex digit
    // and would be read as part of the escape \x85. The last case is well formed but belongs to
    // the other account.
    const Case cases[] = {
        {id, std::string(4096, 'x'), true},
        {id, std::string(4097, 'x'), false},
        {id, "", false},
        {id, "a\tb", false},
        {id,
         "a\xC2\x85"
         "b",
         false},
        {id, "ü-ok", true},
        {other, "x", false},
    };
    for (const auto& k : cases) {
        // A value means the reference is accepted and an error means it is refused, whatever the
        // function's name suggests.
        auto r = remote::invalid_remote_reference(server_, RemoteRef{k.account, k.remote_id, {}});
        EXPECT_EQ(r.has_value(), k.accepted) << k.remote_id.size();
        if (!r) {
            EXPECT_EQ(error_text(r.error()),
                      "Remote reference crosses an account boundary or is invalid");
        }
    }
    auto local =
        in_tx([&](sqlite::Connection& c) { return remote::ensure_server_account(c, local_); });
    EXPECT_EQ(error_text(local.error()), "Server sync cannot overwrite Local Folders");
    // No account row has the id 999, so the answer is NotFound and not the refusal kept for the
    // local account.
    auto missing =
        in_tx([&](sqlite::Connection& c) { return remote::ensure_server_account(c, 999); });
    EXPECT_TRUE(missing.error().is(StoreErrorKind::NotFound));

    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto plain = insert(inbox, server_, mail("flags"), std::string("f"));
    const auto sending = insert(inbox, server_, mail("sending"), std::string("s"));
    // The submission mark shields this message: applying server flags to it succeeds but leaves
    // its seen column at 0.
    sql(
        fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','3') "
                    "WHERE id={}",
                    sending));
    Flags f;
    f.seen = true;
    f.flagged = true;
    const std::vector<std::string> keywords = {"b", "a"};
    for (auto m : {plain, sending})
        ASSERT_TRUE(in_tx(
            [&](sqlite::Connection& c) { return remote::apply_server_flags(c, m, f, keywords); }));
    // Joins four columns into one string: seen 1, flagged 1, the keywords in the order given (b
    // before a, so they aren't sorted), and the index state, which the change has set to stale.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT seen||flagged||keywords_json||os_index_state FROM messages WHERE id={}",
                  plain)),
              "11[\"b\",\"a\"]stale");
    EXPECT_EQ(count(fmt::format("SELECT seen FROM messages WHERE id={}", sending)), 0);

    remote::FolderMap map{{"b", 2}, {"a", 1}};
    EXPECT_EQ(remote::server_folder_by_remote_id(map, "a"), 1);
}

TEST_F(ServerChanges, PendingWorkPredicates) {
    struct Case {
        std::string kind;
        std::string state;
        // Goes into the SQL text between single quotes, so a payload may close the string, add a
        // computed time and open it again.
        std::string payload;
        bool outbound;
        bool events;
    };
    // A failed SetFlags no longer counts as outbound, but a failed UpsertEvent still counts as an
    // event change. A future not_before holds a send back just while it is pending; once inflight
    // it counts. A time one second past counts as due, and so does one that isn't a number,
    // "later".
    const Case cases[] = {
        {"\"SetFlags\"", "done", "{}", false, false},
        {"\"SetFlags\"", "failed", "{}", false, false},
        {"\"UpsertEvent\"", "failed", "{}", false, true},
        {"\"Send\"", "pending", "{\"not_before\":'||(unixepoch()+3600)||'}", false, false},
        {"\"Send\"", "inflight", "{\"not_before\":'||(unixepoch()+3600)||'}", true, false},
        {"\"Send\"", "pending", "{\"not_before\":'||(unixepoch()-1)||'}", true, false},
        {"\"Send\"", "pending", "{\"not_before\":\"later\"}", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.kind + " " + k.state + " " + k.payload);
        // The inserted operation always has id 1, so the previous case's row must be gone first.
        sql("DELETE FROM local_ops");
        sql(
            fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                        "VALUES(1,{},'{}','{}','{}',0)",
                        server_, k.kind, k.payload, k.state));
        // The return type is spelled out because the two return statements have different types,
        // and a lambda can't deduce a common one.
        auto r = in_tx([&](sqlite::Connection& c) -> StoreResult<std::pair<bool, bool>> {
            auto outbound = remote::has_pending_outbound(c, server_);
            auto events = outbox::has_pending_event_changes(c, server_);
            if (!outbound || !events)
                return std::unexpected(StoreError::not_found());
            return std::pair{*outbound, *events};
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, k.outbound);
        EXPECT_EQ(r->second, k.events);
    }
    sql("DELETE FROM local_ops");
    sql(
        fmt::format("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
                    "VALUES(1,{},'\"UpsertTask\"','{{}}','failed',0)",
                    server_));
    // Kinds are compared in their stored JSON form, quotes included. The quoted names find the
    // failed UpsertTask, which still counts as unfinished, while the bare names match nothing and
    // give false.
    auto quoted = in_tx([&](sqlite::Connection& c) {
        return outbox::has_unfinished_ops(c, server_, "\"UpsertTask\"", "\"DeleteTask\"");
    });
    auto bare = in_tx([&](sqlite::Connection& c) {
        return outbox::has_unfinished_ops(c, server_, "UpsertTask", "DeleteTask");
    });
    EXPECT_TRUE(*quoted);
    EXPECT_FALSE(*bare);
}

TEST_F(ServerChanges, ArrivalReceipts) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto sent = folder(server_, "Sent", "sent");
    // Both folders get a sync token and the same floor of 1000, so the refusal for the sent folder
    // can come just from its not being an inbox.
    sql(
        fmt::format("UPDATE folders SET sync_token='t' WHERE id IN({},{});"
                    "INSERT INTO mail_notification_floors(folder_id,started_at) VALUES({},1000),"
                    "({},1000)",
                    inbox, sent, inbox, sent));
    struct Case {
        const char* name;
        std::int64_t folder;
        std::int64_t arrived;
        const char* flag;  // set on the message before recording
        bool recorded;
    };
    // The floor is inclusive: arrival 999 records nothing and 1000 does. The flag cases arrive at
    // 5000, well past the floor, so the flag alone explains their missing row.
    const Case cases[] = {
        {"one second before the floor", inbox, 999, nullptr, false},
        {"at the floor", inbox, 1000, nullptr, true},
        {"not an inbox", sent, 5000, nullptr, false},
        {"seen", inbox, 5000, "seen", false},
        {"deleted", inbox, 5000, "deleted", false},
        {"junk", inbox, 5000, "junk", false},
        {"draft", inbox, 5000, "draft", false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto id =
            insert(k.folder, server_, mail(fmt::format("arrival{}", ++n)), fmt::format("n{}", n));
        if (k.flag)
            sql(fmt::format("UPDATE messages SET {}=1 WHERE id={}", k.flag, id));
        // An arrival that isn't worth a notice is still a success, so the row count below has to
        // tell the two apart.
        ASSERT_TRUE(in_tx([&](sqlite::Connection& c) {
            return notifications::record_arrival(c, k.folder, id, k.arrived);
        }));
        EXPECT_EQ(
            count(fmt::format("SELECT count(*) FROM mail_notifications WHERE message_id={}", id)),
            k.recorded ? 1 : 0);
    }
    // One row exists by now, from the case at the floor. The odd time 7 would be overwritten if
    // recording the same message again replaced the row.
    sql("UPDATE mail_notifications SET created_at=7");
    const auto first = count("SELECT message_id FROM mail_notifications");
    ASSERT_TRUE(in_tx([&](sqlite::Connection& c) {
        return notifications::record_arrival(c, inbox, first, 2000);
    }));
    EXPECT_EQ(count("SELECT count(*) FROM mail_notifications"), 1);
    EXPECT_EQ(count("SELECT created_at FROM mail_notifications"), 7);
    // Without a sync token the folder records nothing, although 2000 is past the floor and the
    // message carries none of the flags above. The count therefore stays at 1.
    sql("UPDATE folders SET sync_token=NULL");
    const auto fresh = insert(inbox, server_, mail("unsynced"), std::string("u"));
    ASSERT_TRUE(in_tx([&](sqlite::Connection& c) {
        return notifications::record_arrival(c, inbox, fresh, 2000);
    }));
    EXPECT_EQ(count("SELECT count(*) FROM mail_notifications"), 1);
}

}  // namespace
}  // namespace quillmere::store::testing
