/*
 * Runs flag patches, keyword edits and local moves against a store and checks what they leave in
 * the message rows and folder counters. The counters are stored columns that the operations adjust
 * in small steps, so several tests snapshot them, rebuild them with an account recount and expect
 * the same numbers. Memberships, draft sidecars and submission links are written with plain SQL,
 * which leaves the counters untouched; a recount therefore has to follow before they mean
 * anything. Refused batches are checked twice, for the error and for rows left as they were.
 */
#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/folder_counts.hpp"

namespace quillmere::store::testing {
namespace {

class FlagsMoves : public MailFixture {
  protected:
    std::int64_t unread(std::int64_t folder_id) {
        return count(fmt::format("SELECT unread_count FROM folders WHERE id={}", folder_id));
    }
    // The writer is held for this call only, so it is given back before the test goes on to an
    // operation that may need one. A failed ASSERT here returns from the helper, not from the
    // test, which then runs on with the failure recorded.
    void recount(std::int64_t account) {
        auto w = store().writer();
        ASSERT_TRUE(w);
        ASSERT_TRUE(folders::recount_account_folders(w->connection(), account));
    }
    // The counters a full recount would give, folder by folder.
    std::string counters(std::int64_t account) {
        // Reads the stored columns and counts nothing itself, so the result depends on whether a
        // recount ran before. Folder 4 with three messages, one of them unread, gives "4:3/1". The
        // inner ORDER BY fixes the order of the folders, which lets two snapshots be compared as
        // strings.
        return value<std::string>(fmt::format(
            "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM "
            "folders WHERE account_id={} ORDER BY id)",
            account));
    }
    // Sets one field and leaves the rest of the patch unset, so the other flags are not part of
    // the change.
    static FlagsPatch seen(bool value) {
        FlagsPatch p;
        p.seen = value;
        return p;
    }
};

TEST_F(FlagsMoves, UnreadCountersFollowMembershipsAndTheOutbox) {
    const auto home = folder(server_, "Home");
    const auto extra = folder(server_, "Extra");
    const auto outbox = folder(server_, "Outbox", "outbox", true);
    const auto both = insert(home, server_, mail("in two folders"), std::string("b"));
    const auto queued = insert(home, server_, mail("waiting to go"), std::string("q"));
    // `both` gets a second membership beside its home folder, and `queued` one in the virtual
    // Outbox. The rows go in behind the store's back, hence the recount that follows.
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{}),({},{})", both,
                    extra, queued, outbox));
    recount(server_);
    EXPECT_EQ(unread(home), 1);  // the queued one counts in the Outbox only
    EXPECT_EQ(unread(outbox), 1);

    // The repeated id checks that a duplicate is accepted and does not upset the counters.
    const std::int64_t ids[] = {both, queued, both};
    auto changed = messages::set_flags(store(), ids, seen(true));
    ASSERT_TRUE(changed) << changed.error().debug_text();
    // The result lists the accounts touched, once each: three ids of one account give one entry.
    EXPECT_EQ(*changed, std::vector<std::int64_t>{server_});
    // The snapshot has to come before the recount, which overwrites the very columns being
    // checked.
    const auto after = counters(server_);
    recount(server_);
    EXPECT_EQ(counters(server_), after);
    EXPECT_EQ(unread(home) + unread(extra) + unread(outbox), 0);

    // Both messages are read at this point. Clearing the flag makes `both` unread in Home again
    // and setting it takes that back, so the counter has to end where it began.
    sql("UPDATE folders SET unread_count=0");
    ASSERT_TRUE(messages::set_flags(store(), ids, seen(false)));
    ASSERT_TRUE(messages::set_flags(store(), ids, seen(true)));
    EXPECT_EQ(unread(home), 0);  // never below 0

    // A patch with no field set succeeds and reports no account, so a caller can tell that nothing
    // changed.
    auto none = messages::set_flags(store(), ids, FlagsPatch{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // One id repeated 257 times is still refused: the limit applies to the length of the list, not
    // to the number of distinct messages.
    const std::vector<std::int64_t> too_many(257, both);
    EXPECT_EQ(error_text(messages::set_flags(store(), too_many, seen(true)).error()),
              messages::kSelectBetween);
}

// Moving the counters by the shares of the changed messages gives what the account recount
// gives, and leaves the other folders alone.
TEST_F(FlagsMoves, ShareChangeMatchesTheAccountRecount) {
    const auto home = folder(server_, "Home");
    const auto extra = folder(server_, "Extra");
    const auto outbox = folder(server_, "Outbox", "outbox", true);
    // Holds a message that is not among the changed ones, so this folder must get no share and no
    // adjustment.
    const auto quiet = folder(server_, "Quiet");
    const auto both = insert(home, server_, mail("in two folders"), std::string("b"));
    const auto queued = insert(home, server_, mail("waiting to go"), std::string("q"));
    insert(home, server_, mail("stays"), std::string("s"));
    insert(quiet, server_, mail("elsewhere"), std::string("e"));
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{}),({},{})", both,
                    extra, queued, outbox));
    recount(server_);
    const std::int64_t changed[] = {both, queued};
    // Asks what the two changed messages contribute to each folder at this moment. It has to run
    // once before and once after the change, because the difference between the two results is
    // what gets applied. A failed read is reported and gives empty shares.
    auto shares = [&] {
        auto w = store().writer();
        auto s = folders::folder_shares(w->connection(), server_, changed);
        EXPECT_TRUE(s);
        return s.value_or(folders::FolderShares{});
    };
    const auto before = shares();
    ASSERT_EQ(before.size(), 3u);  // Home (both), Extra (both), Outbox (queued only)

    // The change: `both` leaves Extra and is read, `queued` leaves the Outbox.
    sql(fmt::format("DELETE FROM message_folders WHERE message_id IN ({},{})", both, queued));
    sql(fmt::format("UPDATE messages SET seen=1 WHERE id={}", both));
    const auto after = shares();
    // Plants a wrong total in Quiet. Adjusting by shares must leave the extra 5 in place, while a
    // recount would wipe it out; that is how the test tells the two apart.
    sql(fmt::format("UPDATE folders SET total_count=total_count+5 WHERE id={}", quiet));
    {
        // The block ends the writer's life before recount() takes one of its own.
        auto w = store().writer();
        ASSERT_TRUE(folders::apply_share_change(w->connection(), before, after));
    }
    const auto moved = counters(server_);
    recount(server_);
    // The recount has just removed the planted 5, so it is added again to make the two snapshots
    // comparable.
    sql(fmt::format("UPDATE folders SET total_count=total_count+5 WHERE id={}", quiet));
    EXPECT_EQ(moved, counters(server_));
    // By shares, Home loses the unread `both` and gains the unread `queued`: 2 - 1 + 1 = 2.
    EXPECT_EQ(unread(home), 2);  // `queued` counts in Home again beside the one that stayed
}

TEST_F(FlagsMoves, ManagedDraftRefusalRollsBackTheBatch) {
    const auto drafts = folder(server_, "Drafts", "drafts");
    const auto plain = insert(drafts, server_, mail("plain"), std::string("p"));
    const auto draft = insert(drafts, server_, mail("managed"), std::string("d"));
    // The sidecar entry is what sets this draft apart from `plain`, which sits in the same folder
    // without one. The doubled braces are fmt escapes; the stored JSON has single ones.
    sql(
        fmt::format("UPDATE messages SET draft=1,sidecar_json=json_set(sidecar_json,'$.draft',"
                    "json('{{\"version\":1,\"revision\":1}}')) WHERE id={}",
                    draft));
    FlagsPatch remove;
    remove.deleted = true;
    // The acceptable message comes first, so a count of 0 deleted rows after the refusal shows
    // that its change was not kept either.
    const std::int64_t batch[] = {plain, draft};
    auto refused = messages::set_flags(store(), batch, remove);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "Use the draft send or discard operation");
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE deleted=1"), 0);
    // The refusal concerns the deleted flag: the same batch may be flagged, managed draft
    // included.
    FlagsPatch flag;
    flag.flagged = true;
    ASSERT_TRUE(messages::set_flags(store(), batch, flag));
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE flagged=1"), 2);

    // Once the draft is marked discarded, even a harmless flag such as seen is refused, and again
    // `plain` must stay unchanged with it.
    sql(fmt::format("UPDATE messages SET discarded=1 WHERE id={}", draft));
    auto discarded = messages::set_flags(store(), batch, seen(true));
    ASSERT_FALSE(discarded);
    EXPECT_EQ(error_text(discarded.error()),
              "Draft is queued for sending or discard and cannot be edited");
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE seen=1"), 0);
}

TEST_F(FlagsMoves, KeywordsAreASortedSet) {
    const auto inbox = folder(server_, "INBOX", "inbox");
    const auto id = insert(inbox, server_, mail("tagged"), std::string("k"));
    // "both" is added and removed in one call, and the removal wins. Removing "absent", which the
    // message does not have, is no error. What is left is stored in sorted order, "$work" before
    // "zeta", not in the order given.
    const std::vector<std::string> add = {"zeta", "$work", "both"};
    const std::vector<std::string> remove = {"both", "absent"};
    ASSERT_TRUE(messages::set_keywords(store(), id, add, remove));
    EXPECT_EQ(value<std::string>("SELECT keywords_json FROM messages"), "[\"$work\",\"zeta\"]");
    EXPECT_TRUE(
        messages::set_keywords(store(), 999, add, remove).error().is(StoreErrorKind::NotFound));
}

TEST_F(FlagsMoves, LocalMoves) {
    const auto from = folder(local_, "From");
    const auto to = folder(local_, "To");
    const auto virt = folder(local_, "Smart", "", true);
    const auto server_folder = folder(server_, "Remote");
    const auto a = import(from, mail("move me")).second;
    const auto b = import(from, mail("me too")).second;
    const auto foreign = insert(server_folder, server_, mail("not local"), std::string("f"));
    // The reference of a message imported into a local folder carries its row id as text, which is
    // what the move takes.
    const auto ida = std::stoll(a.remote_id);
    const auto idb = std::stoll(b.remote_id);

    struct Case {
        std::vector<std::int64_t> ids;
        std::int64_t target;
        StoreErrorKind kind;
    };
    // One row for each ground of refusal: a server message in the batch, a server folder as
    // target, a virtual target, an unknown id and an empty list. The foreign id stands between two
    // good ones, so a move that stopped halfway would show in the count after the loop.
    const Case refused[] = {
        {{ida, foreign, idb}, to, StoreErrorKind::Forbidden},
        {{ida}, server_folder, StoreErrorKind::Unsupported},
        {{ida}, virt, StoreErrorKind::Invalid},
        {{ida, 12345}, to, StoreErrorKind::NotFound},
        {{}, to, StoreErrorKind::Invalid},
    };
    for (const auto& k : refused) {
        auto r = messages::move_local_messages(store(), k.ids, k.target);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(k.kind)) << r.error().debug_text();
    }
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE folder_id={}", from)), 2);

    // `ida` is given twice, yet the target's total must come to 2, not 3.
    const std::int64_t both[] = {ida, idb, ida};
    ASSERT_TRUE(messages::move_local_messages(store(), both, to));
    // Moving has to mark the rows stale for the index as well, so the query counts those that meet
    // both conditions.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE folder_id={} AND "
                                "os_index_state='stale'",
                                to)),
              2);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", to)), 2);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", from)), 0);

    // A submission link in the sidecar is enough to block the move. Only `ida` has one, but the
    // whole batch is refused.
    sql(
        fmt::format("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','9') "
                    "WHERE id={}",
                    ida));
    auto busy = messages::move_local_messages(store(), both, from);
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_text(busy.error()), "This message has an active draft or transfer operation");
}

}  // namespace
}  // namespace quillmere::store::testing
