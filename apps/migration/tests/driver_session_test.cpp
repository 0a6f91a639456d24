// A whole migration driven the way the command driver drives it: JSON request lines in, JSON
// answer lines out, against fake accounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "quillmere/app/ipc/json_lines.hpp"

namespace quillmere::app::testing {
namespace {

using contracts::json::Value;

// serve_lines on a thread of its own, fed and read through two pipes.
class Session {
  public:
    // Each pipe yields a read end at index 0 and a write end at index 1; the server gets the read
    // end of one and the write end of the other. The dispatcher is kept by reference, so it must
    // outlive the session.
    explicit Session(const ipc::Dispatcher& dispatcher) {
        int to_server[2];
        int from_server[2];
        EXPECT_EQ(::pipe(to_server), 0);
        EXPECT_EQ(::pipe(from_server), 0);
        // Each buffer takes over its descriptor and closes it when it is closed or destroyed, so
        // no separate close call is needed.
        server_in_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(to_server[0], std::ios::in);
        requests_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(to_server[1], std::ios::out);
        server_out_ =
            std::make_unique<__gnu_cxx::stdio_filebuf<char>>(from_server[1], std::ios::out);
        answers_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(from_server[0], std::ios::in);
        // Started last, because the thread uses the buffers created above.
        thread_ = std::thread([this, &dispatcher] {
            std::istream in(server_in_.get());
            std::ostream out(server_out_.get());
            ipc::serve_lines(dispatcher, in, out);
            // Closing the write end gives the reader end of file, so a getline waiting for a
            // missing answer fails instead of blocking forever.
            server_out_->close();
        });
    }
    // Also runs when a failed ASSERT leaves the test early; destroying a thread that is still
    // joinable would terminate the whole program.
    ~Session() { finish(); }

    // Sends one request line and reads the next answer line.
    Value send(const std::string& line) {
        std::ostream requests(requests_.get());
        // Without the flush the line could stay in the local buffer, and both sides would wait for
        // each other.
        requests << line << "\n" << std::flush;
        // The stream object is temporary, but characters read ahead stay in the shared buffer and
        // are there for the next call.
        std::istream answers(answers_.get());
        std::string answer;
        EXPECT_TRUE(std::getline(answers, answer)) << "no answer to " << line;
        auto value = contracts::json::parse_value(answer);
        EXPECT_TRUE(value.has_value()) << answer;
        // An unreadable answer becomes a null value, so the caller goes on with failed
        // expectations rather than an empty optional.
        return value ? *value : Value();
    }
    // Ends the input; serve_lines returns once every answer is written.
    void finish() {
        // Makes a second call harmless, such as the destructor's after an explicit finish.
        if (!thread_.joinable())
            return;
        // The order is essential: closing the request side is what ends the server's input, and
        // joining first would wait forever.
        requests_->close();
        thread_.join();
    }

  private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> server_in_, requests_, server_out_, answers_;
    std::thread thread_;
};

class DriverSessionTest : public CommandTest {
  protected:
    Value command(Session& session, const std::string& name, const std::string& args) {
        const int id = ++next_id_;
        Value answer = session.send("{\"id\":" + std::to_string(id) + ",\"command\":\"" + name +
                                    "\",\"args\":" + args + "}");
        // Answers are taken simply in the order they arrive, so the echoed id is what ties one to
        // its request. A missing id reads as null and fails here too.
        EXPECT_EQ(answer.value("id", Value()).dump(), std::to_string(id)) << name;
        return answer;
    }
    // The successful value, or a failed expectation naming the error.
    Value ok(Session& session, const std::string& name, const std::string& args) {
        Value answer = command(session, name, args);
        EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
        return answer.value("ok", Value());
    }
    std::string poll_until_final(Session& session, const std::string& run) {
        std::string state;
        // Every poll is a full request and answer. On a timeout the last state seen is returned,
        // so the caller's comparison fails with a telling value.
        EXPECT_TRUE(wait_until([&] {
            state = ok(session, "migration_status", "{\"id\":\"" + run + "\"}").value("state", "");
            return state == "completed" || state == "completed_with_errors" || state == "cancelled";
        })) << state;
        return state;
    }
    int next_id_ = 0;
};

TEST_F(DriverSessionTest, WholeMigrationByCommandLines) {
    auto source = add_account(AccountKind::Imap, "old@example.test");
    auto target = add_account(AccountKind::Tarvexo, "new@example.test");
    source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    target->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    for (int n = 0; n < 6; ++n)
        source->add_message({"inbox"}, "Subject: note " + std::to_string(n) + "\r\n\r\nbody\r\n");
    // The third import fails for good: the run ends with one failed item to retry.
    source->set_latency(std::chrono::milliseconds(20));
    target->fail_next("import_message", contracts::provider::ProviderError::protocol("refused"));

    const auto folder = root_ / "reports";
    std::filesystem::create_directories(folder);
    // An earlier report of that name is replaced whole.
    std::ofstream(folder / "tarvexo-migration-report.json") << std::string(100000, 'x');
    // Just one choice is queued, so the first export uses it and a second one finds none.
    dialog_->choices.push_back(
        {ipc::SaveChoice::Kind::Chosen, (folder / "tarvexo-migration-report.json").string()});

    // Declared before the session, so it is destroyed after it and outlives the serving thread.
    const ipc::Dispatcher commands = dispatcher();
    Session session(commands);
    // The closing brace is left off so that each call can add further members; the id text below
    // works the same way.
    const std::string pair =
        "{\"source\":\"" + id_text(source) + "\",\"target\":\"" + id_text(target) + "\"";

    Value accounts = ok(session, "accounts_list", "{}");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["email"].dump(), "\"old@example.test\"");

    Value catalog = ok(session, "migration_catalog", pair + "}");
    ASSERT_FALSE(catalog["collections"].empty());
    EXPECT_EQ(catalog["collections"][0]["key"].dump(), "\"mail:inbox\"");

    Value started = ok(session, "migration_start",
                       pair + R"(,"selections":[{"key":"mail:inbox","target":null}]})");
    ASSERT_EQ(started["state"].dump(), "\"running\"");
    const std::string run = started["id"].get<std::string>();
    const std::string id = "{\"id\":\"" + run + "\"";

    EXPECT_EQ(ok(session, "migration_control", id + R"(,"action":"pause"})")["state"].dump(),
              "\"paused\"");
    // Uses command rather than ok, because an error is the expected answer to pausing a paused
    // run.
    Value again = command(session, "migration_control", id + R"(,"action":"pause"})");
    EXPECT_EQ(again["error"]["message"].dump(),
              "\"This migration action is not available in its current state\"");
    Value resumed = ok(session, "migration_control", id + R"(,"action":"resume"})");
    // Only "not paused" can be required, since the run may already have moved on by the time the
    // answer is built.
    EXPECT_NE(resumed["state"].dump(), "\"paused\"");

    ASSERT_EQ(poll_until_final(session, run), "completed_with_errors");
    Value retried = ok(session, "migration_control", id + R"(,"action":"retry_failed"})");
    // Matters for the next poll: had the old final state remained, polling would stop at once with
    // completed_with_errors.
    EXPECT_NE(retried["state"].dump(), "\"completed_with_errors\"");
    ASSERT_EQ(poll_until_final(session, run), "completed");

    Value report = ok(session, "migration_report", id + "}");
    // The count covers the run as a whole: five messages from the first pass and the refused one
    // from the retry.
    EXPECT_EQ(report["run"]["counts"]["verified"].dump(), "6");
    EXPECT_TRUE(report["failures"].empty());
    EXPECT_EQ(ok(session, "export_report", id + "}").dump(), "true");
    std::ifstream file(folder / "tarvexo-migration-report.json");
    std::stringstream written;
    written << file.rdbuf();
    auto parsed = contracts::json::parse_value(written.str());
    ASSERT_TRUE(parsed.has_value()) << written.str().substr(0, 200);
    // Compares parsed values, so the indentation of the file plays no part.
    EXPECT_TRUE(*parsed == report) << written.str().substr(0, 400);
    // The opening brace is at index 0, so a line break at index 1 means the first member starts on
    // a line of its own.
    EXPECT_EQ(written.str().find('\n'), 1u);  // indented
    // Nothing but the report is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
    // Without a choice the dialog counts as dismissed.
    EXPECT_EQ(ok(session, "export_report", id + "}").dump(), "false");

    // A second run of the same pair from the cached catalog, cancelled while it runs.
    Value second = ok(session, "migration_start",
                      pair + R"(,"selections":[{"key":"mail:inbox","target":null}]})");
    const std::string second_id = "{\"id\":\"" + second["id"].get<std::string>() + "\"";
    EXPECT_EQ(ok(session, "migration_control", second_id + R"(,"action":"cancel"})")["state"],
              "cancelled");
    Value runs = ok(session, "migration_runs", "{}");
    ASSERT_EQ(runs.size(), 2u);
    // Runs are listed newest first, so the cancelled run comes ahead of the completed one.
    EXPECT_EQ(runs[0]["id"].dump(), second["id"].dump());
    EXPECT_EQ(runs[1]["state"].dump(), "\"completed\"");
}

TEST_F(DriverSessionTest, MalformedLinesAreAnsweredWithoutRepeatingThem) {
    const ipc::Dispatcher commands = dispatcher();
    Session session(commands);
    // Three ways to be malformed: an object that is not closed, an array instead of an object, and
    // an object without a command. The last has an id and still gets the same fixed text. They are
    // sent directly, since command would insist on a matching id.
    for (const std::string& line :
         {std::string("{\"command\":\"accounts_list\""), std::string("[\"hunter2-secret\"]"),
          std::string("{\"id\":3,\"args\":{\"password\":\"hunter2-secret\"}}")}) {
        Value answer = session.send(line);
        EXPECT_EQ(answer.value("error", Value()).dump(),
                  Value(std::string(ipc::kMalformedRequest)).dump())
            << answer.dump();
        EXPECT_EQ(answer.dump().find("hunter2"), std::string::npos);
    }
    // The session still serves requests after the bad lines, and here the id is echoed again.
    Value unknown = command(session, "no_such_command", "{}");
    EXPECT_EQ(unknown["error"].dump(), "\"Command no_such_command not found\"");
}

}  // namespace
}  // namespace quillmere::app::testing
