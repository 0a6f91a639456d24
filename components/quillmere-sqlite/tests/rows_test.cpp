/*
 * Runs the typed row helpers against a three-row in-memory table and checks which rows they
 * return, which error they report and how many rows they map before stopping. CallerError plays a
 * caller with its own error type: layer errors must arrive wrapped in it through ErrorFrom, while
 * errors from a mapper must pass through unchanged. Each test builds its own table, so they share
 * no state.
 */
#include "quillmere/sqlite/rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quillmere::sqlite {

namespace {

// A caller's own error: a failure of the layer, or one of the caller's mappers.
struct CallerError {
    std::variant<Error, std::string> cause;
};

}  // namespace

// Turns a layer Error into CallerError for the query helpers, and has to be declared before the
// first call that names CallerError.
template <>
struct ErrorFrom<CallerError> {
    static CallerError from(Error e) { return CallerError{std::move(e)}; }
};

namespace {

// The NULLs matter to the tests: row 1 has no note and row 3 has no name.
Connection table() {
    auto c = Connection::open(":memory:");
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(
        c->exec("CREATE TABLE t(id INTEGER, name TEXT, note TEXT);"
                "INSERT INTO t VALUES(1,'a',NULL),(2,'b','x'),(3,NULL,'y')"));
    return std::move(*c);
}

// The fallback only avoids a null dereference; the expectation above it has already failed the
// test.
Condition condition(const CallerError& e) {
    const auto* layer = std::get_if<Error>(&e.cause);
    EXPECT_NE(layer, nullptr);
    return layer ? layer->condition : Condition::Sqlite;
}

TEST(Rows, ReadsAllOneAndOptionalRows) {
    auto c = table();
    auto ids = query_all(c, "SELECT id FROM t WHERE id<?1 ORDER BY id", columns<std::int64_t>,
                         std::int64_t{3});
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2}));

    auto pair = query_single<CallerError>(c, "SELECT name,note FROM t WHERE id=?1",
                                          columns<std::string, std::optional<std::string>>,
                                          std::int64_t{1});
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, std::make_tuple(std::string("a"), std::optional<std::string>{}));

    // The same empty result is a success holding nothing for query_optional, but a NoRows error
    // for query_single.
    auto none = query_optional<CallerError>(c, "SELECT name FROM t WHERE id=?1",
                                            columns<std::string>, std::int64_t{9});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto missing = query_single<CallerError>(c, "SELECT name FROM t WHERE id=?1",
                                             columns<std::string>, std::int64_t{9});
    ASSERT_FALSE(missing);
    EXPECT_EQ(condition(missing.error()), Condition::NoRows);
    // Without a template argument the error is the layer's own Error.
    auto plain =
        query_single(c, "SELECT name FROM t WHERE id=?1", columns<std::string>, std::int64_t{9});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().is_no_rows());
}

TEST(Rows, FailuresReachTheCallersErrorAndEndTheRead) {
    auto c = table();
    struct Case {
        const char* sql;
        Condition expected;
    };
    // A NULL in a text column, a missing parameter, a statement that does not prepare.
    const Case cases[] = {
        {"SELECT name FROM t WHERE id>=?1 ORDER BY id", Condition::ColumnType},
        {"SELECT name FROM t WHERE id=?1 OR id=?2", Condition::ParameterCount},
        {"SELECT nope FROM t", Condition::Sqlite},
    };
    // Each query is given the single value 1. The first maps rows 1 and 2 before the NULL name in
    // row 3 fails; the second needs two values; the third fails before a value could be bound.
    for (const auto& k : cases) {
        auto r = query_all<CallerError>(c, k.sql, columns<std::string>, std::int64_t{1});
        ASSERT_FALSE(r) << k.sql;
        EXPECT_EQ(condition(r.error()), k.expected) << k.sql;
    }

    // A named mapper keeps its first failure: the missing column, not the NULL after it.
    int mapped = 0;
    auto named = query_all<CallerError>(c, "SELECT * FROM t ORDER BY id", [&](const Statement& s) {
        ++mapped;
        Row r(s);
        auto id = r.id("id");
        auto absent = r.get<std::string>("absent");
        auto name = r.get<std::string>("name");
        return r.finish(std::make_tuple(id, absent, name));
    });
    ASSERT_FALSE(named);
    EXPECT_EQ(condition(named.error()), Condition::ColumnName);
    // One call although three rows match: the failure in the first row ends the read.
    EXPECT_EQ(mapped, 1);

    // A mapper's own error arrives unchanged and stops at the row that gave it.
    mapped = 0;
    auto refused =
        query_all<CallerError>(c, "SELECT id FROM t ORDER BY id",
                               [&](const Statement& s) -> std::expected<std::int64_t, CallerError> {
                                   ++mapped;
                                   auto id = s.column_int64(0);
                                   if (id && *id == 2)
                                       return std::unexpected(CallerError{std::string("two")});
                                   return id ? std::expected<std::int64_t, CallerError>(*id)
                                             : std::unexpected(CallerError{id.error()});
                               });
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<std::string>(refused.error().cause), "two");
    // Row 1 is accepted, row 2 refused, and row 3 never reaches the mapper.
    EXPECT_EQ(mapped, 2);

    // A prepared statement runs again with new values.
    auto stmt = c.prepare("SELECT count(*) FROM t WHERE id>=?1");
    ASSERT_TRUE(stmt);
    for (std::int64_t from : {1, 3}) {
        ASSERT_TRUE(bind<CallerError>(*stmt, from));
        auto n = single_row<CallerError>(*stmt, columns<std::int64_t>);
        ASSERT_TRUE(n);
        // With ids 1 to 3, starting from 1 counts 3 rows and from 3 counts 1.
        EXPECT_EQ(*n, 4 - from);
    }
}

}  // namespace
}  // namespace quillmere::sqlite
