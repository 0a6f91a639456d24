/*
 * Drives the command dispatcher in process with JSON argument texts and compares the answers,
 * success or error, with literal expected text. The fixture gives every test one source and one
 * destination account plus prepared discovery results; each test then calls commands by name and
 * checks the answer, and some also look at the fakes or the task registry to see what a call set
 * in motion. Covered are the answer form of each registered command, the wording and order of
 * argument rejections, unmanaged state, concurrency between commands, and how run ids are
 * normalised.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "quillmere/app/commands/commands.hpp"
#include "quillmere/contracts/registry/commands.hpp"

namespace quillmere::app::testing {
namespace {

using contracts::ipc::Payload;

// A success is wrapped in <ok ...>, so an unexpected success cannot be mistaken for an error text
// in a failure message.
std::string error_text(const ipc::InvokeAnswer& answer) {
    return answer ? "<ok " + *answer + ">" : answer.error().value;
}
// Builds the expected text with the contracts serializer, so the rows state only code, message and
// retryable flag and need not spell out the JSON layout.
std::string core_error(core::ErrorCode code, std::string_view message, bool retryable) {
    return contracts::ipc::core_error_json(core::make_error(code, message, retryable));
}

// Holds one Imap source and one Tarvexo destination, each with an Inbox, so that catalog and start
// commands have a valid pair to work on.
class DispatchTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        source_ = add_account(AccountKind::Imap, "old@example.test");
        target_ = add_account(AccountKind::Tarvexo, "new@example.test");
        source_->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        target_->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        contracts::ipc::ProbeResult found;
        found.kind = AccountKind::Imap;
        found.settings.kind = AccountKind::Imap;
        found.settings.email = "old@example.test";
        found.settings.endpoints = {{"imap_url", "imaps://mail.example.test:993"}};
        discovery_->source = found;
        found.kind = AccountKind::Tarvexo;
        found.settings.kind = AccountKind::Tarvexo;
        found.settings.endpoints = {{"jmap_session_url", "https://jmap.example.test/session"}};
        found.needs = {"password"};
        discovery_->destination = found;
    }
    // Returns the two members without braces, so that a caller can close the object at once or
    // append selections first.
    std::string pair() const {
        return "\"source\":\"" + id_text(source_) + "\",\"target\":\"" + id_text(target_) + "\"";
    }
    std::shared_ptr<FakeAccount> source_;
    std::shared_ptr<FakeAccount> target_;
};

// Every command, called once in this order, with the form of its answer.
TEST_F(DispatchTest, EachOfTheSeventeenCommandsAnswersOnceWithItsForm) {
    const std::string missing_run = core_error(
        core::ErrorCode::Protocol,
        "Migration journal is unavailable: Could not commit or read local migration progress",
        false);
    // One command call: ok says whether it must succeed, and the expected text is compared in full
    // unless prefix_only is set, as for answers whose remainder is not pinned here.
    struct Row {
        std::string command;
        std::string args;
        // Exact answer, or (prefix_only) the start of a successful answer.
        std::string expected;
        bool ok = true;
        bool prefix_only = false;
    };
    // The order matters: migration_runs expects an empty list, which holds because the
    // migration_start row before it is refused for having no selections. The account_probe_source
    // answer also shows an imap_host of mail.example.test:993, although the fixture sets only
    // imap_url. Run id 99 names no run, so the four commands that take a run id give the same
    // journal error.
    const std::vector<Row> rows = {
        {"accounts_list", "{}", "[{\"id\":\"" + id_text(source_) + "\"", true, true},
        {"account_probe", R"({"email":"new@example.test"})",
         R"({"kind":"Tarvexo","settings":{"kind":"Tarvexo","email":"old@example.test")", true,
         true},
        {"account_probe_source", R"({"email":"old@example.test","kind":"Imap"})",
         R"({"kind":"Imap","settings":{"kind":"Imap","email":"old@example.test","display_name":"","colour":"","sync_window":"All","endpoints":{"imap_host":"mail.example.test:993","imap_url":"imaps://mail.example.test:993"}},"suggested_username":null,"needs":[]})"},
        {"account_add",
         R"({"settings":{"kind":"Imap","email":"x@example.test","display_name":"x","colour":"#0865b9","sync_window":"All","endpoints":{}},"credentials":{"Password":{"username":"x","password":"pw"}},"destination":true})",
         core_error(core::ErrorCode::Protocol, "Sign in to a Tarvexo Vadudozid destination", false),
         false},
        {"account_cancel_setup", R"({"attemptId":"attempt-0001"})", "true"},
        {"account_connect", "{\"id\":\"" + id_text(source_) + "\",\"credentials\":null}",
         "{\"id\":\"" + id_text(source_) + "\",\"kind\":\"Imap\"", true, true},
        {"google_availability", "{}",
         R"({"available":false,"detail":"Google sign-in is not configured in this build."})"},
        {"account_google", "{}",
         core_error(core::ErrorCode::Unsupported,
                    "Not supported: Google sign-in is not configured in this build", false),
         false},
        {"microsoft_availability", "{}",
         R"({"available":false,"detail":"Microsoft sign-in is currently available on desktop"})"},
        {"account_microsoft", R"({"id":null,"email":"a@example.test"})",
         core_error(core::ErrorCode::Unsupported,
                    "Not supported: Microsoft desktop sign-in required", false),
         false},
        {"migration_catalog", "{" + pair() + "}", "{\"collections\":[{\"key\":\"mail:inbox\"", true,
         true},
        {"migration_start", "{" + pair() + ",\"selections\":[]}",
         core_error(core::ErrorCode::Protocol, "Choose at least one collection", false), false},
        {"migration_runs", "{}", "[]"},
        {"migration_status", R"({"id":"99"})", missing_run, false},
        {"migration_control", R"({"id":"99","action":"pause"})", missing_run, false},
        {"migration_report", R"({"id":"99"})", missing_run, false},
        {"export_report", R"({"id":"99"})", missing_run, false},
    };
    // A command added to the table without a row here fails at this point, before any call is
    // made.
    ASSERT_EQ(rows.size(), contracts::registry::command_table().size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto answer = call(row.command, row.args);
        ASSERT_EQ(answer.has_value(), row.ok) << error_text(answer);
        const std::string text = answer ? *answer : answer.error().value;
        if (row.prefix_only)
            EXPECT_EQ(text.substr(0, row.expected.size()), row.expected) << text;
        else
            EXPECT_EQ(text, row.expected);
    }
    // A run id that names no run never reaches the dialog.
    EXPECT_TRUE(dialog_->asked.empty());
}

TEST_F(DispatchTest, RejectionsNameKeyAndCommandWithTheirReason) {
    struct Row {
        std::string command;
        std::optional<std::string> args;  // none: a bytes payload
        std::string expected;
        bool prefix_only = false;
    };
    // The ids show three separate refusals: "0" is all digits but not a positive row id, "abc" has
    // no digits, and the number of twenty nines does not fit a signed 64-bit row id. Names are
    // matched exactly: "imap" is not the kind "Imap", attemptid is not attemptId, and the trailing
    // space in "accounts_list " is kept, hence the two spaces in its expected text. A JSON array
    // is answered like an object that lacks the key.
    const std::vector<Row> rows = {
        {"account_probe", "{}",
         "invalid args `email` for command `account_probe`: command account_probe missing "
         "required key email"},
        {"account_probe", "[\"new@example.test\"]",
         "invalid args `email` for command `account_probe`: command account_probe missing "
         "required key email"},
        {"migration_status", std::nullopt,
         "invalid args `id` for command `migration_status`: command migration_status expected a "
         "value for key id but the IPC call used a bytes payload"},
        {"migration_status", R"({"id":5})",
         "invalid args `id` for command `migration_status`: ", true},
        {"account_probe_source", R"({"email":"a@example.test","kind":"imap"})",
         "invalid args `kind` for command `account_probe_source`: ", true},
        {"migration_catalog", R"({"source":"0","target":"2"})",
         "invalid args `source` for command `migration_catalog`: ID must be a positive SQLite row "
         "ID"},
        {"migration_catalog", R"({"source":"abc","target":"2"})",
         "invalid args `source` for command `migration_catalog`: ID must contain decimal digits"},
        {"migration_catalog", R"({"source":"99999999999999999999","target":"2"})",
         "invalid args `source` for command `migration_catalog`: ID out of range"},
        // Arguments are read in order: the first bad one is named.
        {"account_add", R"({"settings":7,"credentials":7,"destination":false})",
         "invalid args `settings` for command `account_add`: ", true},
        {"account_add",
         R"({"settings":{"kind":"Imap","email":"x","display_name":"x","colour":"","sync_window":"All","endpoints":{}},"credentials":null,"destination":false})",
         "invalid args `credentials` for command `account_add`: ", true},
        {"account_cancel_setup", R"({"attemptid":"attempt-0001"})",
         "invalid args `attemptId` for command `account_cancel_setup`: command "
         "account_cancel_setup missing required key attemptId"},
        {"Accounts_list", "{}", "Command Accounts_list not found"},
        {"accounts-list", "{}", "Command accounts-list not found"},
        {"accounts_list ", "{}", "Command accounts_list  not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + " " + row.args.value_or("<bytes>"));
        auto answer = call(row.command, row.args ? Payload::from_text(*row.args) : Payload::raw());
        ASSERT_FALSE(answer.has_value()) << *answer;
        // The error value is itself JSON, here a string literal, so it is parsed to get the text
        // without quotes and escapes before comparing.
        auto text = contracts::json::parse_value(answer.error().value);
        ASSERT_TRUE(text && text->is_string()) << answer.error().value;
        const std::string reason = text->get<std::string>();
        if (row.prefix_only) {
            EXPECT_EQ(reason.substr(0, row.expected.size()), row.expected) << reason;
            // The prefix ends where the reason begins, so a longer text shows that a reason was
            // really given.
            EXPECT_GT(reason.size(), row.expected.size());
        } else {
            EXPECT_EQ(reason, row.expected);
        }
    }
    // Counted over all rows: even the rejected account_probe and account_probe_source calls fail
    // while their arguments are read, before discovery is asked.
    EXPECT_EQ(discovery_->calls.load(), 0);
}

TEST_F(DispatchTest, UnknownKeysAreIgnoredAndOptionalsMayBeNullOrAbsent) {
    EXPECT_EQ(call("migration_runs", R"({"extra":1,"state":"x"})").value_or("<error>"), "[]");
    for (const std::string& args :
         {"{\"id\":\"" + id_text(source_) + "\"}",
          "{\"id\":\"" + id_text(source_) +
              "\",\"credentials\":null,\"attemptId\":null,\"more\":[]}"}) {
        auto answer = call("account_connect", args);
        ASSERT_TRUE(answer.has_value()) << answer.error().value;
        // The member is compared as JSON text, so the expected value carries its own quotes.
        EXPECT_EQ(member(*answer, "email"), "\"old@example.test\"");
    }
}

TEST_F(DispatchTest, ArgumentRejectionsNeverQuoteTheValueSent) {
    const std::string marker = "MARKER-SECRET-4711";
    // The marker sits in three places where reading fails differently: beside a password of the
    // wrong type, as a bare string in place of the username and password object, and as an unknown
    // account kind. A parser message that quotes the offending value would show up in at least one
    // of them.
    const std::vector<std::string> payloads = {
        R"({"settings":{"kind":"Imap","email":"x","display_name":"x","colour":"","sync_window":"All","endpoints":{}},"credentials":{"Password":{"username":")" +
            marker + R"(","password":7}},"destination":false})",
        R"({"settings":{"kind":"Imap","email":"x","display_name":"x","colour":"","sync_window":"All","endpoints":{}},"credentials":{"Password":")" +
            marker + R"("},"destination":false})",
        R"({"settings":{"kind":")" + marker +
            R"(","email":"x","display_name":"x","colour":"","sync_window":"All","endpoints":{}},"credentials":"None","destination":false})",
    };
    for (const std::string& payload : payloads) {
        auto answer = call("account_add", payload);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().value.find(marker), std::string::npos) << answer.error().value;
        // Shows that the refusal came from reading the arguments; some later failure without the
        // marker would otherwise pass as well.
        EXPECT_NE(answer.error().value.find("invalid args `"), std::string::npos);
    }
}

TEST_F(DispatchTest, CommandsBeforeTheServiceIsManagedGetTheStateText) {
    // Swaps in a container in which nothing is managed. Both commands below must then report the
    // missing state, including google_availability, which takes no arguments.
    states_ = std::make_shared<core::commands::ManagedStates>();
    for (const std::string command : {"migration_runs", "google_availability"}) {
        auto answer = call(command, "{}");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().value,
                  "\"state not managed for field `state` on command `" + command +
                      "`. You must call `.manage()` before using this command\"");
    }
}

TEST_F(DispatchTest, ImmediateCommandAnswersWhileATaskCommandWaits) {
    // Keeps the probe busy for half a second, the window in which the other command has to answer.
    discovery_->delay = std::chrono::milliseconds(500);
    // The callback holds its own share of this object, so an answer that arrives after an early
    // exit from the test still has valid storage to write to.
    auto slow = std::make_shared<Answers>();
    dispatcher().call("account_probe_source",
                      Payload::from_text(R"({"email":"old@example.test","kind":"Imap"})"),
                      [slow](ipc::InvokeAnswer answer) {
                          std::lock_guard lock(slow->mutex);
                          slow->received.push_back(std::move(answer));
                          slow->arrived.notify_all();
                      });
    // This call blocks until its own answer is there. If it had to queue behind the probe, the
    // probe's answer would already be in the list checked next.
    EXPECT_EQ(call("google_availability", "{}").has_value(), true);
    {
        // The scope ends the lock before the wait below takes the same mutex; holding both in one
        // thread would deadlock.
        std::lock_guard lock(slow->mutex);
        EXPECT_TRUE(slow->received.empty());
    }
    std::unique_lock lock(slow->mutex);
    // The predicate is tested before sleeping, so an answer that came in between the two locks is
    // not missed.
    EXPECT_TRUE(slow->arrived.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return !slow->received.empty(); }));
}

TEST_F(DispatchTest, RunIdsAreCanonicalAtTheBoundarySoNoSecondRunTaskStarts) {
    // With twenty messages at this latency the run is still working when the control calls below
    // arrive.
    source_->set_latency(std::chrono::milliseconds(100));
    for (int n = 0; n < 20; ++n)
        source_->add_message({"inbox"}, "Subject: n" + std::to_string(n) + "\r\n\r\nbody\r\n");
    ASSERT_TRUE(call("migration_catalog", "{" + pair() + "}").has_value());
    auto started = call("migration_start",
                        "{" + pair() + R"(,"selections":[{"key":"mail:inbox","target":null}]})");
    ASSERT_TRUE(started.has_value()) << started.error().value;
    const std::string run = member(*started, "id");
    // The first run gets id 1, which the hard-coded "01", " 1" and "001" below rely on. The quotes
    // are there because the member is compared as JSON text.
    ASSERT_EQ(run, "\"1\"");
    auto before = registry();
    ASSERT_EQ(before.size(), 1u);
    // The serial tells one task from another. An unchanged registry size alone would not reveal
    // that the entry under "1" had been replaced by a new task.
    const auto serial = before.at("1").serial();

    // "01" is turned into 1 before the lookup, so the request meets the task already registered
    // under "1" and the answer reports the canonical id and a running state. Used as the raw key,
    // "01" would look like a run without a task.
    auto zero_padded = call("migration_control", R"({"id":"01","action":"retry_failed"})");
    ASSERT_TRUE(zero_padded.has_value()) << zero_padded.error().value;
    EXPECT_EQ(member(*zero_padded, "id"), "\"1\"");
    EXPECT_EQ(member(*zero_padded, "state"), "\"running\"");
    // Only leading zeros are normalised. A space is not a digit, so this id is refused while the
    // arguments are read.
    auto padded = call("migration_control", R"({"id":" 1","action":"retry_failed"})");
    ASSERT_FALSE(padded.has_value());
    EXPECT_EQ(padded.error().value,
              "\"invalid args `id` for command `migration_control`: ID must contain decimal "
              "digits\"");
    EXPECT_TRUE(call("migration_status", R"({"id":"001"})").has_value());

    auto after = registry();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at("1").serial(), serial);
    // Stops the slow run instead of leaving it to work through its messages while the fixture is
    // torn down.
    EXPECT_TRUE(call("migration_control", R"({"id":"1","action":"cancel"})").has_value());
}

}  // namespace
}  // namespace quillmere::app::testing
