/*
 * Checks how single `messages` rows become `Message` and view values, and how the sidecar text and
 * its separate search document are loaded. The mapper tests need no tables: `row_sql` writes a
 * SELECT of literals, `read` runs it on an in-memory database, and the mapper under test turns the
 * one row into a value or an error. Each table entry states just its difference from a valid
 * default row, so a failure points at that column. The sidecar test does create tables, because
 * the loader queries them by message id.
 */
#include "quillmere/store/messages/message_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quillmere::store::testing {
namespace {

namespace sq = sqlite;
using ColumnChanges = std::map<std::string, std::string>;

// A hand-written messages row: every column as an SQL literal, then the case's changes
// (an empty literal drops the column).
std::string row_sql(const ColumnChanges& changes) {
    // These defaults must stay a row that both mappers accept, since the cases change a few
    // columns and rely on the rest. Several expectations repeat values from here: id 42, folder 3
    // and received_at 1700000000.
    ColumnChanges c = {
        {"id", "42"},
        {"account_id", "3"},
        {"blob_hash", "zeroblob(32)"},
        {"folder_id", "3"},
        {"remote_id", "'r-1'"},
        {"remote_rev", "NULL"},
        {"message_id", "NULL"},
        {"thread_id", "5"},
        {"size", "10"},
        {"received_at", "1700000000"},
        {"sent_at", "NULL"},
        {"from_json", "'[]'"},
        {"to_json", "'[]'"},
        {"cc_json", "'[]'"},
        {"bcc_json", "'[]'"},
        {"reply_to_json", "'[]'"},
        {"subject", "'s'"},
        {"snippet", "'p'"},
        {"seen", "0"},
        {"flagged", "0"},
        {"answered", "0"},
        {"forwarded", "0"},
        {"draft", "0"},
        {"deleted", "0"},
        {"junk", "0"},
        {"keywords_json", "'[]'"},
        {"importance", "0"},
        {"has_attachments", "0"},
        {"attachments_json", "'[]'"},
        {"body_cached", "1"},
        {"os_index_state", "NULL"},
        {"os_index_at", "NULL"},
        {"sidecar_json", "NULL"},
    };
    // A change may also introduce a column the defaults lack, such as `precise_received_at`,
    // `account_kind` or `display_folder_id`. That keeps "column absent" apart from "column is
    // NULL".
    for (const auto& [k, v] : changes)
        c[k] = v;
    std::string out = "SELECT ";
    bool first = true;
    // The map yields columns in alphabetical order, not in the order written above, so a mapper
    // can pass only by reading them by name.
    for (const auto& [k, v] : c) {
        if (v.empty())
            continue;
        out += (first ? "" : ",") + v + " AS " + k;
        first = false;
    }
    return out;
}

// Opens a fresh database for each call, so nothing carries over between cases. The result type
// follows from the mapper passed in.
template <class Map>
auto read(const ColumnChanges& changes, Map map) {
    auto c = sq::Connection::open(":memory:");
    EXPECT_TRUE(c);
    return sql::query_single(*c, row_sql(changes), map);
}

// An error of another kind than Sql is reported as `Sqlite`. The failing cases all name a more
// specific condition, so such an error cannot pass for the expected one.
sq::Condition condition(const StoreError& e) {
    return e.is(StoreErrorKind::Sql) ? e.sql_error().condition : sq::Condition::Sqlite;
}

using contracts::json::parse_rfc3339;
// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
UtcTime at(std::string_view text) {
    return *parse_rfc3339(text);
}
// Equals the default `received_at` of `row_sql`, with no milliseconds; change the two together.
const UtcTime kWhole = UtcTime{std::chrono::seconds{1700000000}};

// `error` is compared just when `check` is null; a case that reads successfully leaves it at its
// default.
struct Case {
    const char* name;
    ColumnChanges changes;
    std::function<void(const Message&)> check;  // null: the row fails
    sq::Condition error = sq::Condition::Sqlite;
};

TEST(MessageRows, MessageMapper) {
    // The first five cases fix the order of sources for the time. A precise column with a value
    // wins; one that is present but NULL gives the whole seconds even if the sidecar has a time;
    // without the column the sidecar's time is used, and failing that the whole seconds. So
    // 03:04:05.123 survives from the sidecar just when no precise column is selected.
    const Case cases[] = {
        {"precise column wins over the sidecar",
         {{"precise_received_at", "'2026-01-02T03:04:05.250Z'"},
          {"sidecar_json", "'{\"received_at\":\"2020-01-01T00:00:00Z\"}'"}},
         [](const Message& m) { EXPECT_EQ(m.received_at, at("2026-01-02T03:04:05.250Z")); }},
        {"precise column NULL: the whole seconds, not the sidecar",
         {{"precise_received_at", "NULL"},
          {"sidecar_json", "'{\"received_at\":\"2020-01-01T00:00:00Z\"}'"}},
         [](const Message& m) { EXPECT_EQ(m.received_at, kWhole); }},
        {"no precise column: sidecar milliseconds",
         {{"sidecar_json", "'{\"received_at\":\"2026-01-02T03:04:05.123Z\",\"discarded\":1}'"}},
         [](const Message& m) { EXPECT_EQ(m.received_at, at("2026-01-02T03:04:05.123Z")); }},
        {"sidecar without a time",
         {{"sidecar_json", "'{}'"}},
         [](const Message& m) { EXPECT_EQ(m.received_at, kWhole); }},
        {"sidecar as a one-element array",
         {{"sidecar_json", "'[null]'"}},
         [](const Message& m) { EXPECT_EQ(m.received_at, kWhole); }},
        {"sidecar that is not JSON",
         {{"sidecar_json", "'{oops'"}},
         nullptr,
         sq::Condition::Conversion},
        {"importance -1",
         {{"importance", "-1"}},
         [](const Message& m) { EXPECT_EQ(m.importance, Importance::Low); }},
        {"importance 0",
         {{"importance", "0"}},
         [](const Message& m) { EXPECT_EQ(m.importance, Importance::Normal); }},
        {"importance 1",
         {{"importance", "1"}},
         [](const Message& m) { EXPECT_EQ(m.importance, Importance::High); }},
        {"importance 7",
         {{"importance", "7"}},
         [](const Message& m) { EXPECT_EQ(m.importance, Importance::Normal); }},
        {"size 0", {{"size", "0"}}, [](const Message& m) { EXPECT_EQ(m.size, 0u); }},
        {"size -1", {{"size", "-1"}}, nullptr, sq::Condition::InvalidQuery},
        {"size NULL on a header-only row",
         {{"size", "NULL"}},
         [](const Message& m) { EXPECT_EQ(m.size, 0u); }},
        {"header-only server row",
         {{"blob_hash", "NULL"},
          {"thread_id", "NULL"},
          {"subject", "NULL"},
          {"snippet", "NULL"},
          {"to_json", "NULL"},
          {"attachments_json", "NULL"}},
         [](const Message& m) {
             // NULL hash and thread become empty optionals, while NULL text and lists become empty
             // values. The row also sets `snippet` to NULL, which must not make the read fail.
             EXPECT_FALSE(m.blob_hash);
             EXPECT_FALSE(m.thread_id);
             EXPECT_EQ(m.subject, "");
             EXPECT_TRUE(m.to.empty() && m.attachments.empty());
         }},
        {"blob of 31 bytes", {{"blob_hash", "zeroblob(31)"}}, nullptr, sq::Condition::InvalidQuery},
        {"id 0", {{"id", "0"}}, nullptr, sq::Condition::OutOfRange},
        {"thread 0", {{"thread_id", "0"}}, nullptr, sq::Condition::OutOfRange},
        {"NULL remote id of a server account: no reference",
         {{"remote_id", "NULL"}, {"account_kind", "'imap'"}},
         [](const Message& m) { EXPECT_FALSE(m.remote); }},
        {"NULL remote id of the Local account: its own id",
         {{"remote_id", "NULL"}, {"account_kind", "'local'"}},
         [](const Message& m) {
             // Stops before the dereference below if no reference was made. The expected "42" is
             // the default row id written as text.
             ASSERT_TRUE(m.remote);
             EXPECT_EQ(m.remote->remote_id, "42");
             EXPECT_FALSE(m.remote->remote_rev);
         }},
        {"display folder wins",
         {{"display_folder_id", "7"}},
         [](const Message& m) { EXPECT_EQ(m.folder_id.value(), 7); }},
        {"keywords as a sorted set",
         {{"keywords_json", "'[\"b\",\"a\",\"b\"]'"}},
         [](const Message& m) {
             // The input holds "b" twice and out of order; the set keeps one of each.
             EXPECT_EQ(m.keywords, (std::set<std::string>{"a", "b"}));
         }},
        {"os index state in another case",
         {{"os_index_state", "'Indexed'"}},
         nullptr,
         sq::Condition::InvalidQuery},
        {"missing column", {{"snippet", ""}}, nullptr, sq::Condition::ColumnName},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto m = read(k.changes, lib::message_from_row);
        // The ASSERT in either branch comes first because reading the value of a failed result, or
        // the error of a successful one, is undefined.
        if (k.check) {
            ASSERT_TRUE(m) << m.error().debug_text();
            k.check(*m);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(condition(m.error()), k.error);
        }
    }
}

// Unlike `message_from_row`, this mapper rejects a NULL size or subject with `ColumnType`, yet it
// works without a `blob_hash` column. Sharing one lenient reader between the two would break these
// cases.
TEST(MessageRows, ViewMapperIsStrict) {
    struct ViewCase {
        const char* name;
        ColumnChanges changes;
        bool reads;
        sq::Condition error = sq::Condition::Sqlite;
    };
    const ViewCase cases[] = {
        {"plain row", {}, true},
        {"size 0", {{"size", "0"}}, true},
        {"size -1", {{"size", "-1"}}, false, sq::Condition::InvalidQuery},
        {"size NULL", {{"size", "NULL"}}, false, sq::Condition::ColumnType},
        {"subject NULL", {{"subject", "NULL"}}, false, sq::Condition::ColumnType},
        {"no blob needed", {{"blob_hash", ""}}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto v = read(k.changes, lib::message_view_from_row);
        EXPECT_EQ(v.has_value(), k.reads);
        // A case that reads against expectation has been reported by the line above and holds no
        // error to inspect.
        if (!k.reads && !v) {
            EXPECT_EQ(condition(v.error()), k.error);
        }
    }
    // With a display folder of 7 over the row's own folder 3, the view must carry both: the shown
    // folder in `folder_id`, the stored one in `home_folder_id`.
    auto v = read({{"display_folder_id", "7"}, {"remote_id", "NULL"}, {"account_kind", "'local'"}},
                  lib::message_view_from_row);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->folder_id.value(), 7);
    EXPECT_EQ(v->home_folder_id.value(), 3);
    EXPECT_EQ(v->remote->remote_id, "42");
}

TEST(MessageRows, SidecarLoad) {
    struct SidecarCase {
        const char* sidecar;
        bool loads;
    };
    // Trailing blanks are accepted but trailing text is not, the `discarded` key is ignored, and a
    // repeated key is an error. In array form one null loads, while an empty array or six entries
    // do not.
    const SidecarCase cases[] = {
        {"NULL", true},
        {"'{}'", true},
        {"'{}   '", true},
        {"'{} x'", false},
        {"'{\"discarded\":true,\"received_at\":null}'", true},
        {"'[]'", false},
        {"'[null]'", true},
        {"'[null,null,null,null,null,null]'", false},
        {"'{\"received_at\":null,\"received_at\":null}'", false},
    };
    auto c = sq::Connection::open(":memory:");
    ASSERT_TRUE(c);
    // The second table stays empty during the loop, so a sidecar that loads there must come back
    // without a document.
    ASSERT_TRUE(c->exec(
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, sidecar_json TEXT);"
        "CREATE TABLE message_search_documents(message_id INTEGER PRIMARY KEY, subject TEXT,"
        "from_text TEXT, to_text TEXT, attachment_names TEXT, body BLOB)"));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sidecar);
        // The same connection serves all cases, so the old row goes first; otherwise the second
        // insert of id 1 would break the primary key.
        ASSERT_TRUE(c->exec(std::string("DELETE FROM messages;INSERT INTO messages VALUES(1,") +
                            k.sidecar + ")"));
        auto s = records::MessageSidecar::load(*c, 1);
        EXPECT_EQ(s.has_value(), k.loads);
        if (s)
            EXPECT_EQ(*s, records::MessageSidecar{});
        else
            EXPECT_TRUE(s.error().is(StoreErrorKind::Json));
    }
    // The document comes from its own table; one left in the text is not read.
    ASSERT_TRUE(c->exec(
        "DELETE FROM messages;INSERT INTO messages VALUES(1,'{\"received_at\":null,\"index\":"
        "{\"subject\":\"old\",\"from_text\":\"\",\"to_text\":\"\",\"body\":\"\","
        "\"attachment_names\":\"\"}}');"));
    auto textual = records::MessageSidecar::load(*c, 1);
    ASSERT_TRUE(textual);
    // The text does contain an "index" object with subject "old", and the load succeeds without
    // taking it over.
    EXPECT_FALSE(textual->index);
    ASSERT_TRUE(
        c->exec("INSERT INTO message_search_documents "
                "VALUES(1,'s','f','t','a',x'62'),(2,'x','','','','')"));
    auto kept = records::MessageSidecar::load(*c, 1);
    ASSERT_TRUE(kept);
    // The initializer lists the body before the attachment names, the table the other way round:
    // x'62' is the body "b" and 'a' the attachment name.
    EXPECT_EQ(kept->index, (records::SearchDocument{"s", "f", "t", "b", "a"}));
    // Id 2 has a document but no `messages` row, so the load must fail with `NoRows` instead of
    // returning the document alone.
    auto missing = records::MessageSidecar::load(*c, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(condition(missing.error()), sq::Condition::NoRows);
}

}  // namespace
}  // namespace quillmere::store::testing
