// Exact texts of the migration records (compact and the report file) and their readers.

#include "quillmere/contracts/migration/records_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::contracts::migration {
namespace {

using identity::LocalId;
using identity::RemoteRef;

// Takes only text that is a valid ID, because the parse result is dereferenced without a check.
LocalId id(std::string_view text) {
    return *LocalId::parse(text);
}

// Leaves the revision empty, which the writers below put out as "remote_rev":null rather than
// dropping the member.
RemoteRef ref(std::string_view account, std::string remote) {
    return RemoteRef{id(account), std::move(remote), std::nullopt};
}

// The written form of ref("1", "INBOX"). The expected texts splice it in, so it has to change
// together with the arguments used in mail_collection().
const std::string kRefA1 = R"({"account_id":"1","remote_id":"INBOX","remote_rev":null})";

// The smallest collection: folder and target are both empty. The reading tests also compare
// against it, so a new value here affects the literal texts there.
Collection mail_collection() {
    return Collection{"mail:INBOX", DataKind::Mail, ref("1", "INBOX"),
                      "Inbox",      std::nullopt,   std::nullopt};
}

// Baseline that the run and report tests copy and then alter. The initialisers are positional and
// stand in the order in which the members are written, from id to transfer; a member added in the
// middle of RunView shifts those after it.
RunView fresh_run() {
    RunView view{"12",
                 id("1"),
                 id("2"),
                 RunState::Running,
                 "inventory",
                 "a@example.org",
                 "b@example.org",
                 1700000000,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 false,
                 Counts{},
                 {},
                 0,
                 3,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
    // One zeroed entry per kind, in the order of kDataKinds. The expected texts rely on that
    // order, and sample_report() relies on mail being at index 0.
    for (DataKind kind : kDataKinds)
        view.kinds.push_back(KindCounts{kind, Counts{}});
    return view;
}

// Counts{} as written: zero counters are put out, not left out.
const std::string kZeroCounts =
    R"({"total":0,"verified":0,"already_present":0,"failed":0,"bytes":0,"attachments":0})";

TEST(MigrationJson, CollectionWritesEveryMember) {
    EXPECT_EQ(write_collection(mail_collection()),
              R"({"key":"mail:INBOX","kind":"mail","remote":)" + kRefA1 +
                  R"(,"name":"Inbox","folder":null,"target":null})");

    // The name mixes a quote, a tab and a two-byte character to show that member values go through
    // string escaping: the first two are escaped and the last passes as raw bytes.
    Collection calendar{"calendar:c1",  DataKind::Calendar,
                        ref("1", "c1"), "Work \"A\"\tz\xc3\xa9",
                        std::nullopt,   RemoteRef{id("2"), "d1", "r9"}};
    // Filling folder and target here covers the branch that mail_collection() leaves null. A mail
    // folder on a calendar collection is accepted, so neither writing nor reading ties the folder
    // to the kind.
    support::RemoteFolder folder{
        ref("1", "INBOX"),         std::nullopt, "Inbox", "Inbox", model::FolderRole::Inbox,
        model::FolderCounts{5, 1}, true};
    calendar.folder = folder;
    // The two bytes of the accented letter stand in an ordinary literal between raw ones, because
    // a raw literal would keep \xc3 as four characters.
    EXPECT_EQ(
        write_collection(calendar),
        R"({"key":"calendar:c1","kind":"calendar","remote":{"account_id":"1","remote_id":"c1",)"
        R"("remote_rev":null},"name":"Work \"A\"\tz)"
        "\xc3\xa9"
        R"(","folder":{"remote":)" +
            kRefA1 +
            R"(,"parent":null,"name":"Inbox","full_path":"Inbox","role":"inbox",)"
            R"("counts":{"total":5,"unread":1},"is_subscribed":true},)"
            R"("target":{"account_id":"2","remote_id":"d1","remote_rev":"r9"}})");
    // Reading back must restore the nested folder, its counts and the target revision, not just
    // the top-level members.
    EXPECT_EQ(parse_collection(write_collection(calendar)), calendar);
}

TEST(MigrationJson, CatalogAndPlan) {
    // One entry per list, each with a different shape: a destination has no key, and an
    // unavailable collection carries a reason in place of folder and target.
    const Catalog catalog{
        {mail_collection()},
        {Destination{DataKind::Contacts, ref("2", "book"), "Contacts"}},
        {UnavailableCollection{DataKind::Calendar, ref("1", "cal"), "Werk", "not_offered"}}};
    EXPECT_EQ(write_catalog(catalog),
              R"({"collections":[{"key":"mail:INBOX","kind":"mail","remote":)" + kRefA1 +
                  R"(,"name":"Inbox","folder":null,"target":null}],"destinations":[{"kind":)"
                  R"("contacts","remote":{"account_id":"2","remote_id":"book","remote_rev":null},)"
                  R"("name":"Contacts"}],"unavailable":[{"kind":"calendar","remote":)"
                  R"({"account_id":"1","remote_id":"cal","remote_rev":null},"name":"Werk",)"
                  R"("reason":"not_offered"}]})");
    // Empty lists are still written, so a consumer can count on all three members being there.
    EXPECT_EQ(write_catalog(Catalog{}), R"({"collections":[],"destinations":[],"unavailable":[]})");

    const Plan plan{id("1"), id("42"), "a@example.org", "b@example.org", {mail_collection()}};
    // The collection inside a plan has exactly the text that write_collection() gives on its own,
    // and the account IDs are written as strings, not numbers.
    const std::string text = write_plan(plan);
    EXPECT_EQ(text, R"({"source":"1","target":"42","source_email":"a@example.org",)"
                    R"("target_email":"b@example.org","collections":[)" +
                        write_collection(mail_collection()) + "]}");
    EXPECT_EQ(parse_plan(text), plan);
}

TEST(MigrationJson, RetryInfoNullsAndWidestStatus) {
    // Starts with both nullable members empty, then fills them below, so that each is seen as null
    // and as a value.
    RetryInfo info{"source", "inventory", std::nullopt, std::nullopt, "connection", 30, false};
    EXPECT_EQ(write_retry_info(info),
              R"({"side":"source","operation":"inventory","server":null,"http_status":null,)"
              R"("reason":"connection","delay_seconds":30,"server_delay":false})");
    info.server = "imap.example.org";
    // 65535 is the largest value of the unsigned 16-bit status. It must survive writing and
    // reading, while 65536 below has to be refused instead of wrapping to 0.
    info.http_status = 65535;
    info.server_delay = true;
    const std::string text = write_retry_info(info);
    EXPECT_EQ(text, R"({"side":"source","operation":"inventory","server":"imap.example.org",)"
                    R"("http_status":65535,"reason":"connection","delay_seconds":30,)"
                    R"("server_delay":true})");
    EXPECT_EQ(parse_retry_info(text), info);
    auto too_big = parse_retry_info(
        R"({"side":"s","operation":"o","http_status":65536,"reason":"r","delay_seconds":1,"server_delay":true})");
    ASSERT_FALSE(too_big.has_value());
    // The message alone carries no position; to_string() adds the line and column, as the next
    // check shows.
    EXPECT_EQ(too_big.error().message, "invalid value: integer `65536`, expected u16");
    auto missing =
        parse_retry_info(R"({"side":"s","operation":"o","reason":"r","delay_seconds":1})");
    ASSERT_FALSE(missing.has_value());
    // A missing member can be known only when the object ends, so column 59 is the closing brace.
    // The error names server_delay although server and http_status are absent too, since those two
    // may be left out.
    EXPECT_EQ(missing.error().to_string(), "missing field `server_delay` at line 1 column 59");
}

TEST(MigrationJson, RunViewOfAFreshRun) {
    // Spells out the order of the kinds, so reordering kDataKinds fails here even though
    // fresh_run() would follow the change.
    const std::string kinds = R"([{"kind":"mail","counts":)" + kZeroCounts +
                              R"(},{"kind":"calendar","counts":)" + kZeroCounts +
                              R"(},{"kind":"contacts","counts":)" + kZeroCounts +
                              R"(},{"kind":"tasks","counts":)" + kZeroCounts + "}]";
    EXPECT_EQ(
        write_run_view(fresh_run()),
        R"({"id":"12","source":"1","target":"2","state":"running","phase":"inventory",)"
        R"("source_email":"a@example.org","target_email":"b@example.org",)"
        R"("created_at":1700000000,"finished_at":null,"retry_at":null,"detail":null,)"
        R"("retry_info":null,"current_collection":null,"inventory_complete":false,"counts":)" +
            kZeroCounts + R"(,"kinds":)" + kinds +
            R"(,"collections_done":0,"collections_total":3,"activity":null,"rounds":null,"transfer":null})");
    // One view is altered step by step, and the earlier settings stay in place. Each check looks
    // at the end of the text only, from the member just set onwards.
    RunView checking = fresh_run();
    checking.activity = Activity{ActivityKind::Checking, 0, 12};
    EXPECT_TRUE(write_run_view(checking).ends_with(
        R"(,"activity":{"kind":"checking","done":0,"total":12},"rounds":null,"transfer":null})"));
    checking.activity = Activity{ActivityKind::Verifying, 7, 50};
    EXPECT_TRUE(write_run_view(checking).ends_with(
        R"(,"activity":{"kind":"verifying","done":7,"total":50},"rounds":null,"transfer":null})"));
    checking.activity = Activity{ActivityKind::Present, 3, 4};
    EXPECT_TRUE(write_run_view(checking).ends_with(
        R"(,"activity":{"kind":"present","done":3,"total":4},"rounds":null,"transfer":null})"));
    // Activity still holds the last value set above; the compared ending begins after it.
    checking.rounds = Rounds{2, 5, 26};
    EXPECT_TRUE(write_run_view(checking).ends_with(
        R"(,"rounds":{"round":2,"read":5,"folders":26},"transfer":null})"));
    // The digit separators exist in the source only; the output has plain digits. With transfer
    // filled, the text ends in two braces, one for it and one for the run.
    checking.transfer = Transfer{4'300'000, 1'000'000};
    EXPECT_TRUE(
        write_run_view(checking).ends_with(R"(,"transfer":{"bytes":4300000,"rate":1000000}})"));
    // Times are signed: -86400 is one day before the Unix epoch and must be written with its minus
    // sign.
    RunView early = fresh_run();
    early.created_at = -86400;
    EXPECT_NE(write_run_view(early).find(R"("created_at":-86400,)"), std::string::npos);
    EXPECT_EQ(write_run_views({}), "[]");
    // A list is the single texts joined by commas, with nothing added around the elements.
    EXPECT_EQ(write_run_views({fresh_run(), fresh_run()}),
              "[" + write_run_view(fresh_run()) + "," + write_run_view(fresh_run()) + "]");
}

// Turns the fresh run into a finished one with errors. indented_run() repeats several of these
// values as literals, among them the phase, the end time and the retry information, so a change
// here needs the same change there.
Report sample_report(std::vector<Failure> failures) {
    RunView run = fresh_run();
    run.state = RunState::CompletedWithErrors;
    run.phase = "finished";
    run.finished_at = 1700000100;
    run.inventory_complete = true;
    run.counts = Counts{3, 2, 1, 1, 2048, 1};
    // Only mail receives the counts. The other three kinds stay at zero, so the sum over the kinds
    // equals the counts of the run.
    run.kinds[0].counts = run.counts;
    run.collections_done = 3;
    run.retry_info =
        RetryInfo{"destination", "import", "jmap.example.org", 429, "rate_limit", 60, true};
    // The notes are not given and stay empty, which is why the expected texts end with an empty
    // notes list.
    return Report{std::move(run), std::move(failures), std::string(kReportScope)};
}

TEST(MigrationJson, ReportCompact) {
    const Report report = sample_report({Failure{"mail", "m-1", "Message is too large"}});
    const std::string text = write_report(report);
    // The run is compared through write_run_view(), whose own text is pinned above. The scope is
    // spelled out in full, so an edit to kReportScope shows up here.
    EXPECT_EQ(text, R"({"run":)" + write_run_view(report.run) +
                        R"(,"failures":[{"kind":"mail","source_id":"m-1","reason":"Message is too )"
                        R"(large"}],"scope":"Selected collections as enumerated during this run. )"
                        R"(Source data is retained. Later source changes require a new migration. )"
                        R"(Email attachments are included in MIME; standalone Drive files are not )"
                        R"(included.","notes":[]})");
    // The compact report must stay on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Builds the indented form of Counts as the value of a member. The opening brace gets no padding
// because it follows the name on the same line; indent is the column of the closing brace, and the
// members stand two further in. With indent 4, "total" has six spaces before it and the last brace
// four.
std::string counts_block(int indent, const Counts& c) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    const std::string inner = pad + "  ";
    return "{\n" + inner + "\"total\": " + std::to_string(c.total) + ",\n" + inner +
           "\"verified\": " + std::to_string(c.verified) + ",\n" + inner +
           "\"already_present\": " + std::to_string(c.already_present) + ",\n" + inner +
           "\"failed\": " + std::to_string(c.failed) + ",\n" + inner +
           "\"bytes\": " + std::to_string(c.bytes) + ",\n" + inner +
           "\"attachments\": " + std::to_string(c.attachments) + "\n" + pad + "}";
}

// Gives the "run" member of the indented report, with its trailing comma and line break but
// without the outer braces. Only the counts and the kinds are taken from the report; the rest is
// literal and fits what sample_report() sets.
std::string indented_run(const Report& report) {
    const RunView& run = report.run;
    std::string out =
        "  \"run\": {\n"
        "    \"id\": \"12\",\n"
        "    \"source\": \"1\",\n"
        "    \"target\": \"2\",\n"
        "    \"state\": \"completed_with_errors\",\n"
        "    \"phase\": \"finished\",\n"
        "    \"source_email\": \"a@example.org\",\n"
        "    \"target_email\": \"b@example.org\",\n"
        "    \"created_at\": 1700000000,\n"
        "    \"finished_at\": 1700000100,\n"
        "    \"retry_at\": null,\n"
        "    \"detail\": null,\n"
        "    \"retry_info\": {\n"
        "      \"side\": \"destination\",\n"
        "      \"operation\": \"import\",\n"
        "      \"server\": \"jmap.example.org\",\n"
        "      \"http_status\": 429,\n"
        "      \"reason\": \"rate_limit\",\n"
        "      \"delay_seconds\": 60,\n"
        "      \"server_delay\": true\n"
        "    },\n"
        "    \"current_collection\": null,\n"
        "    \"inventory_complete\": true,\n"
        "    \"counts\": " +
        counts_block(4, run.counts) +
        ",\n"
        "    \"kinds\": [\n";
    for (std::size_t i = 0; i < run.kinds.size(); ++i) {
        // Elements stand at column 6 and their members at 8, so the counts block is given 8. The
        // comma is left off after the last element.
        out += "      {\n        \"kind\": \"" + std::string(data_kind_text(run.kinds[i].kind)) +
               "\",\n        \"counts\": " + counts_block(8, run.kinds[i].counts) + "\n      }" +
               (i + 1 < run.kinds.size() ? ",\n" : "\n");
    }
    out +=
        "    ],\n"
        "    \"collections_done\": 3,\n"
        "    \"collections_total\": 3,\n"
        "    \"activity\": null,\n"
        "    \"rounds\": null,\n"
        "    \"transfer\": null\n"
        "  },\n";
    return out;
}

// The last two members of the report file, so the text ends without a comma. The empty notes list
// stays on one line.
const std::string kScopeLine =
    "  \"scope\": \"Selected collections as enumerated during this run. Source data is "
    "retained. Later source changes require a new migration. Email attachments are included "
    "in MIME; standalone Drive files are not included.\",\n  \"notes\": []\n";

TEST(MigrationJson, ReportFileLayout) {
    const Report report = sample_report(
        {Failure{"mail", "m-1", "Too large"}, Failure{"calendar", "e-2", "Bad \"event\""}});
    // Two failures show the comma between elements and none after the last. The quotes in the
    // second reason must reach the file as backslash and quote.
    EXPECT_EQ(write_report_indented(report), "{\n" + indented_run(report) +
                                                 "  \"failures\": [\n"
                                                 "    {\n"
                                                 "      \"kind\": \"mail\",\n"
                                                 "      \"source_id\": \"m-1\",\n"
                                                 "      \"reason\": \"Too large\"\n"
                                                 "    },\n"
                                                 "    {\n"
                                                 "      \"kind\": \"calendar\",\n"
                                                 "      \"source_id\": \"e-2\",\n"
                                                 "      \"reason\": \"Bad \\\"event\\\"\"\n"
                                                 "    }\n"
                                                 "  ],\n" +
                                                 kScopeLine + "}");
}

TEST(MigrationJson, ReportFileWithoutFailures) {
    const Report report = sample_report({});
    const std::string text = write_report_indented(report);
    // Without failures the list collapses to [] on the line of its name.
    EXPECT_EQ(text, "{\n" + indented_run(report) + "  \"failures\": [],\n" + kScopeLine + "}");
    // The file ends at the brace, with no line break after it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(write_report(report).find(R"("failures":[],)"), std::string::npos);
}

// --- reading stored texts ---

TEST(MigrationRead, StoredPlanRules) {
    const std::string collections = "[" + write_collection(mail_collection()) + "]";
    // Inserts the source as raw JSON, so a case brings its own quotes and can also pass a bare
    // number.
    auto plan_with_source = [&](std::string_view source) {
        return R"({"source":)" + std::string(source) +
               R"(,"target":"2","source_email":"a","target_email":"b","collections":)" +
               collections + "}";
    };
    struct Case {
        std::string source;
        std::string result;
    };
    // The value starts at column 11, after the ten characters of {"source":, and the reported
    // column is its last character: "0" with quotes ends at 13, "+1" at 14, the bare 1 at 11.
    // Leading zeros are accepted and dropped, so "007" becomes 7, while a sign or a space is
    // refused.
    const Case cases[] = {
        {R"("007")", "7"},
        {R"("0")", "ID must be a positive SQLite row ID at line 1 column 13"},
        {R"("+1")", "ID must contain decimal digits at line 1 column 14"},
        {R"("1 ")", "ID must contain decimal digits at line 1 column 14"},
        {R"(1)", "invalid type: integer `1`, expected a string at line 1 column 11"},
    };
    for (const Case& c : cases) {
        auto plan = parse_plan(plan_with_source(c.source));
        // The result column holds either the ID or the full error, so one comparison covers
        // accepted and refused sources.
        EXPECT_EQ(plan ? plan->source.to_string() : plan.error().to_string(), c.result) << c.source;
    }
    const std::string good = plan_with_source(R"("1")");
    // White space may follow the value, but anything else is an error, even a second complete
    // plan.
    EXPECT_TRUE(parse_plan(good + " \n\t\r").has_value());
    EXPECT_EQ(parse_plan(good + " x").error().message, "trailing characters");
    EXPECT_EQ(parse_plan(good + good).error().message, "trailing characters");
    // substr(1) drops the opening brace so that another member can be put in front. An unknown
    // member is skipped along with its nested content, and the plan equals the one without it.
    auto extra = parse_plan(R"({"note":{"a":[1]},)" + good.substr(1));
    ASSERT_TRUE(extra.has_value()) << extra.error().to_string();
    EXPECT_EQ(*extra, *parse_plan(good));
    // A repeated member is refused even though both values are the same.
    EXPECT_EQ(parse_plan(R"({"source":"1",)" + good.substr(1)).error().message,
              "duplicate field `source`");
    // Three members are missing here; the error names the first of them in member order.
    EXPECT_EQ(parse_plan(R"({"source":"1","target":"2"})").error().message,
              "missing field `source_email`");
}

TEST(MigrationRead, StoredCollectionRules) {
    // Leaves out remote_rev, folder and target. An absent nullable member reads the same as an
    // explicit null.
    auto bare = parse_collection(
        R"({"key":"mail:INBOX","kind":"mail","remote":{"account_id":"1","remote_id":"INBOX"},"name":"Inbox"})");
    ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
    EXPECT_EQ(*bare, mail_collection());
    // A record may also be an array of its values in member order, and so may the nested
    // reference.
    EXPECT_EQ(parse_collection(R"(["mail:INBOX","mail",["1","INBOX",null],"Inbox",null,null])"),
              mail_collection());
    auto upper =
        parse_collection(R"({"key":"k","kind":"Mail","remote":["1","x",null],"name":"n"})");
    ASSERT_FALSE(upper.has_value());
    // Variant names match by exact case. Column 24 is the closing quote of "Mail".
    EXPECT_EQ(upper.error().to_string(),
              "unknown variant `Mail`, expected one of `mail`, `calendar`, `contacts`, `tasks` at "
              "line 1 column 24");
    // A variant is also accepted as an object with one member whose value is null.
    EXPECT_EQ(
        parse_collection(R"({"key":"k","kind":{"tasks":null},"remote":["1","x",null],"name":"n"})")
            ->kind,
        DataKind::Tasks);
    // Null stands for an empty value only in nullable members; key is not one.
    EXPECT_EQ(parse_collection(R"({"key":null,"kind":"mail","remote":["1","x",null],"name":"n"})")
                  .error()
                  .message,
              "invalid type: null, expected a string");
    // The array form needs its full length: a trailing target may be missing from an object, but
    // not from here.
    EXPECT_EQ(parse_collection(R"(["k","mail",["1","x",null],"n",null])").error().message,
              "invalid length 5, expected struct Collection with 6 elements");
}

TEST(MigrationRead, SelectionsArgument) {
    // Flattens the outcome to one string: each selection as its key, an arrow with the remote ID
    // if it has a target, and a semicolon, or else the error text.
    auto read = [](std::string_view text) -> std::string {
        auto value = json::parse_value(text);
        // A mistake in the test's own JSON gets a distinct result, so it can't pass for an error
        // of the selections reader.
        if (!value)
            return "bad test text";
        auto selections = selections_from_value(*value);
        if (!selections)
            return selections.error().to_string();
        std::string out;
        for (const Selection& s : *selections) {
            out += s.key + (s.target ? "->" + s.target->remote_id : "") + ";";
        }
        return out;
    };
    EXPECT_EQ(read("[]"), "");
    // Null and absent targets both mean no target, the unknown "x" is skipped, and the repeated
    // key is kept: duplicates are not merged at this stage.
    EXPECT_EQ(
        read(
            R"([{"key":"mail:INBOX","target":null},{"key":"calendar:c","target":)"
            R"({"account_id":"2","remote_id":"d","remote_rev":null},"x":1},{"key":"mail:INBOX"}])"),
        "mail:INBOX;calendar:c->d;mail:INBOX;");
    // Errors from an already parsed value have no line and column, unlike those of the text
    // readers above.
    EXPECT_EQ(read(R"({"key":"mail:INBOX"})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(read(R"([{"target":null}])"), "missing field `key`");
    // Account IDs must be strings here too; the number 2 is not converted.
    EXPECT_EQ(read(R"([{"key":"k","target":{"account_id":2,"remote_id":"d"}}])"),
              "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace quillmere::contracts::migration
