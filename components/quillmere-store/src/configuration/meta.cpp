/*
 * Reads and switches row id=1 of configuration_meta, and lists accounts whose deletion is recorded
 * while they are still bound here. Reads go through a store reader and the switch through a
 * writer; an error from opening either is returned before the statement runs.
 */
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::configuration {

StoreResult<ConfigurationMeta> read_meta(const Store& store) {
    auto r = store.reader();
    if (!r)
        return std::unexpected(r.error());
    return sql::query_single(
        r->connection(),
        "SELECT device,enabled,directory,generation,state,last_exchange_at,detail FROM "
        "configuration_meta WHERE id=1",
        [](const sqlite::Statement& row) -> sqlite::Result<ConfigurationMeta> {
            // Columns are matched by position, so the SELECT list, this type list and the
            // structured binding below must keep the same order.
            auto read =
                sql::columns<std::string, bool, std::optional<std::string>, std::int64_t,
                             std::string, std::optional<std::int64_t>, std::optional<std::string>>(
                    row);
            if (!read)
                return std::unexpected(std::move(read.error()));
            auto& [device, enabled, directory, generation, state, last, detail] = *read;
            ConfigurationMeta m;
            m.device = std::move(device);
            m.enabled = enabled;
            m.directory = std::move(directory);
            m.generation = generation;
            m.state = std::move(state);
            m.last_exchange_at = last;
            m.detail = std::move(detail);
            return m;
        });
}

StoreResult<void> set_enabled(const Store& store, bool enabled,
                              std::optional<std::string> directory) {
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    // A null directory keeps the stored one through coalesce, so this call cannot clear it. The
    // generation rises on each call, say from 4 to 5, even when enabled stays the same.
    auto r = sql::execute(
        w->connection(),
        "UPDATE configuration_meta SET enabled=?1,directory=coalesce(?2,directory),generation="
        "generation+1,state=?3,detail=NULL WHERE id=1",
        std::int64_t{enabled ? 1 : 0}, directory, std::string(enabled ? "waiting" : "off"));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

StoreResult<std::vector<std::int64_t>> accounts_removed_elsewhere(const Store& store) {
    auto r = store.reader();
    if (!r)
        return std::unexpected(r.error());
    // The join finds a record keyed 'deleted/' plus the account's uuid; rows whose account_id is
    // already null are left out.
    return sql::query_all(
        r->connection(),
        "SELECT account_id FROM configuration_accounts c JOIN configuration_records r ON "
        "r.key='deleted/'||c.uuid WHERE c.account_id IS NOT NULL ORDER BY account_id",
        sql::columns<std::int64_t>);
}

}  // namespace quillmere::store::configuration
