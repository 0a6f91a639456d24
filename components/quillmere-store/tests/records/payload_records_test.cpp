#include <gtest/gtest.h>

#include "quillmere/store/json_members.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "record_test_support.hpp"

namespace {

using namespace records_test;
namespace lib = quillmere::store::lib;
namespace rec = quillmere::store::records;

struct Row {
    std::string text;
    std::string outcome;  // the canonical text, or "error: " and the message
};

template <class T>
void check_rows(std::span<const Row> rows) {
    for (const auto& row : rows)
        EXPECT_EQ(rewrite<T>(row.text), row.outcome) << row.text;
}

TEST(MessageRecords, AddressKeywordAndAttachmentColumns) {
    auto addresses = lib::addresses_from_json(R"([{"email":"a@x"},["N","b@x"]])");
    ASSERT_TRUE(addresses);
    EXPECT_EQ(cj::to_json(*addresses),
              R"([{"name":null,"email":"a@x"},{"name":"N","email":"b@x"}])");
    struct Column {
        std::string text;
        std::string error;
    };
    const Column bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {R"([{"name":"n"}])", "missing field `email` at line 1 column 13"},
        {"[[null]]",
         "invalid length 1, expected struct Address with 2 elements at line 1 column 7"},
    };
    for (const auto& c : bad) {
        auto read = lib::addresses_from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().condition, quillmere::store::sqlite::Condition::Conversion);
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
    EXPECT_TRUE(lib::addresses_from_json("[]")->empty());

    auto keywords = lib::keywords_from_json(R"(["Work","$seen","work","Work"])");
    ASSERT_TRUE(keywords);
    EXPECT_EQ(std::vector<std::string>(keywords->begin(), keywords->end()),
              (std::vector<std::string>{"$seen", "Work", "work"}));

    const std::string blob31 = digest_text(31);
    auto attachments = lib::attachments_from_json(
        R"([{"part_id":"2","mime_type":"text/plain","size":5,"x":[[{}]]},["3",null,"a/b",1,null,null]])");
    ASSERT_TRUE(attachments);
    EXPECT_EQ(
        *lib::attachments_to_json(*attachments),
        R"([{"part_id":"2","filename":null,"mime_type":"text/plain","size":5,"content_id":null,"blob_ref":null},)"
        R"({"part_id":"3","filename":null,"mime_type":"a/b","size":1,"content_id":null,"blob_ref":null}])");
    EXPECT_FALSE(lib::attachments_from_json(
        R"([{"part_id":"2","mime_type":"t","size":5,"blob_ref":)" + blob31 + "}]"));
    EXPECT_EQ(
        lib::attachments_from_json(R"([["2",null,"t",5,null]])").error().text(),
        "invalid length 5, expected struct AttachmentMeta with 6 elements at line 1 column 22");
    EXPECT_EQ(lib::attachments_from_json(R"([{"part_id":"2","size":5}])").error().text(),
              "missing field `mime_type` at line 1 column 25");
    EXPECT_EQ(lib::attachments_from_json(R"([{"size":5,"size":5}])").error().text(),
              "duplicate field `size` at line 1 column 17");

    const std::vector<rec::Labelled> labelled = {{"work", "a@x"}, {"home", "b\n"}};
    EXPECT_EQ(*lib::labelled_list_to_json(labelled),
              R"([{"label":"work","value":"a@x"},{"label":"home","value":"b\n"}])");
    EXPECT_EQ(*lib::labelled_list_to_json({}), "[]");
}

TEST(MessageRecords, SidecarAndDraftState) {
    const Row rows[] = {
        {R"({"received_at":"2024-05-01T09:30:00Z","index":null,"discarded":true})",
         R"({"received_at":"2024-05-01T09:30:00Z"})"},
        {R"({"index":["s","f","t","b","a"],"draft":{"version":2,"revision":4294967295},"submission":"7","sent_submission":"8"})",
         R"({"received_at":null,"index":{"subject":"s","from_text":"f","to_text":"t","body":"b","attachment_names":"a"},"draft":{"version":2,"revision":4294967295},"submission":"7","sent_submission":"8"})"},
        {R"({"draft":{"version":1,"revision":1,"x":0}})",
         "error: unknown field `x`, expected `version` or `revision` at line 1 column 38"},
        {R"({"draft":{"version":1}})", "error: missing field `revision` at line 1 column 22"},
        {R"({"draft":{"version":1,"revision":4294967296}})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
    };
    check_rows<rec::MessageSidecar>(rows);
}

TEST(OutboxPayloads, SmallPayloads) {
    const Row discard[] = {
        {R"({"version":2,"draft_id":"7"})", R"({"version":2,"draft_id":"7"})"},
        {R"({"version":2})", "error: missing field `draft_id` at line 1 column 13"},
        {R"({"version":2,"draft_id":7})",
         "error: invalid type: integer `7`, expected a string at line 1 column 25"},
        {R"({"version":2,"draft_id":"7","x":1})",
         "error: unknown field `x`, expected `version` or `draft_id` at line 1 column 31"},
        {"[2]",
         "error: invalid length 1, expected struct DraftDiscardPayload with 2 elements at line 1 "
         "column 3"},
    };
    check_rows<rec::DraftDiscardPayload>(discard);

    const std::string patch = R"({"seen":true})";
    const std::string patch_out =
        R"({"seen":true,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null})";
    const Row flags[] = {
        {R"({"version":1,"messages":[)" + kRef + R"(],"patch":)" + patch + "}",
         R"({"version":1,"messages":[)" + kRef + R"(],"patch":)" + patch_out + "}"},
        {R"({"version":2,"messages":[],"drafts":["5"],"patch":{}})",
         R"({"version":2,"messages":[],"drafts":["5"],"patch":{"seen":null,"flagged":null,"answered":null,"forwarded":null,"draft":null,"deleted":null,"junk":null}})"},
        {R"({"version":2,"messages":[],"drafts":[],"drafts":["5"],"patch":{}})",
         "error: duplicate field `drafts` at line 1 column 47"},
        {R"({"version":2,"messages":[]})", "error: missing field `patch` at line 1 column 27"},
        {R"([1,[]])",
         "error: invalid length 3, expected struct FlagPayload with 4 elements at line 1 column 6"},
    };
    check_rows<rec::FlagPayload>(flags);

    const std::string trash = R"({"version":1,"root":"4","folder":)" + kRef;
    const Row trashes[] = {
        {trash + "}", trash + R"(,"delete_root":false,"move_to_trash":false,"rename_to":null})"},
        {trash + R"(,"rename_to":null,"delete_root":true})",
         trash + R"(,"delete_root":true,"move_to_trash":false,"rename_to":null})"},
        {R"([3,"4",)" + kRef + "]",
         R"({"version":3,"root":"4","folder":)" + kRef +
             R"(,"delete_root":false,"move_to_trash":false,"rename_to":null})"},
        {trash + R"(,"extra":1})",
         "error: unknown field `extra`, expected one of `version`, `root`, `folder`, "
         "`delete_root`, `move_to_trash`, `rename_to` at line 1 column 93"},
    };
    check_rows<rec::TrashOperation>(trashes);

    const std::string draft = R"({"version":1,"draft_id":"7","revision":3,"blob_ref":)" +
                              digest_text(32) + R"(,"folder":)" + kRef;
    const Row drafts[] = {
        {draft + R"(,"flags":null})", draft + R"(,"flags":null})"},
        {R"([1,"7",3,)" + digest_text(32) + "," + kRef + "]", draft + R"(,"flags":null})"},
        {R"({"version":1,"draft_id":"7","revision":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
        {R"({"version":1,"draft_id":"7","revision":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 41"},
    };
    check_rows<rec::DraftPayload>(drafts);

    auto list = lib::deletion_list_from_json("[" + kRef + "," + kRef + "] ");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(lib::deletion_list_from_json("[" + kRef + "]x"));
}

TEST(OutboxPayloads, SendPayloadAndProgress) {
    const std::string head =
        R"({"version":2,"draft_id":"7","revision":3,"blob_ref":)" + digest_text(32) +
        R"(,"envelope":{"request_delivery_receipt":false,"from":"a","to":[]},)";
    const Row rows[] = {
        {head + R"("not_before":-1,"save_to_sent":true})",
         head + R"("not_before":-1,"save_to_sent":true,"progress":{"state":"preparing"}})"},
        {head +
             R"("not_before":0,"save_to_sent":false,"progress":{"receipt":{"message_id":"m","remote":null,"x":1},"state":"confirmed"}})",
         head +
             R"("not_before":0,"save_to_sent":false,"progress":{"state":"confirmed","receipt":{"message_id":"m","remote":null}}})"},
        {head + R"("not_before":null,"save_to_sent":true})",
         "error: invalid type: null, expected i64 at line 1 column 200"},
        {head + R"("save_to_sent":true})",
         "error: missing field `not_before` at line 1 column 203"},
        {head + R"("not_before":1,"save_to_sent":true,"priority":1})",
         "error: unknown field `priority`, expected one of `version`, `draft_id`, `revision`, "
         "`blob_ref`, `envelope`, `not_before`, `save_to_sent`, `progress` at line 1 column 228"},
        {R"([2,"7",3,)" + digest_text(32) + R"(,[false,"a",[]],1])",
         "error: invalid length 6, expected struct SendPayload with 8 elements at line 1 column "
         "92"},
    };
    check_rows<rec::SendPayload>(rows);

    const Row progress[] = {
        {R"({"state":"submitting"})", R"({"state":"submitting"})"},
        {R"({"state":"submitting","receipt":null,"other":[1]})", R"({"state":"submitting"})"},
        {R"({"receipt":{"message_id":"m","remote":null},"state":"confirmed"})",
         R"({"state":"confirmed","receipt":{"message_id":"m","remote":null}})"},
        {R"({"state":"confirmed","receipt":{"message_id":null,"remote":null}})",
         R"({"state":"confirmed","receipt":{"message_id":null,"remote":null}})"},
        {R"(["confirmed",[null,)" + kRef + "]]",
         R"({"state":"confirmed","receipt":{"message_id":null,"remote":)" + kRef + "}}"},
        {R"({"state":"confirmed"})", "error: missing field `receipt` at line 1 column 21"},
        {R"({"receipt":null})", "error: missing field `state` at line 1 column 16"},
        {R"({"state":"Confirmed"})",
         "error: unknown variant `Confirmed`, expected one of `preparing`, `submitting`, "
         "`confirmed` at line 1 column 20"},
        {R"({"state":"preparing","state":"preparing"})",
         "error: duplicate field `state` at line 1 column 28"},
        {R"({"state":"submitting","receipt":{"message_id":"m"}})",
         "error: invalid type: map, expected unit at line 1 column 32"},
        {R"({"receipt":{"remote":{"account_id":"0","remote_id":"r"}},"state":"confirmed"})",
         "error: ID must be a positive SQLite row ID at line 1 column 76"},
        {R"({"state":"confirmed","receipt":{"remote":{"account_id":"0","remote_id":"r"}}})",
         "error: ID must be a positive SQLite row ID at line 1 column 58"},
        {R"(["preparing"])",
         "error: invalid length 1, expected adjacently tagged enum SendProgress at line 1 column "
         "13"},
        {"5",
         "error: invalid type: integer `5`, expected adjacently tagged enum SendProgress at line 1 "
         "column 1"},
    };
    check_rows<rec::SendProgress>(progress);

    auto payload = rec::SendPayload::from_json(head + R"("not_before":1,"save_to_sent":true})");
    ASSERT_TRUE(payload);
    lib::ObjectWriter w;
    w.begin();
    lib::write_progress_field(w, rec::SendProgress::confirmed({"m", std::nullopt}));
    w.end();
    EXPECT_EQ(w.take(),
              R"({"progress":{"state":"confirmed","receipt":{"message_id":"m","remote":null}}})");
}

TEST(OutboxPayloads, CollaborationOperation) {
    // The queueing's form: a value written with sorted member names.
    lib::JsonValue built = lib::JsonValue::object();
    built["version"] = 2;
    lib::value_insert_local_id(built, "item", *quillmere::contracts::identity::LocalId::parse("9"));
    lib::value_insert_bool(built, "tasks", false);
    lib::value_insert_bool(built, "events", true);
    lib::value_insert_bool(built, "send_scheduling_messages", true);
    lib::value_insert_bool(built, "delete", true);
    const auto ref = *lib::remote_ref_from_value(*cj::parse_value(kRef));
    lib::value_insert_collection(built, ref);
    lib::value_insert_existing(built, std::nullopt);
    lib::value_insert_blob(built, lib::Digest{});
    const std::string text = lib::value_to_json_text(built);
    ASSERT_EQ(text.substr(0, 8), R"({"blob":)");
    auto read = rec::CollaborationOperation::from_json(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read->events && read->remove && read->send_scheduling_messages && !read->tasks);
    EXPECT_EQ(read->collection, ref);
    EXPECT_FALSE(read->existing);

    const std::string blob = digest_text(32);
    const std::string base =
        R"({"version":1,"item":"9","tasks":false,"collection":)" + kRef + R"(,"blob":)" + blob;
    auto contact = rec::CollaborationOperation::from_json(base + R"(,"delete":false})");
    ASSERT_TRUE(contact);
    EXPECT_FALSE(contact->events || contact->send_scheduling_messages || contact->tasks);
    EXPECT_EQ(*contact, *rec::CollaborationOperation::from_json(
                            base + R"(,"delete":false,"existing":null})"));
    EXPECT_EQ(error_of<rec::CollaborationOperation>(base + R"(,"delete":false,"etag":"e"})"),
              "unknown field `etag`, expected one of `version`, `item`, `tasks`, `events`, "
              "`send_scheduling_messages`, `delete`, `collection`, `existing`, `blob` at line 1 "
              "column 198");
    EXPECT_EQ(error_of<rec::CollaborationOperation>(base + "}"),
              "missing field `delete` at line 1 column 177");
    EXPECT_EQ(error_of<rec::CollaborationOperation>(R"({"version":1,"tasks":true})"),
              "missing field `item` at line 1 column 26");
    EXPECT_EQ(error_of<rec::CollaborationOperation>(R"([1,"9",false,false,false,false,)" + kRef +
                                                    ",null]"),
              "invalid length 8, expected struct CollaborationOperation with 9 elements at line "
              "1 column 89");
}

}  // namespace
