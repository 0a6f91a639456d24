/*
 * Tests how room is made under a mail budget: evicting bodies, setting up the desktop and device
 * policies, and choosing which missing bodies to fetch next. cached() goes through the real
 * caching call and then overwrites the last-use stamp, so the test and not the clock sets the
 * eviction order. Bodies have exact byte sizes, which makes the usage counter predictable. Budgets
 * are changed directly in the policy tables, and the next call has to respect them.
 */
#include "cache_fixture.hpp"

namespace quillmere::store::testing {
namespace {

class Eviction : public CacheFixture {
  protected:
    // A server message whose body of exactly `size` bytes was cached, last used at `used_at`.
    std::int64_t cached(std::string_view subject, std::size_t size, std::int64_t used_at) {
        const auto text = sized_mail(subject, size);
        // The subject also serves as the remote id, so it should differ for each message of a
        // test.
        const auto id = envelope(text, std::string(subject));
        auto r = cache(id, text, ref(server_, std::string(subject)));
        if (!r || !*r)
            throw std::runtime_error("cache " + std::string(subject));
        // Has to follow cache(), which writes a stamp of its own.
        sql(fmt::format("UPDATE content_access SET used_at={} WHERE message_id={}", used_at, id));
        return id;
    }
    bool body_cached(std::int64_t id) {
        return count(fmt::format("SELECT body_cached FROM messages WHERE id={}", id)) == 1;
    }
    std::int64_t usage() { return count("SELECT bytes FROM content_usage"); }
};

TEST_F(Eviction, LeastRecentlyUsedFirstAndProtectedBodiesStay) {
    // The budget is roomy while the bodies are cached, and is lowered afterwards. A policy must
    // exist from the start, since without one nothing is counted.
    sql("INSERT INTO desktop_content_policy VALUES(1,100000)");
    const auto a = cached("A", 300, 30);
    const auto b = cached("B", 300, 10);
    const auto c = cached("C", 200, 20);
    // The oldest stamp of all, so only the flag set next can save this body from going first.
    const auto f = cached("F", 100, 0);
    sql(fmt::format("UPDATE messages SET flagged=1 WHERE id={}", f));
    sql("UPDATE desktop_content_policy SET mail_cache_bytes=1000");
    ASSERT_EQ(usage(), 900);

    // 900 + 100 just fits into 1000, so nothing has to go.
    ASSERT_TRUE(content_cache::evict_bodies(store(), 100, 0));
    for (auto id : {a, b, c, f})
        EXPECT_TRUE(body_cached(id)) << id;

    auto changes = store().changes().subscribe();
    // One byte more is too much, and a whole body goes for it. F is flagged, so B with stamp 10 is
    // next in line, which leaves 600.
    auto made = content_cache::evict_bodies(store(), 101, 0);
    ASSERT_TRUE(made) << made.error().debug_text();
    EXPECT_FALSE(body_cached(b));
    for (auto id : {a, c, f})
        EXPECT_TRUE(body_cached(id)) << id;
    EXPECT_EQ(usage(), 600);
    EXPECT_EQ(matches("word", b), 1);  // still found by a word of its body
    // The state followed by a 1 for each column that is NULL: the row no longer points to a blob.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT os_index_state||(blob_hash IS NULL)||(fingerprint IS NULL) FROM "
                  "messages WHERE id={}",
                  b)),
              "stale11");
    auto change = changes.try_recv();
    ASSERT_TRUE(change && change->has_value());
    EXPECT_EQ(
        **change,
        (StoreChange{std::nullopt, {b}, server_, ChangeAction::Evicted, ChangeEntity::Message}));
    // Moves the arrival to now, inside the period that next_body_batch looks at. An evicted body
    // is then a candidate for fetching again, the only one here.
    sql(fmt::format("UPDATE messages SET received_at=unixepoch() WHERE id={}", b));
    auto batch = content_cache::next_body_batch(store(), id_of(server_), 200);
    ASSERT_TRUE(batch) << batch.error().debug_text();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].id.value(), b);

    // Room for 700: C goes, A is kept, F is flagged: not enough.
    auto short_of_room = content_cache::evict_bodies(store(), 700, a);
    // 600 + 700 is 300 over the limit, and C frees only 200. The call fails, yet C stays evicted:
    // the work done so far is not rolled back.
    ASSERT_FALSE(short_of_room);
    EXPECT_TRUE(short_of_room.error().is(StoreErrorKind::CacheLimit));
    EXPECT_EQ(short_of_room.error().limit(), 1000u);
    EXPECT_FALSE(body_cached(c));
    EXPECT_TRUE(body_cached(a));
    EXPECT_TRUE(body_cached(f));
    EXPECT_EQ(usage(), 400);

    // More than the whole budget can never fit, so the call gives up before evicting. A would have
    // been free to go this time, as no id is protected.
    auto too_big = content_cache::evict_bodies(store(), 1001, 0);
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().is(StoreErrorKind::CacheLimit));
    EXPECT_TRUE(body_cached(a));

    // Without a policy row there is no limit, and any amount passes.
    sql("DELETE FROM desktop_content_policy");
    ASSERT_TRUE(content_cache::evict_bodies(store(), 1'000'000'000'000, 0));
    EXPECT_TRUE(body_cached(a));
}

TEST_F(Eviction, InitialisationsCountOnceAndTheDesktopPassRunsEveryTime) {
    // x and y hold one blob together and z has another of the same size, so three rows make two
    // blobs.
    const auto shared = sized_mail("Shared", 300);
    const auto x = envelope(shared, "x");
    const auto y = envelope(shared, "y", folder(server_, "Other"));
    const auto z = envelope(sized_mail("Own", 300), "z");
    for (auto [id, rid, text] : {std::tuple{x, "x", shared}, std::tuple{y, "y", shared},
                                 std::tuple{z, "z", sized_mail("Own", 300)}})
        ASSERT_TRUE(cache(id, text, ref(server_, rid)));
    const auto local = insert(folder(local_, "Keep"), local_, sized_mail("Local", 300), {});
    // Puts the store back to a state without stamps, so that the initialisation has to create
    // them.
    sql("DELETE FROM content_access");
    sql(fmt::format("UPDATE folders SET sync_token='t' WHERE id={}", inbox_));

    // The shared 300 bytes count once, and with z that makes 600. The three server messages get a
    // stamp of 0; the local one gets none, since its body is not part of the cache.
    ASSERT_TRUE(content_cache::init_desktop_policy(store()));
    EXPECT_EQ(count("SELECT mail_cache_bytes FROM desktop_content_policy"), 26'843'545'600);
    EXPECT_EQ(count("SELECT count(*) FROM mobile_cache_blobs"), 2);
    EXPECT_EQ(usage(), 600);
    EXPECT_EQ(count("SELECT count(*) FROM content_access WHERE used_at=0"), 3);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM content_access WHERE message_id={}", local)),
              0);
    // Unlike the device initialisation, this one leaves the folder's sync token alone.
    EXPECT_EQ(value<std::string>(fmt::format("SELECT sync_token FROM folders WHERE id={}", inbox_)),
              "t");

    // A kept budget value, and the pass: stamps tie at 0, so x goes first; its blob is still
    // held by y, so y goes too; z stays.
    sql("UPDATE desktop_content_policy SET mail_cache_bytes=400");
    ASSERT_TRUE(content_cache::init_desktop_policy(store()));
    EXPECT_EQ(count("SELECT mail_cache_bytes FROM desktop_content_policy"), 400);
    EXPECT_FALSE(body_cached(x));
    EXPECT_FALSE(body_cached(y));
    EXPECT_TRUE(body_cached(z));
    // Local mail is neither counted nor evicted, even with the budget exceeded.
    EXPECT_TRUE(body_cached(local));
    // Evicting x alone would leave 600. Only with y gone do 300 bytes come free, and the remaining
    // 300 fit into 400.
    EXPECT_EQ(usage(), 300);
}

TEST_F(Eviction, DeviceInitialisationRestartsServerFoldersOnce) {
    const auto notes = folder(local_, "Notes");
    // Inserted complete and not as an envelope, so that there is a body to count.
    const auto first = insert(inbox_, server_, mail("First"), std::string("1"));
    sql(
        fmt::format("UPDATE folders SET sync_token='s' WHERE id={};UPDATE folders SET "
                    "sync_token='l' WHERE id={}",
                    inbox_, notes));
    ASSERT_TRUE(content_cache::init_device_policy(store()));
    EXPECT_EQ(count("SELECT mail_cache_bytes FROM mobile_device_policy"), 1'073'741'824);
    // The server folder loses its token, while the local folder keeps its own.
    EXPECT_EQ(count(fmt::format("SELECT sync_token IS NULL FROM folders WHERE id={}", inbox_)), 1);
    EXPECT_EQ(value<std::string>(fmt::format("SELECT sync_token FROM folders WHERE id={}", notes)),
              "l");
    EXPECT_EQ(usage(), count(fmt::format("SELECT size FROM messages WHERE id={}", first)));
    EXPECT_EQ(count(fmt::format("SELECT used_at FROM content_access WHERE message_id={}", first)),
              0);

    // A new token shows whether the second run clears it again. It must not, or each further run
    // would restart the folder.
    sql(fmt::format("UPDATE folders SET sync_token='s2' WHERE id={}", inbox_));
    const auto second = insert(inbox_, server_, mail("Second"), std::string("2"));
    ASSERT_TRUE(content_cache::init_device_policy(store()));
    EXPECT_EQ(value<std::string>(fmt::format("SELECT sync_token FROM folders WHERE id={}", inbox_)),
              "s2");
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM content_access WHERE message_id={}", second)),
              1);
    auto device = content_cache::usage_and_budget(store());
    // Two checks in one: the call succeeded, and a budget is in force.
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->limit, 1'073'741'824u);
}

class BodyBatch : public CacheFixture {
  protected:
    // A fixed time passed to next_body_batch, so that the edge of the period can be tested to the
    // second.
    static constexpr std::int64_t kNow = 1'780'000'000;
    std::int64_t arrived(std::string name, std::int64_t seconds) {
        MessageMeta meta;
        meta.received_at = UtcTime{std::chrono::seconds{seconds}};
        const auto id = envelope(mail(name), name, std::nullopt, std::nullopt, meta);
        // A known size, so that the checks on the room left do not depend on the length of the
        // text.
        sql(fmt::format("UPDATE messages SET size=50 WHERE id={}", id));
        return id;
    }
    std::vector<std::int64_t> batch(std::uint32_t n = 200) {
        auto b = content_cache::next_body_batch(
            store(), id_of(server_), n, std::chrono::sys_seconds{std::chrono::seconds{kNow}});
        // ASSERT macros need a function returning void, so a helper with a result throws instead.
        if (!b)
            throw std::runtime_error(b.error().debug_text());
        std::vector<std::int64_t> ids;
        for (const auto& m : *b)
            ids.push_back(m.id.value());
        return ids;
    }
};

TEST_F(BodyBatch, NewestFirstWithinThePeriodAndTheRoomLeft) {
    constexpr std::int64_t kPeriod = 30 * 86'400;
    // The period includes its edge: exactly 30 days old is in, one second older is out.
    const auto boundary = arrived("boundary", kNow - kPeriod);
    arrived("too old", kNow - kPeriod - 1);
    const auto tie_low = arrived("tie low", kNow - 10);
    // Arrived in the same second as the row before; of the two, the one inserted later comes
    // first.
    const auto tie_high = arrived("tie high", kNow - 10);
    const auto newest = arrived("newest", kNow - 5);
    insert(inbox_, server_, mail("cached already"), std::string("cached"));
    EXPECT_EQ(batch(), (std::vector<std::int64_t>{newest, tie_high, tie_low, boundary}));
    EXPECT_EQ(batch(1), (std::vector<std::int64_t>{newest}));
    // The accepted range is 1 to 200, and these are the values just outside it.
    for (std::uint32_t n : {0u, 201u}) {
        auto refused = content_cache::next_body_batch(store(), id_of(server_), n);
        ASSERT_FALSE(refused) << n;
        EXPECT_EQ(error_text(refused.error()), "Invalid body batch size");
    }

    // Under a budget with 100 bytes left: too large by size, or by a remembered size.
    sql("INSERT INTO desktop_content_policy VALUES(1,1000);UPDATE content_usage SET bytes=900");
    sql(fmt::format("UPDATE messages SET size=150 WHERE id={}", newest));
    // The row still says 50 bytes, but the remembered 101 exceed the 100 left, so the message is
    // passed over like `newest` with its 150.
    ASSERT_TRUE(content_cache::defer_body(store(), id_of(tie_high), 101));
    EXPECT_EQ(batch(), (std::vector<std::int64_t>{tie_low, boundary}));

    // Moving to the trash: left out while the move is unfinished.
    const auto trash = folder(server_, "Trash", "trash");
    // Doubled braces are escapes for fmt and reach the database as {}.
    sql(fmt::format(
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(1,"
        "'\"MoveMessages\"','{{}}','{{}}','queued',0,0);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) "
        "VALUES(1,0,'message',{0},{1},'pending');"
        "UPDATE messages SET in_flight_job_id=1 WHERE id={0}",
        tie_low, trash));
    EXPECT_EQ(batch(), (std::vector<std::int64_t>{boundary}));
    // A job stopped by an error no longer holds its message back, although in_flight_job_id is
    // still set.
    sql("UPDATE jobs SET error='stopped'");
    EXPECT_EQ(batch(), (std::vector<std::int64_t>{tie_low, boundary}));
    // With the error cleared the job alone would count as running again, but its item is done, and
    // that also lets the message back in.
    sql("UPDATE jobs SET error=NULL;UPDATE job_items SET state='done'");
    EXPECT_EQ(batch(), (std::vector<std::int64_t>{tie_low, boundary}));
}

}  // namespace
}  // namespace quillmere::store::testing
