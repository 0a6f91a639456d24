/*
 * Turns result rows of calendars, address books and task lists into records, and steps prepared
 * statements for these task lists and for folders and messages. Each converter reads its columns
 * through a sql::Row, which keeps a failure while the remaining reads go on, and `finish` then
 * gives either the record or that failure. Calendars and address books are read by column name,
 * task lists by position.
 */
#include "quillmere/store/rows/collection_rows.hpp"

#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::lib {

namespace {

contracts::identity::LocalId collection_id(std::int64_t value) {
    // Only called with values the Row has checked to be above 0.
    return *contracts::identity::LocalId::from_row_id(value > 0 ? value : 1);
}

}  // namespace

sqlite::Result<records::Calendar> calendar_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const auto account_id = r.id("account_id");
    const auto id = r.id("id");
    auto name = r.get<std::string>("name");
    auto colour = r.get<std::string>("colour");
    auto remote_id = r.get<std::string>("remote_id");
    auto remote_rev = r.get<std::optional<std::string>>("remote_rev");
    auto sync_token = r.get<std::optional<std::string>>("sync_token");
    const bool is_default = r.get<bool>("is_default");
    const bool can_write = r.get<bool>("can_write");
    const bool is_shared = r.get<bool>("is_shared");
    auto owner = r.get<std::optional<std::string>>("owner");
    // The same account id fills both the calendar's own field and its remote reference, so the two
    // cannot differ.
    const auto account = collection_id(account_id);
    return r.finish(records::Calendar{
        .id = collection_id(id),
        .account_id = account,
        .name = std::move(name),
        .colour = std::move(colour),
        .remote = {account, std::move(remote_id), std::move(remote_rev)},
        .sync_token = std::move(sync_token),
        .is_default = is_default,
        .can_write = can_write,
        .is_shared = is_shared,
        .owner = std::move(owner),
    });
}

// The account comes from the caller and goes into the remote reference; the row is not asked for
// it.
sqlite::Result<records::AddressBook> addressbook_from_row(const sqlite::Statement& row,
                                                          records::LocalId account_id) {
    sql::Row r(row);
    const auto id = r.id("id");
    auto name = r.get<std::string>("name");
    auto remote_id = r.get<std::string>("remote_id");
    auto remote_rev = r.get<std::optional<std::string>>("remote_rev");
    auto sync_token = r.get<std::optional<std::string>>("sync_token");
    const bool is_default = r.get<bool>("is_default");
    const bool can_write = r.get<bool>("can_write");
    const auto kind = r.get<std::string>("kind");
    return r.finish(records::AddressBook{
        .id = collection_id(id),
        .name = std::move(name),
        .remote = {account_id, std::move(remote_id), std::move(remote_rev)},
        .sync_token = std::move(sync_token),
        .is_default = is_default,
        .can_write = can_write,
        .kind = kind == "directory" ? records::AddressBookKind::Directory
                                    : records::AddressBookKind::Personal,
    });
}

sqlite::Result<records::TaskList> task_list_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    // Columns are taken by position, so the SELECT must give id, account_id, remote_id,
    // remote_rev, name, colour, can_write and sync_token in this order. Swapping two text columns,
    // such as name and colour, would go unnoticed.
    const auto account_id = r.get<std::int64_t>(1);
    // Reading by position brings no range check for ids, so it is done here: 0 and negative values
    // fail the row. The test of `ok` avoids a range error about a value that could not be read.
    if (r.ok() && account_id <= 0)
        r.fail(sqlite::Error::out_of_range(0, account_id));
    const auto id = r.get<std::int64_t>(0);
    if (r.ok() && id <= 0)
        r.fail(sqlite::Error::out_of_range(0, id));
    auto remote_id = r.get<std::string>(2);
    auto remote_rev = r.get<std::optional<std::string>>(3);
    auto name = r.get<std::string>(4);
    auto colour = r.get<std::string>(5);
    const bool can_write = r.get<bool>(6);
    auto sync_token = r.get<std::optional<std::string>>(7);
    const auto account = collection_id(account_id);
    return r.finish(records::TaskList{
        .id = collection_id(id),
        .account_id = account,
        .remote = {account, std::move(remote_id), std::move(remote_rev)},
        .name = std::move(name),
        .colour = std::move(colour),
        .can_write = can_write,
        .sync_token = std::move(sync_token),
    });
}

StoreResult<std::vector<records::TaskList>> query_task_list_rows(sqlite::Statement& statement) {
    return sql::all_rows(statement, task_list_from_row);
}

// This and the two functions below give no value when the statement has no row, which is distinct
// from an error in reading one.
StoreResult<std::optional<Folder>> next_folder_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, folder_from_row);
}

StoreResult<std::optional<Message>> next_message_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, message_from_row);
}

StoreResult<std::optional<MessageView>> next_message_view_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, message_view_from_row);
}

}  // namespace quillmere::store::lib
