/*
 * Feeds literal values to the JMAP rules and compares each result, or the exact error, with what
 * is expected. Input goes through three kinds of rule: checks on what is sent (URLs, ids,
 * keywords, folder names), mapping of server answers to provider errors, and decoding of records,
 * cursors and folder trees. JSON input is mostly built by parse, and protocol_text reduces an
 * error to a string so that tables can hold plain messages. The error wording is therefore part of
 * what is tested: rewording a message in the library means changing it here too. The tests share
 * no state, and only the fingerprint test needs a runtime and a thread pool.
 */
#include <gtest/gtest.h>

#include "jmap_test_ids.hpp"
#include "mail/fingerprint.hpp"
#include "mail/mail_rules.hpp"
#include "mail/mailboxes.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "transport/endpoints.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap {
namespace {

using contracts::provider::ProviderError;
using transport::Json;

// Dereferences the parse result without a check, so it is for well-formed JSON only; a malformed
// literal here is a mistake in the test and not a case under test.
Json parse(std::string_view text) {
    return *contracts::json::parse_value(text);
}
using contracts::identity::LocalId;
using testing::account;

// Gives the message of a protocol error. Any other kind comes back as its kind name in angle
// brackets, so a comparison with a message fails and prints which kind arrived instead.
std::string protocol_text(const ProviderError& e) {
    auto p = e.get_if<ProviderError::Protocol>();
    return p ? p->text : "<" + std::string(contracts::provider::kind_name(e.kind())) + ">";
}

// Covers both halves of the expansion: how values are put into the braces, and which templates or
// resulting URLs are refused.
TEST(UrlTemplateTest, ExpandsAndRefuses) {
    // The value is escaped as one path segment: the space becomes %20, the slash %2F so that it
    // cannot split the path, and ä its two UTF-8 bytes %C3%A4. The parameter with an empty name is
    // there for the {} template below, which is a normal lookup and not a syntax error.
    const transport::TemplateParams params{{"accountId", "a b/ä"}, {"blobId", "G1"}, {"", "e"}};
    auto url = transport::expand_url_template("https://h/up/{accountId}/{blobId}", params);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://h/up/a%20b%2F%C3%A4/G1");
    EXPECT_TRUE(transport::expand_url_template("https://h/{}", params));

    // The prefix is 10 bytes, so this template is exactly 8192 bytes and is the longest accepted.
    // The first refusal adds one byte to reach 8193.
    std::string exact = "https://h/" + std::string(8192 - 10, 'a');
    EXPECT_TRUE(transport::expand_url_template(exact, params));
    // The first four fail as templates: length, an unclosed brace, a closing brace with no opening
    // one, and a name absent from params. The rest fail as endpoints, which shows that the URL
    // rules hold for templates too. A bare # counts as a fragment even with nothing after it.
    const std::pair<std::string, std::string> refusals[] = {
        {exact + "a", "JMAP URL template is too long"},
        {"https://h/{accountId", "Invalid JMAP URL template"},
        {"https://h/x}/{blobId}", "Invalid JMAP URL template"},
        {"https://h/{nope}", "Unknown JMAP URL template parameter"},
        {"http://h/{blobId}", "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"https://u:p@h/", "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"https://h/#", "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"not a url", "Invalid HTTPS endpoint"},
    };
    for (const auto& [text, message] : refusals) {
        auto refused = transport::expand_url_template(text, params);
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(protocol_text(refused.error()), message) << text;
    }
    // Scheme and host are compared without regard to case, so both come back in lower case.
    EXPECT_EQ(transport::parse_https_endpoint("HTTPS://EXAMPLE.org/x")->href(),
              "https://example.org/x");
}

// URL parsing resolves the segments . and .. away, so such an id would change the path: with a
// blob id of .. the template below would lose its account segment. Escaping does not help, because
// URL parsers also treat %2e as a dot, hence the refusal.
TEST(UrlTemplateTest, DotSegmentIdsAreRefused) {
    for (std::string id : {".", ".."}) {
        auto refused = transport::expand_url_template("https://h/d/{accountId}/{blobId}/x",
                                                      {{"accountId", "a"}, {"blobId", id}});
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(protocol_text(refused.error()), "Invalid JMAP URL template");
    }
    // Three dots are an ordinary segment with no special meaning, so the rule must match whole
    // values and not a leading dot.
    EXPECT_TRUE(transport::expand_url_template("https://h/{blobId}", {{"blobId", "..."}}));
}

TEST(ServerLimitsTest, OnlyPositiveIntegers) {
    // Zero is refused along with the malformed values, since a limit of nothing would allow no
    // request at all. The string "10" is not converted, and an absent limit gives the same error
    // as a bad one.
    const Json core = parse(R"({"one":1,"zero":0,"neg":-1,"frac":1.5,"text":"10"})");
    EXPECT_EQ(*transport::check_server_limits(core, "one"), 1u);
    for (const char* name : {"zero", "neg", "frac", "text", "missing"})
        EXPECT_EQ(protocol_text(transport::check_server_limits(core, name).error()),
                  "Invalid JMAP server limits")
            << name;
}

TEST(EmailDomainTest, NormalisesAndRefuses) {
    // The result is the part after the @, in lower case.
    EXPECT_EQ(*discovery::email_domain("a@EXAMPLE.Org"), "example.org");
    // Two messages mark two stages. The shape of the address is judged first: one @, something
    // before it, no space, and a bounded length (the long case is 310 + 12 = 322 bytes with a good
    // domain). After that the domain is judged label by label, so a trailing dot, a leading hyphen
    // or an underscore gives the domain message.
    const std::pair<std::string, std::string> refusals[] = {
        {"a@b@c.d", "Enter a valid email address"},
        {"@c.d", "Enter a valid email address"},
        {"a b@c.d", "Enter a valid email address"},
        {std::string(310, 'a') + "@example.org", "Enter a valid email address"},
        {"a@c.d.", "Invalid email domain"},
        {"a@-c.d", "Invalid email domain"},
        {"a@c_d.e", "Invalid email domain"},
    };
    for (const auto& [address, message] : refusals)
        EXPECT_EQ(protocol_text(discovery::email_domain(address).error()), message) << address;
    // No value means that the host is fine, while an empty string is a finding: the label between
    // two dots, or after a final dot, is empty. Callers must test for presence and not for
    // emptiness.
    const std::pair<std::string_view, std::optional<std::string_view>> labels[] = {
        {"a.b", std::nullopt}, {"a..b", ""}, {"-a.b", "-a"},
        {"a-.b", "a-"},        {"a.b.", ""}, {"a_b.c", "a_b"},
    };
    for (const auto& [host, label] : labels)
        EXPECT_EQ(discovery::find_invalid_domain_label(host), label) << host;
}

TEST(RemoteIdTest, AccountAndShape) {
    const auto mine = account(1);
    // 255 bytes is the longest id that passes; the 256-byte one below is refused.
    EXPECT_TRUE(mail::check_remote_id(mine, {mine, std::string(255, 'x'), {}}));
    // U+0085 is a control character outside ASCII, two bytes in UTF-8, so a check for bytes below
    // 0x20 alone would let it through.
    for (std::string id :
         {std::string(256, 'x'), std::string(), std::string("a\tb"), std::string("a\u0085b")})
        EXPECT_EQ(protocol_text(mail::check_remote_id(mine, {mine, id, {}}).error()),
                  "Invalid remote item ID");
    // The id is empty as well as foreign, and the answer is the permission error. This pins the
    // order: the account is compared before the shape of the id is looked at.
    auto other = mail::check_remote_id(mine, {account(2), "", {}});
    EXPECT_EQ(other.error(), ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
}

// Keywords are folded to lower case on parsing, and build_keywords relies on that to merge
// spellings and to match the system keywords.
TEST(KeywordTest, ParseAndBuild) {
    EXPECT_EQ(*mail::parse_keyword("$Forwarded"), "$forwarded");
    EXPECT_TRUE(mail::parse_keyword(std::string(255, 'k')));
    // The brackets are not treated in pairs: [ and } are allowed, whereas ] and { are refused
    // below.
    EXPECT_TRUE(mail::parse_keyword("[x}"));
    for (std::string bad :
         {std::string(256, 'k'), std::string(), std::string("a b"), std::string("a\tb"),
          std::string("a]"), std::string("a{"), std::string("\xc3\xa4")})
        EXPECT_FALSE(mail::parse_keyword(bad)) << bad;

    // Each of the seven flags yields one keyword, and the members come out in sorted order, so the
    // text can be compared whole.
    contracts::model::Flags all{true, true, true, true, true, true, true};
    EXPECT_EQ(contracts::json::to_text(*mail::build_keywords({}, all)),
              R"({"$answered":true,"$draft":true,"$flagged":true,"$forwarded":true,)"
              R"("$junk":true,"$qm_deleted":true,"$seen":true})");
    // The flags decide over the list: $JUNK folds to $junk and is dropped because the junk flag is
    // off. Work and work fold to the same key and leave one entry.
    contracts::model::Flags none;
    EXPECT_EQ(contracts::json::to_text(*mail::build_keywords({"$JUNK", "Work", "work"}, none)),
              R"({"work":true})");
    // One bad keyword fails the whole call; the good one is not returned without it.
    EXPECT_FALSE(mail::build_keywords({"ok", "bad word"}, none));
}

TEST(FolderNameTest, NamesAndRoles) {
    EXPECT_TRUE(mail::validate_folder_name(std::string(255, 'n')));
    // A leading space is kept as valid, but a name made up of spaces alone is refused below. The
    // limit of 255 counts bytes, so a name with accented letters reaches it in fewer characters.
    EXPECT_TRUE(mail::validate_folder_name(" lead"));
    for (std::string bad :
         {std::string(256, 'n'), std::string("   "), std::string("a\nb"), std::string("a\u0085b")})
        EXPECT_EQ(protocol_text(mail::validate_folder_name(bad).error()),
                  "Enter a valid folder name of at most 255 bytes");
    using contracts::model::FolderRole;
    // Role names match exactly, including case: Inbox is not inbox. An unknown role and an absent
    // one both give no role, so neither is an error.
    EXPECT_EQ(mail::folder_role_from_jmap("archive"), FolderRole::Archive);
    EXPECT_EQ(mail::folder_role_from_jmap("Inbox"), std::nullopt);
    EXPECT_EQ(mail::folder_role_from_jmap("outbox"), std::nullopt);
    EXPECT_EQ(mail::folder_role_from_jmap(std::nullopt), std::nullopt);
}

TEST(TextCheckTest, TruncateAndEnvelope) {
    // 121 characters of four bytes each make 484 bytes. Cutting at 120 leaves 480, which shows
    // that the limit counts code points and that the cut does not split one.
    std::string text;
    for (int i = 0; i < 121; ++i)
        text += "\xf0\x9f\x98\x80";
    EXPECT_EQ(wire::truncate_chars(text, 120).size(), 480u);
    EXPECT_EQ(wire::truncate_chars("abc", 0), "");
    // A space inside the address passes, while whitespace at either end, control characters and a
    // missing @ are refused.
    EXPECT_TRUE(mail::is_valid_envelope_address("a b@c"));
    for (std::string bad : {std::string(), std::string("abc"), std::string(" a@b"),
                            std::string("a@b "), std::string("a@\u0085b"), std::string("a\t@b")})
        EXPECT_FALSE(mail::is_valid_envelope_address(bad)) << bad;
    // JSON Pointer escaping writes ~ as ~0 and / as ~1. The tilde has to be handled first or in
    // the same pass, otherwise the ~ of a fresh ~1 would be escaped again and give ~01.
    EXPECT_EQ(wire::escape_pointer_segment("a/~b"), "a~1~0b");
}

// Checks how one item's outcome is read from a set response, which can list the item as done, list
// it as refused, or not mention it.
TEST(SetResultTest, TableOfAnswers) {
    struct Case {
        std::string_view answer;
        // True when an item that is already gone counts as success, as for a repeated delete. It
        // excuses notFound and nothing about a missing confirmation.
        bool not_found_ok;
        std::optional<ProviderError> error;  // none: success
    };
    // Silence is not success: an answer that names the item in neither member gives this error,
    // whatever not_found_ok says.
    const auto unconfirmed =
        ProviderError::protocol("Server did not confirm all requested changes");
    // A refusal outweighs a confirmation: with m in both members the forbidden error is returned.
    // The success member may be an array of ids or an object keyed by id, and m need not come
    // first. An answer that is no object at all is treated as unconfirmed.
    const Case cases[] = {
        {R"({"notDestroyed":{"m":{"type":"notFound"}}})", true, std::nullopt},
        {R"({"notDestroyed":{"m":{"type":"notFound"}}})", false, ProviderError::not_found()},
        {R"({"destroyed":null})", true, unconfirmed},
        {R"({})", true, unconfirmed},
        {R"({"destroyed":["m"],"notDestroyed":{"m":{"type":"forbidden"}}})", false,
         ProviderError::protocol("Mail server refused this item (forbidden)")},
        {R"({"destroyed":{"m":null}})", false, std::nullopt},
        {R"({"destroyed":["x","m"]})", false, std::nullopt},
        {R"([])", false, unconfirmed},
    };
    for (const auto& c : cases) {
        auto result = transport::check_set_result(parse(c.answer), "destroyed", "notDestroyed", "m",
                                                  c.not_found_ok);
        if (c.error)
            EXPECT_EQ(result.error(), *c.error) << c.answer;
        else
            EXPECT_TRUE(result) << c.answer;
    }
    // With no id to look for there is nothing to confirm, so even a null answer passes.
    EXPECT_TRUE(transport::check_set_result(parse("null"), "a", "b", std::nullopt, false));
}

TEST(MethodErrorTest, TypesMapToKinds) {
    // Known types map to an error kind or a fixed sentence, some with the type and the server's
    // description in brackets. serverFail drops the description, so "Invalid mailbox name" does
    // not reach the message. rateLimit carries no delay and falls back to 60 seconds. Matching is
    // by case, so NotFound is not notFound and ends in the general rejection. A type that is not a
    // string, or an error that is not an object, leaves nothing to name and gives the bare
    // sentence.
    const std::pair<std::string_view, ProviderError> cases[] = {
        {R"({"type":"blobNotFound"})", ProviderError::not_found()},
        {R"({"type":"tooLarge"})",
         ProviderError::protocol("Mail server refused it as too large (tooLarge)")},
        {R"({"type":"tooManyMailboxes","description":"At most 20"})",
         ProviderError::protocol("Mail server holds a message in fewer folders than it was asked "
                                 "to (tooManyMailboxes: At most 20)")},
        {R"({"type":"tooManyKeywords"})",
         ProviderError::protocol("Mail server holds fewer keywords on a message than it was asked "
                                 "to (tooManyKeywords)")},
        {R"({"type":"requestTooLarge"})",
         ProviderError::protocol("Mail server takes fewer objects in one request than it was "
                                 "sent (requestTooLarge)")},
        {R"({"type":"rateLimit"})", ProviderError::throttled(std::chrono::seconds(60))},
        {R"({"type":"serverFail","description":"Invalid mailbox name"})",
         ProviderError::network("Mail server could not complete the operation")},
        {R"({"type":"accountReadOnly"})",
         ProviderError::auth(contracts::provider::AuthKind::PermissionDenied)},
        {R"({"type":"forbidden","description":"Shared"})",
         ProviderError::protocol("Mail server refused this item (forbidden: Shared)")},
        {R"({"type":"overQuota"})", ProviderError::protocol("Account storage quota is exceeded")},
        {R"({"type":"serverUnavailable"})",
         ProviderError::network("Mail server could not complete the operation")},
        {R"({"type":"alreadyExists"})", ProviderError::conflict()},
        {R"({"type":"unknownCapability"})", ProviderError::unsupported("JMAP server method")},
        // A type of no known meaning is named, as the server gave it.
        {R"({"type":"NotFound"})",
         ProviderError::protocol("JMAP server rejected the operation (NotFound)")},
        {R"({"type":"invalidArguments","description":"position"})",
         ProviderError::protocol(
             "JMAP server rejected the operation (invalidArguments: position)")},
        {R"({"type":5})", ProviderError::protocol("JMAP server rejected the operation")},
        {R"("notFound")", ProviderError::protocol("JMAP server rejected the operation")},
    };
    for (const auto& [error, expected] : cases)
        EXPECT_EQ(transport::map_method_error(parse(error)), expected) << error;
}

TEST(HttpStatusTest, StatusesAndThrottling) {
    using contracts::provider::AuthKind;
    // A redirect is reported as an error and not followed. 502 counts as a network failure, unlike
    // 503, which is tested as throttling further down.
    const std::pair<long, ProviderError> cases[] = {
        {401, ProviderError::auth(AuthKind::SignInRequired)},
        {403, ProviderError::auth(AuthKind::PermissionDenied)},
        {404, ProviderError::not_found()},
        {412, ProviderError::conflict()},
        {413, ProviderError::too_large(104857600)},
        {302, ProviderError::protocol("JMAP redirect requires an explicitly configured endpoint")},
        {502, ProviderError::network("Mail server is temporarily unavailable")},
        {400, ProviderError::protocol("Mail server rejected the request")},
    };
    for (const auto& [status, expected] : cases) {
        net::HttpResponse response;
        response.status = status;
        EXPECT_EQ(transport::check_http_status(response, "https://h/").error(), expected) << status;
    }
    net::HttpResponse ok;
    ok.status = 204;
    EXPECT_TRUE(transport::check_http_status(ok, "https://h/"));
    // A request on one item (a blob): its 403 fails the item with the problem type.
    net::HttpResponse refused;
    // The same response is read twice. For a single item the 403 concerns that item, and the last
    // part of the problem type, notShared, goes into the message. With the default scope it means
    // the account lacks permission.
    refused.status = 403;
    refused.body = R"({"type":"urn:ietf:params:jmap:error:notShared"})";
    EXPECT_EQ(transport::check_http_status(refused, "https://h/", net::RequestScope::Item).error(),
              ProviderError::refused("Mail server refused this item (HTTP 403, notShared)"));
    EXPECT_EQ(transport::check_http_status(refused, "https://h/").error(),
              ProviderError::auth(AuthKind::PermissionDenied));

    net::HttpResponse busy;
    busy.status = 429;
    busy.headers = {{"Retry-After", "7"}, {"RateLimit-Policy", "blob-upload;q=10"}};
    // Kept in a named variable because t points into the error it holds; a temporary would leave t
    // dangling after this statement.
    auto throttled = transport::check_http_status(busy, "https://mail.example:8443/jmap/");
    const auto* t = throttled.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->retry_after, std::chrono::seconds(7));
    ASSERT_TRUE(t->detail);
    // The server name is the host alone, without the port 8443 or the path.
    EXPECT_EQ(t->detail->server, "mail.example");
    EXPECT_EQ(t->detail->http_status, 429);
    // These two record where the facts came from: the delay was read from Retry-After, and the
    // RateLimit-Policy header names blob-upload.
    EXPECT_TRUE(t->detail->server_delay);
    EXPECT_TRUE(t->detail->upload_quota);
    // Without headers the delay falls back to 60 seconds, and server_delay is false so that a
    // guessed wait can be told from one the server asked for.
    busy.status = 503;
    busy.headers.clear();
    auto plain = transport::check_http_status(busy, "https://h/");
    t = plain.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->retry_after, std::chrono::seconds(60));
    EXPECT_FALSE(t->detail->server_delay);
}

TEST(MethodResultTest, ListsTotalsAndImports) {
    EXPECT_EQ(protocol_text(mail::decode_email_list(parse("{}")).error()),
              "JMAP result list is missing");
    // The fault is the list itself, so the path is empty and the message ends in a lone dot. A
    // missing list has a message of its own.
    EXPECT_EQ(protocol_text(mail::decode_email_list(parse(R"({"list":null})")).error()),
              "JMAP returned malformed records at .");
    const std::string good =
        R"({"id":"M","blobId":"B","threadId":"T","mailboxIds":{},"keywords":{},"size":1,)"
        R"("receivedAt":"2024-01-01T00:00:00Z","hasAttachment":false})";
    // Three good records stand before the one that gets damaged, so the index in the path has to
    // be 3. The path goes on through nested arrays down to the absent member.
    Json list = parse(R"({"list":[)" + good + "," + good + "," + good + "," + good + "]}");
    list["list"][3]["from"] = parse(R"([{"name":"x"}])");
    EXPECT_EQ(protocol_text(mail::decode_email_list(list).error()),
              "JMAP returned malformed records at [3].from[0].email");
    // The earlier fault must be removed first, so that size is the one fault left to report. A
    // number written as a string is not converted.
    list["list"][3].erase("from");
    list["list"][3]["size"] = "1";
    EXPECT_EQ(protocol_text(mail::decode_email_list(list).error()),
              "JMAP returned malformed records at [3].size");

    // A long path is cut at 120 characters before the missing member is added.
    Json deep = parse(R"({"list":[)" + good + "]}");
    const std::string long_name(130, 'k');
    deep["list"][0]["keywords"][long_name] = 1;
    const auto cut = protocol_text(mail::decode_email_list(deep).error());
    // The prefix [0].keywords. takes 13 characters, so 107 of the 130 k's are left in the message.
    EXPECT_EQ(cut,
              "JMAP returned malformed records at " + ("[0].keywords." + long_name).substr(0, 120));
    Json identities =
        parse(R"({"list":[{"id":"i","name":"n","email":"e"},{"id":"i","name":"n"}]})");
    EXPECT_EQ(protocol_text(mail::decode_identity_list(identities).error()),
              "JMAP returned malformed records at [1].email");

    // The total must be written as a whole number: 7.0 is refused although its value is 7. An
    // absent total gives the same error as a malformed one.
    EXPECT_EQ(*mail::require_inventory_total(parse(R"({"total":7})")), 7u);
    for (const char* bad : {R"({"total":7.0})", R"({"total":-1})", "{}"})
        EXPECT_EQ(protocol_text(mail::require_inventory_total(parse(bad)).error()),
                  "Migration inventory total missing");
    // A created object with some entry in it is not enough to count as an imported message.
    EXPECT_EQ(protocol_text(mail::require_created_import(parse(R"({"created":{"x":{}}})")).error()),
              "Import returned no created message");
    // An empty list is a valid answer, null is malformed and an absent member is missing. The last
    // two keep separate messages.
    EXPECT_TRUE(mail::result_field(parse(R"({"ids":[]})"), "ids")->empty());
    EXPECT_EQ(protocol_text(mail::result_field(parse(R"({"ids":null})"), "ids").error()),
              "Malformed JMAP ID list");
    EXPECT_EQ(protocol_text(mail::result_field(parse("{}"), "ids").error()),
              "JMAP ID list is missing");
}

TEST(RequestValueTest, PropertiesCursorAndTimes) {
    const Json props = mail::email_properties();
    ASSERT_EQ(props.size(), 18u);
    EXPECT_EQ(props.front(), "id");
    EXPECT_EQ(props.back(), "attachments");

    // The cursor is a JSON array of three values, so a quote inside a mailbox id is escaped and
    // survives the round trip. When the first argument is false there is no cursor.
    EXPECT_EQ(*mail::encode_inventory_cursor(true, "m\"x", "s1", 50), R"(["m\"x","s1",50])");
    EXPECT_EQ(mail::encode_inventory_cursor(false, "m", "s", 50), std::nullopt);
    auto back = mail::decode_inventory_cursor(R"(["m\"x","s1",50])");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mailbox_id, "m\"x");
    EXPECT_EQ(back->position, 50u);
    // Refused in turn: too few values, a negative position, text that is not JSON, and a number
    // where a string belongs.
    for (const char* bad : {R"(["m","s"])", R"(["m","s",-1])", "x", R"(["m",1,2])"})
        EXPECT_EQ(protocol_text(mail::decode_inventory_cursor(bad).error()),
                  "Invalid migration cursor");

    using namespace std::chrono;
    // The fraction is written with as few groups of three digits as hold it exactly: none for a
    // whole second, .500 for 500 ms, six digits for 1 us and nine for 1 ns.
    const sys_time<nanoseconds> base = sys_days{2025y / 3 / 1} + 8h;
    EXPECT_EQ(mail::json_string_from_display(base), "2025-03-01T08:00:00Z");
    EXPECT_EQ(mail::json_string_from_display(base + 500ms), "2025-03-01T08:00:00.500Z");
    EXPECT_EQ(mail::json_string_from_display(base + 1us), "2025-03-01T08:00:00.000001Z");
    EXPECT_EQ(mail::json_string_from_display(base + 1ns), "2025-03-01T08:00:00.000000001Z");
}

TEST(ConversionTest, AttachmentsAndEntries) {
    // The first part is left at its defaults and yields no attachment, so the one result comes
    // from the second part.
    std::vector<wire::WirePart> parts(2);
    parts[1].part_id = "2";
    parts[1].type = "image/png";
    parts[1].blob_id = "B";
    parts[1].size = 9;
    const auto metas = mail::attachments_from_parts(parts);
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].part_id, "2");
    EXPECT_FALSE(metas[0].blob_ref);
    // Each id is paired with the given account, in the order of the input.
    const auto refs = mail::collect_id_entries({"a", "b"}, account(3));
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[1].remote_id, "b");
    EXPECT_EQ(refs[1].account_id, account(3));
}

TEST(FolderTreeTest, NestingOrderAndFaults) {
    // Builds a mailbox from the members the tree depends on; the remaining ones are fixed because
    // no case here varies them.
    auto box = [](std::string id, std::string name, std::optional<std::string> parent,
                  std::optional<std::string> role = std::nullopt) {
        return wire::WireMailbox{id, name, parent, role, 0, 0, true};
    };
    // The child is listed before its parent on purpose: the server's order cannot be relied on. In
    // the result a parent precedes its child, and full_path joins the names from the root down
    // with a slash.
    auto tree = mail::build_folder_tree({box("c", "Child", "p"), box("p", "Pärent", std::nullopt),
                                         box("i", "Inbox", std::nullopt, "inbox")},
                                        account(1));
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->size(), 3u);
    EXPECT_EQ((*tree)[0].role, contracts::model::FolderRole::Inbox);
    EXPECT_EQ((*tree)[1].full_path, "Pärent");
    EXPECT_EQ((*tree)[2].full_path, "Pärent/Child");
    EXPECT_EQ((*tree)[2].parent->remote_id, "p");

    // A parent id that is not in the list is an error; the folder is not quietly moved to the top
    // level.
    EXPECT_EQ(protocol_text(mail::build_folder_tree({box("c", "C", "gone")}, account(1)).error()),
              "JMAP mailbox parent is missing");
    // a and b name each other as parent, so neither can be reached from a root. This has to be
    // reported and must not loop or lose both folders.
    EXPECT_EQ(
        protocol_text(
            mail::build_folder_tree({box("a", "A", "b"), box("b", "B", "a")}, account(1)).error()),
        "JMAP mailbox tree has a cycle");
}

}  // namespace
}  // namespace quillmere::jmap

namespace quillmere::jmap {
namespace {

TEST(FingerprintWorkerTest, DigestsOnThePool) {
    runtime::BlockingPool pool(1);
    runtime::Runtime rt;
    // Starts the worker on the pool and blocks until it answers. The bytes are held by a shared
    // pointer, so they can outlive this lambda's text while another thread reads them.
    auto digest_of = [&](std::string text) {
        auto bytes = std::make_shared<const contracts::support::Bytes>(text.begin(), text.end());
        return rt.block_on(mail::spawn_fingerprint_worker(pool, bytes));
    };
    EXPECT_EQ(contracts::support::hex_encode_digest(*digest_of("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Equal input gives equal digests, and changing one byte gives a different one.
    EXPECT_EQ(*digest_of("abc"), *digest_of("abc"));
    EXPECT_NE(*digest_of("abc"), *digest_of("abd"));
    // This step must come last, as the pool does no more work after it. A later request has to end
    // in an error; if it never finished, block_on would wait forever.
    pool.join();
    EXPECT_EQ(digest_of("late").error(), ProviderError::protocol("Fingerprint worker stopped"));
}

}  // namespace
}  // namespace quillmere::jmap
