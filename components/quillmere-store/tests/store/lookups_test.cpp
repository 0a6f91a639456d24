// Statement layer, error texts, identifier sequences and single-statement lookups.
#include <gtest/gtest.h>

#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/search_terms.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"

namespace qs = quillmere::store;
using qs::testing::exec;
using qs::testing::one;
using qs::testing::TempDir;
using qs::testing::WriterFixture;

namespace {

using SqlLayer = WriterFixture;

TEST_F(SqlLayer, ExecutorConditions) {
    // An executor is meant for statements without a result, so a row coming back is an error and
    // not something to ignore.
    auto rows = qs::sql::execute_no_params(db(), "SELECT 1;");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().debug_text(), "Sql(ReturnedRows)");

    // ParameterCount gives the number of values passed, then the number the statement needs. No
    // value for one placeholder gives (0, 1), and the two calls below give (1, 0) and (1, 2), so
    // surplus values are refused like missing ones.
    auto none = qs::sql::execute_no_params(db(), "DELETE FROM settings WHERE key=?1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().debug_text(), "Sql(ParameterCount(0, 1))");
    auto one_for_none = qs::sql::execute_id_param(db(), "DELETE FROM settings", 1);
    EXPECT_EQ(one_for_none.error().debug_text(), "Sql(ParameterCount(1, 0))");
    auto one_for_two =
        qs::sql::execute_str_param(db(), "UPDATE settings SET value_json=?2 WHERE key=?1", "k");
    EXPECT_EQ(one_for_two.error().debug_text(), "Sql(ParameterCount(1, 2))");

    exec(db(), "INSERT INTO settings VALUES ('a','1'),('b','2')");
    // Two rows exist and the condition spares "a", so the result is the number of rows changed,
    // here 1.
    auto changed = qs::sql::execute_string_param(db(), "DELETE FROM settings WHERE key<>?1", "a");
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1);

    // An empty byte vector must be bound as a blob of length zero and not as NULL; typeof and
    // length below tell the two apart.
    const std::vector<qs::sqlite::Value> values = {qs::sqlite::Value::of(std::string("c")),
                                                   qs::sqlite::Value::of(qs::sqlite::Bytes{})};
    ASSERT_TRUE(qs::sql::execute_params(db(), "INSERT INTO settings VALUES (?1,?2)", values));
    EXPECT_EQ(one<std::string>(db(), "SELECT typeof(value_json) FROM settings WHERE key='c'"),
              "blob");
    EXPECT_EQ(one<std::int64_t>(db(), "SELECT length(value_json) FROM settings WHERE key='c'"), 0);
    ASSERT_TRUE(qs::sql::execute_blob_param(db(), "DELETE FROM settings WHERE value_json=?1",
                                            qs::sqlite::Bytes{}));
}

TEST_F(SqlLayer, ColumnsAndConversions) {
    auto st = qs::sql::prepare(db(), "SELECT 'stale' AS os_index_state, 70000 AS big");
    ASSERT_TRUE(st);
    // The statement has to stand on a row before column values can be read, so the step comes
    // before the conversions.
    ASSERT_TRUE(*st->step());
    // Names match without regard to case and indexes start at 0, so the two columns are 0 and 1
    // and index 2 is an error.
    EXPECT_EQ(*qs::sql::column_index(*st, "OS_Index_State"), 0);
    EXPECT_EQ(*qs::sql::column_name(*st, 1), "big");
    EXPECT_EQ(qs::sql::column_name(*st, 2).error().debug_text(), "Sql(ColumnIndex(2))");
    EXPECT_EQ(qs::sql::column_index(*st, "nope").error().debug_text(), "Sql(ColumnName(\"nope\"))");
    // The first star unwraps the result and the second the optional inside it, so a failed read
    // stays distinct from a column without a value.
    EXPECT_EQ(**qs::lib::os_index_state_column(*st), qs::lib::OsIndexState::Stale);
    // 70000 is above 65535, the largest 16-bit unsigned value. The error names the column index
    // and the value instead of cutting the number down.
    EXPECT_EQ(qs::lib::column_u16(*st, 1).error().debug_text(), "Sql(OutOfRange(1, 70000))");

    auto bad = qs::sql::prepare(db(), "SELECT 'half' AS os_index_state");
    ASSERT_TRUE(*bad->step());
    // A text that names no known state is an error, not an empty result.
    EXPECT_EQ(qs::lib::os_index_state_column(*bad).error().debug_text(), "Sql(InvalidQuery)");

    using namespace std::chrono;
    // Negative seconds count back from 1970, so -1 is the last second of 1969. The extreme 64-bit
    // values below lie far outside the calendar range and give no date.
    EXPECT_EQ(*qs::lib::datetime_from_unix(-1), sys_days{1969y / 12 / 31} + 23h + 59min + 59s);
    EXPECT_FALSE(qs::lib::datetime_from_unix(std::numeric_limits<std::int64_t>::max()));
    EXPECT_FALSE(qs::lib::naive_datetime_from_unix(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(qs::lib::integer_to_string(0), "0");
    // The largest unsigned 64-bit value would come out as -1 if it passed through a signed type.
    EXPECT_EQ(qs::lib::integer_to_string(18446744073709551615ull), "18446744073709551615");
}

// The foreign key is deferred, so SQLite accepts the orphan row 9 at the insert and objects at the
// commit with code 19, a constraint error. SQLite keeps the transaction open after such a failure,
// so commit has to roll back itself; otherwise the connection would return to its next user inside
// a stale transaction.
TEST_F(SqlLayer, FailedCommitLeavesNoTransaction) {
    exec(db(),
         "CREATE TEMP TABLE p(id INTEGER PRIMARY KEY);"
         "CREATE TEMP TABLE ch(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
    ASSERT_TRUE(qs::sql::begin_immediate(db()));
    exec(db(), "INSERT INTO ch VALUES (9)");
    auto r = qs::sql::commit(db());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sql_error().code, 19);
    EXPECT_FALSE(db().in_transaction());
}

TEST(StoreErrorText, EveryKind) {
    struct Case {
        qs::StoreError error;
        const char* single;
    };
    // Quotes and backslashes inside a message are escaped, and an absent pool message prints as
    // None while a present one is wrapped in Some.
    const Case cases[] = {
        {qs::StoreError::sql(qs::sqlite::Error::no_rows()), "Sql(NoRows)"},
        {qs::StoreError::io(qs::IoError::from_errno(2)),
         "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {qs::StoreError::pool(qs::PoolError{std::string("boom")}), "Pool(Error(Some(\"boom\")))"},
        {qs::StoreError::pool_timeout(qs::PoolError{}), "PoolTimeout(Error(None))"},
        {qs::StoreError::json("EOF while parsing a value at line 1 column 0"),
         "Json(\"EOF while parsing a value at line 1 column 0\")"},
        {qs::StoreError::not_found(), "NotFound"},
        {qs::StoreError::forbidden(), "Forbidden"},
        {qs::StoreError::unsupported("Remote calendar writes require durable synchronization"),
         "Unsupported(\"Remote calendar writes require durable synchronization\")"},
        {qs::StoreError::busy(), "Busy"},
        {qs::StoreError::conflict("Say \"hi\"\\"), "Conflict(\"Say \\\"hi\\\"\\\\\")"},
        {qs::StoreError::cache_limit(1048576), "CacheLimit { limit: 1048576 }"},
        {qs::StoreError::invalid("ID must be a positive SQLite row ID"),
         "Invalid(\"ID must be a positive SQLite row ID\")"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.error.debug_text(), k.single);
    // The true argument selects the form spread over several lines, with four spaces of indent and
    // a trailing comma. A kind without data, such as Busy, looks the same in both forms.
    EXPECT_EQ(qs::StoreError::cache_limit(5).debug_text(true), "CacheLimit {\n    limit: 5,\n}");
    EXPECT_EQ(qs::StoreError::invalid("x").debug_text(true), "Invalid(\n    \"x\",\n)");
    EXPECT_EQ(qs::StoreError::busy().debug_text(true), "Busy");
}

using Sequences = WriterFixture;

TEST_F(Sequences, HighMarkAndTableMaximum) {
    using qs::ids::IdSequence;
    // With an empty table and no stored mark the first id is 1, and that id is saved as the new
    // mark.
    EXPECT_EQ(*qs::ids::next_id(IdSequence::Events, db()), 1);
    EXPECT_EQ(one<std::string>(
                  db(), "SELECT value_json FROM settings WHERE key='internal.event_sequence'"),
              "1");

    exec(db(),
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(1,'local','','','','{}',1);"
         "INSERT INTO account_profiles(id,name,icon,colour) VALUES (40,'a','house','#E1190E');"
         "INSERT INTO settings VALUES ('internal.account_profile_sequence','55')");
    // The next id is one above the larger of stored mark and highest row. Here the mark 55 beats
    // row 40 and gives 56; after row 70 is added, 70 beats 56 and gives 71.
    EXPECT_EQ(*qs::ids::next_id(IdSequence::AccountProfiles, db()), 56);
    exec(db(),
         "INSERT INTO account_profiles(id,name,icon,colour) VALUES (70,'b','house','#E1190E')");
    EXPECT_EQ(*qs::ids::next_id(IdSequence::AccountProfiles, db()), 71);
    EXPECT_EQ(
        one<std::string>(
            db(), "SELECT value_json FROM settings WHERE key='internal.account_profile_sequence'"),
        "71");

    // Recording the high point before a delete keeps the id from coming back.
    exec(db(), "INSERT INTO calendars(id,account_id,name,colour) VALUES (12,1,'c','x')");
    // Reserving zero ids hands out none but stores the current maximum, 12. Without this step the
    // delete would empty the table and id 12 could be used again.
    EXPECT_EQ(*qs::ids::reserve_ids(IdSequence::Calendars, db(), 0), 12);
    exec(db(), "DELETE FROM calendars WHERE id=12");
    EXPECT_EQ(*qs::ids::next_id(IdSequence::Calendars, db()), 13);

    exec(db(), "INSERT INTO settings VALUES ('internal.task_sequence','10')");
    // From mark 10 a reservation of three covers 11, 12 and 13 and returns the last of them, so
    // the next single id is 14.
    EXPECT_EQ(*qs::ids::reserve_ids(IdSequence::Tasks, db(), 3), 13);
    EXPECT_EQ(*qs::ids::next_id(IdSequence::Tasks, db()), 14);
}

TEST_F(Sequences, Failures) {
    using qs::ids::IdSequence;
    exec(db(),
         "INSERT INTO settings VALUES ('internal.contact_sequence','9223372036854775807'),"
         "('internal.tasklist_sequence','4.0'),('internal.draft_sequence','-5')");
    // The mark is already the largest 64-bit value, so another id would overflow and is refused.
    // Reserving zero needs no new id and still returns the mark.
    auto exhausted = qs::ids::next_id(IdSequence::Contacts, db());
    EXPECT_EQ(exhausted.error().debug_text(), "Invalid(\"Local IDs exhausted\")");
    EXPECT_EQ(*qs::ids::reserve_ids(IdSequence::Contacts, db(), 0), 9223372036854775807);
    // A mark must be written as an integer: 4.0 is refused although it is whole, and the position
    // in the message points at its third character.
    auto fraction = qs::ids::next_id(IdSequence::TaskLists, db());
    ASSERT_FALSE(fraction);
    EXPECT_EQ(fraction.error().kind(), qs::StoreErrorKind::Json);
    EXPECT_EQ(fraction.error().json_error().message,
              "invalid type: floating point `4.0`, expected i64 at line 1 column 3");
    // A negative mark is below the table maximum (0), so the next id is still 1.
    EXPECT_EQ(*qs::ids::next_id(IdSequence::Messages, db()), 1);
}

using Lookups = WriterFixture;

TEST_F(Lookups, SingleStatements) {
    EXPECT_FALSE(*qs::settings::key_exists(db(), "k"));
    exec(db(), "INSERT INTO settings VALUES ('k','1')");
    EXPECT_TRUE(*qs::settings::key_exists(db(), "k"));

    auto a = *qs::content_cache::new_staging_id(db());
    auto b = *qs::content_cache::new_staging_id(db());
    // A staging id is 32 lower-case hex digits, and two calls in a row must differ.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);

    EXPECT_FALSE(*qs::content_cache::device_policy_exists(db()));
    exec(db(), "INSERT INTO mobile_device_policy VALUES (1,100)");
    EXPECT_TRUE(*qs::content_cache::device_policy_exists(db()));

    exec(db(),
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(3,'imap','','','','{}',1)");
    // An account without a policy row yields NoRows and no default number of days, so the caller
    // has to handle an account that has no policy yet.
    auto missing = qs::content_cache::account_mail_days(db(), 3);
    EXPECT_EQ(missing.error().debug_text(), "Sql(NoRows)");
    exec(db(), "INSERT INTO mobile_account_policy(account_id,mail_days) VALUES (3,90)");
    EXPECT_EQ(*qs::content_cache::account_mail_days(db(), 3), 90);
}

TEST(SearchTerms, SplitAndQuote) {
    struct Case {
        std::string text;
        std::vector<std::string> terms;
    };
    // Text is cut at whitespace, including U+00A0 and U+2003, and a tab followed by a blank makes
    // no empty term. Each term is put in double quotes with inner quotes doubled, so a lone quote
    // becomes four. Brackets and colons stay plain characters inside the quotes, and blank input
    // gives no terms. The first literal is split because c would otherwise be read as part of the
    // hex escape.
    const Case cases[] = {
        {"a\t b\xC2\xA0"
         "c",
         {"\"a\"", "\"b\"", "\"c\""}},
        {"5\"", {"\"5\"\"\""}},
        {"\"", {"\"\"\"\""}},
        {"caf\xC3\xA9 Zo\xE2\x80\x83x", {"\"caf\xC3\xA9\"", "\"Zo\"", "\"x\""}},
        {" \t ", {}},
        {"(a:b)", {"\"(a:b)\""}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(qs::lib::search_terms(k.text), k.terms) << k.text;
}

}  // namespace
