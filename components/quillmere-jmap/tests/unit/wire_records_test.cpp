/*
 * Feeds small JSON documents to the wire decoders and checks either the decoded fields or the
 * fault that comes back. The email tests start from one valid baseline and change a single member
 * at a time, so a failure points at that member. Record decoders take a FailurePath from the
 * caller and report a kind, a path and a member name, while the session and autoconfig decoders
 * report plain text. The tests share only constants and helpers that build fresh values, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "wire/records.hpp"
#include "wire/session_records.hpp"

namespace quillmere::jmap::wire {
namespace {

// The text must be valid JSON, since the parse result is unwrapped here with no check of its own.
Json parse(std::string_view text) {
    return *contracts::json::parse_value(text);
}

// A valid email with subject, sentAt, preview, from and attachments left out, so that their
// absence is tested too. Adding one of them here would change what the defaults test sees.
constexpr std::string_view kEmail =
    R"({"id":"M1","blobId":"G1","threadId":"T1","mailboxIds":{"mb":true},)"
    R"("keywords":{"$seen":true,"$flagged":false},"size":1024,)"
    R"("receivedAt":"2024-05-01T10:00:00+02:00","hasAttachment":false})";

// Works on a fresh copy of the baseline, replacing the member, adding it if the baseline lacks it,
// or erasing it. To pass a JSON empty string, write the two quotes as the value text; an empty
// value text means removal.
Json email_with(std::string_view member, std::string_view value_text) {
    Json email = parse(kEmail);
    if (value_text.empty())
        email.erase(std::string(member));
    else
        email[std::string(member)] = parse(value_text);
    return email;
}

TEST(WireEmailTest, DecodesObjectFormWithDefaults) {
    const FailurePath path = FailurePath().with_index(0);
    auto email = decode_email(parse(kEmail), path);
    ASSERT_TRUE(email) << email.error().text;
    EXPECT_EQ(email->id, "M1");
    // A keyword set to false stays in the map as false; it is not dropped.
    EXPECT_EQ(email->keywords, (FlagMap{{"$flagged", false}, {"$seen", true}}));
    EXPECT_EQ(email->size, 1024u);
    // The offset is applied on decoding: 10:00 at +02:00 is 08:00 in UTC.
    EXPECT_EQ(contracts::json::format_rfc3339(email->received_at), "2024-05-01T08:00:00Z");
    EXPECT_FALSE(email->subject);
    // An absent preview becomes an empty string, whereas an absent subject, from or attachments
    // stays an empty optional.
    EXPECT_EQ(email->preview, "");
    EXPECT_FALSE(email->from);
    EXPECT_FALSE(email->attachments);
}

struct FaultCase {
    std::string_view member;
    std::string_view value;  // empty: the member is removed
    // The whole expected path. For an absent member it stops at the enclosing object, because
    // there is no value to point at: a removed mailboxIds gives "[3]", a null one
    // "[3].mailboxIds".
    std::string_view path;
    FailureKind kind;
};

TEST(WireEmailTest, ReportsTheFaultWithItsPath) {
    // Size must be written as an integer: 1024.0 and 1e3 are whole numbers in value but still
    // count as the wrong type, while -1 has the right type and fails on range. Likewise a date
    // string without an offset is a bad date, but a number in its place is a wrong type.
    const FaultCase cases[] = {
        {"mailboxIds", "null", "[3].mailboxIds", FailureKind::WrongType},
        {"mailboxIds", "", "[3]", FailureKind::MissingMember},
        {"keywords", R"({"$seen":"yes"})", "[3].keywords.$seen", FailureKind::WrongType},
        {"preview", "null", "[3].preview", FailureKind::WrongType},
        {"size", "1024.0", "[3].size", FailureKind::WrongType},
        {"size", "1e3", "[3].size", FailureKind::WrongType},
        {"size", "-1", "[3].size", FailureKind::OutOfRange},
        {"size", "\"12\"", "[3].size", FailureKind::WrongType},
        {"receivedAt", "\"2024-05-01T10:00:00\"", "[3].receivedAt", FailureKind::BadDateTime},
        {"receivedAt", "\"2024-05-01T10:00:00Z.\"", "[3].receivedAt", FailureKind::BadDateTime},
        {"receivedAt", "5", "[3].receivedAt", FailureKind::WrongType},
        {"from", R"([{"name":"x"}])", "[3].from[0]", FailureKind::MissingMember},
        {"from", R"([{"email":5}])", "[3].from[0].email", FailureKind::WrongType},
        {"attachments", R"([{"size":1}])", "[3].attachments[0]", FailureKind::MissingMember},
    };
    for (const auto& c : cases) {
        // Index 3 is what puts "[3]" at the front of the expected paths.
        auto email = decode_email(email_with(c.member, c.value), FailurePath().with_index(3));
        ASSERT_FALSE(email) << c.member << "=" << c.value;
        EXPECT_EQ(email.error().path.text(), c.path) << c.member << "=" << c.value;
        EXPECT_EQ(email.error().kind, c.kind) << c.member << "=" << c.value;
    }
}

// Values at the edge of what decodes: the largest 64-bit unsigned size, looser date spellings, an
// empty mailbox map, nulls for optional members and a member name the record does not know.
TEST(WireEmailTest, AcceptedEdgeValues) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"size", "18446744073709551615"},
        {"receivedAt", "\"2024-05-01t10:00:00z\""},
        {"receivedAt", "\"2024-05-01T10:00:00.250Z\""},
        {"receivedAt", "\"2024-05-01T10:00:00UTC\""},
        {"receivedAt", "\"2024-05-01 10:00:00Z\""},
        {"mailboxIds", "{}"},
        {"subject", "null"},
        {"sentAt", "null"},
        {"from", "[]"},
        {"Unknown", R"({"deep":[1,{"x":null}]})"},
    };
    for (const auto& [member, value] : cases) {
        auto email = decode_email(email_with(member, value), FailurePath());
        EXPECT_TRUE(email) << member << "=" << value << ": " << email.error().text;
    }
    // An empty list is kept apart from an absent one: here the optional holds a list with no
    // entries.
    auto empty_from = decode_email(email_with("from", "[]"), FailurePath());
    ASSERT_TRUE(empty_from->from);
    EXPECT_TRUE(empty_from->from->empty());
}

TEST(WireEmailTest, OrderOfFaultsFollowsNamesThenTable) {
    // A value fault of the first name in byte order wins over later ones and over absences.
    Json both = parse(kEmail);
    // Both members are present with a wrong type, so the order of names alone decides: "blobId"
    // sorts before "threadId".
    both["threadId"] = 5;
    both["blobId"] = 6;
    EXPECT_EQ(decode_email(both, FailurePath()).error().path.text(), "blobId");
    Json no_id = parse(kEmail);
    no_id.erase("id");
    // The bad size is reported although id is absent, since value faults come before absences.
    no_id["size"] = "x";
    EXPECT_EQ(decode_email(no_id, FailurePath()).error().path.text(), "size");
    Json neither = parse(kEmail);
    // With two absences the byte order no longer decides: "blobId" sorts before "id", yet id is
    // the one reported.
    neither.erase("id");
    neither.erase("blobId");
    EXPECT_EQ(decode_email(neither, FailurePath()).error().member, "id");
    Json upper = parse(kEmail);
    upper.erase("id");
    // Names match by exact case, so "ID" does not stand in for "id".
    upper["ID"] = "M1";
    EXPECT_EQ(decode_email(upper, FailurePath()).error().member, "id");
}

TEST(WireRecordTest, OtherRecordsAndForms) {
    auto not_object = decode_email(Json("x"), FailurePath());
    ASSERT_FALSE(not_object);
    EXPECT_NE(not_object.error().text.find("struct WireEmail"), std::string::npos);

    // The array form gives the members by position. Six elements decode, with null accepted in the
    // last place; a seventh gives WrongLength.
    auto parts = decode_parts(parse(R"([["1","B",20,"a.bin","application/octet-stream",null]])"),
                              FailurePath());
    ASSERT_TRUE(parts);
    EXPECT_EQ((*parts)->at(0).size, 20u);
    auto long_part = decode_parts(parse(R"([["1","B",20,"a.bin","t",null,1]])"), FailurePath());
    ASSERT_FALSE(long_part);
    EXPECT_EQ(long_part.error().kind, FailureKind::WrongLength);

    // 4294967295 is the largest 32-bit unsigned value and decodes; one more is out of range.
    Json box = parse(R"({"id":"b","name":"In","role":null,"totalEmails":4294967295,)"
                     R"("unreadEmails":0,"isSubscribed":true})");
    auto mailbox = decode_mailbox(box, FailurePath());
    ASSERT_TRUE(mailbox);
    EXPECT_FALSE(mailbox->role);
    box["totalEmails"] = 4294967296ull;
    EXPECT_EQ(decode_mailbox(box, FailurePath()).error().kind, FailureKind::OutOfRange);
    box.erase("isSubscribed");
    // The count must be valid again first, or its range fault would be reported in place of the
    // absent isSubscribed.
    box["totalEmails"] = 1;
    EXPECT_EQ(decode_mailbox(box, FailurePath()).error().member, "isSubscribed");

    auto identity = decode_identity(parse(R"({"id":"i","name":"","email":"a@b"})"), FailurePath());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->reply_to);
    EXPECT_FALSE(identity->text_signature);
}

TEST(WireSessionTest, ShapeChecks) {
    Json session = parse(
        R"({"capabilities":{"urn:ietf:params:jmap:core":{"maxSizeUpload":1},"x":[1],"y":null},)"
        R"("accounts":{"a":{"accountCapabilities":{},"isReadOnly":false,"name":"x"}},)"
        R"("primaryAccounts":{"urn:ietf:params:jmap:mail":"a"},"apiUrl":"/jmap/",)"
        R"("uploadUrl":"u","downloadUrl":"d","eventSourceUrl":"e","state":"0","username":"a"})");
    auto decoded = decode_session(session);
    ASSERT_TRUE(decoded) << decoded.error();
    // Capability values keep whatever JSON shape they came with, null and arrays included.
    EXPECT_TRUE(decoded->capabilities.at("y").is_null());
    EXPECT_TRUE(decoded->capabilities.at("x").is_array());

    Json no_event = session;
    no_event.erase("eventSourceUrl");
    EXPECT_EQ(decode_session(no_event).error(), "missing field `eventSourceUrl`");
    Json null_primary = session;
    // Unlike a capability, a primary account must be a string, so null is refused.
    null_primary["primaryAccounts"]["urn:ietf:params:jmap:mail"] = nullptr;
    EXPECT_EQ(decode_session(null_primary).error(), "invalid type: null, expected a string");
    Json no_flag = session;
    // The absence lies inside one account, but the text names only the field, not the account it
    // belongs to.
    no_flag["accounts"]["a"].erase("isReadOnly");
    EXPECT_EQ(decode_session(no_flag).error(), "missing field `isReadOnly`");
}

TEST(WireSessionTest, Autoconfig) {
    auto config = decode_autoconfig(
        parse(R"({"provider":"tarvexo","jmap_session_url":"https://x/","auth":["password"],)"
              R"("meet_api":null,"version":3})"));
    ASSERT_TRUE(config) << config.error();
    // A null meet_api and an absent portal_url both decode to an empty optional.
    EXPECT_FALSE(config->meet_api);
    EXPECT_FALSE(config->portal_url);
    // A bare string is not accepted as a list of one; auth must be an array.
    EXPECT_FALSE(decode_autoconfig(
        parse(R"({"provider":"tarvexo","jmap_session_url":"https://x/","auth":"password"})")));
}

}  // namespace
}  // namespace quillmere::jmap::wire
