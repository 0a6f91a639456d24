/*
 * Runs the typed query helpers against a small in-memory SQLite table and checks both the values
 * they map and the conditions they report on failure. Each test builds its own table, so nothing
 * carries over between tests. Successful reads are compared as typed values, while failed ones
 * pass through one helper that unwraps the store error to its SQL condition.
 */
#include <gtest/gtest.h>

#include "quillmere/store/sql.hpp"

namespace sq = quillmere::store::sqlite;
namespace sql = quillmere::store::sql;
using quillmere::store::StoreError;
using quillmere::store::StoreErrorKind;

namespace {

// Uses EXPECT because the ASSERT macros only work in functions returning void. Both NULLs matter:
// row 1 has no note, which an optional column reads as empty, and row 3 has no name, which a plain
// string column refuses.
sq::Connection table() {
    auto c = sq::Connection::open(":memory:");
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(
        c->exec("CREATE TABLE t(id INTEGER, name TEXT, note TEXT);"
                "INSERT INTO t VALUES(1,'a',NULL),(2,'b','x'),(3,NULL,'y')"));
    return std::move(*c);
}

sq::Condition condition(const StoreError& e) {
    EXPECT_TRUE(e.is(StoreErrorKind::Sql));
    return e.sql_error().condition;
}

TEST(SqlRows, ReadsAllOneAndOptionalRows) {
    auto c = table();
    auto ids = sql::query_all(c, "SELECT id FROM t WHERE id<?1 ORDER BY id",
                              sql::columns<std::int64_t>, std::int64_t{3});
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2}));

    auto pair =
        sql::query_single(c, "SELECT name,note FROM t WHERE id=?1",
                          sql::columns<std::string, std::optional<std::string>>, std::int64_t{1});
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, std::make_tuple(std::string("a"), std::optional<std::string>{}));

    auto none = sql::query_optional(c, "SELECT name FROM t WHERE id=?1", sql::columns<std::string>,
                                    std::int64_t{9});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The same absent id 9 is a success holding nothing for query_optional but a NoRows failure
    // here.
    auto missing = sql::query_single(c, "SELECT name FROM t WHERE id=?1", sql::columns<std::string>,
                                     std::int64_t{9});
    EXPECT_EQ(condition(missing.error()), sq::Condition::NoRows);
}

TEST(SqlRows, FailuresAreTheLayersOwnAndEndTheRead) {
    auto c = table();
    struct Case {
        const char* sql;
        sq::Condition expected;
    };
    // A NULL in a text column, a missing parameter, a statement that does not prepare.
    const Case cases[] = {
        {"SELECT name FROM t WHERE id>=?1 ORDER BY id", sq::Condition::ColumnType},
        {"SELECT name FROM t WHERE id=?1 OR id=?2", sq::Condition::ParameterCount},
        {"SELECT nope FROM t", sq::Condition::Sqlite},
    };
    for (const auto& k : cases) {
        // With 1 bound, the first statement yields 'a' and 'b' before the NULL name of row 3, and
        // the two good rows do not save the result.
        auto r = sql::query_all(c, k.sql, sql::columns<std::string>, std::int64_t{1});
        ASSERT_FALSE(r) << k.sql;
        EXPECT_EQ(condition(r.error()), k.expected) << k.sql;
    }

    // A named mapper keeps its first failure: the missing column, not the NULL after it.
    int mapped = 0;
    auto named = sql::query_all(c, "SELECT * FROM t ORDER BY id", [&](const sq::Statement& row) {
        ++mapped;
        sql::Row r(row);
        auto id = r.id("id");
        auto absent = r.get<std::string>("absent");
        auto name = r.get<std::string>("name");
        return r.finish(std::make_tuple(id, absent, name));
    });
    ASSERT_FALSE(named);
    EXPECT_EQ(condition(named.error()), sq::Condition::ColumnName);
    // One call for three rows: the failure on row 1 ends the read.
    EXPECT_EQ(mapped, 1);

    // A prepared statement runs again with new values.
    auto stmt = c.prepare("SELECT count(*) FROM t WHERE id>=?1");
    ASSERT_TRUE(stmt);
    for (std::int64_t from : {1, 3}) {
        ASSERT_TRUE(sql::bind(*stmt, from));
        auto n = sql::single_row(*stmt, sql::columns<std::int64_t>);
        ASSERT_TRUE(n);
        // Ids run from 1 to 3, so from=1 counts 4-1=3 rows and from=3 counts 4-3=1; a value left
        // bound from the first round would give 3 again.
        EXPECT_EQ(*n, 4 - from);
    }
}

}  // namespace
