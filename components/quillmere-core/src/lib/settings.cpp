#include "quillmere/core/lib/settings.hpp"

namespace quillmere::core::lib {

store::StoreResult<std::int64_t> upsert_setting(store::sqlite::Connection& writer,
                                                std::string_view key, std::string_view value_json) {
    auto done = writer.execute(
        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json",
        key, value_json);
    if (!done)
        return std::unexpected(store::StoreError::sql(std::move(done.error())));
    return *done;
}

}  // namespace quillmere::core::lib
