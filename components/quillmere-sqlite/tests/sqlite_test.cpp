#include "quillmere/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

namespace sq = quillmere::sqlite;

namespace {

sq::Connection in_memory() {
    auto c = sq::Connection::open(":memory:");
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

TEST(Sqlite, BindsAndReadsEveryKind) {
    auto db = in_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)"));
    auto changed = db.execute("INSERT INTO t VALUES(?1,?2,?3,?4,?5)", std::int64_t{-7}, 2.5,
                              std::string("héllo"), sq::Bytes{}, std::optional<std::int64_t>{});
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1);
    auto st = db.prepare("SELECT i, r, s, b, n, typeof(b) FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_int64(0), -7);
    EXPECT_EQ(*st->column_double(1), 2.5);
    EXPECT_EQ(*st->column_text(2), "héllo");
    EXPECT_TRUE(st->column_blob(3)->empty());
    EXPECT_EQ(*st->column_text(5), "blob");  // an empty blob is never NULL
    EXPECT_FALSE(st->column_optional_int64(4)->has_value());
    EXPECT_EQ(st->column_int64(4).error().condition, sq::Condition::ColumnType);
    EXPECT_EQ(st->column_int64(6).error().condition, sq::Condition::ColumnIndex);
    EXPECT_EQ(*st->column_index("TYPEOF(B)"), 5);
    EXPECT_EQ(st->column_index("nope").error().condition, sq::Condition::ColumnName);
    EXPECT_FALSE(*st->step());
}

// Terminated text is read in place: tokenizing it takes no copy of it. A NUL inside still
// keeps the whole text.
TEST(Sqlite, TerminatedTextIsReadInPlaceAndKeptWhole) {
    auto db = in_memory();
    ASSERT_TRUE(
        db.exec("CREATE VIRTUAL TABLE f USING fts5(body, content='');"
                "CREATE TABLE t(s TEXT)"));
    std::string large;
    while (large.size() < (1u << 20))
        large += "same ";
    const auto start = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    ASSERT_TRUE(db.execute("INSERT INTO f(rowid,body) VALUES(1,?1)", sq::TerminatedText{large}));
    EXPECT_LT(sqlite3_memory_highwater(0) - start, static_cast<sqlite3_int64>(large.size()));

    for (const std::string& text : {std::string("plain"), std::string(), std::string("a\0b", 3)}) {
        ASSERT_TRUE(db.exec("DELETE FROM t"));
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(?1)", sq::TerminatedText{text}));
        auto st = db.prepare("SELECT s FROM t");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(sqlite3_column_bytes(st->handle(), 0), static_cast<int>(text.size()));
    }
}

// A blob is written into the row in place, within the length it has.
TEST(Sqlite, WriteBlobFillsAZeroblobInPlace) {
    auto db = in_memory();
    ASSERT_TRUE(
        db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);"
                "INSERT INTO t VALUES(1,zeroblob(5))"));
    const sq::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(db.write_blob("t", "b", 1, hello));
    auto read = db.query_one<std::string>("SELECT CAST(b AS TEXT) FROM t WHERE id=1");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "hello");
    const sq::Bytes longer = {'t', 'o', 'o', ' ', 'l', 'o', 'n', 'g'};
    EXPECT_FALSE(db.write_blob("t", "b", 1, longer));
    EXPECT_FALSE(db.write_blob("t", "b", 2, hello));
    EXPECT_EQ(*db.query_one<std::string>("SELECT CAST(b AS TEXT) FROM t WHERE id=1"), "hello");
}

// A borrowed blob is stored as given (an empty one as a zero-length blob, not NULL) and is read
// back in place, whole or as its first bytes; a read past its end or of a missing row fails.
TEST(Sqlite, BorrowedBlobIsStoredAndReadBackInPlace) {
    auto db = in_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)"));
    const sq::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1,?1)", sq::BorrowedBlob{hello}));
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2,?1)", sq::BorrowedBlob{}));
    EXPECT_EQ(*db.query_one<std::string>("SELECT typeof(b)||length(b) FROM t WHERE id=2"), "blob0");

    sq::Bytes whole(5);
    ASSERT_TRUE(db.read_blob("t", "b", 1, whole));
    EXPECT_EQ(whole, hello);
    sq::Bytes start(2);
    ASSERT_TRUE(db.read_blob("t", "b", 1, start));
    EXPECT_EQ(start, (sq::Bytes{'h', 'e'}));
    sq::Bytes none;
    EXPECT_TRUE(db.read_blob("t", "b", 2, none));
    sq::Bytes longer(6);
    EXPECT_FALSE(db.read_blob("t", "b", 1, longer));
    EXPECT_FALSE(db.read_blob("t", "b", 3, whole));
}

// The change counter sums the rows every statement changed; a read changes nothing.
TEST(Sqlite, TotalChangesCountsEveryStatement) {
    auto db = in_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER)"));
    const auto before = db.total_changes();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1),(2);UPDATE t SET i=i+1"));
    ASSERT_TRUE(db.query_one<std::int64_t>("SELECT count(*) FROM t"));
    EXPECT_EQ(db.total_changes() - before, 4);
}

// A statement goes back to its connection reset and unbound; one in use is never handed out
// twice, and one that outlives its connection is still finalized cleanly.
TEST(Sqlite, StatementsAreReusedPerConnection) {
    auto db = in_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    const std::string read = "SELECT ?1, (SELECT count(*) FROM t)";
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* kept = nullptr;
    {
        auto st = db.prepare(read);
        ASSERT_TRUE(st);
        first = st->handle();
        ASSERT_TRUE(st->bind(1, std::int64_t{5}));
        ASSERT_TRUE(*st->step());  // left mid-result: giving it back must reset it
        auto busy = db.prepare(read);
        ASSERT_TRUE(busy);
        EXPECT_NE(busy->handle(), first);
        kept = busy->handle();  // given back first; the second copy of the text is finalized
    }
    auto again = db.prepare(read);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), kept);
    ASSERT_TRUE(*again->step());
    EXPECT_TRUE(again->is_null(0));  // the earlier binding is gone
    EXPECT_EQ(*again->column_int64(1), 0);
    again = {};
    // The statement kept idle must not hold a read open against a writer.
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    auto counted = db.query_one<std::int64_t>("SELECT count(*) FROM t");
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 1);
    // Schema changes recompile kept statements instead of failing them.
    ASSERT_TRUE(db.exec("DROP TABLE t; CREATE TABLE t(v, w)"));
    auto rebuilt = db.prepare(read);
    ASSERT_TRUE(rebuilt);
    ASSERT_TRUE(*rebuilt->step());
    EXPECT_EQ(*rebuilt->column_int64(1), 0);

    auto outliving = db.prepare("SELECT 1");
    ASSERT_TRUE(outliving);
    db.close();
}

TEST(Sqlite, LayerConditions) {
    auto db = in_memory();
    auto rows = db.execute("SELECT 1;");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().condition, sq::Condition::ReturnedRows);

    auto count = db.execute("SELECT ?1");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().condition, sq::Condition::ParameterCount);
    EXPECT_EQ(count.error().a, 0);
    EXPECT_EQ(count.error().b, 1);

    auto none = db.query_one<std::int64_t>("SELECT 1 WHERE 0");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_no_rows());

    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().condition, sq::Condition::Sqlite);
    EXPECT_EQ(bad.error().code, SQLITE_ERROR);
    EXPECT_FALSE(bad.error().is_busy());
    EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

    auto bad_utf8 = db.query_one<std::string>("SELECT CAST(x'ff' AS TEXT)");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().condition, sq::Condition::Utf8);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto db = in_memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
    {
        auto tx = sq::Transaction::begin(db, sq::TransactionKind::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT count(*) FROM t"), 0);
    {
        auto tx = sq::Transaction::begin(db, sq::TransactionKind::Exclusive);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT count(*) FROM t"), 1);
}

TEST(Sqlite, FailedCommitLeavesNoTransaction) {
    auto db = in_memory();
    ASSERT_TRUE(
        db.exec("PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    auto tx = sq::Transaction::begin(db, sq::TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO c VALUES(5)"));
    auto r = tx->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT count(*) FROM c"), 0);
}

TEST(Sqlite, BusyHandlerIsCalled) {
    char path[] = "/tmp/qm-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    const std::string file = std::string(path) + "/db";
    auto a = sq::Connection::open(file);
    auto b = sq::Connection::open(file);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES(1);"));
    int calls = 0;
    ASSERT_TRUE(b->set_busy_handler([&](int count) {
        EXPECT_EQ(count, calls);
        ++calls;
        if (calls == 3)
            (void)a->exec("COMMIT");
        return calls < 10;
    }));
    auto r = b->execute("INSERT INTO t VALUES(2)");
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(calls, 3);

    // A handler that gives up leaves the write failed as busy.
    ASSERT_TRUE(a->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(3);"));
    ASSERT_TRUE(b->set_busy_handler([](int) { return false; }));
    auto refused = b->execute("INSERT INTO t VALUES(4)");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_busy()) << refused.error().text();
    (void)a->exec("COMMIT");
    std::filesystem::remove_all(path);
}

}  // namespace
