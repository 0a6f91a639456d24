/*
 * Checks how pooled connections are handed out, returned, replaced and closed, partly through a
 * whole store and partly through pools built from their own settings. A checked-out handle gives
 * its connection back when destroyed, so the scopes in these tests decide when a connection
 * returns. What the last user did to a connection, such as an open transaction or a broken
 * session, must not reach the next one. The open count tells reuse or replacement apart from
 * growth.
 */
#include "quillmere/store/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::one;
using qs::testing::TempDir;
using namespace std::chrono_literals;

namespace {

TEST(Pool, BusyBackoffDelays) {
    // The delay doubles from 2 and is capped at 100: n = 5 gives 64, while n = 6 would give 128
    // and becomes 100.
    const int expected[] = {2, 4, 8, 16, 32, 64, 100, 100};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(qs::pool::busy_backoff_delay(n).count(), expected[n]) << n;
    // A negative attempt number counts as the first attempt.
    EXPECT_EQ(qs::pool::busy_backoff_delay(-5).count(), 2);
    EXPECT_TRUE(qs::pool::busy_backoff(0));
}

TEST(Pool, ReadersNeverWaitForTheWriter) {
    TempDir tmp;
    auto store = qs::Store::open(tmp.path());
    ASSERT_TRUE(store);
    auto w = store->writer();
    ASSERT_TRUE(w);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the reader below meets a lock that is
    // really held.
    ASSERT_TRUE(w->connection().exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('k','1');"));
    // While the write transaction is open, a reader sees the last committed state at once.
    const auto start = std::chrono::steady_clock::now();
    auto r = store->reader();
    ASSERT_TRUE(r);
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM settings WHERE key='k'"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_TRUE(qs::sqlite::commit(w->connection()));
    // The same reader sees the row now because its earlier query ended its own read transaction; a
    // new query takes a new snapshot.
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM settings WHERE key='k'"), 1);
}

TEST(Pool, NinthReaderWaitsForAReturnedConnection) {
    TempDir tmp;
    auto store = qs::Store::open(tmp.path());
    ASSERT_TRUE(store);
    std::vector<qs::StoreReader> readers;
    for (int i = 0; i < 8; ++i) {
        auto r = store->reader();
        ASSERT_TRUE(r);
        // Keeping each reader in the vector holds its connection. Dropped readers would be reused
        // and the pool would never fill.
        readers.push_back(std::move(*r));
    }
    EXPECT_EQ(store->read_pool().open_count(), 8u);
    std::atomic<bool> got{false};
    std::thread ninth([&] {
        auto r = store->reader();
        EXPECT_TRUE(r);
        got = true;
    });
    // Gives the ninth thread time to obtain a reader wrongly before the check that it is still
    // waiting.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(got);
    // Destroying one reader returns its connection, which is what wakes the ninth request.
    readers.pop_back();
    ninth.join();
    EXPECT_TRUE(got);
    // Still 8, so the waiting thread received the returned connection and the limit was not
    // exceeded.
    EXPECT_EQ(store->read_pool().open_count(), 8u);
}

TEST(Pool, WritesThroughAReaderFail) {
    TempDir tmp;
    auto store = qs::Store::open(tmp.path());
    auto r = store->reader();
    auto res = r->connection().exec("INSERT INTO settings VALUES ('k','1')");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, 8);  // SQLITE_READONLY
    auto w = store->writer();
    // Looks through the writer as well, to show that the refused insert left nothing behind.
    EXPECT_EQ(one<std::int64_t>(w->connection(), "SELECT count(*) FROM settings"), 0);
}

TEST(Pool, ConnectionFailingTheHealthCheckIsDiscarded) {
    TempDir tmp;
    qs::pool::PoolSettings s;
    s.path = (tmp / "db").string();
    s.max_size = 2;
    // Temporary tables belong to one connection, so this check passes only while that connection
    // still has the table made in on_connect. Dropping it spoils the connection without touching
    // the database file.
    s.health_check = "SELECT 1 FROM temp.alive;";
    s.on_connect = [](qs::sqlite::Connection& c) { return c.exec("CREATE TEMP TABLE alive(x)"); };
    auto pool = qs::pool::ConnectionPool::build(s);
    ASSERT_TRUE(pool);
    {
        auto c = qs::pool::checkout(**pool);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->connection().exec("DROP TABLE temp.alive"));
    }
    auto c = qs::pool::checkout(**pool);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->connection().exec("SELECT 1 FROM temp.alive"));
    // One open connection although two are allowed: the failed one was closed and replaced, not
    // kept beside the new one.
    EXPECT_EQ((*pool)->open_count(), 1u);
    EXPECT_NE((*pool)->last_error()->find("no such table"), std::string::npos);
}

TEST(Pool, AFileThatCannotBeOpenedFailsTheBuild) {
    TempDir tmp;
    qs::pool::PoolSettings s;
    // SQLite can create a missing database file but not its missing parent directory, so no
    // attempt can succeed.
    s.path = (tmp / "missing-dir/db").string();
    s.connection_timeout = 300ms;
    auto pool = qs::pool::ConnectionPool::build(s);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), qs::StoreErrorKind::Pool);
    EXPECT_EQ(pool.error().debug_text(), "Pool(Error(Some(\"unable to open database file\")))");
}

TEST(Pool, ConnectionGivenBackInsideATransactionComesBackOutOfIt) {
    TempDir tmp;
    qs::pool::PoolSettings s;
    s.path = (tmp / "db").string();
    auto pool = qs::pool::ConnectionPool::build(s);
    ASSERT_TRUE(pool);
    {
        auto c = qs::pool::checkout(**pool);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->connection().exec("CREATE TABLE t(x)"));
        // The handle goes out of scope with this transaction open. The table was created before
        // BEGIN and is already committed, so it survives the rollback.
        ASSERT_TRUE(c->connection().exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));
    }
    auto c = qs::pool::checkout(**pool);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->connection().in_transaction());
    EXPECT_EQ(one<std::int64_t>(c->connection(), "SELECT count(*) FROM t"), 0);
    // SQLite refuses BEGIN inside a transaction, so success here confirms that none is left over.
    EXPECT_TRUE(c->connection().exec("BEGIN IMMEDIATE; ROLLBACK"));
    EXPECT_EQ((*pool)->open_count(), 1u);
}

TEST(Pool, WriteTransactionRollsBackABodyThatThrows) {
    TempDir tmp;
    auto store = qs::Store::open(tmp.path());
    ASSERT_TRUE(store);
    EXPECT_THROW(
        (void)qs::write_transaction(*store,
                                    [](qs::sqlite::Connection& c) -> qs::StoreResult<void> {
                                        EXPECT_TRUE(
                                            c.exec("INSERT INTO settings "
                                                   "VALUES('k','1')"));
                                        throw std::runtime_error("body failed");
                                    }),
        std::runtime_error);
    // The fault poisons the writer queue by design; the write connection itself must be clean.
    auto c = qs::pool::checkout(store->write_pool());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->connection().in_transaction());
    EXPECT_EQ(one<std::int64_t>(c->connection(), "SELECT count(*) FROM settings WHERE key='k'"), 0);
}

TEST(Pool, SweepClosesIdleConnectionsAndKeepsTheMinimum) {
    TempDir tmp;
    qs::pool::PoolSettings s;
    s.path = (tmp / "db").string();
    s.max_size = 3;
    s.idle_timeout = 1ms;
    auto pool = qs::pool::ConnectionPool::build(s);
    ASSERT_TRUE(pool);
    {
        // Holding all three at once forces three connections; taken one after another, they could
        // all be the same one.
        auto a = qs::pool::checkout(**pool);
        auto b = qs::pool::checkout(**pool);
        auto c = qs::pool::checkout(**pool);
        EXPECT_EQ((*pool)->open_count(), 3u);
    }
    std::this_thread::sleep_for(5ms);
    (*pool)->sweep();
    // The 5 ms pause exceeds the 1 ms idle limit for all three, yet one stays: the default
    // minimum, which these settings leave unchanged.
    EXPECT_EQ((*pool)->open_count(), 1u);
}

}  // namespace
