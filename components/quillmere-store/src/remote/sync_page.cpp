/*
 * Keeps one resumable folder sync position per account as a JSON object in the settings table.
 * Saving checks the position against the folder's current owner and sync token in the same
 * transaction that writes it, while reading hands back what was stored without comparing it to the
 * folder. Clearing removes the record, after which a read gives no position.
 */
#include <fmt/format.h>

#include "quillmere/store/folders.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::remote {

namespace {

// The account id is part of the key, so accounts do not overwrite each other's positions: account
// 7 uses "internal.sync_page.7".
std::string position_key(std::int64_t account_id) {
    return fmt::format("internal.sync_page.{}", account_id);
}

}  // namespace

StoreResult<std::optional<SyncPagePosition>> sync_page_position(const Store& store,
                                                                std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    // A missing JSON member comes back from json_extract as NULL, hence the optional column types,
    // even for members that a usable position must have.
    auto row = sql::query_optional(
        reader->connection(),
        "SELECT json_extract(value_json,'$.folder'),json_extract(value_json,'$.expected'),"
        "json_extract(value_json,'$.listed_from'),json_extract(value_json,'$.cursor'),"
        "json_extract(value_json,'$.fresh') FROM settings WHERE key=?1",
        sql::columns<std::optional<std::int64_t>, std::optional<std::string>,
                     std::optional<std::string>, std::optional<std::string>,
                     std::optional<std::int64_t>>,
        position_key(account_id));
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<SyncPagePosition>{};
    // The names refer to the fields inside `row`, so the moves below take the strings out of it. A
    // NULL `expected` or `listed_from` is a valid part of a position and is passed on as no value.
    auto& [folder, expected, listed_from, cursor, fresh] = **row;
    // A record this code did not write is no position.
    if (!folder || !cursor || !fresh)
        return std::optional<SyncPagePosition>{};
    return SyncPagePosition{.folder_id = *folder,
                            .expected_token = std::move(expected),
                            .listed_from = std::move(listed_from),
                            .cursor = std::move(*cursor),
                            .fresh = *fresh != 0};
}

StoreResult<void> save_sync_page_position(const Store& store, std::int64_t account_id,
                                          const SyncPagePosition& position) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto folder = folders::server_folder_state(c, position.folder_id);
        if (!folder)
            return std::unexpected(folder.error());
        if (folder->account_id != account_id)
            return std::unexpected(StoreError::invalid("Folder sync crosses an account boundary"));
        // The token must still be the one this position was built on. If another writer has
        // changed it, the save ends in a conflict and the stored position stays as it was.
        if (folder->sync_token != position.expected_token)
            return std::unexpected(StoreError::conflict("Folder sync token changed"));
        // A later save for the same account replaces the earlier one, even when it is for another
        // folder. `fresh` is stored as 1 or 0 and read back as a number that is not 0.
        auto r = sql::execute(c,
                              "INSERT OR REPLACE INTO settings(key,value_json) VALUES(?1,"
                              "json_object('folder',?2,'expected',?3,'listed_from',?4,'cursor',?5,"
                              "'fresh',?6))",
                              position_key(account_id), position.folder_id, position.expected_token,
                              position.listed_from, position.cursor,
                              std::int64_t{position.fresh ? 1 : 0});
        if (!r)
            return std::unexpected(r.error());
        return {};
    });
}

StoreResult<void> clear_sync_page_position(const Store& store, std::int64_t account_id) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // Deleting a key that is not there is no error in SQLite, so clearing twice succeeds.
        auto r = sql::execute(c, "DELETE FROM settings WHERE key=?1", position_key(account_id));
        if (!r)
            return std::unexpected(r.error());
        return {};
    });
}

}  // namespace quillmere::store::remote
