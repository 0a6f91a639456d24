/*
 * Checks the reads over task lists, calendars, contacts and folders against rows that the tests
 * mostly write with plain SQL. The first listing of task lists also creates a built-in list for
 * the local account, so the order of rows and a second call both matter. The lookup test gives
 * rows in two accounts, or two tables, the same server id and expects the account and kind to
 * decide the answer. The last test steps a folder statement by hand and then shows how a calendar
 * listing fails on a row it can't convert.
 */
#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "quillmere/store/rows/collection_rows.hpp"
#include "quillmere/store/tasks.hpp"

namespace quillmere::store::testing {
namespace {

class Calendars : public CollabFixture {
  protected:
    // Reduces each list to "account:remote id", so one vector comparison covers content and order.
    // A failed listing is reported here and then yields an empty vector, which lets the caller's
    // own comparison run.
    std::vector<std::string> task_list_ids() {
        auto lists = tasks::list_task_lists(store());
        EXPECT_TRUE(lists.has_value()) << (lists ? "" : lists.error().debug_text());
        std::vector<std::string> out;
        for (const auto& l : lists.value_or(std::vector<records::TaskList>{}))
            out.push_back(fmt::format("{}:{}", l.account_id.value(), l.remote.remote_id));
        return out;
    }
};

TEST_F(Calendars, TaskListsOfAccountsNotBeingRemoved) {
    const auto gmail = server_account(AccountKind::Gmail, "g@example.test");
    sql(
        fmt::format("INSERT INTO task_lists(account_id,remote_id,name,can_write,sync_token) "
                    "VALUES({0},'b','B',1,'tok'),({0},'a','A',0,NULL)",
                    gmail));
    // By account, then id: Local Folders was made first.
    ASSERT_LT(local_, gmail);
    // The row 'b' was inserted before 'a', so b coming first shows that the order within an
    // account follows the row id and not the server id or name.
    const std::vector<std::string> expected = {fmt::format("{}:local-tasks", local_),
                                               fmt::format("{}:b", gmail),
                                               fmt::format("{}:a", gmail)};
    EXPECT_EQ(task_list_ids(), expected);
    EXPECT_EQ(task_list_ids(), expected);  // made once
    // Counts in the table itself, since a second built-in row hidden by the listing would not show
    // in the ids above.
    EXPECT_EQ(count("SELECT count(*) FROM task_lists WHERE remote_id='local-tasks'"), 1);
    auto lists = tasks::list_task_lists(store());
    ASSERT_TRUE(lists.has_value());
    const auto& mine = lists->front();
    EXPECT_EQ(mine.name, "My tasks");
    EXPECT_EQ(mine.colour, "#367ac4");
    EXPECT_TRUE(mine.can_write);
    // Index 1 is the list 'b', the one inserted with a sync token; index 0 is the local account's
    // own list.
    EXPECT_EQ((*lists)[1].sync_token, "tok");

    // The removal marker hides an account's task lists but not its calendars.
    const auto calendar = add_calendar(gmail, "primary");
    sql(fmt::format(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}','1')", gmail));
    // The marker's key ends in the account id, so the Gmail lists drop out together while the
    // local list stays.
    EXPECT_EQ(task_list_ids(), (std::vector<std::string>{fmt::format("{}:local-tasks", local_)}));
    auto calendars = calendars::list_calendars(store(), gmail);
    ASSERT_TRUE(calendars.has_value());
    ASSERT_EQ(calendars->size(), 1u);
    EXPECT_EQ(calendars->front().id.value(), calendar);
    EXPECT_EQ(calendars->front().remote.remote_id, "primary");
}

// Both calendars carry the same remote id, so a lookup that ignored the account could return the
// wrong row.
TEST_F(Calendars, LookupsAnswerTheirOwnAccount) {
    const auto a = server_account(AccountKind::Tarvexo, "a@example.test");
    const auto b = server_account(AccountKind::CalDav, "b@example.test");
    const auto in_a = add_calendar(a, "shared-id");
    const auto in_b = add_calendar(b, "shared-id");
    sql(fmt::format("UPDATE calendars SET sync_token='s-b' WHERE id={}", in_b));
    auto w = store().writer();
    ASSERT_TRUE(w.has_value());
    auto& c = w->connection();
    // The first star opens the result and the second the optional inside it: a missing row is an
    // empty optional and not an error.
    EXPECT_EQ(**calendars::id_by_remote_id(c, a, "shared-id"), in_a);
    auto found = calendars::find_by_remote_id(c, b, "shared-id");
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->first, in_b);
    EXPECT_EQ((*found)->second, "s-b");
    EXPECT_FALSE(calendars::find_by_remote_id(c, a, "other")->has_value());

    // Tasks and contacts by server id, through the closed list of table names.
    exec(c, fmt::format("INSERT INTO task_lists(id,account_id,remote_id,name) VALUES(7,{},'L','L')",
                        a));
    // The address book takes the same remote id 'L' and the same account as the task list, so the
    // kind alone decides between row 7 and row 8.
    exec(c, fmt::format("INSERT INTO addressbooks(id,account_id,name,remote_id,sync_token) "
                        "VALUES(8,{},'B','L','s8')",
                        a));
    // The refcount of 1 stands for the single contact added next, which the blob check after the
    // test will count as the holder.
    exec(c,
         "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) "
         "VALUES(zeroblob(32),1,1,1,0)");
    exec(c,
         "INSERT INTO contacts(id,addressbook_id,uid,remote_id,vcard_blob_hash) "
         "VALUES(9,8,'card-uid','r9',zeroblob(32))");
    using remote::CollaborationKind;
    auto list = remote::find_collaboration_collection(c, CollaborationKind::Tasks, a, "L");
    ASSERT_TRUE(list.has_value() && list->has_value());
    EXPECT_EQ((*list)->first, 7);
    // The task list was inserted without a sync token, and the NULL arrives as nullopt and not as
    // an empty string.
    EXPECT_EQ((*list)->second, std::nullopt);
    auto book = remote::find_collaboration_collection(c, CollaborationKind::Contacts, a, "L");
    ASSERT_TRUE(book.has_value() && book->has_value());
    EXPECT_EQ((*book)->first, 8);
    EXPECT_EQ((*book)->second, "s8");
    auto item = remote::find_collaboration_item(c, CollaborationKind::Contacts, 8, "r9");
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((*item)->id, 9);
    EXPECT_EQ((*item)->uid, "card-uid");
    EXPECT_EQ((*item)->digest, sqlite::Bytes(32, 0));
    // Here the item id 'r9' exists only as a contact, so asking for it as a task finds nothing.
    EXPECT_FALSE(
        remote::find_collaboration_item(c, CollaborationKind::Tasks, 7, "r9")->has_value());
    // Unlike the lookups above, a missing task is an error here, recognisable by its no-rows
    // condition.
    auto no_task = tasks::data_json_of(c, 1);
    ASSERT_FALSE(no_task.has_value());
    EXPECT_TRUE(no_task.error().sql_error().is_no_rows());
}

// Without Local Folders nothing is made.
class TaskListsWithoutLocal : public StoreFixture {};

// Starts from the plain store fixture, which never calls ensure_local_account here. The size of
// one shows that listing added no row of its own beside 'x'.
TEST_F(TaskListsWithoutLocal, NothingIsCreated) {
    const auto imap = create(imap_settings("i@example.test"));
    sql(fmt::format("INSERT INTO task_lists(account_id,remote_id,name) VALUES({},'x','X')", imap));
    auto lists = tasks::list_task_lists(store());
    ASSERT_TRUE(lists.has_value());
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().remote.remote_id, "x");
}

}  // namespace
}  // namespace quillmere::store::testing

namespace quillmere::store::testing {
namespace {

TEST_F(Calendars, SteppingThroughFolderRows) {
    auto r = store().reader();
    auto st = r->connection().prepare("SELECT * FROM folders WHERE account_id=?1 ORDER BY id");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(sql::bind(*st, local_).has_value());
    std::vector<std::string> names;
    // Three outcomes per step: an error stops the test, an empty optional marks the end of the
    // rows, and a folder is checked and kept.
    for (;;) {
        auto folder = lib::next_folder_row(*st);
        ASSERT_TRUE(folder.has_value()) << folder.error().debug_text();
        if (!*folder)
            break;
        EXPECT_EQ((*folder)->account_id.value(), local_);
        names.push_back((*folder)->name);
    }
    // The six folders come from creating the local account during set-up; this test adds none.
    EXPECT_EQ(names.size(), 6u);
    // A calendar row without a server id ends its account's listing.
    sql(fmt::format("INSERT INTO calendars(account_id,name,colour) VALUES({},'Bare','#000')",
                    local_));
    // The insert names no remote_id, so the column is NULL. The account's other calendar, made
    // during set-up, is not returned either: the result is an error as a whole.
    auto listed = calendars::list_calendars(store(), local_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().sql_error().condition, sqlite::Condition::ColumnType);
}

}  // namespace
}  // namespace quillmere::store::testing
