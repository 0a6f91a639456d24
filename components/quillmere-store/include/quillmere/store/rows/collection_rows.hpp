// Row mappers of `calendars`, `addressbooks` and `task_lists`. Named mappers find columns by
// name (ASCII case ignored); the task-list reader reads by position. The first failing column
// ends the mapping with its SQL layer error.
#pragma once

#include <cstdint>
#include <vector>

#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

// A `calendars` row; a NULL `remote_id` is the column-type condition.
sqlite::Result<records::Calendar> calendar_from_row(const sqlite::Statement& row);
// An `addressbooks` row of the listed account (the row's own account_id is not read).
sqlite::Result<records::AddressBook> addressbook_from_row(const sqlite::Statement& row,
                                                          records::LocalId account_id);
// One row of "SELECT id,account_id,remote_id,remote_rev,name,colour,can_write,sync_token ...".
sqlite::Result<records::TaskList> task_list_from_row(const sqlite::Statement& row);
// Every row of such a bound statement; the first failing row ends the listing.
StoreResult<std::vector<records::TaskList>> query_task_list_rows(sqlite::Statement& statement);

// Step a statement of folder or message rows by one row and map it with the store's mapper;
// the end of the rows gives no value.
StoreResult<std::optional<Folder>> next_folder_row(sqlite::Statement& statement);
StoreResult<std::optional<Message>> next_message_row(sqlite::Statement& statement);
StoreResult<std::optional<MessageView>> next_message_view_row(sqlite::Statement& statement);

}  // namespace quillmere::store::lib
