#include "quillmere/core/lib/settings.hpp"

#include "quillmere/store/settings.hpp"

namespace quillmere::core::lib {

store::StoreResult<std::int64_t> upsert_setting(store::sqlite::Connection& writer,
                                                std::string_view key, std::string_view value_json) {
    return store::settings::write_value(writer, key, value_json);
}

}  // namespace quillmere::core::lib
