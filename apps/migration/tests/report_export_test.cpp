/*
 * Exercises the saving of a migration report, from the file write up to the command behind the
 * save dialog. The first tests call write_file_replacing directly and check that it replaces the
 * whole file or leaves the old one, with nothing extra in the folder. The command tests that save
 * a report run a migration to its end, queue an answer in dialog_->choices, call export_report and
 * compare the file with what migration_report returns. The last test checks that a bad run id
 * opens no dialog.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "quillmere/app/commands/commands.hpp"

namespace quillmere::app::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts whatever lies directly in the folder, whatever its name, so a temporary file left behind
// raises the number.
std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

TEST(WriteFileReplacing, ReplacesWholeOrLeavesTheOldFile) {
    // The process id keeps test processes running side by side apart. The folder is cleared first
    // in case an earlier process with the same id left one.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-replace-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "report.json";
    // The old text is 5000 bytes and the new one far shorter, so writing over it without cutting
    // it off would leave a visible tail. The unnamed stream closes at the end of the statement, so
    // the text is on disk before the replacement starts.
    std::ofstream(path) << std::string(5000, 'o');
    ASSERT_TRUE(write_file_replacing(path, "{\n  \"a\": 1\n}").has_value());
    EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
    EXPECT_EQ(entries(dir), 1u);

    // A folder that cannot be written to: the old file stays as it was, no temporary is left.
    ::chmod(dir.c_str(), 0500);
    // Root may write whatever the mode says, so the refusal is checked only where the mode really
    // takes effect.
    if (::access(dir.c_str(), W_OK) != 0) {
        EXPECT_FALSE(write_file_replacing(path, "new").has_value());
        EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
    }
    ::chmod(dir.c_str(), 0700);
    // A missing parent folder is an error and is not created, so the count below is still one.
    EXPECT_FALSE(write_file_replacing(dir / "missing" / "report.json", "x").has_value());
    EXPECT_EQ(entries(dir), 1u);
    std::filesystem::remove_all(dir);
}

// A disk that fills up in the middle of the write (a file-size limit, which binds root too):
// the old report stays whole and no temporary file is left beside it.
TEST(WriteFileReplacing, AWriteThatFailsPartWayKeepsTheOldFile) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-partial-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "report.json";
    const std::string old(5000, 'o');
    std::ofstream(path) << old;

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write returns an error instead.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, because an ordinary process could not raise the hard one
    // again. 1000 bytes lets the write of 4000 start but not finish.
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit and the ignored signal hold for the whole process, so both are put back before the
    // first assertion, which could leave the test early.
    auto written = write_file_replacing(path, std::string(4000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::file_too_large);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(entries(dir), 1u);
    std::filesystem::remove_all(dir);
}

class ExportReportTest : public CommandTest {
  protected:
    // A finished run of one message, its id.
    std::string finished_run() {
        auto source = add_account(AccountKind::Imap, "old@example.test");
        auto target = add_account(AccountKind::Tarvexo, "new@example.test");
        source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        target->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
        source->add_message({"inbox"}, "Subject: one\r\n\r\nbody\r\n");
        // The closing brace is left off on purpose: the catalog call adds just that, and the start
        // call first adds its selections.
        const std::string pair =
            "{\"source\":\"" + id_text(source) + "\",\"target\":\"" + id_text(target) + "\"";
        EXPECT_TRUE(call("migration_catalog", pair + "}").has_value());
        auto started = call("migration_start",
                            pair + R"(,"selections":[{"key":"mail:inbox","target":null}]})");
        EXPECT_TRUE(started.has_value());
        // member gives the value as JSON text with its quotes, so an id of 7 arrives as "7" in
        // quotes and can be pasted into the next arguments. If the start failed, id 0 stands in
        // and the wait below fails.
        const std::string run = started ? member(*started, "id") : "\"0\"";
        EXPECT_TRUE(wait_until([&] {
            auto view = call("migration_status", "{\"id\":" + run + "}");
            return view && member(*view, "state") == "\"completed\"";
        }));
        return "{\"id\":" + run + "}";
    }
};

TEST_F(ExportReportTest, TheDialogsAnswerDecidesWhatIsWritten) {
    const std::string run = finished_run();
    const auto folder = root_ / "out";
    std::filesystem::create_directories(folder);
    using Kind = ipc::SaveChoice::Kind;
    struct Row {
        ipc::SaveChoice choice;
        std::string answer;
        std::optional<std::filesystem::path> written;
    };
    // Only the last two rows write a file. A web address and a relative name are refused as
    // locations, while a path in a missing folder is accepted as one and fails in the writing,
    // hence its different message. The file URL shows that %20 becomes a space in the name.
    const std::vector<Row> rows = {
        {{Kind::Cancelled, {}}, "false", std::nullopt},
        {{Kind::Closed, {}},
         R"({"code":"Protocol","message":"Save dialog closed","retryable":false})",
         std::nullopt},
        {{Kind::Chosen, "https://example.test/report.json"},
         R"({"code":"Protocol","message":"Choose a local report file","retryable":false})",
         std::nullopt},
        {{Kind::Chosen, "report.json"},
         R"({"code":"Protocol","message":"Choose a local report file","retryable":false})",
         std::nullopt},
        {{Kind::Chosen, (folder / "missing" / "r.json").string()},
         R"({"code":"Protocol","message":"Report could not be saved","retryable":false})",
         std::nullopt},
        {{Kind::Chosen, "file://" + folder.string() + "/my%20report.json"},
         "true",
         folder / "my report.json"},
        {{Kind::Chosen, (folder / "plain.json").string()}, "true", folder / "plain.json"},
    };
    auto report = call("migration_report", run);
    ASSERT_TRUE(report.has_value());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.choice.location);
        // One answer is queued for each export, just before the call.
        dialog_->choices.push_back(row.choice);
        auto answer = call("export_report", run);
        // Success and error are folded into one text, so that a row needs a single expected
        // string.
        const std::string text = answer ? *answer : answer.error().value;
        EXPECT_EQ(text, row.answer);
        if (row.written) {
            // Values are compared, not text, so the file's layout does not matter here.
            auto parsed = contracts::json::parse_value(read_file(*row.written));
            ASSERT_TRUE(parsed.has_value());
            EXPECT_TRUE(*parsed == *contracts::json::parse_value(*report));
        }
    }
    // The two files are "my report.json" and "plain.json": the refused and cancelled rows left
    // nothing behind.
    EXPECT_EQ(entries(folder), 2u);
    EXPECT_EQ(dialog_->asked.front(), "tarvexo-migration-report.json");
}

// Every failure goes into the file, however many; the layout is the indented one.
TEST_F(ExportReportTest, AllFailuresAreWrittenInFull) {
    auto source = add_account(AccountKind::Imap, "old@example.test");
    auto target = add_account(AccountKind::Tarvexo, "new@example.test");
    source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    target->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    constexpr int kMessages = 250;
    for (int n = 0; n < kMessages; ++n)
        source->add_message({"inbox"}, "Subject: m" + std::to_string(n) + "\r\n\r\nbody\r\n");
    // 100000 refusals for 250 messages is 400 for each one, so no retry lets a message through.
    target->fail_next("import_message", contracts::provider::ProviderError::protocol("refused"),
                      100000);
    const std::string pair =
        "{\"source\":\"" + id_text(source) + "\",\"target\":\"" + id_text(target) + "\"";
    ASSERT_TRUE(call("migration_catalog", pair + "}").has_value());
    auto started =
        call("migration_start", pair + R"(,"selections":[{"key":"mail:inbox","target":null}]})");
    ASSERT_TRUE(started.has_value());
    const std::string run = "{\"id\":" + member(*started, "id") + "}";
    // 250 items take a while on a loaded machine with the sanitizers.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::string state;
    // A status that cannot be read leaves the state empty and is asked again at the next poll. The
    // loop also ends at the time limit, so the assertion after it decides.
    while (state != "\"completed_with_errors\"" && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto view = call("migration_status", run);
        state = view ? member(*view, "state") : "";
    }
    ASSERT_EQ(state, "\"completed_with_errors\"");

    const auto path = root_ / "failures.json";
    dialog_->choices.push_back({ipc::SaveChoice::Kind::Chosen, path.string()});
    auto answer = call("export_report", run);
    ASSERT_TRUE(answer.has_value()) << answer.error().value;
    EXPECT_EQ(*answer, "true");
    const std::string text = read_file(path);
    auto parsed = contracts::json::parse_value(text);
    ASSERT_TRUE(parsed.has_value());
    auto report = call("migration_report", run);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(*parsed == *contracts::json::parse_value(*report));
    // Counts the key by its line break and six-space indent. JSON strings hold no raw line break,
    // so the text of a reason cannot match. Searching on from at + 1 finds each key once.
    std::size_t reasons = 0;
    for (std::size_t at = text.find("\n      \"reason\": "); at != std::string::npos;
         at = text.find("\n      \"reason\": ", at + 1))
        ++reasons;
    EXPECT_EQ(reasons, static_cast<std::size_t>(kMessages));
    // These 13 characters fix the layout: "run" comes first, indented by two spaces. The next
    // check adds that no line break ends the file.
    EXPECT_EQ(text.substr(0, 13), "{\n  \"run\": {\n");
    EXPECT_NE(text.back(), '\n');
}

// A run id that names nothing, or is no id at all, is refused before any dialog opens.
TEST_F(ExportReportTest, AnUnknownRunIsRefusedBeforeAnyDialog) {
    // The first id is well formed, but this test has started no run. The second already fails on
    // its form. Only a part of each error is compared.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"id":"999"})", R"("code":"Protocol")"},
        {R"({"id":"abc"})", "ID must contain decimal digits"},
    };
    for (const auto& [args, part] : rows) {
        SCOPED_TRACE(args);
        auto answer = call("export_report", args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().value.find(part), std::string::npos) << answer.error().value;
    }
    EXPECT_TRUE(dialog_->asked.empty());
}

}  // namespace
}  // namespace quillmere::app::testing
