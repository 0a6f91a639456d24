#include <gtest/gtest.h>

#include "quillmere/core/lib/settings.hpp"
#include "tasks/temp_store.hpp"

namespace quillmere::core::lib {
namespace {

TEST(SettingsUpsert, InsertsThenReplacesOneRowAndCountsTheChange) {
    testing::TempStore temp("settings-upsert");
    auto writer = temp.store->writer();
    ASSERT_TRUE(writer);
    auto& connection = writer->connection();
    EXPECT_EQ(upsert_setting(connection, "internal.test.key", "\"first\"").value(), 1);
    EXPECT_EQ(upsert_setting(connection, "internal.test.key", "null").value(), 1);
    auto rows = connection.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM settings WHERE key='internal.test.key'");
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1);
    auto value = connection.query_one<std::string>("SELECT value_json FROM settings WHERE key=?1",
                                                   std::string_view("internal.test.key"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "null") << "JSON null is stored as its text, not as a missing row";
}

}  // namespace
}  // namespace quillmere::core::lib
