#include "quillmere/contracts/ipc/record_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::contracts::ipc {
namespace {

template <class T>
std::string outcome(const ArgResult<T>& result) {
    return result ? std::string("<read>") : result.error().text();
}

TEST(IpcRecordArguments, Selections) {
    Payload payload = Payload::from_text(
        R"({"source":"1","target":"2","selections":[{"key":"mail:INBOX","target":null},)"
        R"(["calendar:work",{"account_id":"2","remote_id":"cal-9","remote_rev":null}]]})");
    auto selections = arg_selections("migration_start", "selections", payload);
    ASSERT_TRUE(selections) << selections.error().text();
    ASSERT_EQ(selections->size(), 2u);
    EXPECT_EQ((*selections)[0].key, "mail:INBOX");
    EXPECT_FALSE((*selections)[0].target.has_value());
    EXPECT_EQ((*selections)[1].key, "calendar:work");
    ASSERT_TRUE((*selections)[1].target.has_value());
    EXPECT_EQ((*selections)[1].target->account_id.value(), 2);
    EXPECT_EQ((*selections)[1].target->remote_id, "cal-9");

    struct Row {
        const char* payload;
        const char* text;
    };
    const std::vector<Row> rows = {
        {R"({})",
         "invalid args `selections` for command `migration_start`: missing required key"},
        {R"({"selections":{"key":"mail:INBOX","target":null}})",
         "invalid args `selections` for command `migration_start`: invalid type, expected a "
         "sequence"},
        {R"({"selections":[{"target":null}]})",
         "invalid args `selections` for command `migration_start`: missing field `key`"},
        {R"({"selections":[{"key":"k","target":{"account_id":"0","remote_id":"r","remote_rev":null}}]})",
         "invalid args `selections` for command `migration_start`: ID must be a positive SQLite "
         "row ID"},
        {R"({"selections":[{"key":"private-folder-name","target":7}]})",
         "invalid args `selections` for command `migration_start`: invalid type, expected struct "
         "RemoteRef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.payload);
        EXPECT_EQ(outcome(arg_selections("migration_start", "selections",
                                         Payload::from_text(row.payload))),
                  row.text);
    }
    EXPECT_EQ(outcome(arg_selections("migration_start", "selections", Payload::raw())),
              "invalid args `selections` for command `migration_start`: command arguments must be "
              "a JSON object");
}

}  // namespace
}  // namespace quillmere::contracts::ipc
