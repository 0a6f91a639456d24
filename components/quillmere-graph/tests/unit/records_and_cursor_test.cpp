// Graph message objects read into message records, and the paging cursor's text and trust
// rules, on answers written here.

#include "graph_test_support.hpp"
#include "quillmere/graph/cursor.hpp"
#include "quillmere/graph/message_records.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

class RecordsTest : public GraphTest {
  protected:
    LocalId account() const { return LocalId::from_row_id(7).value(); }
    RemoteRef folder() const { return RemoteRef{account(), "AAMk-inbox_=", std::nullopt}; }

    static Value message() {
        return contracts::json::parse_value(R"({
            "id": "AAMk-m1_=", "changeKey": "CQAA1", "parentFolderId": "AAMk-inbox_=",
            "internetMessageId": "<m1@contoso.example>", "conversationId": "AAQk-c1",
            "receivedDateTime": "2024-05-01T09:30:00+02:00",
            "sentDateTime": "2024-05-01T07:29:00Z",
            "from": {"emailAddress": {"name": "Ann", "address": "ann@contoso.example"}},
            "toRecipients": [{"emailAddress": {"name": "Bob", "address": "Bob@Contoso.example"}},
                             {"emailAddress": {"address": "bob@contoso.example"}}],
            "subject": "Plan", "bodyPreview": "Hi", "isRead": true, "isDraft": false,
            "flag": {"flagStatus": "notFlagged"}, "categories": ["Rood", "Rood", "Blauw"],
            "importance": "high", "hasAttachments": false})")
            .value();
    }
};

TEST_F(RecordsTest, MessageMembers) {
    auto p = provider(std::make_shared<CountingTokens>());
    auto read = lib::read_message(*p, folder(), message());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->remote, (RemoteRef{account(), "AAMk-m1_=", "CQAA1"}));
    EXPECT_EQ(read->folder, folder());
    EXPECT_EQ(read->message_id, "m1@contoso.example");
    EXPECT_EQ(contracts::json::format_rfc3339(read->received_at), "2024-05-01T07:30:00Z");
    ASSERT_TRUE(read->sent_at);
    EXPECT_EQ(contracts::json::format_rfc3339(*read->sent_at), "2024-05-01T07:29:00Z");
    ASSERT_EQ(read->from.size(), 1u);
    EXPECT_EQ(read->from[0], (model::Address{"Ann", "ann@contoso.example"}));
    // Copied as written: no case folding and no removal of duplicates.
    EXPECT_EQ(read->to, (std::vector<model::Address>{{"Bob", "Bob@Contoso.example"},
                                                     {std::nullopt, "bob@contoso.example"}}));
    EXPECT_EQ(read->keywords, (std::vector<std::string>{"Rood", "Rood", "Blauw"}));
    EXPECT_EQ(read->importance, lib::Importance::High);
    EXPECT_TRUE(read->flags.seen);
    auto header = lib::to_header(*read);
    EXPECT_EQ(header.keywords, (std::set<std::string>{"Blauw", "Rood"}));
    EXPECT_EQ(header.thread_id, "AAQk-c1");
    EXPECT_EQ(header.importance, 2);
}

TEST_F(RecordsTest, MessageEdgeCases) {
    using Check = std::function<void(const lib::RemoteMessage&)>;
    struct Case {
        std::string name;
        std::string member;
        std::optional<std::string> value;  // JSON; absent erases the member
        std::optional<ProviderError> error;
        Check check;
    };
    const auto invalid = lib::invalid_response_error();
    const std::vector<Case> cases = {
        {"brackets", "internetMessageId", R"("<<m@x>>")", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.message_id, "m@x"); }},
        {"only brackets", "internetMessageId", R"("<>")", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.message_id, std::optional<std::string>("")); }},
        {"no message id", "internetMessageId", std::nullopt, std::nullopt,
         [](auto& m) { EXPECT_EQ(m.message_id, std::nullopt); }},
        {"thread null", "conversationId", "null", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.thread_id, std::nullopt); }},
        {"thread empty", "conversationId", R"("")", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.thread_id, std::optional<std::string>("")); }},
        {"from missing", "from", std::nullopt, std::nullopt,
         [](auto& m) { EXPECT_TRUE(m.from.empty()); }},
        {"from null", "from", "null", std::nullopt, [](auto& m) { EXPECT_TRUE(m.from.empty()); }},
        {"from empty", "from", "[]", std::nullopt, [](auto& m) { EXPECT_TRUE(m.from.empty()); }},
        {"address missing", "ccRecipients", R"([{"emailAddress": {"name": "X"}}])", invalid, {}},
        {"address empty", "from", R"({"emailAddress": {"address": ""}})", invalid, {}},
        {"no emailAddress", "replyTo", R"([{"address": "a@b"}])", invalid, {}},
        {"name null", "from", R"({"emailAddress": {"name": null, "address": "a@b"}})", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.from[0].name, std::nullopt); }},
        {"name empty", "from", R"({"emailAddress": {"name": "", "address": "a@b"}})", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.from[0].name, std::optional<std::string>("")); }},
        {"flag missing", "flag", std::nullopt, std::nullopt,
         [](auto& m) { EXPECT_FALSE(m.flags.flagged); }},
        {"flag complete", "flag", R"({"flagStatus": "complete"})", std::nullopt,
         [](auto& m) { EXPECT_FALSE(m.flags.flagged); }},
        {"flagged", "flag", R"({"flagStatus": "flagged"})", std::nullopt,
         [](auto& m) { EXPECT_TRUE(m.flags.flagged); }},
        {"categories empty", "categories", "[]", std::nullopt,
         [](auto& m) { EXPECT_TRUE(m.keywords.empty()); }},
        {"categories missing", "categories", std::nullopt, invalid, {}},
        {"category a number", "categories", R"(["a", 1])", invalid, {}},
        {"importance High", "importance", R"("High")", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.importance, lib::Importance::Normal); }},
        {"importance low", "importance", R"("low")", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.importance, lib::Importance::Low); }},
        {"isRead a string", "isRead", R"("true")", invalid, {}},
        {"isDraft missing", "isDraft", std::nullopt, invalid, {}},
        {"hasAttachments missing", "hasAttachments", std::nullopt, invalid, {}},
        {"other folder", "parentFolderId", R"("AAMk-sent_=")", ProviderError::conflict(), {}},
        {"no folder", "parentFolderId", std::nullopt, invalid, {}},
        {"empty change key", "changeKey", R"("")", invalid, {}},
        {"sent missing", "sentDateTime", std::nullopt, std::nullopt,
         [](auto& m) { EXPECT_EQ(m.sent_at, std::nullopt); }},
        {"sent not a date", "sentDateTime", R"("yesterday")", invalid, {}},
        {"received missing", "receivedDateTime", std::nullopt, invalid, {}},
        {"subject a number", "subject", "5", std::nullopt,
         [](auto& m) { EXPECT_EQ(m.subject, ""); }},
    };
    auto p = provider(std::make_shared<CountingTokens>());
    for (const auto& c : cases) {
        Value value = message();
        if (c.value)
            value[c.member] = contracts::json::parse_value(*c.value).value();
        else
            value.erase(c.member);
        auto read = lib::read_message(*p, folder(), value);
        if (c.error) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            c.check(*read);
        }
    }
}

TEST_F(RecordsTest, ListingElements) {
    auto p = provider(std::make_shared<CountingTokens>());
    auto ref =
        lib::read_message_ref(*p, contracts::json::parse_value(R"({"id": "a-b_c="})").value());
    EXPECT_EQ(ref.value(), (RemoteRef{account(), "a-b_c=", std::nullopt}));
    for (std::string_view bad : {R"({"id": ""})", R"({"id": 5})", R"({})", R"("a")"}) {
        auto read = lib::read_message_ref(*p, contracts::json::parse_value(bad).value());
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error(), lib::invalid_response_error());
    }
}

TEST_F(RecordsTest, CursorTextForms) {
    const Cursor cursor{account(), "u-1", "AAMk-\"f\"", "https://h.example/v1.0/me?a=1"};
    const auto written = write_cursor(cursor).value();
    EXPECT_EQ(
        written,
        R"({"account":"7","user":"u-1","folder":"AAMk-\"f\"","url":"https://h.example/v1.0/me?a=1"})");
    struct Case {
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {written, true},
        {R"({"url":"https://h.example/v1.0/me?a=1","folder":"AAMk-\"f\"","user":"u-1","account":"7"})",
         true},
        {R"(["7","u-1","AAMk-\"f\"","https://h.example/v1.0/me?a=1"])", true},
        {written + " \n", true},
        {written + "x", false},
        {R"({"account":"7","user":"u-1","folder":"AAMk-\"f\"","url":"https://h.example/v1.0/me?a=1","page":2})",
         false},
        {R"({"account":"7","account":"7","user":"u-1","folder":"AAMk-\"f\"","url":"u"})", false},
        {R"({"account":7,"user":"u-1","folder":"AAMk-\"f\"","url":"u"})", false},
        {R"({"account":"","user":"u-1","folder":"AAMk-\"f\"","url":"u"})", false},
        {R"({"account":"0","user":"u-1","folder":"AAMk-\"f\"","url":"u"})", false},
        {R"({"account":"7","user":"u-1","folder":"AAMk-\"f\""})", false},
        {R"({"account":"7","user":1,"folder":"AAMk-\"f\"","url":"u"})", false},
    };
    for (const auto& c : cases) {
        auto read = read_cursor(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (read && c.text.find("page") == std::string::npos) {
            EXPECT_EQ(*read, cursor) << c.text;
        }
    }
}

TEST_F(RecordsTest, StoredCursorsAreTrustedOnlyForTheirOwnFolder) {
    auto p = provider(std::make_shared<CountingTokens>(), "u-1");
    const std::string o = fixture_->origin();
    const std::string first = o + "/v1.0/me/mailFolders/AAMk-inbox_=/messages";
    auto text = [&](std::string account, std::string user, std::string folder, std::string url) {
        return fmt::format(R"({{"account":"{}","user":"{}","folder":"{}","url":"{}"}})", account,
                           user, folder, url);
    };
    const std::string good = text("7", "u-1", "AAMk-inbox_=", first + "?%24skip=200");
    std::string padded = good + std::string(kCursorLimit - good.size(), ' ');
    struct Case {
        std::string name;
        std::string cursor;
        bool trusted;
    };
    const std::string host_port = o.substr(std::string("https://").size());
    const std::vector<Case> cases = {
        {"plain", good, true},
        {"exactly the limit", padded, true},
        {"one byte over", padded + " ", false},
        {"key form with any query",
         text("7", "u-1", "AAMk-inbox_=",
              o + "/v1.0/me/mailFolders('AAMk-inbox_=')/messages?%24top=200&%24skip=5&x=y"),
         true},
        {"another folder", text("7", "u-1", "AAMk-sent_=", first), false},
        {"another account", text("8", "u-1", "AAMk-inbox_=", first), false},
        {"another user", text("7", "U-1", "AAMk-inbox_=", first), false},
        {"another host",
         text("7", "u-1", "AAMk-inbox_=", "https://graph.example/v1.0/me/mailFolders"), false},
        {"another port",
         text("7", "u-1", "AAMk-inbox_=", "https://127.0.0.1:1/v1.0/me/mailFolders"), false},
        {"fragment", text("7", "u-1", "AAMk-inbox_=", first + "#x"), false},
        {"user information",
         text("7", "u-1", "AAMk-inbox_=", "https://a:b@" + host_port + "/v1.0/me"), false},
    };
    for (const auto& c : cases) {
        auto trusted = trust_cursor(*p, c.cursor, folder());
        EXPECT_EQ(trusted.has_value(), c.trusted) << c.name;
        if (!trusted) {
            EXPECT_EQ(trusted.error(), lib::invalid_response_error()) << c.name;
        }
    }
}

}  // namespace
}  // namespace quillmere::graph::testing
