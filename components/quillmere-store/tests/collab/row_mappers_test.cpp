/*
 * Feeds hand-written SELECT rows to the functions that turn result rows into records, without
 * creating a table. A base row per record type maps as it stands, and a case replaces a few of its
 * columns and names either the failure expected or none. The text goes from select_of to map_one,
 * which runs it on an in-memory database and applies the mapper. Job items and task lists are read
 * by position instead, so their tests write the select out directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "../support/temp_dir.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/rows/collection_rows.hpp"
#include "quillmere/store/rows/event_rows.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::testing {
namespace {

using sqlite::Condition;
using Columns = std::vector<std::pair<std::string, std::string>>;

// A hand-written result row: each column an SQL literal under its name.
class HandRows : public ::testing::Test {
  protected:
    // A database in memory with no schema is enough, as the selects consist of literals. If
    // opening fails, the ASSERT ends SetUp and GoogleTest skips the test body, so db_ is not used
    // unopened.
    void SetUp() override {
        auto c = sqlite::Connection::open(":memory:");
        ASSERT_TRUE(c.has_value());
        db_ = std::move(*c);
    }
    // Builds text such as "SELECT 42 AS id,3 AS calendar_id". Literals are inserted as they are,
    // so a text value must bring its own SQL quotes. A change for a name that the base row lacks
    // has no effect.
    static std::string select_of(Columns base, const std::map<std::string, std::string>& changes) {
        std::string out = "SELECT ";
        for (auto& [name, literal] : base) {
            auto changed = changes.find(name);
            // "SELECT " is seven characters long, so a longer text means that a column has been
            // written and a comma is due.
            if (out.size() > 7)
                out += ',';
            out += (changed != changes.end() ? changed->second : literal) + " AS " + name;
        }
        return out;
    }
    // The mapper may be a plain function or a lambda, as long as it can be called with the
    // statement alone.
    template <class Map>
    auto map_one(const std::string& select, Map map) {
        return sql::query_single(db_, select, map);
    }
    sqlite::Connection db_;
};

// The smallest event that maps: the optional columns are NULL. The account_id must stay last,
// because the missing-column check in EventRows drops the final entry.
const Columns kEventRow = {{"id", "42"},
                           {"calendar_id", "3"},
                           {"remote_id", "NULL"},
                           {"remote_rev", "NULL"},
                           {"uid", "'u'"},
                           {"recurrence_id", "NULL"},
                           {"master_id", "NULL"},
                           {"ical_blob_hash", "zeroblob(32)"},
                           {"title", "NULL"},
                           {"description", "NULL"},
                           {"location", "NULL"},
                           {"start_utc", "0"},
                           {"end_utc", "60"},
                           {"all_day", "0"},
                           {"tz", "NULL"},
                           {"rrule", "NULL"},
                           {"rdates_json", "NULL"},
                           {"exdates_json", "NULL"},
                           {"organizer_json", "NULL"},
                           {"attendees_json", "NULL"},
                           {"my_partstat", "NULL"},
                           {"status", "NULL"},
                           {"transparency", "NULL"},
                           {"reminders_json", "NULL"},
                           {"meet_json", "NULL"},
                           {"attachments_json", "NULL"},
                           {"os_index_state", "NULL"},
                           {"os_index_at", "NULL"},
                           {"account_id", "5"}};

// One case: the columns that differ from the base row and the outcome. Without a condition the row
// must map.
struct RowCase {
    const char* name;
    std::map<std::string, std::string> changes;
    // The failure expected, with its details when they matter; none when the row maps.
    std::optional<Condition> condition;
    // Compared with the error's two numbers a and b. In the OutOfRange cases the second is the
    // refused value: calendar id -3 gives {0, -3}.
    std::optional<std::pair<std::int64_t, std::int64_t>> details;
};

TEST_F(HandRows, EventRows) {
    // Status and transparency are stored as JSON strings, so the literal needs double quotes
    // inside the SQL quotes. Blanks around the JSON are accepted; a bare word or a character after
    // the closing quote is not. The index state is a plain word instead, matched with its letter
    // case, and fails with InvalidQuery where broken JSON gives Conversion. Digests must be
    // exactly 32 bytes, and ids must be above 0.
    const std::vector<RowCase> cases = {
        {"NULL remote_id and list columns", {}, std::nullopt, std::nullopt},
        {"remote_rev", {{"remote_rev", "'7'"}}, std::nullopt, std::nullopt},
        {"start before 1970", {{"start_utc", "-1"}}, std::nullopt, std::nullopt},
        {"quoted status",
         {{"status", "'\"Cancelled\"'"}, {"transparency", "' \"Free\" '"}},
         std::nullopt,
         std::nullopt},
        {"bare status word", {{"status", "'Cancelled'"}}, Condition::Conversion, std::nullopt},
        {"status then a character",
         {{"status", "'\"Cancelled\" x'"}},
         Condition::Conversion,
         std::nullopt},
        {"one excluded date",
         {{"exdates_json", "'[\"2024-01-01T00:00:00Z\"]'"}},
         std::nullopt,
         std::nullopt},
        {"empty date lists",
         {{"rdates_json", "'[]'"}, {"exdates_json", "'[]'"}},
         std::nullopt,
         std::nullopt},
        {"index state in capitals",
         {{"os_index_state", "'Indexed'"}},
         Condition::InvalidQuery,
         std::nullopt},
        {"id 0", {{"id", "0"}}, Condition::OutOfRange, std::pair{0, 0}},
        {"calendar id -3", {{"calendar_id", "-3"}}, Condition::OutOfRange, std::pair{0, -3}},
        {"master id 0", {{"master_id", "0"}}, Condition::OutOfRange, std::pair{0, 0}},
        {"account id 0", {{"account_id", "0"}}, Condition::OutOfRange, std::pair{0, 0}},
        {"digest of 31 bytes",
         {{"ical_blob_hash", "zeroblob(31)"}},
         Condition::InvalidQuery,
         std::nullopt},
        {"digest of 33 bytes",
         {{"ical_blob_hash", "zeroblob(33)"}},
         Condition::InvalidQuery,
         std::nullopt},
        {"NULL digest", {{"ical_blob_hash", "NULL"}}, Condition::ColumnType, std::nullopt},
        {"NULL uid", {{"uid", "NULL"}}, Condition::ColumnType, std::nullopt},
        {"text all_day", {{"all_day", "'1'"}}, Condition::ColumnType, std::nullopt},
        {"attendee without role",
         {{"attendees_json", "'[{\"address\":{\"name\":\"A\",\"email\":\"a@x\"}}]'"}},
         Condition::Conversion,
         std::nullopt},
        {"a start no date holds",
         {{"start_utc", "9223372036854775807"}},
         Condition::OutOfRange,
         std::pair{0, std::numeric_limits<std::int64_t>::max()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = map_one(select_of(kEventRow, c.changes), lib::event_from_row);
        if (c.condition) {
            ASSERT_FALSE(event.has_value());
            const auto& e = event.error().sql_error();
            EXPECT_EQ(e.condition, *c.condition) << e.text();
            if (c.details) {
                EXPECT_EQ(e.a, c.details->first);
                EXPECT_EQ(e.b, c.details->second);
            }
            // The checks after this point are for rows that map; a refused row has no event to
            // look at.
            continue;
        }
        ASSERT_TRUE(event.has_value()) << event.error().debug_text();
        // Made a std::string because comparing two const char pointers with == would compare
        // addresses, not text.
        const std::string name = c.name;
        EXPECT_EQ(event->remote.account_id.value(), 5);
        if (name == "NULL remote_id and list columns") {
            // With no remote id stored, the row id 42 in decimal takes its place.
            EXPECT_EQ(event->remote.remote_id, "42");
            EXPECT_EQ(event->remote.remote_rev, std::nullopt);
            EXPECT_EQ(event->etag, std::nullopt);
            // A NULL status reads as Confirmed and a NULL transparency as Busy, while my_partstat
            // has no default and stays unset.
            EXPECT_EQ(event->status, records::EventStatus::Confirmed);
            EXPECT_EQ(event->transparency, records::Transparency::Busy);
            EXPECT_EQ(event->my_partstat, std::nullopt);
            EXPECT_TRUE(event->attendees.empty() && event->reminders.empty() &&
                        event->attachments.empty());
            EXPECT_EQ(event->title, "");
            EXPECT_EQ(event->recurrence, std::nullopt);
        } else if (name == "remote_rev") {
            EXPECT_EQ(event->remote.remote_rev, "7");
            // The one column remote_rev fills both the remote reference and the etag.
            EXPECT_EQ(event->etag, "7");
        } else if (name == "start before 1970") {
            EXPECT_EQ(event->start, contracts::json::UtcTime{std::chrono::seconds{-1}});
        } else if (name == "quoted status") {
            EXPECT_EQ(event->status, records::EventStatus::Cancelled);
            EXPECT_EQ(event->transparency, records::Transparency::Free);
        } else if (name == "one excluded date") {
            // A single excluded date is enough to give the event a recurrence, even with no rule
            // and no extra dates.
            ASSERT_TRUE(event->recurrence.has_value());
            EXPECT_EQ(event->recurrence->rrule, std::nullopt);
            EXPECT_TRUE(event->recurrence->rdates.empty());
            EXPECT_EQ(event->recurrence->exdates.size(), 1u);
        } else if (name == "empty date lists") {
            // Two empty lists count the same as two NULL columns: the event does not recur.
            EXPECT_EQ(event->recurrence, std::nullopt);
        }
    }

    // Columns are found by name whatever their letter case; a missing one is named.
    std::string upper = select_of(kEventRow, {});
    // The seven characters of " AS uid" are swapped for the same text with the name in capitals;
    // the value in front of them stays.
    upper.replace(upper.find(" AS uid"), 7, " AS UID");
    EXPECT_TRUE(map_one(upper, lib::event_from_row).has_value());
    // Leaves out the last column, account_id. The error must name it, so that a query that forgot
    // the column can be traced.
    Columns without_account(kEventRow.begin(), kEventRow.end() - 1);
    auto missing = map_one(select_of(without_account, {}), lib::event_from_row);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().sql_error().condition, Condition::ColumnName);
    EXPECT_EQ(missing.error().sql_error().message, "account_id");
}

// The smallest contact that maps, with NULL in the optional columns.
const Columns kContactRow = {{"id", "9"},
                             {"addressbook_id", "2"},
                             {"remote_id", "NULL"},
                             {"remote_rev", "NULL"},
                             {"uid", "'c'"},
                             {"vcard_blob_hash", "zeroblob(32)"},
                             {"display_name", "NULL"},
                             {"given", "NULL"},
                             {"family", "NULL"},
                             {"org", "NULL"},
                             {"title", "NULL"},
                             {"emails_json", "NULL"},
                             {"phones_json", "NULL"},
                             {"addresses_json", "NULL"},
                             {"photo_blob_hash", "NULL"},
                             {"notes", "NULL"},
                             {"account_id", "4"}};

TEST_F(HandRows, ContactRows) {
    // The JSON lists are read strictly: an entry without its label is refused, and so is one that
    // gives the label twice, where a lenient parser would keep one of the two. Both digests must
    // have their full length, though the photo's may be NULL.
    const std::vector<RowCase> cases = {
        {"NULL texts and lists", {}, std::nullopt, std::nullopt},
        {"one e-mail",
         {{"emails_json", "'[{\"label\":\"work\",\"value\":\"a@example.test\"}]'"}},
         std::nullopt,
         std::nullopt},
        {"entry without label",
         {{"emails_json", "'[{\"value\":\"a@example.test\"}]'"}},
         Condition::Conversion,
         std::nullopt},
        {"label twice",
         {{"phones_json", "'[{\"label\":\"a\",\"label\":\"b\",\"value\":\"1\"}]'"}},
         Condition::Conversion,
         std::nullopt},
        {"photo of 16 bytes",
         {{"photo_blob_hash", "zeroblob(16)"}},
         Condition::InvalidQuery,
         std::nullopt},
        {"card digest of 33 bytes",
         {{"vcard_blob_hash", "zeroblob(33)"}},
         Condition::InvalidQuery,
         std::nullopt},
        {"addressbook id -3", {{"addressbook_id", "-3"}}, Condition::OutOfRange, std::pair{0, -3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto contact = map_one(select_of(kContactRow, c.changes), lib::contact_from_row);
        if (c.condition) {
            ASSERT_FALSE(contact.has_value());
            const auto& e = contact.error().sql_error();
            EXPECT_EQ(e.condition, *c.condition) << e.text();
            if (c.details) {
                EXPECT_EQ(e.a, c.details->first);
                EXPECT_EQ(e.b, c.details->second);
            }
            continue;
        }
        ASSERT_TRUE(contact.has_value()) << contact.error().debug_text();
        // As with events, a NULL remote_id falls back to the row id, here 9.
        EXPECT_EQ(contact->remote.remote_id, "9");
        EXPECT_EQ(contact->remote.account_id.value(), 4);
        EXPECT_EQ(contact->display_name + contact->given + contact->family + contact->org +
                      contact->title + contact->notes,
                  "");
        EXPECT_EQ(contact->photo_blob_hash, std::nullopt);
        if (std::string(c.name) == "one e-mail") {
            EXPECT_EQ(contact->emails,
                      (std::vector<records::Labelled>{{"work", "a@example.test"}}));
        } else {
            EXPECT_TRUE(contact->emails.empty());
        }
    }
}

TEST_F(HandRows, CollectionRows) {
    // Values chosen so that columns read in each other's place would show: the calendar's id is 1
    // and its account 2, and is_default and can_write differ.
    const Columns calendar = {
        {"id", "1"},          {"account_id", "2"},    {"name", "'Cal'"},      {"colour", "'#fff'"},
        {"remote_id", "'r'"}, {"remote_rev", "NULL"}, {"sync_token", "NULL"}, {"is_default", "1"},
        {"can_write", "0"},   {"is_shared", "0"},     {"owner", "NULL"},      {"is_visible", "1"}};
    auto cal = map_one(select_of(calendar, {}), lib::calendar_from_row);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->remote, (records::RemoteRef{*records::LocalId::from_row_id(2), "r", {}}));
    EXPECT_TRUE(cal->is_default);
    EXPECT_FALSE(cal->can_write);
    // Calendars have no fallback to the row id: a NULL remote_id is refused here, though it is
    // accepted for events and contacts.
    auto no_remote = map_one(select_of(calendar, {{"remote_id", "NULL"}}), lib::calendar_from_row);
    ASSERT_FALSE(no_remote.has_value());
    EXPECT_EQ(no_remote.error().sql_error().condition, Condition::ColumnType);
    // For a wrong column type the error's first number is the column's position, counted from 0:
    // id, account_id, name, colour, remote_id.
    EXPECT_EQ(no_remote.error().sql_error().a, 4);  // the remote_id column

    // The row says account 99 while the mapper is told 7, so the check below shows which of the
    // two wins.
    const Columns book = {{"id", "3"},          {"account_id", "99"},  {"name", "'B'"},
                          {"remote_id", "'b'"}, {"remote_rev", "'e'"}, {"sync_token", "'t'"},
                          {"is_default", "0"},  {"can_write", "1"},    {"kind", "'Directory'"}};
    const auto listed = *records::LocalId::from_row_id(7);
    // Only the exact lower-case word gives Directory. The capitalised one becomes Personal without
    // an error, unlike the event index state, where a capital letter fails the row.
    for (const auto& [kind, expected] :
         std::vector<std::pair<std::string, records::AddressBookKind>>{
             {"'Directory'", records::AddressBookKind::Personal},
             {"'directory'", records::AddressBookKind::Directory},
             {"'personal'", records::AddressBookKind::Personal}}) {
        // The address book mapper also needs the account, so the lambda supplies it and leaves the
        // one-argument form that map_one calls.
        auto b = map_one(select_of(book, {{"kind", kind}}), [&](const sqlite::Statement& r) {
            return lib::addressbook_from_row(r, listed);
        });
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->kind, expected) << kind;
        EXPECT_EQ(b->remote.account_id, listed);  // the listed account, not the row's
    }

    // Task lists by position; the account read first.
    auto list = map_one("SELECT 1,0,'r',NULL,'n','#000',1,NULL", lib::task_list_from_row);
    // The 0 in the second column is refused as out of range; the other values are ones the mapper
    // could read.
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().sql_error().condition, Condition::OutOfRange);
    // The row stops after seven columns. The absent eighth is an error of its own and is not taken
    // for NULL.
    auto short_row = map_one("SELECT 1,2,'r',NULL,'n','#000',1", lib::task_list_from_row);
    ASSERT_FALSE(short_row.has_value());
    EXPECT_EQ(short_row.error().sql_error().condition, Condition::ColumnIndex);

    // Steppers: each row, then nothing.
    auto st = db_.prepare("SELECT * FROM (" + select_of(kEventRow, {}) + " UNION ALL " +
                          select_of(kEventRow, {{"id", "43"}}) + ") ORDER BY id");
    ASSERT_TRUE(st.has_value());
    // Each call steps the statement and maps the row it lands on. After the last row the call
    // still succeeds but holds no event, so the end of the rows can be told from a failure. The
    // ORDER BY fixes which row comes first, which UNION ALL by itself does not promise.
    EXPECT_EQ((*lib::next_event_row(*st))->id.value(), 42);
    EXPECT_EQ((*lib::next_event_row(*st))->id.value(), 43);
    EXPECT_FALSE(lib::next_event_row(*st)->has_value());
}

TEST_F(HandRows, JobItemRows) {
    records::TransferSource source{.subject = "s",
                                   .id = *records::LocalId::from_row_id(1),
                                   .remote = {*records::LocalId::from_row_id(1), "m1", {}},
                                   .folder_id = *records::LocalId::from_row_id(1),
                                   .size = 1,
                                   .cached = {},
                                   .meta = {},
                                   .importance = {},
                                   .categories = {},
                                   .followup_due = {},
                                   .followup_done = false};
    // The plan has two items, so 0 and 1 are valid seq values and 2 lies past its end.
    const std::vector<records::TransferSource> sources{source, source};
    const auto target = *records::LocalId::from_row_id(8);
    struct Case {
        const char* name;
        // The row is read by position, so the values must keep this order.
        std::string row;  // seq,state,fingerprint,target_remote_id,attempts,last_error,reason
        std::optional<Condition> condition;
        transfers::JobItemStep step = transfers::JobItemStep::Pending;
        bool failed = false;
        bool skipped = false;
    };
    using S = transfers::JobItemStep;
    // A failed or skipped item stores that word as its state and the step it had reached as its
    // reason: 'failed' with 'staged' gives step Staged and failed set. Without a reason the step
    // is unknown and the row is refused. For other states, such as 'verified', the state itself is
    // the step.
    const std::vector<Case> cases = {
        {"failed at staged", "0,'failed',NULL,NULL,2,'boom','staged'", std::nullopt, S::Staged,
         true},
        {"failed without reason", "0,'failed',NULL,NULL,2,'boom',NULL", Condition::InvalidQuery},
        {"skipped at done", "1,'skipped',zeroblob(32),'t1',0,NULL,'done'", std::nullopt, S::Done,
         false, true},
        {"verified", "1,'verified',zeroblob(32),'t1',1,NULL,NULL", std::nullopt, S::Verified},
        {"unknown state", "0,'moving',NULL,NULL,0,NULL,NULL", Condition::InvalidQuery},
        {"seq past the plan", "2,'pending',NULL,NULL,0,NULL,NULL", Condition::InvalidQuery},
        {"fingerprint of 31 bytes", "0,'staged',zeroblob(31),NULL,0,NULL,NULL",
         Condition::InvalidQuery},
        {"negative attempts", "0,'staged',NULL,NULL,-1,NULL,NULL", Condition::OutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = db_.prepare("SELECT " + c.row);
        ASSERT_TRUE(st.has_value());
        // The rows carry no source. It is looked up in the plan by seq, and the target account is
        // supplied by the caller, which is why both are passed along with the statement.
        auto items = transfers::job_items_from_rows(*st, sources, target);
        if (c.condition) {
            ASSERT_FALSE(items.has_value());
            EXPECT_EQ(items.error().sql_error().condition, *c.condition);
            continue;
        }
        ASSERT_TRUE(items.has_value()) << items.error().debug_text();
        ASSERT_EQ(items->size(), 1u);
        const auto& item = items->front();
        EXPECT_EQ(item.step, c.step);
        EXPECT_EQ(item.failed, c.failed);
        EXPECT_EQ(item.skipped, c.skipped);
        EXPECT_EQ(item.source, source);
        // The expectation is read off the case's own text: a fingerprint must be present exactly
        // when the row was written with a 32-byte one.
        EXPECT_EQ(item.fingerprint.has_value(), c.row.find("zeroblob(32)") != std::string::npos);
        if (item.target) {
            // The row gives just the remote id 't1'; the account 8 comes from the argument.
            EXPECT_EQ(*item.target, (records::RemoteRef{target, "t1", {}}));
        }
    }
    // WHERE 0 makes a select without rows. That yields an empty list, not an error.
    auto none = db_.prepare("SELECT 0,'pending',NULL,NULL,0,NULL,NULL WHERE 0");
    EXPECT_TRUE(transfers::job_items_from_rows(*none, sources, target)->empty());
}

}  // namespace
}  // namespace quillmere::store::testing
