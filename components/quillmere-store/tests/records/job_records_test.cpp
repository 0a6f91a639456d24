#include "quillmere/store/records/job_records.hpp"

#include <gtest/gtest.h>

#include "quillmere/store/outbox_queue.hpp"
#include "record_test_support.hpp"

namespace {

using namespace records_test;
namespace lib = quillmere::store::lib;
namespace rec = quillmere::store::records;

std::string state_of(std::string_view column) {
    auto state = lib::job_state_from_json("\"" + std::string(column) + "\"");
    if (!state)
        return state.error().text();
    return std::string(cj::Codec<rec::JobState>::enumeration.name_of(*state));
}

TEST(JobRecords, StatesAndKinds) {
    const std::string states =
        "expected one of `queued`, `running`, `paused`, `failed`, `done`, `cancelled`";
    EXPECT_EQ(state_of("running"), "running");
    EXPECT_EQ(state_of("\"running\""), "unknown variant ``, " + states + " at line 1 column 2");
    EXPECT_EQ(state_of(" running"),
              "unknown variant ` running`, " + states + " at line 1 column 10");
    EXPECT_EQ(*lib::job_state_to_json(rec::JobState::Done), R"("done")");
    EXPECT_EQ(lib::job_state_from_name("paused").value(), rec::JobState::Paused);
    EXPECT_EQ(lib::job_state_from_name("Paused").error().kind, cj::ErrorKind::UnknownVariant);

    const std::string kinds =
        "expected one of `CopyMessages`, `MoveMessages`, `CopyFolder`, `MoveFolder`, "
        "`CopyEvents`, `MoveEvents`, `CopyContacts`, `MoveContacts`, `Migrate`, `ImportFile`, "
        "`ExportFile`";
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {R"("CopyEvents")", "CopyEvents"},
        {R"({"CopyEvents":null})", "CopyEvents"},
        {R"("Migrate")", "Migrate"},
        {R"("CopyFolder")", "CopyFolder"},
        {R"("MoveContacts")", "MoveContacts"},
        {"CopyEvents", "expected value at line 1 column 1"},
        {R"("copyevents")", "unknown variant `copyevents`, " + kinds + " at line 1 column 12"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({"Migrate":null,"CopyEvents":null})", "expected value at line 1 column 15"},
        {R"({"Migrate":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto kind = lib::job_kind_from_json(c.text);
        EXPECT_EQ(kind ? std::string(cj::Codec<rec::JobKind>::enumeration.name_of(*kind))
                       : kind.error().to_string(),
                  c.outcome)
            << c.text;
    }
    auto name = lib::job_kind_from_name("MoveMessages");
    ASSERT_TRUE(name);
    EXPECT_EQ(cj::to_json(*name).size(), 14u);
}

TEST(JobRecords, Scope) {
    auto scope = rec::Scope::from_json(
        R"({"account_id":"7","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false,"x":{"y":[]}})");
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->account_id.value(), 7);
    auto array = rec::Scope::from_json(R"(["7",["1","2"],[],[],true])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->folder_ids.size(), 2u);
    EXPECT_TRUE(array->recursive);
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"account_id":"7","folder_ids":[],"calendar_ids":[],"addressbook_ids":[]})",
         "missing field `recursive` at line 1 column 73"},
        {R"({"account_id":7,"folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false})",
         "invalid type: integer `7`, expected a string at line 1 column 15"},
        {R"(["7",[],[],[]])",
         "invalid length 4, expected struct Scope with 5 elements at line 1 column 14"},
        {R"(["7",[],[],[],true] x)", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : cases) {
        auto read = rec::Scope::from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().condition, quillmere::store::sqlite::Condition::Conversion);
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
}

const std::string kMeta =
    R"({"received_at":"2024-05-01T09:30:00Z","flags":[false,false,false,false,false,false,false],"keywords":[]})";

std::string source_error(std::string_view text) {
    cj::Reader reader(text);
    auto source = rec::TransferSource::from_json(reader);
    if (!source)
        return source.error().to_string();
    return "subject=" + source->subject;
}

TEST(JobRecords, TransferSource) {
    const std::string body = R"("id":"1","remote":)" + kRef +
                             R"(,"folder_id":"2","size":10,"meta":)" + kMeta +
                             R"(,"importance":"High","categories":["3"],"followup_done":false)";
    EXPECT_EQ(source_error("{" + body + "}"), "subject=");
    EXPECT_EQ(source_error(R"({"subject":"s",)" + body + "}"), "subject=s");
    EXPECT_EQ(source_error(R"({"subject":null,)" + body + "}"),
              "invalid type: null, expected a string at line 1 column 15");
    EXPECT_EQ(source_error("{" + body.substr(0, body.rfind(',')) + "}"),
              "missing field `followup_done` at line 1 column 249");
    auto importance = [&](std::string_view name) {
        std::string text = "{" + body + "}";
        text.replace(text.find(R"("High")"), 6, name);
        return source_error(text);
    };
    EXPECT_EQ(importance(R"("Urgent")"),
              "unknown variant `Urgent`, expected one of `Low`, `Normal`, `High` at line 1 column "
              "231");
    EXPECT_EQ(importance(R"({"High":null})"), "subject=");
    EXPECT_EQ(importance(R"({"High":1})"),
              "invalid type: integer `1`, expected unit at line 1 column 232");
    EXPECT_EQ(importance("5"), "expected value at line 1 column 224");
    EXPECT_EQ(importance(R"({})"), "expected value at line 1 column 225");

    const std::string ten =
        R"(["s","1",)" + kRef + R"(,"2",10,null,)" + kMeta + R"(,"Low",[],null])";
    EXPECT_EQ(source_error(ten),
              "invalid length 10, expected struct TransferSource with 11 elements at line 1 "
              "column 193");
    EXPECT_EQ(source_error(ten.substr(0, ten.size() - 1) + ",true]"), "subject=s");
    EXPECT_EQ(
        source_error("[]"),
        "invalid length 1, expected struct TransferSource with 11 elements at line 1 column 2");
}

TEST(JobRecords, ChangeKindColumnKeepsItsQuotes) {
    namespace outbox = quillmere::store::outbox;
    for (std::size_t i = 0; i < outbox::kLocalChangeKindNames.size(); ++i) {
        const auto kind = static_cast<outbox::LocalChangeKind>(i);
        const std::string text = outbox::op_kind_to_json(kind);
        EXPECT_EQ(text, "\"" + std::string(outbox::kLocalChangeKindNames[i]) + "\"");
        EXPECT_EQ(outbox::op_kind_from_json(text).value(), kind);
    }
    EXPECT_EQ(outbox::op_kind_to_json(outbox::LocalChangeKind::SetFlags).size(), 10u);
    EXPECT_EQ(outbox::op_kind_from_json(" \"Send\" ").value(), outbox::LocalChangeKind::Send);
    EXPECT_EQ(outbox::op_kind_from_json(R"({"Send":null})").value(), outbox::LocalChangeKind::Send);
    EXPECT_FALSE(outbox::op_kind_from_json("Send"));
    EXPECT_FALSE(outbox::op_kind_from_json(R"("setflags")"));
}

}  // namespace
