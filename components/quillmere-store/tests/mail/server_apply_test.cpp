/*
 * Runs the store's inbound synchronization against a test store: applying a server's folder tree,
 * pruning vanished folders, applying batches of per-folder message deltas, storing an inbox
 * preview and looking up server message references. Small builders make folders and message
 * headers, and apply pairs each delta with the sync token its folder is expected to have. Results
 * are read back with SQL and through change subscriptions, which are opened after the setup so
 * that the first event belongs to the call under test. After each test the folder counters are
 * compared with a full recount, so a test that inserts rows by hand must leave the counters right.
 */
#include "quillmere/store/server_apply.hpp"

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"

namespace quillmere::store::testing {
namespace {

using contracts::provider::MailDelta;
using contracts::provider::MessageHeader;
using contracts::provider::MessageStateUpdate;
using contracts::support::RemoteFolder;

class ServerApply : public MailFixture {
  protected:
    // The check reads and writes through store(), so it comes before the base class's own
    // teardown.
    void TearDown() override {
        check_counts();
        MailFixture::TearDown();
    }

    // Every folder's counters equal a fresh recount, unless its account still owes one.
    void check_counts() {
        // Folds the counters into one text such as "3:2/1 4:0/0", meaning id, total and unread.
        // The inner ORDER BY keeps the text stable between the two reads, and folders of an
        // account with a staging marker are left out because their counters are allowed to lag.
        const std::string stored_counts =
            "SELECT group_concat(id||':'||total_count||'/'||unread_count,' ') FROM (SELECT * FROM "
            "folders WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
            "key='internal.sync_staging.'||folders.account_id) ORDER BY id)";
        // Read before the recount, which overwrites the very counters being checked. The value is
        // optional because group_concat over no folders gives NULL.
        const auto before = value<std::optional<std::string>>(stored_counts);
        auto accounts = sql::query_all(store().reader()->connection(), "SELECT id FROM accounts",
                                       sql::columns<std::int64_t>);
        ASSERT_TRUE(accounts);
        for (auto account : *accounts) {
            auto r = write_transaction(store(), [&](sqlite::Connection& c) {
                return folders::recount_account_folders(c, account);
            });
            ASSERT_TRUE(r) << r.error().debug_text();
        }
        EXPECT_EQ(value<std::optional<std::string>>(stored_counts), before);
    }

    // Refers to the server account unless another is given; the refusal tests pass the Local
    // account to build a reference that crosses accounts.
    RemoteRef ref(std::string id, std::optional<std::int64_t> account = {}) {
        return RemoteRef{LocalId::from_row_id(account.value_or(server_)).value(), std::move(id),
                         std::nullopt};
    }

    // The id doubles as the name. The path joins only the direct parent, so Leaf under Mid under
    // Top gets "Mid/Leaf" and not the whole chain.
    RemoteFolder server_folder(std::string id, std::optional<std::string> parent = {},
                               std::optional<FolderRole> role = {}) {
        RemoteFolder f{.remote = ref(id)};
        if (parent)
            f.parent = ref(*parent);
        f.name = id;
        f.full_path = parent ? *parent + "/" + id : id;
        f.role = role;
        f.is_subscribed = true;
        return f;
    }

    // A server folder row with its remote id as name.
    std::int64_t tree_folder(std::string id, std::optional<FolderRole> role = {}) {
        // A listing of one folder is enough, even when others exist: applying a tree adds or
        // updates folders and leaves the ones it does not mention in place.
        const std::vector<RemoteFolder> tree = {server_folder(id, std::nullopt, role)};
        auto r = remote::apply_server_folders(store(), server_, tree);
        EXPECT_TRUE(r) << r.error().debug_text();
        return count(fmt::format("SELECT id FROM folders WHERE account_id={} AND remote_id='{}'",
                                 server_, id));
    }

    // The received time is the same for each header unless a test changes it. Only headers are
    // given, no body, so rows made from them have just what a delta carries.
    MessageHeader envelope(std::string folder, std::string id, std::string subject,
                           bool seen = false) {
        MessageHeader h{.remote = ref(id), .folder = ref(folder)};
        h.subject = std::move(subject);
        h.from = {{"Ann", "ann@example.test"}};
        h.size = 100;
        h.received_at = contracts::model::Timestamp(std::chrono::seconds(1'800'000'000));
        h.flags.seen = seen;
        h.importance = 1;
        return h;
    }

    // The two lists run in parallel: tokens[i] is the token the caller believes folder i has now,
    // and nullopt means that it was not synchronized before. There must be at least as many tokens
    // as items. The defaults make a committing delta; header staging passes false and true.
    StoreResult<void> apply(std::vector<std::pair<std::int64_t, const MailDelta*>> items,
                            std::vector<std::optional<std::string>> tokens, bool commit = true,
                            bool staging = false) {
        std::vector<remote::FolderDeltaItem> list;
        for (std::size_t i = 0; i < items.size(); ++i)
            list.push_back({*items[i].second, items[i].first, tokens[i]});
        return remote::apply_server_delta(store(), server_, list, commit, std::nullopt, staging);
    }

    // Optional, so that a folder without a token (NULL) can be told apart from one with a text.
    std::optional<std::string> token(std::int64_t folder) {
        return value<std::optional<std::string>>(
            fmt::format("SELECT sync_token FROM folders WHERE id={}", folder));
    }
    // Gives 0 for an unknown remote id, since max over no rows is NULL and coalesce replaces it.
    // Tests compare with 0 to show that a message is gone.
    std::int64_t id_of(std::string_view remote_id) {
        return count(fmt::format("SELECT coalesce(max(id),0) FROM messages WHERE remote_id='{}'",
                                 remote_id));
    }
};

TEST_F(ServerApply, FolderTreeLinksParentsWhateverTheOrder) {
    // A virtual folder of the same account, which the listing returned by the store must leave
    // out.
    const auto virt = folder(server_, "Virtual", "", true);
    auto changes = store().changes().subscribe();
    // Children stand before their parents on purpose: Leaf names Mid and Mid names Top before
    // those rows exist, so parents cannot be linked in a single pass over the list.
    const std::vector<RemoteFolder> tree = {
        server_folder("Leaf", "Mid"),
        server_folder("Mid", "Top"),
        server_folder("Top"),
        server_folder("INBOX", std::nullopt, FolderRole::Inbox),
    };
    auto stored = remote::apply_server_folders(store(), server_, tree);
    ASSERT_TRUE(stored) << stored.error().debug_text();
    ASSERT_EQ(stored->size(), 4u);
    EXPECT_EQ(stored->front().name, "INBOX");  // the listing's order, role first
    std::map<std::string, const Folder*> by_name;
    for (const auto& f : *stored) {
        EXPECT_NE(f.id.value(), virt);
        by_name[f.name] = &f;
    }
    EXPECT_EQ(by_name["Leaf"]->parent_id, by_name["Mid"]->id);
    EXPECT_EQ(by_name["Mid"]->parent_id, by_name["Top"]->id);
    EXPECT_FALSE(by_name["Top"]->parent_id);
    EXPECT_EQ(by_name["INBOX"]->role, FolderRole::Inbox);
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    // Ascending by remote id: INBOX, Leaf, Mid, Top.
    EXPECT_EQ((*change)->ids,
              (std::vector<std::int64_t>{by_name["INBOX"]->id.value(), by_name["Leaf"]->id.value(),
                                         by_name["Mid"]->id.value(), by_name["Top"]->id.value()}));

    // Moving Leaf under Top keeps its row, token and counts.
    const auto leaf = by_name["Leaf"]->id.value();
    const auto mid = by_name["Mid"]->id.value();
    const auto top = by_name["Top"]->id.value();
    insert(leaf, server_, mail("kept"), std::string("m1"));
    sql(fmt::format("UPDATE folders SET sync_token='t9' WHERE id={}", leaf));
    // The bare insert does not touch the counters. Recounting here gives Leaf a total of 1, which
    // the move under Top must then preserve.
    ASSERT_TRUE(write_transaction(store(), [&](sqlite::Connection& c) {
        return folders::recount_account_folders(c, server_);
    }));
    const std::vector<RemoteFolder> moved = {
        server_folder("Top"), server_folder("Mid", "Top"), server_folder("Leaf", "Top"),
        server_folder("INBOX", std::nullopt, FolderRole::Inbox)};
    ASSERT_TRUE(remote::apply_server_folders(store(), server_, moved));
    EXPECT_EQ(count(fmt::format("SELECT parent_id FROM folders WHERE id={}", leaf)), top);
    EXPECT_EQ(count(fmt::format("SELECT parent_id FROM folders WHERE id={}", mid)), top);
    EXPECT_EQ(token(leaf), "t9");
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", leaf)), 1);

    // The Local account is refused inside the transaction, even for an empty tree.
    auto local = remote::apply_server_folders(store(), local_, {});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "Server sync cannot overwrite Local Folders");
    // An empty listing succeeds and still returns the four stored folders. Applying a tree does
    // not delete; that is left to the separate pruning call.
    auto empty = remote::apply_server_folders(store(), server_, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 4u);
}

TEST_F(ServerApply, FolderTreeRefusals) {
    // Builds c0 as the root and makes each later folder a child of the one before, so the length
    // is also the depth: chain(256) ends with c255 at the deepest accepted level.
    const auto chain = [&](std::size_t length) {
        std::vector<RemoteFolder> tree;
        for (std::size_t i = 0; i < length; ++i)
            tree.push_back(
                server_folder(fmt::format("c{}", i),
                              i == 0 ? std::nullopt : std::optional(fmt::format("c{}", i - 1))));
        return tree;
    };
    const auto flat = [&](std::size_t n) {
        std::vector<RemoteFolder> tree;
        tree.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            tree.push_back(server_folder(fmt::format("f{}", i)));
        return tree;
    };
    // Sets name and path apart from the remote id, which stays "n", so that a refusal can come
    // only from the text under test.
    auto named = [&](std::string name, std::string path) {
        auto f = server_folder("n");
        f.name = std::move(name);
        f.full_path = std::move(path);
        return std::vector<RemoteFolder>{f};
    };
    // A folder that is its own parent is the shortest cycle; it is refused with the same text as a
    // chain that is too deep.
    auto self_parent = std::vector<RemoteFolder>{server_folder("s", "s")};
    auto foreign = std::vector<RemoteFolder>{server_folder("x")};
    // Only the folder's own reference crosses to the Local account here; in the next tree the
    // folder itself is fine and just its parent crosses.
    foreign[0].remote = ref("x", local_);
    auto foreign_parent = std::vector<RemoteFolder>{server_folder("y")};
    foreign_parent[0].parent = ref("x", local_);
    struct Case {
        const char* name;
        std::vector<RemoteFolder> tree;
        std::string refusal;  // empty: accepted
    };
    // The cases share one store, so what an accepted case writes is still there for the later
    // ones. Each limit is tried at its last accepted value and one beyond it: 256 and 257 levels,
    // 50,000 and 50,001 folders.
    const std::vector<Case> cases = {
        {"chain of 256", chain(256), ""},
        {"chain of 257", chain(257), "Cyclic or overly deep server folders"},
        {"own ancestor", self_parent, "Cyclic or overly deep server folders"},
        {"duplicate",
         {server_folder("d"), server_folder("d")},
         "Invalid or duplicate server folder"},
        {"missing parent", {server_folder("p", "absent")}, "Server folder parent is missing"},
        {"tab in name", named("a\tb", "ab"), "Invalid or duplicate server folder"},
        {"U+0085 in name", named("a\u0085b", "ab"), "Invalid or duplicate server folder"},
        {"empty name", named("", "ab"), "Invalid or duplicate server folder"},
        {"tab in path", named("ab", "a\tb"), ""},
        {"other account", foreign, "Remote reference crosses an account boundary or is invalid"},
        {"parent of another account", foreign_parent,
         "Remote reference crosses an account boundary or is invalid"},
        {"50,000 folders", flat(50'000), ""},
        {"50,001 folders", flat(50'001), "Too many server folders"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, because accepted trees raise the number and a refused one
        // must leave it as it was.
        const auto before = count("SELECT count(*) FROM folders");
        auto r = remote::apply_server_folders(store(), server_, c.tree);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().debug_text();
            // The result lists the whole account and not just the tree passed in. After the chain
            // and the folder "n", the flat tree brings it to 256 + 1 + 50,000 = 50,257, so the
            // limit applies to one listing and not to the stored total.
            EXPECT_EQ(
                count(fmt::format("SELECT count(*) FROM folders WHERE account_id={}", server_)),
                static_cast<std::int64_t>(r->size()));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.refusal);
            EXPECT_EQ(count("SELECT count(*) FROM folders"), before);
        }
    }
    // Among the cases using the id "n", only the tab in the path was accepted. The tab is stored
    // unchanged, while the same character in a name is refused.
    EXPECT_EQ(value<std::string>("SELECT full_path FROM folders WHERE remote_id='n'"), "a\tb");
}

TEST_F(ServerApply, PruneRemovesEmptyVanishedFoldersBottomUp) {
    // C lies in B and B in A, so A and B become removable only after their children are gone. Full
    // is kept by a message, and Kept by being listed as present.
    const std::vector<RemoteFolder> tree = {server_folder("A"), server_folder("B", "A"),
                                            server_folder("C", "B"), server_folder("Full"),
                                            server_folder("Kept")};
    ASSERT_TRUE(remote::apply_server_folders(store(), server_, tree));
    folder(server_, "Virtual", "", true);
    const auto full = count("SELECT id FROM folders WHERE remote_id='Full'");
    const auto message = insert(full, server_, mail("holding"), std::string("h1"));
    const std::vector<std::string> present = {"Kept"};

    // Held back by an unfinished job naming the account, then by pending local work.
    sql(
        fmt::format("INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) "
                    "VALUES('CopyMessages','{{\"account_id\":\"{}\"}}','{{}}','paused',1,1)",
                    server_));
    // A pruning that is held back still reports success. The surviving C, a leaf that could
    // otherwise go first, is what shows that nothing was removed; a paused job counts as
    // unfinished.
    ASSERT_TRUE(remote::prune_server_folders(store(), server_, present));
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE remote_id='C'"), 1);
    // Ends the first obstacle, so that the next pruning is held back by the local operation alone.
    sql("UPDATE jobs SET state='done'");
    sql(
        fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
                    "VALUES({},'\"SetFlags\"','{{}}','inflight',1)",
                    server_));
    ASSERT_TRUE(remote::prune_server_folders(store(), server_, present));
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE remote_id='C'"), 1);
    sql("UPDATE local_ops SET state='done'");

    auto changes = store().changes().subscribe();
    ASSERT_TRUE(remote::prune_server_folders(store(), server_, present));
    // Full is absent from the server's list but holds a message, and Virtual is not a server
    // folder to be pruned, so both remain beside Kept.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT group_concat(remote_id,',') FROM (SELECT remote_id FROM folders WHERE "
                  "account_id={} ORDER BY remote_id)",
                  server_)),
              "Full,Kept,Virtual");
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    EXPECT_EQ((*change)->action, ChangeAction::Removed);
    EXPECT_EQ((*change)->ids.size(), 3u);  // C, then B, then A

    // Once its message is gone the vanished folder goes too.
    const MailDelta gone{.removals = {"h1"}, .checkpoint = "t"};
    // The expected token is nullopt because Full was filled by a bare insert and has not been
    // synchronized. Removing h1 leaves it empty, which is the condition for pruning it.
    ASSERT_TRUE(apply({{full, &gone}}, {std::nullopt}));
    removed(message, "holding");
    ASSERT_TRUE(remote::prune_server_folders(store(), server_, present));
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE remote_id='Full'"), 0);

    auto local = remote::prune_server_folders(store(), local_, present);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().text(), "Server sync cannot prune Local Folders");
}

TEST_F(ServerApply, DeltaSizeLimits) {
    const auto jmap = create(settings_of(contracts::model::AccountKind::Tarvexo, "j@example.test"));
    // Inserted by hand because tree_folder writes to the server account only, and this folder must
    // belong to the account of the other kind.
    sql(
        fmt::format("INSERT INTO folders(account_id,name,full_path,remote_id) VALUES({},'J','J',"
                    "'J')",
                    jmap));
    const auto imap_folder = tree_folder("F");
    const auto jmap_folder = count("SELECT id FROM folders WHERE remote_id='J'");
    struct Case {
        const char* name;
        std::int64_t account;
        std::int64_t folder;
        std::size_t checkpoint;
        bool accepted;
    };
    // The limit depends on the account's kind: 8 MiB (8 * 1,048,576 bytes) for IMAP and 64 KiB
    // (65,536 bytes) for the other. Each is tried exactly at the limit and one byte above.
    const Case cases[] = {
        {"IMAP at 8,388,608", server_, imap_folder, 8'388'608, true},
        {"IMAP one byte more", server_, imap_folder, 8'388'609, false},
        {"other kind at 65,536", jmap, jmap_folder, 65'536, true},
        {"other kind one byte more", jmap, jmap_folder, 65'537, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checkpoint is the only content, so its length alone decides whether the delta fits.
        const MailDelta delta{.checkpoint = std::string(c.checkpoint, 'x')};
        // Read again in each case, because an accepted case replaces the token. The next one has
        // to pass that new value as the expected token, and a refusal must leave it in place.
        const auto old = token(c.folder);
        const remote::FolderDeltaItem item{delta, c.folder, old};
        auto r = remote::apply_server_delta(store(), c.account, std::span(&item, 1), true,
                                            std::nullopt, false);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(token(c.folder)->size(), c.checkpoint);
        } else {
            EXPECT_EQ(r.error().text(), "Server delta exceeds its size limit");
            EXPECT_EQ(token(c.folder), old);
        }
    }

    // 50,000 folder items in one batch are accepted, one more is refused before the writer.
    std::vector<RemoteFolder> tree;
    for (int i = 0; i < 50'000; ++i)
        tree.push_back(server_folder(fmt::format("f{}", i)));
    ASSERT_TRUE(remote::apply_server_folders(store(), server_, tree));
    // GLOB respects case, so 'f*' picks f0 to f49999 and leaves out the folder F from above; LIKE
    // would pick F as well and spoil the count of 50,000.
    auto ids = sql::query_all(store().reader()->connection(),
                              fmt::format("SELECT id FROM folders WHERE account_id={} AND "
                                          "remote_id GLOB 'f*' ORDER BY id",
                                          server_),
                              sql::columns<std::int64_t>);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 50'000u);
    const MailDelta empty{.checkpoint = "c1"};
    std::vector<remote::FolderDeltaItem> items;
    for (auto id : *ids)
        items.push_back({empty, id, std::nullopt});
    // The 50,001st item is valid by itself, with the token F has now, so only the number of items
    // can cause the refusal.
    items.push_back({empty, imap_folder, token(imap_folder)});
    auto over = remote::apply_server_delta(store(), server_, items, true, std::nullopt, false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "Server delta exceeds its size limit");
    // Without that last item the same batch is exactly at the limit. F is then outside it and
    // keeps its long token, which is why 50,000 folders end with c1.
    items.pop_back();
    ASSERT_TRUE(remote::apply_server_delta(store(), server_, items, true, std::nullopt, false));
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM folders WHERE account_id={} AND "
                                "sync_token='c1'",
                                server_)),
              50'000);
}

TEST_F(ServerApply, FirstSyncSetsTheFloorAndLaterMailNotifies) {
    const auto inbox = tree_folder("INBOX", FolderRole::Inbox);
    // With no earlier token this is the folder's first synchronization: the unread message counts
    // as existing mail, so it is stored without a notification.
    const MailDelta first{.envelopes = {envelope("INBOX", "u1", "Existing mail")},
                          .checkpoint = "t1"};
    ASSERT_TRUE(apply({{inbox, &first}}, {std::nullopt}));
    EXPECT_EQ(count("SELECT count(*) FROM mail_notifications"), 0);
    // The floor must be a real clock time and not zero; the bound is just a time well in the past.
    EXPECT_GT(count(fmt::format("SELECT started_at FROM mail_notification_floors WHERE "
                                "folder_id={}",
                                inbox)),
              1'700'000'000);
    EXPECT_EQ(token(inbox), "t1");

    // Arrivals after the floor notify when unread; the floor stays.
    const auto floor = count("SELECT started_at FROM mail_notification_floors");
    auto later = envelope("INBOX", "u2", "Fresh mail");
    // Placed relative to the stored floor, so the message arrives after it whatever the clock says
    // during the run.
    later.received_at = contracts::model::Timestamp(std::chrono::seconds(floor + 10));
    // Same arrival time as the other message and different only in being seen, so a single
    // notification shows that read mail is passed over.
    auto read = envelope("INBOX", "u3", "Read mail", true);
    read.received_at = later.received_at;
    const MailDelta second{.envelopes = {later, read}, .checkpoint = "t2"};
    ASSERT_TRUE(apply({{inbox, &second}}, {"t1"}));
    EXPECT_EQ(count("SELECT count(*) FROM mail_notifications"), 1);
    EXPECT_EQ(count("SELECT message_id FROM mail_notifications"), id_of("u2"));
    EXPECT_EQ(count("SELECT started_at FROM mail_notification_floors"), floor);
    // The unread ones are u1, which was stored without a notification, and u2. The message u3
    // arrived read.
    EXPECT_EQ(count(fmt::format("SELECT unread_count FROM folders WHERE id={}", inbox)), 2);
}

TEST_F(ServerApply, AStaleTokenChangesNothingInTheBatch) {
    const auto a = tree_folder("A");
    const auto b = tree_folder("B");
    sql(fmt::format("UPDATE folders SET sync_token='old' WHERE id={}", b));
    const MailDelta da{.envelopes = {envelope("A", "a1", "Alpha")}, .checkpoint = "ta"};
    const MailDelta db{.envelopes = {envelope("B", "b1", "Beta")}, .checkpoint = "tb"};
    auto changes = store().changes().subscribe();
    // A comes first with the right token and B second with a stale one ("older" against the stored
    // "old"). A's message, token and floor must vanish with B's conflict, because the batch is one
    // unit.
    auto r = apply({{a, &da}, {b, &db}}, {std::nullopt, "older"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(r.error().text(), "Folder sync token changed");
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(token(a), std::nullopt);
    EXPECT_EQ(token(b), "old");
    EXPECT_EQ(count("SELECT count(*) FROM mail_notification_floors"), 0);
    // A refused batch publishes no change either, so listeners are not told of rows that were
    // rolled back.
    EXPECT_FALSE(changes.try_recv());
}

TEST_F(ServerApply, DeltaRefusals) {
    const auto a = tree_folder("A");
    const auto b = tree_folder("B");
    const auto virt = folder(server_, "Virtual", "", true);
    const auto local_folder = folder(local_, "Mine");
    auto negative = envelope("A", "n1", "Huge");
    // 2 to the power of 63 is one more than the largest signed 64-bit number, so the size would
    // turn negative in a signed column.
    negative.size = std::uint64_t{1} << 63;
    auto control = envelope("A", "bad\x01", "Bad");
    struct Case {
        const char* name;
        MailDelta delta;
        std::int64_t folder;
        std::string refusal;
    };
    // Each message id may have one role in a folder's delta: envelope, update or removal. The
    // first rows break this rule in different pairs, and the last two have empty deltas so that
    // only the choice of folder can be refused.
    const std::vector<Case> cases = {
        {"duplicate envelope",
         {.envelopes = {envelope("A", "x", "One"), envelope("A", "x", "Two")}},
         a,
         "Duplicate message in server delta"},
        {"envelope and update",
         {.envelopes = {envelope("A", "x", "One")},
          .updates = {MessageStateUpdate{.remote = ref("x")}}},
         a,
         "Duplicate message in server delta"},
        {"removal also an envelope",
         {.envelopes = {envelope("A", "x", "One")}, .removals = {"x"}},
         a,
         "Invalid or overlapping server removal"},
        {"removal twice", {.removals = {"y", "y"}}, a, "Invalid or overlapping server removal"},
        {"empty removal", {.removals = {""}}, a, "Invalid or overlapping server removal"},
        {"envelope of another folder",
         {.envelopes = {envelope("B", "x", "One")}},
         a,
         "Envelope belongs to another folder or has invalid size"},
        {"negative size",
         {.envelopes = {negative}},
         a,
         "Envelope belongs to another folder or has invalid size"},
        {"control character",
         {.envelopes = {control}},
         a,
         "Remote reference crosses an account boundary or is invalid"},
        {"folder of another account", {}, local_folder, "Folder sync crosses an account boundary"},
        {"virtual folder", {}, virt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad item is followed by the same delta for B. The checks below cover the whole
        // database, so a refusal has to stop the batch and not just its first folder.
        auto r = apply({{c.folder, &c.delta}, {b, &c.delta}}, {std::nullopt, std::nullopt});
        ASSERT_FALSE(r);
        // Here an empty text means that the kind of error is checked, and not, as in the folder
        // tree cases, that the input is accepted.
        if (c.refusal.empty())
            EXPECT_EQ(r.error().kind(), StoreErrorKind::NotFound);
        else
            EXPECT_EQ(r.error().text(), c.refusal);
        EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM folders WHERE sync_token IS NOT NULL"), 0);
    }
    const MailDelta empty{};
    // Even two empty deltas are refused for one folder, since both would claim to move the same
    // token forward.
    auto twice = apply({{a, &empty}, {a, &empty}}, {std::nullopt, std::nullopt});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "Duplicate folder in sync batch");

    // Pending outbound work refuses the delta; the preview mode needs an empty account.
    sql(
        fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
                    "VALUES({},'\"SetFlags\"','{{}}','pending',1)",
                    server_));
    // The delta is empty and its token is right, so the waiting local operation is the only thing
    // that can refuse it.
    auto pending = apply({{a, &empty}}, {std::nullopt});
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().text(), "Outbound work appeared before inbound sync committed");
}

TEST_F(ServerApply, AMessageMovedWithinOneBatchKeepsItsRowAndBody) {
    const auto a = tree_folder("A");
    const auto b = tree_folder("B");
    const auto c = tree_folder("C");
    const auto moved = insert(a, server_, mail("Travelling"), std::string("m"));
    const auto blob =
        value<std::string>(fmt::format("SELECT hex(blob_hash) FROM messages WHERE id={}", moved));
    // The message k has its home in A and a further membership in C, so a removal from C has to
    // end the membership without deleting the message.
    const auto member = insert(a, server_, mail("Member"), std::string("k"));
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{})", member, c));
    const auto doomed = insert(a, server_, mail("Doomed"), std::string("d"));

    // A reports three ids as gone: m turns up in B within the same batch, d turns up nowhere, and
    // "unknown" was not stored at all, which is no error.
    const MailDelta from_a{.removals = {"m", "d", "unknown"}, .checkpoint = "ta"};
    const MailDelta into_b{.envelopes = {envelope("B", "m", "Travelling")}, .checkpoint = "tb"};
    const MailDelta from_c{.removals = {"k"}, .checkpoint = "tc"};
    auto changes = store().changes().subscribe();
    // A's removals come before B's envelope. Deleting at the first item would lose the row and
    // body of m, so the whole batch has to be considered before a message is dropped.
    ASSERT_TRUE(apply({{a, &from_a}, {b, &into_b}, {c, &from_c}},
                      {std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(id_of("m"), moved);
    EXPECT_EQ(count(fmt::format("SELECT folder_id FROM messages WHERE id={}", moved)), b);
    // The envelope from B brings no body, so an equal hash means that the stored content survived
    // the move.
    EXPECT_EQ(
        value<std::string>(fmt::format("SELECT hex(blob_hash) FROM messages WHERE id={}", moved)),
        blob);
    EXPECT_EQ(count("SELECT count(*) FROM message_folders"), 0);
    EXPECT_EQ(count(fmt::format("SELECT folder_id FROM messages WHERE id={}", member)), a);
    EXPECT_EQ(id_of("d"), 0);
    removed(doomed, "Doomed");
    EXPECT_EQ(token(a), "ta");
    EXPECT_EQ(token(c), "tc");

    // One batch gives three events in a fixed order: changed messages, then removed messages, then
    // the recounted folders. The ids in each are ascending; moved was inserted before member and
    // so has the lower id.
    auto changed = changes.try_recv();
    ASSERT_TRUE(changed && changed->has_value());
    EXPECT_EQ((*changed)->ids, (std::vector<std::int64_t>{moved, member}));
    auto deleted = changes.try_recv();
    ASSERT_TRUE(deleted && deleted->has_value());
    EXPECT_EQ((*deleted)->action, ChangeAction::Removed);
    EXPECT_EQ((*deleted)->ids, (std::vector<std::int64_t>{doomed}));
    auto counted = changes.try_recv();
    ASSERT_TRUE(counted && counted->has_value());
    EXPECT_EQ((*counted)->entity, ChangeEntity::Folder);
    EXPECT_EQ((*counted)->ids, (std::vector<std::int64_t>{a, b, c}));
}

TEST_F(ServerApply, NewMessagesThreadsFlagsAndUpdates) {
    const auto a = tree_folder("A");
    auto one = envelope("A", "t1", "Plans for Tuesday");
    // Both messages carry the server's thread id T and must share one thread. The third has none
    // and gets a thread of its own without a remote id, which gives two threads for three
    // messages.
    one.thread_id = "T";
    auto two = envelope("A", "t2", "Re: Plans");
    two.thread_id = "T";
    auto alone = envelope("A", "t3", "Alone");
    alone.keywords = {"$label1", "work"};
    alone.flags.flagged = true;
    alone.remote.remote_rev = "r1";
    const MailDelta first{.envelopes = {one, two, alone}, .checkpoint = "t1"};
    ASSERT_TRUE(apply({{a, &first}}, {std::nullopt}));
    EXPECT_EQ(count("SELECT count(DISTINCT thread_id) FROM messages"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM threads WHERE remote_thread_id IS NULL"), 1);
    EXPECT_EQ(value<std::string>("SELECT keywords_json FROM messages WHERE remote_id='t3'"),
              "[\"$label1\",\"work\"]");
    EXPECT_EQ(value<std::string>("SELECT remote_rev FROM messages WHERE remote_id='t3'"), "r1");
    EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id='t3'"), 1);
    // The envelope came with importance 1, yet the stored row has 0: the header's value is not
    // taken over for this message.
    EXPECT_EQ(count("SELECT importance FROM messages WHERE remote_id='t3'"), 0);
    // A message known only by its header is already searchable by a word of its subject.
    EXPECT_EQ(matches("Tuesday", id_of("t1")), 1);

    // An update of a message of the folder applies; one of a message elsewhere is skipped.
    const auto b = tree_folder("B");
    insert(b, server_, mail("Elsewhere"), std::string("e1"));
    // The bare insert leaves B's counters to its writer, as the store's own writers keep them.
    ASSERT_TRUE(write_transaction(store(), [&](sqlite::Connection& c) {
        return folders::recount_account_folders(c, server_);
    }));
    const MailDelta second{
        .updates = {MessageStateUpdate{.remote = {ref("t3").account_id, "t3", "r2"},
                                       .keywords = {},
                                       .flags = {.seen = true}},
                    MessageStateUpdate{.remote = ref("e1"), .flags = {.flagged = true}},
                    MessageStateUpdate{.remote = ref("nowhere")}},
        .checkpoint = "t2"};
    // The batch is for folder A. The message e1 lives in B and "nowhere" does not exist, so both
    // updates are skipped without failing the delta.
    ASSERT_TRUE(apply({{a, &second}}, {"t1"}));
    // The update's flags replace the stored ones: seen is now set and the earlier flagged is
    // cleared, so the sum is 1. Merging them would give 2.
    EXPECT_EQ(count("SELECT seen+flagged FROM messages WHERE remote_id='t3'"), 1);
    EXPECT_EQ(value<std::string>("SELECT remote_rev FROM messages WHERE remote_id='t3'"), "r2");
    EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id='e1'"), 0);
    // The token still advances although two of the three updates had no effect.
    EXPECT_EQ(token(a), "t2");
}

TEST_F(ServerApply, HeaderStagingOwesARecountUntilTheNextCommit) {
    const auto a = tree_folder("A");
    const MailDelta slice{
        .envelopes = {envelope("A", "s1", "Staged one"), envelope("A", "s2", "Staged two")},
        .checkpoint = "t1"};
    // Staging without a commit stores the headers but leaves counters, token and notification
    // floor alone, so the folder still looks unsynchronized.
    ASSERT_TRUE(apply({{a, &slice}}, {std::nullopt}, false, true));
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", a)), 0);
    EXPECT_EQ(token(a), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM mail_notification_floors"), 0);
    const std::string marker =
        fmt::format("SELECT count(*) FROM settings WHERE key='internal.sync_staging.{}'", server_);
    // The marker in the settings records that the account's counters are behind the stored
    // messages; the teardown check reads the same key.
    EXPECT_EQ(count(marker), 1);

    // The commit writes nothing new, yet recounts and clears the marker.
    const MailDelta commit{.checkpoint = "t1"};
    // The expected token is still nullopt, because the staged slice did not store its checkpoint.
    // The total goes from 0 to 2 here, from the rows staged before.
    ASSERT_TRUE(apply({{a, &commit}}, {std::nullopt}));
    EXPECT_EQ(count(marker), 0);
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", a)), 2);
    EXPECT_EQ(token(a), "t1");
}

// A delta recounts the folders it touches, those of its items and every folder a changed
// message counts in, and leaves the account's other folders alone; staged slices name theirs
// for the commit. A marker naming no folders (an older store's) still recounts them all.
TEST_F(ServerApply, ADeltaRecountsOnlyTheFoldersItTouches) {
    const auto a = tree_folder("A");
    const auto b = tree_folder("B");
    const auto c = tree_folder("C");
    const MailDelta to_a{.envelopes = {envelope("A", "m1", "One")}, .checkpoint = "a1"};
    const MailDelta to_b{.envelopes = {envelope("B", "m2", "Two")}, .checkpoint = "b1"};
    ASSERT_TRUE(apply({{a, &to_a}, {b, &to_b}}, {std::nullopt, std::nullopt}));
    // Puts m1 into C as well, so a change to m1 affects a folder that is not part of the delta.
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({},{})", id_of("m1"),
                    c));
    // Stale on purpose: only a recount of B (or of the account) rewrites them.
    sql(fmt::format("UPDATE folders SET total_count=7,unread_count=7 WHERE id IN ({},{})", b, c));
    // Packs both counters into one number: total 2 and unread 1 read as 21. This works while the
    // unread count stays below 10.
    const auto counts = [&](std::int64_t folder) {
        return count(
            fmt::format("SELECT total_count*10+unread_count FROM folders WHERE id={}", folder));
    };

    const MailDelta seen{
        .updates = {MessageStateUpdate{.remote = ref("m1"), .flags = {.seen = true}}},
        .checkpoint = "a2"};
    // Now m1 is read, so A has one message and none unread, which is 10. C gets the same through
    // the membership, while B keeps the planted 77.
    ASSERT_TRUE(apply({{a, &seen}}, {"a1"}));
    EXPECT_EQ(counts(a), 10);
    EXPECT_EQ(counts(c), 10) << "m1 counts in C too";
    EXPECT_EQ(counts(b), 77);

    const MailDelta slice{.envelopes = {envelope("A", "m3", "Three")}, .checkpoint = "a3"};
    ASSERT_TRUE(apply({{a, &slice}}, {"a2"}, false, true));
    const MailDelta commit{.checkpoint = "a3"};
    // Staging did not move the token, so the commit expects "a2" again. It has no envelopes
    // itself, but A is recounted to 21: m1 read and m3 unread.
    ASSERT_TRUE(apply({{a, &commit}}, {"a2"}));
    EXPECT_EQ(counts(a), 21);
    EXPECT_EQ(counts(b), 77);

    sql(fmt::format(
        "INSERT INTO settings(key,value_json) VALUES('internal.sync_staging.{}','true')", server_));
    const MailDelta nothing{.checkpoint = "a4"};
    // With a bare true as its value the marker names no folder, so the delta for A recounts the
    // whole account. B goes from 77 to 11 for its single unread message, which also leaves the
    // counters right for the teardown check.
    ASSERT_TRUE(apply({{a, &nothing}}, {"a3"}));
    EXPECT_EQ(counts(b), 11);
    EXPECT_EQ(count(fmt::format(
                  "SELECT count(*) FROM settings WHERE key='internal.sync_staging.{}'", server_)),
              0);
}

TEST_F(ServerApply, InboxPreview) {
    const auto inbox = tree_folder("INBOX", FolderRole::Inbox);
    const auto drafts = tree_folder("Drafts", FolderRole::Drafts);
    // Makes n headers with the ids p0 to p(n-1), so that the limit can be tried from both sides.
    const auto preview = [&](std::size_t n) {
        std::vector<MessageHeader> list;
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(envelope("INBOX", fmt::format("p{}", i), fmt::format("Preview {}", i)));
        return list;
    };
    auto too_many = remote::store_inbox_preview(store(), inbox, preview(51));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text(), "Inbox preview exceeds 50 messages");
    // A preview is accepted for the inbox role only. Neither this refusal nor the one before may
    // store anything, or the next call would no longer find an empty account.
    auto wrong = remote::store_inbox_preview(store(), drafts, preview(1));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), StoreErrorKind::Forbidden);
    ASSERT_TRUE(remote::store_inbox_preview(store(), inbox, preview(50)));
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", inbox)), 50);
    // A preview leaves no token, so the first real synchronization still starts from nothing and
    // can set the notification floor itself.
    EXPECT_EQ(token(inbox), std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM mail_notifications"), 0);
    // The 50 messages just stored make the account non-empty, so even a single further preview
    // message is refused.
    auto again = remote::store_inbox_preview(store(), inbox, preview(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Inbox preview no longer targets an empty account");
}

// The lookups made once per message of a delta and once per folder of a synchronization go by
// key: a scan of the account's messages, or a list of a folder's memberships, in any of them
// makes a synchronization grow with the square of its messages.
TEST_F(ServerApply, PerMessageAndPerFolderLookupsGoByKey) {
    auto r = store().reader();
    ASSERT_TRUE(r);
    // Returns SQLite's query plan with one step per line, taken from the fourth column, which
    // holds the description. The statement is explained and not run, so its parameters can stay
    // unbound.
    auto plan = [&](const std::string& text) {
        auto stmt = r->connection().prepare("EXPLAIN QUERY PLAN " + text);
        // The failure is returned as text and checked later. An empty plan would contain none of
        // the forbidden steps, so a broken statement would pass unnoticed.
        if (!stmt)
            return std::string("not prepared: ") + stmt.error().message;
        std::string out;
        while (stmt->step().value_or(false))
            out += stmt->column_text(3).value_or("?") + "\n";
        return out;
    };
    struct Case {
        const char* name;
        const std::string& text;
        std::vector<std::string> forbidden;
    };
    // The line break after "SCAN m" limits the match to the alias m. The closing parenthesis in
    // "(account_id=?)" forbids a search by account alone, while one by account and an exact remote
    // id is still allowed; a range over remote ids is not.
    const std::vector<std::string> scans{"SCAN m\n",       "SCAN messages",
                                         "SCAN mf",        "SCAN message_f",
                                         "(account_id=?)", "(account_id=? AND remote_id>?)"};
    // Takes the list by value, so the extra entry is for one case and the shared list stays as it
    // is.
    auto with = [](std::vector<std::string> list, const char* more) {
        list.emplace_back(more);
        return list;
    };
    const Case cases[] = {
        {"in folder", messages::in_folder_statement(), with(scans, "LIST SUBQUERY")},
        {"refs of a folder", messages::refs_statement(messages::RefsFilter::Folder), scans},
        {"refs of remote ids", messages::refs_statement(messages::RefsFilter::RemoteIds), scans},
    };
    // The folders' recount reads the messages of the chosen folders, never the account's.
    const std::vector<std::string> account_reads{"SCAN messages",
                                                 "messages USING INDEX messages_account",
                                                 "messages USING COVERING INDEX messages_account",
                                                 "sqlite_autoindex_messages_1 (account_id=?)"};
    const auto recount = plan(folders::recount_folders_statement());
    // Asks for a search by folder to be present, which also fails when the statement cannot be
    // prepared. The loop after it only shows that account-wide reads are absent.
    EXPECT_NE(recount.find("(folder_id=?)"), std::string::npos) << recount;
    for (const auto& f : account_reads)
        EXPECT_EQ(recount.find(f), std::string::npos) << "recount (" << f << "):\n" << recount;
    for (const auto& c : cases) {
        const auto shown = plan(c.text);
        EXPECT_EQ(shown.find("not prepared"), std::string::npos) << c.name << ": " << shown;
        for (const auto& f : c.forbidden)
            EXPECT_EQ(shown.find(f), std::string::npos) << c.name << " (" << f << "):\n" << shown;
    }
}

TEST_F(ServerApply, ServerMessageRefsAndSearchTerms) {
    const auto a = tree_folder("A");
    const auto b = tree_folder("B");
    const auto virt = folder(server_, "Virtual", "", true);
    const MailDelta delta{.envelopes = {envelope("A", "r1", "Referenced")}, .checkpoint = "t"};
    ASSERT_TRUE(apply({{a, &delta}}, {std::nullopt}));
    const auto id = id_of("r1");
    // The message now belongs to its home folder A, to B and to a virtual folder. References are
    // expected for the first two only.
    sql(fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({0},{1}),({0},{2})",
                    id, b, virt));
    sql(fmt::format("UPDATE messages SET remote_rev='v' WHERE id={}", id));
    auto refs = messages::server_message_refs(store(), server_);
    ASSERT_TRUE(refs) << refs.error().debug_text();
    ASSERT_EQ(refs->size(), 2u);
    std::set<std::int64_t> folders_seen;
    for (const auto& r : *refs) {
        folders_seen.insert(r.folder_id);
        EXPECT_EQ(r.remote.remote_id, "r1");
        EXPECT_EQ(r.remote.remote_rev, "v");
        EXPECT_EQ(r.received_at, envelope("A", "r1", "").received_at);
    }
    EXPECT_EQ(folders_seen, (std::set<std::int64_t>{a, b}));

    // Looked up by folder and by remote id: the same rows, narrowed.
    auto pairs = [](const StoreResult<std::vector<messages::ServerMessageRef>>& found) {
        std::set<std::pair<std::string, std::int64_t>> out;
        for (const auto& r : found.value())
            out.emplace(r.remote.remote_id, r.folder_id);
        return out;
    };
    using Pairs = std::set<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(pairs(messages::server_message_refs_in_folder(store(), server_, a)),
              (Pairs{{"r1", a}}));
    EXPECT_EQ(pairs(messages::server_message_refs_in_folder(store(), server_, b)),
              (Pairs{{"r1", b}}));
    EXPECT_EQ(pairs(messages::server_message_refs_in_folder(store(), server_, virt)), Pairs{});
    // An id that is not stored is left out of the answer and is not an error.
    const std::vector<std::string> asked{"absent", "r1"};
    EXPECT_EQ(pairs(messages::server_message_refs_of(store(), server_, asked)),
              (Pairs{{"r1", a}, {"r1", b}}));
    // An empty list of ids finds nothing; it must not be taken as a missing filter that returns
    // the whole account.
    EXPECT_EQ(pairs(messages::server_message_refs_of(store(), server_, {})), Pairs{});
    std::vector<std::string> many;
    for (int n = 0; n < 1200; ++n)
        many.push_back(fmt::format("x{}", n));
    // The one stored id comes last, after 1,200 that match nothing, so it is found only if the
    // lookup works through the entire list.
    many.push_back("r1");
    EXPECT_EQ(pairs(messages::server_message_refs_of(store(), server_, many)),
              (Pairs{{"r1", a}, {"r1", b}}))
        << "ids beyond one statement's share";

    // Kept beyond the check, because the terms are needed at the end to put the deleted document
    // back.
    auto terms = remote::reconcile_search_terms(store(), id);
    ASSERT_TRUE(terms);
    EXPECT_EQ(terms->subject, "Referenced");
    sql(fmt::format("DELETE FROM message_search_documents WHERE message_id={}", id));
    auto missing = remote::reconcile_search_terms(store(), id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Cached search terms need reconciliation before deletion");
    // A removal of such a message refuses the whole batch.
    const MailDelta gone{.removals = {"r1"}, .checkpoint = "t2"};
    // Leaves A as the message's only folder, so its removal from A means deleting it, and that
    // needs the search terms. It also brings B back in line with its stored counters, which were
    // not raised when the membership was inserted by hand.
    sql(fmt::format("DELETE FROM message_folders WHERE message_id={}", id));
    // The expected token is the current one, so the refusal comes from the missing search document
    // and not from a token conflict.
    auto r = apply({{a, &gone}}, {"t"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cached search terms need reconciliation before deletion");
    // Restore the document so the index check of the fixture holds.
    ASSERT_TRUE(write_transaction(
        store(), [&](sqlite::Connection& c) { return search::keep_document(c, id, *terms); }));
}

}  // namespace
}  // namespace quillmere::store::testing
