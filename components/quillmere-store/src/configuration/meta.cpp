#include "quillmere/store/configuration.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::configuration {

StoreResult<ConfigurationMeta> read_meta(const Store& store) {
    auto r = store.reader();
    if (!r)
        return std::unexpected(r.error());
    auto stmt = sql::prepare(
        r->connection(),
        "SELECT device,enabled,directory,generation,state,last_exchange_at,detail FROM "
        "configuration_meta WHERE id=1");
    if (!stmt)
        return std::unexpected(stmt.error());
    auto row = sql::lift(stmt->step());
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(StoreError::sql(sqlite::Error::no_rows()));
    ConfigurationMeta m;
    auto device = sql::lift(stmt->column_text(0));
    auto enabled = sql::lift(stmt->column_bool(1));
    auto directory = sql::lift(stmt->column_optional_text(2));
    auto generation = sql::lift(stmt->column_int64(3));
    auto state = sql::lift(stmt->column_text(4));
    auto last = sql::lift(stmt->column_optional_int64(5));
    auto detail = sql::lift(stmt->column_optional_text(6));
    if (!device)
        return std::unexpected(device.error());
    if (!enabled)
        return std::unexpected(enabled.error());
    if (!directory)
        return std::unexpected(directory.error());
    if (!generation)
        return std::unexpected(generation.error());
    if (!state)
        return std::unexpected(state.error());
    if (!last)
        return std::unexpected(last.error());
    if (!detail)
        return std::unexpected(detail.error());
    m.device = std::move(*device);
    m.enabled = *enabled;
    m.directory = std::move(*directory);
    m.generation = *generation;
    m.state = std::move(*state);
    m.last_exchange_at = *last;
    m.detail = std::move(*detail);
    return m;
}

StoreResult<void> set_enabled(const Store& store, bool enabled,
                              std::optional<std::string> directory) {
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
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
    auto stmt = sql::prepare(
        r->connection(),
        "SELECT account_id FROM configuration_accounts c JOIN configuration_records r ON "
        "r.key='deleted/'||c.uuid WHERE c.account_id IS NOT NULL ORDER BY account_id");
    if (!stmt)
        return std::unexpected(stmt.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = sql::lift(stmt->step());
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return ids;
        auto id = sql::lift(stmt->column_int64(0));
        if (!id)
            return std::unexpected(id.error());
        ids.push_back(*id);
    }
}

}  // namespace quillmere::store::configuration
