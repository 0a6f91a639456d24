/*
 * Exercises the content cache on a real store: how an account's mail download policy is resolved,
 * when a body too large to fetch is remembered, what pins a message, how old mail is pruned, and
 * how the all-headers switch resets folder tokens. The tests prepare state mostly with raw SQL,
 * call one content_cache function, and then check the result, the error text or the tables. Rows
 * written by one step stay for the next within a test, so the order of statements and of table
 * cases is part of what is checked.
 */
#include "cache_fixture.hpp"

namespace quillmere::store::testing {
namespace {

using content_cache::MailDownloadPolicy;
using contracts::model::SyncWindow;

class Policies : public CacheFixture {
  protected:
    // Sets the received time alone, which is what the pruning tests need to place a message on
    // either side of a cutoff.
    MessageMeta at(UtcTime t) {
        MessageMeta meta;
        meta.received_at = t;
        return meta;
    }
    // Generation 0 matches an account that has no mobile_account_policy row. Once such a row is
    // inserted the plan is out of date, even if its 30 days equal the row's.
    content_cache::MobilePlan plan(std::int64_t account, UtcTime cutoff) {
        return content_cache::MobilePlan{
            .cutoff = cutoff, .mail_days = 30, .account_id = id_of(account), .generation = 0};
    }
    // Pruning a server account is refused with kPeriodChanged until this row exists.
    void device_budget() { sql("INSERT INTO mobile_device_policy VALUES(1,1000000)"); }
};

TEST_F(Policies, MailDownloadPolicy) {
    auto s = imap_settings("p@example.test");
    s.sync_window = SyncWindow::last_days(90);
    const auto account = create(s);
    const auto caldav = create(settings_of(AccountKind::CalDav, "c@example.test"));
    struct Case {
        std::string name;
        std::string setup;  // run before the read
        std::int64_t account;
        std::optional<MailDownloadPolicy> policy;
        // Read only when policy is empty, so the value in the successful cases has no effect.
        StoreErrorKind kind = StoreErrorKind::Invalid;
        std::string text;
    };
    // Deletes first because an earlier case has usually left a row under the same key. The JSON
    // lands unescaped inside a quoted SQL literal, so it must not contain a single quote.
    const auto saved = [&](std::string json) {
        return fmt::format(
            "DELETE FROM settings WHERE key LIKE 'internal.mail_download%';"
            "INSERT INTO settings(key,value_json) VALUES('internal.mail_download.v1.{}','{}')",
            account, json);
    };
    // Shared by the cases whose JSON has the wrong shape. Zero days has a valid shape and is
    // refused later, with a text of its own.
    const std::string bad = "Invalid saved download policy";
    // The order matters, as no case cleans up. The account's own 90 days apply first, the device
    // row then gives 30, the period row gives 7, and a saved setting overrides all of these: the
    // saved object yields an unlimited window although the 7-day row is still there. Whitespace
    // after a saved value is accepted, as in the array case, while any other trailing text is
    // refused.
    const Case cases[] = {
        {"own window without a device budget", "", account,
         MailDownloadPolicy{true, SyncWindow::last_days(90)}, StoreErrorKind::Invalid, ""},
        {"device budget without a period row", "INSERT INTO mobile_device_policy VALUES(1,10)",
         account, MailDownloadPolicy{true, SyncWindow::last_days(30)}, StoreErrorKind::Invalid, ""},
        {"device budget and a period row",
         fmt::format("INSERT INTO mobile_account_policy(account_id,mail_days) VALUES({},7)",
                     account),
         account, MailDownloadPolicy{true, SyncWindow::last_days(7)}, StoreErrorKind::Invalid, ""},
        {"saved object", saved(R"({"download_on_open":false,"window":"All"})"), account,
         MailDownloadPolicy{false, SyncWindow::all()}, StoreErrorKind::Invalid, ""},
        {"saved array", saved(R"([false,{"Days":7}] )"), account,
         MailDownloadPolicy{false, SyncWindow::last_days(7)}, StoreErrorKind::Invalid, ""},
        {"third member",
         saved(R"({"download_on_open":true,"window":"All","x":1})"),
         account,
         {},
         StoreErrorKind::Invalid,
         bad},
        {"member twice",
         saved(R"({"download_on_open":true,"window":"All","window":"All"})"),
         account,
         {},
         StoreErrorKind::Invalid,
         bad},
        {"member missing",
         saved(R"({"download_on_open":true})"),
         account,
         {},
         StoreErrorKind::Invalid,
         bad},
        {"three elements", saved(R"([true,"All",1])"), account, {}, StoreErrorKind::Invalid, bad},
        {"text after the value",
         saved(R"([true,"All"] x)"),
         account,
         {},
         StoreErrorKind::Invalid,
         bad},
        {"zero days",
         saved(R"({"download_on_open":false,"window":{"Days":0}})"),
         account,
         {},
         StoreErrorKind::Invalid,
         "Choose a positive download period"},
        {"calendar account",
         "",
         caldav,
         {},
         StoreErrorKind::Invalid,
         "This account has no mail download policy"},
        {"local account",
         "",
         local_,
         {},
         StoreErrorKind::Invalid,
         "This account has no mail download policy"},
        {"missing account", "", 999, {}, StoreErrorKind::NotFound, ""},
    };
    for (const auto& k : cases) {
        if (!k.setup.empty())
            sql(k.setup);
        auto p = content_cache::mail_download_policy(store(), id_of(k.account));
        if (k.policy) {
            // Stops the test on an error, since the next line dereferences the result.
            ASSERT_TRUE(p) << k.name << ": " << p.error().debug_text();
            EXPECT_EQ(*p, *k.policy) << k.name;
        } else {
            ASSERT_FALSE(p) << k.name;
            EXPECT_EQ(p.error().kind(), k.kind) << k.name << ": " << p.error().debug_text();
            EXPECT_EQ(error_text(p.error()), k.text) << k.name;
        }
    }
}

// Calls that have nothing to record still succeed, so the row counts are the only sign of whether
// a body was remembered.
TEST_F(Policies, DeferredBodiesAreRememberedOnlyUnderABudget) {
    const auto envelope_id = envelope(mail("Large"), "big");
    const auto cached = insert(inbox_, server_, mail("Cached"), std::string("c"));
    // The sum tells three states apart: -1 for no row, the stored size for one row, and a larger
    // figure if a repeated call added a second row instead of updating the first.
    const auto deferred = [&] {
        return count(
            fmt::format("SELECT coalesce(sum(required_bytes),-1) FROM mobile_deferred_bodies WHERE "
                        "message_id={}",
                        envelope_id));
    };
    // With neither a device nor a desktop policy row there is no budget, so nothing is written.
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(envelope_id), 5000));
    EXPECT_EQ(count("SELECT count(*) FROM mobile_deferred_bodies"), 0);

    // A desktop budget is enough, although the deferred bodies live in a table with a mobile
    // prefix.
    sql("INSERT INTO desktop_content_policy VALUES(1,1000)");
    // An unknown size of 0 is stored as 1. Repeating the call keeps the sum at 1, and a later real
    // size of 7000 replaces it.
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(envelope_id), 0));
    EXPECT_EQ(deferred(), 1);
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(envelope_id), 0));
    EXPECT_EQ(deferred(), 1);
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(envelope_id), 7000));
    EXPECT_EQ(deferred(), 7000);
    // A message whose body is already stored and an id that does not exist are both ignored
    // without an error, which leaves the envelope's row as the only one.
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(cached), 7000));
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(12345), 7000));
    EXPECT_EQ(count("SELECT count(*) FROM mobile_deferred_bodies"), 1);
    // 1 << 63 is 9223372036854775808, one more than a signed 64-bit column can hold. It is refused
    // and the 7000 already stored survives.
    auto huge = content_cache::defer_body(store(), id_of(envelope_id), 1ull << 63);
    ASSERT_FALSE(huge);
    EXPECT_EQ(error_text(huge.error()), "Body size exceeds supported range");
    EXPECT_EQ(deferred(), 7000);
}

// Every case gets a new message, so a mark set by one case cannot pin the message of another. The
// failed change sits on a separate account because it pins by account, without any mark on the
// message itself.
TEST_F(Policies, PinnedMessages) {
    const auto outbox = folder(server_, "Outbox", "outbox", true);
    const auto other = create(imap_settings("o@example.test"));
    const auto other_inbox = folder(other, "INBOX", "inbox");
    struct Case {
        std::string name;
        // Formatted with the message id just before it runs. The outbox case has already been
        // through fmt::format once for the folder id, so it writes {{0}} to leave {0} for this
        // second pass.
        std::string change;  // {0}: the message id
        bool pinned;
        std::int64_t account = 0;  // 0: the server account
    };
    // The categorised case links its message to this category by id 1.
    sql("INSERT INTO categories(id,name,colour) VALUES(1,'Red','#ff0000')");
    const Case cases[] = {
        {"ordinary", "", false},
        {"flagged", "UPDATE messages SET flagged=1 WHERE id={0}", true},
        {"draft", "UPDATE messages SET draft=1 WHERE id={0}", true},
        {"not on the server", "UPDATE messages SET remote_id=NULL WHERE id={0}", true},
        {"pending purge",
         "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES({0},"
         "1,'\"Delete\"','[]','done',0);UPDATE messages SET pending_purge={0} WHERE id={0}",
         true},
        {"categorised", "INSERT INTO message_categories VALUES({0},1)", true},
        {"queued in the outbox",
         fmt::format("INSERT INTO message_folders(message_id,folder_id) VALUES({{0}},{})", outbox),
         true},
        {"in a transfer", "UPDATE messages SET in_flight_job_id=77 WHERE id={0}", true},
        {"account with a failed change",
         fmt::format("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) "
                     "VALUES({},'\"SetFlags\"','{{}}','failed',0)",
                     other),
         true, other},
        {"local account", "", true, local_},
    };
    int n = 0;
    for (const auto& k : cases) {
        const auto account = k.account ? k.account : server_;
        // A local message needs a folder of the local account. The counter in the name keeps that
        // folder distinct, L9 for the tenth case.
        const auto home = account == local_  ? folder(local_, fmt::format("L{}", n))
                          : account == other ? other_inbox
                                             : inbox_;
        const auto id =
            insert(home, account, mail(fmt::format("Pinned {}", n)), fmt::format("p{}", n));
        ++n;
        if (!k.change.empty())
            sql(fmt::format(fmt::runtime(k.change), id));
        // Opened after the change has been written, so the check sees it. is_pinned works on a
        // connection the caller already holds.
        auto r = store().reader();
        auto pinned = content_cache::is_pinned(r->connection(), id);
        ASSERT_TRUE(pinned) << k.name << ": " << pinned.error().debug_text();
        EXPECT_EQ(*pinned, k.pinned) << k.name;
    }
}

TEST_F(Policies, PruningTheMailBeforeTheCutoff) {
    using std::chrono::milliseconds;
    // With the cutoff at noon plus 500 ms, a message at 499 ms must go and one at exactly 500 ms
    // must stay. A comparison in whole seconds would treat the two alike.
    const UtcTime noon{std::chrono::seconds{1'780'000'000}};  // a whole second
    const UtcTime cutoff = noon + milliseconds(500);
    // Runs before device_budget(), so this refusal comes from the absent budget. The later refusal
    // comes from the generation.
    auto refused = content_cache::prune_outside_window(store(), plan(server_, cutoff), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), content_cache::kPeriodChanged);
    device_budget();

    const auto earlier = insert(inbox_, server_, mail("Just before", "leaving soon"),
                                std::string("a"), at(noon + milliseconds(499)));
    const auto exact =
        insert(inbox_, server_, mail("At the cutoff", "staying"), std::string("b"), at(cutoff));
    // Alone in its thread, so pruning it must delete the thread row as well.
    const auto old = insert(inbox_, server_, mail("Old news", "gone"), std::string("c"),
                            at(noon - std::chrono::hours(24)));
    const auto flagged = insert(inbox_, server_, mail("Flagged"), std::string("d"), at(noon));
    const auto draft = insert(inbox_, server_, mail("Draft"), std::string("e"), at(noon));
    const auto local_old = insert(folder(local_, "Archive"), local_, mail("Local archive"),
                                  std::string("f"), at(noon));
    // Both messages are 500 ms older than the cutoff, so their date alone would have them removed.
    // The flag and the draft mark are what keep them.
    sql(
        fmt::format("UPDATE messages SET flagged=1 WHERE id={};UPDATE messages SET draft=1 WHERE "
                    "id={}",
                    flagged, draft));
    // Has to be read now, because the message row is gone after the pruning.
    const auto thread_of_old =
        count(fmt::format("SELECT thread_id FROM messages WHERE id={}", old));

    // The period moved since the plan was made.
    sql(fmt::format("INSERT INTO mobile_account_policy(account_id,mail_days) VALUES({},30)",
                    server_));
    // The new row has the same 30 days as the plan, so only the generation differs: the plan still
    // says 0.
    auto moved = content_cache::prune_outside_window(store(), plan(server_, cutoff), {});
    ASSERT_FALSE(moved);
    EXPECT_EQ(error_text(moved.error()), content_cache::kPeriodChanged);
    auto current = plan(server_, cutoff);
    current.generation = 1;

    // Subscribed after the inserts and refusals, so the first change received is the one from the
    // pruning.
    auto changes = store().changes().subscribe();
    auto pruned = content_cache::prune_outside_window(store(), current, {});
    ASSERT_TRUE(pruned) << pruned.error().debug_text();
    EXPECT_FALSE(pruned->more);
    EXPECT_EQ(pruned->removed, 2u);
    EXPECT_FALSE(pruned->garbage_error);
    removed(earlier, "leaving");
    removed(old, "gone");
    for (auto id : {exact, flagged, draft})
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", id)), 1) << id;
    for (auto id : {earlier, old})
        EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", id)), 0) << id;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM threads WHERE id={}", thread_of_old)), 0);
    // Five messages went into the inbox and two were pruned, so the folder's stored total must
    // have been brought down to 3.
    EXPECT_EQ(count(fmt::format("SELECT total_count FROM folders WHERE id={}", inbox_)), 3);
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    // Both evictions arrive as a single change, with the ids in ascending order.
    EXPECT_EQ(
        **change,
        (StoreChange{
            std::nullopt, {earlier, old}, server_, ChangeAction::Evicted, ChangeEntity::Message}));

    // The archived message is older than the cutoff, but mail of a local account stays. The call
    // reports zero removals rather than an error.
    auto kept = content_cache::prune_outside_window(store(), plan(local_, cutoff), {});
    ASSERT_TRUE(kept) << kept.error().debug_text();
    EXPECT_EQ(kept->removed, 0u);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", local_old)), 1);
}

TEST_F(Policies, PruningPagesAndAFailedCollectionAfterTheCommit) {
    device_budget();
    const UtcTime cutoff{std::chrono::seconds{10'000}};
    // 500 old flagged rows: a full page that removes nothing.
    sql(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                    "INSERT INTO messages(account_id,folder_id,received_at,from_json,remote_id,"
                    "flagged) SELECT {},{},5,'[]','k'||i,1 FROM n",
                    server_, inbox_));
    // The bulk rows were inserted last, so the highest id is also the end of the first page.
    const auto last = count("SELECT max(id) FROM messages");
    auto first = content_cache::prune_outside_window(store(), plan(server_, cutoff), {});
    ASSERT_TRUE(first) << first.error().debug_text();
    // A page counts the rows looked at, not the rows removed. A caller therefore has to continue
    // from next_after even when removed is 0, or it would stop before reaching later mail.
    EXPECT_TRUE(first->more);
    EXPECT_EQ(first->next_after, last);
    EXPECT_EQ(first->removed, 0u);
    auto second = content_cache::prune_outside_window(store(), plan(server_, cutoff), last);
    ASSERT_TRUE(second) << second.error().debug_text();
    EXPECT_FALSE(second->more);
    EXPECT_EQ(second->removed, 0u);

    // Its id lies above the cursor in last, and 100 seconds is before the cutoff of 10,000, so the
    // next call finds this one message to remove.
    const auto doomed = insert(inbox_, server_, mail("Doomed", "farewell"), std::string("z"),
                               at(UtcTime{std::chrono::seconds{100}}));
    removed(doomed, "farewell");
    // Makes blob collection fail after the message row is deleted. The removal stays committed and
    // the call succeeds, with the failure handed back in garbage_error.
    store().blob_lock().poison();
    auto after = content_cache::prune_outside_window(store(), plan(server_, cutoff), last);
    ASSERT_TRUE(after) << after.error().debug_text();
    EXPECT_EQ(after->removed, 1u);
    ASSERT_TRUE(after->garbage_error);
    EXPECT_EQ(error_text(*after->garbage_error), "Blob lock poisoned");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", doomed)), 0);

    // Clearing the flag makes this old row a candidate again, and its sidecar now holds a received
    // date that cannot be read.
    sql(
        fmt::format("UPDATE messages SET sidecar_json='{{\"received_at\":\"noon\"}}',"
                    "flagged=0 WHERE id={}",
                    last));
    // The cursor is exclusive, so starting from last - 1 brings the row with id last back into the
    // page. An unreadable date fails the call instead of the row being skipped.
    auto bad = content_cache::prune_outside_window(store(), plan(server_, cutoff), last - 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), "Invalid received date");
}

// The first call clears the folder tokens and saves the setting. Later calls find the setting and
// must leave the tokens alone.
TEST_F(Policies, AllHeadersSwitchOnce) {
    sql(fmt::format("UPDATE folders SET sync_token='t1' WHERE id={}", inbox_));
    ASSERT_TRUE(content_cache::set_all_headers_flag(store(), id_of(server_)));
    EXPECT_EQ(count(fmt::format("SELECT sync_token IS NULL FROM folders WHERE id={}", inbox_)), 1);
    EXPECT_EQ(
        value<std::string>(fmt::format(
            "SELECT value_json FROM settings WHERE key='internal.all_headers.v1.{}'", server_)),
        "true");
    // Plays the part of a sync that finished after the switch. If the second call cleared tokens
    // again, t2 would be lost.
    sql(fmt::format("UPDATE folders SET sync_token='t2' WHERE id={}", inbox_));
    ASSERT_TRUE(content_cache::set_all_headers_flag(store(), id_of(server_)));
    EXPECT_EQ(value<std::string>(fmt::format("SELECT sync_token FROM folders WHERE id={}", inbox_)),
              "t2");
    // An unknown account is no error, but no setting may be saved for it, so the count stays at 1.
    ASSERT_TRUE(content_cache::set_all_headers_flag(store(), id_of(999)));
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key LIKE 'internal.all_headers%'"), 1);
}

}  // namespace
}  // namespace quillmere::store::testing
