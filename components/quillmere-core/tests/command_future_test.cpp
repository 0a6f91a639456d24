/*
 * Checks how command arguments are read from an IPC message and how command_future joins reading,
 * running and answering. CommandArguments turns a message into a tuple of the managed state, where
 * the command takes one, and its typed arguments, or into a Rejection whose text names the key and
 * the command. command_future passes a read tuple on to the command and answers with its result; a
 * rejection becomes the answer and the command is not run. The state must be managed before a
 * command that needs it is read.
 */
#include "quillmere/core/commands/command_future.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/core/commands/command_arguments.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::commands {
namespace {

// The managed state of these tests; it counts how often a command really ran.
struct Service {
    int calls = 0;
};

// A distinctive text that the tests search for in rejections, to prove that argument values are
// not repeated there.
constexpr std::string_view kPassword = "Pa55-Marker-Args-61";

InvokeMessage message(std::string command, std::string_view payload) {
    // Text that is not JSON becomes a bytes payload, which the "bytes payload" case below relies
    // on.
    return InvokeMessage{std::move(command), Payload::from_text(payload)};
}

// The rejection's JSON string, unquoted (texts here hold no escapes).
std::string rejected_text(const Rejection& rejection) {
    EXPECT_EQ(rejection.kind, contracts::ipc::RejectionKind::argument_failure);
    EXPECT_GE(rejection.value.size(), 2u);
    // Needs at least the two quotes: on an empty value substr(1, ...) would throw.
    return rejection.value.substr(1, rejection.value.size() - 2);
}

class CommandArgumentsTest : public ::testing::Test {
  protected:
    // Declared before args, which is built from it; members are constructed in this order.
    ManagedStates states;
    CommandArguments<Service> args{states};
    void SetUp() override { states.manage(std::make_shared<Service>()); }
};

TEST_F(CommandArgumentsTest, RejectionTexts) {
    struct Case {
        std::string name;
        std::string command;
        std::string payload;
        std::string text;
    };
    // Valid settings, so that account_add gets past them and stops at the missing destination.
    const std::string add_ok_settings =
        R"("settings":{"kind":"Imap","email":"a@example.org","display_name":"A","colour":"#000000","sync_window":"All","endpoints":{}})";
    // Keys are matched by case, so "Email" does not supply email, and an array is treated as an
    // object without the key. Arguments are read in order and the first failure ends the reading:
    // with source "x" and target "0" both wrong, only source is named.
    const std::vector<Case> cases = {
        {"missing key", "account_probe", R"({"Email":"a@example.org"})",
         "invalid args `email` for command `account_probe`: command account_probe missing "
         "required key email"},
        {"payload not an object", "account_probe", "[1]",
         "invalid args `email` for command `account_probe`: command account_probe missing "
         "required key email"},
        {"bytes payload", "account_probe", "not json",
         "invalid args `email` for command `account_probe`: command account_probe expected a "
         "value for key email but the IPC call used a bytes payload"},
        {"zero id", "migration_catalog", R"({"source":"0","target":"2"})",
         "invalid args `source` for command `migration_catalog`: ID must be a positive SQLite row "
         "ID"},
        {"first failure only", "migration_catalog", R"({"source":"x","target":"0"})",
         "invalid args `source` for command `migration_catalog`: ID must contain decimal digits"},
        {"missing destination", "account_add",
         "{" + add_ok_settings + R"(,"credentials":"None","attemptId":5})",
         "invalid args `destination` for command `account_add`: command account_add missing "
         "required key destination"},
    };
    for (const auto& c : cases) {
        auto m = message(c.command, c.payload);
        std::optional<Rejection> rejection;
        // The readers answer different tuple types, so each branch copies its Rejection into one
        // common variable. Any command not named here goes to account_add, so a new case for
        // another command needs its own branch.
        if (c.command == "account_probe") {
            auto read = args.account_probe(m);
            ASSERT_FALSE(read.has_value()) << c.name;
            rejection = read.error();
        } else if (c.command == "migration_catalog") {
            auto read = args.migration_catalog(m);
            ASSERT_FALSE(read.has_value()) << c.name;
            rejection = read.error();
        } else {
            auto read = args.account_add(m);
            ASSERT_FALSE(read.has_value()) << c.name;
            rejection = read.error();
        }
        EXPECT_EQ(rejected_text(*rejection), c.text) << c.name;
    }
}

TEST_F(CommandArgumentsTest, ValuesNeverQuoted) {
    // IDs travel as strings, so a JSON number is refused. The text may name the key source but
    // must not show the number.
    auto numeric =
        args.migration_catalog(message("migration_catalog", R"({"source":1234567,"target":"2"})"));
    ASSERT_FALSE(numeric.has_value());
    std::string text = rejected_text(numeric.error());
    EXPECT_TRUE(text.starts_with("invalid args `source` for command `migration_catalog`: "))
        << text;
    EXPECT_EQ(text.find("1234567"), std::string::npos) << text;

    auto bad_credentials = args.account_connect(
        message("account_connect",
                std::string(R"({"id":"3","credentials":{"Password":{"username":"a","password":)") +
                    "\"" + std::string(kPassword) + "\"," + R"("extra":1}}})"));
    auto wrong_shape = args.account_connect(message(
        "account_connect",
        std::string(R"({"id":"3","credentials":{"Token":")") + std::string(kPassword) + "\"}}"));
    for (const auto* read : {&bad_credentials, &wrong_shape}) {
        if (read->has_value()) {
            continue;  // a reader that ignores extra members accepts the first form
        }
        // The refusal names credentials as a whole and must not carry the password that stood
        // inside it.
        std::string refused = rejected_text(read->error());
        EXPECT_TRUE(
            refused.starts_with("invalid args `credentials` for command `account_connect`"));
        EXPECT_EQ(refused.find(kPassword), std::string::npos) << refused;
    }
    // Keeps the loop from passing without checking anything: the first form may be accepted and
    // skipped, but this one has to be refused.
    EXPECT_FALSE(wrong_shape.has_value());
}

TEST_F(CommandArgumentsTest, OptionalAndIgnoredMembers) {
    auto none =
        args.account_connect(message("account_connect", R"({"id":"7","credentials":null})"));
    ASSERT_TRUE(none.has_value());
    // Position 0 holds the state; the arguments follow from 1 on: the ID, the credentials and the
    // attempt ID. A null member reads the same as an absent one.
    EXPECT_EQ(std::get<1>(*none).value(), 7);
    EXPECT_FALSE(std::get<2>(*none).has_value());
    EXPECT_FALSE(std::get<3>(*none).has_value());

    // The member is spelled attemptId in the message, and the unknown member "other" is ignored.
    auto with = args.account_connect(
        message("account_connect", R"({"id":"7","attemptId":"abcdefgh","other":[1,2]})"));
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(std::get<3>(*with), std::optional<std::string>("abcdefgh"));

    // This ID is free text, not a row ID, so any string passes the reader, whether such a run
    // exists or not. A number is still refused.
    auto status = args.migration_status(message("migration_status", R"({"id":"no-such-run"})"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(std::get<1>(*status), "no-such-run");
    EXPECT_FALSE(args.migration_status(message("migration_status", R"({"id":12})")).has_value());

    auto source = args.account_probe_source(
        message("account_probe_source", R"({"email":"a@example.org","kind":"Imap"})"));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(std::get<1>(*source), contracts::model::AccountKind::Imap);
}

TEST(CommandStateTest, UnmanagedState) {
    ManagedStates empty;
    CommandArguments<Service> args{empty};
    auto read = args.migration_runs(message("migration_runs", "{}"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(rejected_text(read.error()),
              "state not managed for field `state` on command `migration_runs`. You must call "
              "`.manage()` before using this command");
    // account_probe takes no state.
    EXPECT_TRUE(args.account_probe(message("account_probe", R"({"email":"a@b.c"})")).has_value());
}

TEST(CommandFutureTest, RunsOnlyWithReadArgumentsAndAnswersOnce) {
    runtime::Runtime rt;
    ManagedStates states;
    auto service = std::make_shared<Service>();
    states.manage(service);
    CommandArguments<Service> args{states};

    // All responders made below append to this vector, so it has to outlive them.
    std::vector<InvokeAnswer> answers;
    auto responder = [&answers] {
        return Responder([&answers](InvokeAnswer a) { answers.push_back(std::move(a)); });
    };
    auto read = [&args](const InvokeMessage& m) { return args.migration_status(m); };
    // The lambda captures nothing and takes its parameters by value. They are kept in the
    // coroutine's frame, so they stay valid however long the task is suspended.
    auto run = [](std::shared_ptr<Service> s, std::string id) -> runtime::Task<InvokeAnswer> {
        ++s->calls;
        co_return InvokeAnswer("\"" + id + "\"");
    };

    // block_on returns when the future has finished, so the answers can be read without a lock.
    rt.block_on(
        command_future(message("migration_status", R"({"id":"5"})"), responder(), read, run));
    rt.block_on(command_future(message("migration_status", R"({})"), responder(), read, run));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], InvokeAnswer("\"5\""));
    // The payload had no id, so the answer is the rejection itself.
    ASSERT_FALSE(answers[1].has_value());
    EXPECT_EQ(service->calls, 1);  // the second call's command never ran

    Responder once = responder();
    once.respond(InvokeAnswer("1"));
    once.respond(InvokeAnswer("2"));
    EXPECT_TRUE(once.answered());
    // Two answers from the commands and one from this responder: the first respond wins and the
    // second is dropped, otherwise there would be 4.
    EXPECT_EQ(answers.size(), 3u);
}

}  // namespace
}  // namespace quillmere::core::commands
