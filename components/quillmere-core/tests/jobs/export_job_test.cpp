/*
 * Runs the export job against a real store and a temporary folder, and checks the files, the job
 * row and the options written back. The fixture stores three messages and keeps their raw bytes; a
 * test builds options text, inserts a job row, runs it and compares the folder with the bytes. The
 * stored "completed" count links one run to the next: it says how many leading ids are finished,
 * so a rerun of the same row goes on from there. Probes called at named points let a test change
 * the folder or the job between two files, or kill the process there. The crash tests need two
 * parts, a parent that prepares the profile and a child test that runs in its own process until
 * the kill.
 */
#include "quillmere/core/jobs/export_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "jobs/job_support.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "support/core_fixture.hpp"
#include "support/stored_messages.hpp"

namespace quillmere::core::testing {
namespace {

using jobs::FileJobPoint;
using store::transfers::JobState;
constexpr JobState Done = JobState::Done;
constexpr JobState Running = JobState::Running;

// Views the string's own bytes as the unsigned span that sha256 takes; nothing is copied, and the
// text has to live only until the call returns.
contracts::support::Digest sha_of(const std::string& text) {
    return contracts::support::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Follows the row's blob hash to the stored bytes, so exported files are compared with what the
// store holds and not with text rebuilt in the test.
std::string message_bytes(const store::Store& store, LocalId id) {
    auto message = store::messages::query_messages(store, id.value());
    EXPECT_TRUE(message && message->blob_hash);
    auto bytes = store::blobs::read_blob(store, *message->blob_hash);
    EXPECT_TRUE(bytes);
    return std::string(bytes->begin(), bytes->end());
}

// Every entry of the folder: name -> content ("->target" for a link, "/" for a directory).
std::map<std::string, std::string> folder_entries(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        // Links are tested first because is_directory and read_file follow them: a link to a
        // folder would be listed as "/", and a link to a file would be listed with its target's
        // content.
        if (entry.is_symlink()) {
            out[name] = "->" + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "/";
        } else {
            out[name] = read_file(entry.path());
        }
    }
    return out;
}

// The members are public because the case lambdas use them through an ExportJobTest reference. A
// TEST_F body belongs to a derived class, which may not reach protected members through a
// reference to its base.
class ExportJobTest : public StartedCoreFixture {
  public:
    // The base SetUp must run first, since store() and local() read the core it starts. ids_ and
    // bytes_ are filled in step, so one index names a message and its expected content in both.
    void SetUp() override {
        StartedCoreFixture::SetUp();
        for (const char* subject : {"first", "second", "third"}) {
            ids_.push_back(store_message(store(), local(), subject));
            bytes_.push_back(message_bytes(store(), ids_.back()));
        }
        dir_ = root_ / "export";
        std::filesystem::create_directory(dir_);
    }

    const store::Store& store() const { return core_->store; }
    LocalId local() const { return core_->local_account.id; }

    // Builds the object form of the options. `which` holds indexes into ids_, not ids, and may
    // repeat one. With ids 11, 12 and 13, options({0, 2}, 1) gives "ids":["11","13"] and
    // "completed":1, which leaves only 13 to export. The ids are quoted because bare numbers are
    // refused, and `dir` replaces the fixture's folder when a case needs a bad one.
    std::string options(std::vector<int> which, std::uint64_t completed,
                        std::optional<std::string> dir = std::nullopt) const {
        std::string list;
        for (int i : which)
            list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", ids_[i].value());
        return fmt::format(R"({{"ids":[{}],"dir":"{}","completed":{}}})", list,
                           dir ? *dir : dir_.string(), completed);
    }
    // The file name comes from the id alone, so the same id listed twice leads to the same file.
    std::string file_of(int i) const { return std::to_string(ids_[i].value()) + ".eml"; }

    // Reads the row afresh on each call. A second run of the same job therefore starts from the
    // progress the first one stored.
    std::expected<void, CoreError> run(std::int64_t job, jobs::FileJobProbe probe = {}) {
        return runtime_.block_on(
            jobs::run_export_job(read_job(store(), job), *core_, std::move(probe)));
    }

    std::vector<LocalId> ids_;
    std::vector<std::string> bytes_;
    std::filesystem::path dir_;
};

TEST_F(ExportJobTest, FolderContentsAndOptionsGiveTheirFilesCountsAndOutcome) {
    struct Case {
        std::string name;
        // Plants what the folder holds and answers the stored options.
        std::function<std::string(ExportJobTest&)> arrange;
        std::vector<int> exported;  // messages whose file must hold their bytes
        // Without a value the run must succeed; with one it must return exactly this text.
        std::optional<std::string> error;
        JobState state;
        // The counts expected in the row after the run. They stay 0 and 0 when the first message
        // already fails, because the total appears only with the first saved message or at the
        // end.
        std::uint32_t total, done;
    };
    // Lies beside the export folder, not in it, so it can be the target of a link or stand in for
    // the folder without showing up in the folder listing.
    const std::string outside = (root_ / "outside.txt").string();
    const std::vector<Case> cases = {
        {"empty ids", [](auto& t) { return t.options({}, 0); }, {}, {}, Done, 0, 0},
        {"completed at the end",
         [](auto& t) {
             // Both ids are already behind the count, so no file is written, yet the row still
             // ends with 2 of 2.
             return t.options({0, 1}, 2);
         },
         {},
         {},
         Done,
         2,
         2},
        {"completed past the end is the end",
         [](auto& t) {
             // The count 7 is cut to the two ids there are: done ends at 2, and the job finishes
             // without an error.
             return t.options({0, 1}, 7);
         },
         {},
         {},
         Done,
         2,
         2},
        {"one id twice",
         [](auto& t) {
             // The second turn finds the file that the first one wrote, sees equal bytes and
             // counts it: two done, one file.
             return t.options({0, 0}, 0);
         },
         {0},
         {},
         Done,
         2,
         2},
        {"a resumed job starts at completed",
         [](auto& t) {
             // Message 0 gets no file although none is there, because the stored count alone
             // decides where to start. It still counts, so done ends at 3 after two files.
             return t.options({0, 1, 2}, 1);
         },
         {1, 2},
         {},
         Done,
         3,
         3},
        {"an equal file is kept and counted",
         [](auto& t) {
             write_file(t.dir_ / t.file_of(1), t.bytes_[1]);
             return t.options({0, 1}, 0);
         },
         {0, 1},
         {},
         Done,
         2,
         2},
        {"a file with other bytes stops the job",
         [](auto& t) {
             // Message 0 is written, message 1 meets the foreign file and message 2 is not
             // reached, which gives 1 of 3. The foreign file must keep its content.
             write_file(t.dir_ / t.file_of(1), "other");
             return t.options({0, 1, 2}, 0);
         },
         {0},
         std::string(jobs::kExportDiffers),
         Running,
         3,
         1},
        {"a longer file with the same start differs",
         [](auto& t) {
             // One extra byte at the end: a comparison that stopped at the message's length would
             // take this file for equal.
             write_file(t.dir_ / t.file_of(0), t.bytes_[0] + "x");
             return t.options({0}, 0);
         },
         {},
         std::string(jobs::kExportDiffers),
         Running,
         0,
         0},
        {"the three-element array",
         [](auto& t) {
             // The options may also be an array in the order ids, folder, completed. Here it names
             // the third message alone, hence 1 of 1.
             return fmt::format(R"([["{}"],"{}",0])", t.ids_[2].value(), t.dir_.string());
         },
         {2},
         {},
         Done,
         1,
         1},
        {"temporary files of a killed run are left alone",
         [](auto& t) {
             // Both names are in the listing taken before the run, so removing or rewriting either
             // one makes the final comparison fail.
             write_file(t.dir_ / ".tmpAbC123", "partial");
             write_file(t.dir_ / ".tmpzzzzzz", "");
             return t.options({0, 1}, 0);
         },
         {0, 1},
         {},
         Done,
         2,
         2},
        {"a relative folder",
         [](auto& t) { return t.options({0}, 0, "export"); },
         {},
         std::string(jobs::kChooseExportFolder),
         Running,
         0,
         0},
        {"an empty folder text",
         [](auto& t) { return t.options({0}, 0, ""); },
         {},
         std::string(jobs::kChooseExportFolder),
         Running,
         0,
         0},
        {"a folder that names a regular file",
         [&](auto& t) {
             write_file(outside, "x");
             return t.options({0}, 0, outside);
         },
         {},
         std::string(jobs::kChooseExportFolder),
         Running,
         0,
         0},
        {"a link in place of the folder",
         [&](auto& t) {
             // The link leads to a real, usable directory, so the refusal can only come from the
             // link itself.
             const auto real = root_ / "real";
             std::filesystem::create_directory(real);
             std::filesystem::create_directory_symlink(real, root_ / "via");
             return t.options({0}, 0, (root_ / "via").string());
         },
         {},
         std::string(jobs::kChooseExportFolder),
         Running,
         0,
         0},
        {"a link planted under the export name is neither read nor written through",
         [&](auto& t) {
             // The expected error is the one for an unreadable file, not the one for differing
             // bytes, which shows that the target's content was not compared.
             write_file(outside, "secret");
             std::filesystem::create_symlink(outside, t.dir_ / t.file_of(0));
             return t.options({0}, 0);
         },
         {},
         std::string(jobs::kCannotReadExisting),
         Running,
         0,
         0},
        {"a dangling link under the export name is not created through",
         [&](auto& t) {
             // A dangling link looks absent to a check that follows links, and creating the file
             // through it would make planted.eml outside the folder. The check at the end of the
             // loop looks for that file.
             std::filesystem::create_symlink(root_ / "planted.eml", t.dir_ / t.file_of(0));
             return t.options({0}, 0);
         },
         {},
         std::string(jobs::kCannotReadExisting),
         Running,
         0,
         0},
        {"a directory under the export name",
         [](auto& t) {
             std::filesystem::create_directory(t.dir_ / t.file_of(0));
             return t.options({0}, 0);
         },
         {},
         std::string(jobs::kCannotReadExisting),
         Running,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store and one root, so what an earlier case planted must go first.
        // For "via", remove_all deletes the link and not what it points to.
        std::filesystem::remove_all(dir_);
        std::filesystem::remove_all(root_ / "real");
        std::filesystem::remove_all(root_ / "via");
        std::filesystem::remove(outside);
        std::filesystem::create_directory(dir_);
        // The order matters: the case plants its files first, then the folder is listed, then the
        // job runs. Thus the listing holds what was planted and nothing the job made.
        const std::string stored = c.arrange(*this);
        auto before = folder_entries(dir_);
        const auto job = insert_job(store(), {.kind = "ExportFile", .options = stored});

        auto ran = run(job);
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), CoreError::make(ErrorCode::Protocol, *c.error, false));
        } else {
            ASSERT_TRUE(ran) << ran.error().message;
        }
        // Called directly, the job hands its error to the caller and leaves the row Running
        // without an error text. The desktop start tests expect Failed and a text for a job that
        // the started core runs itself.
        const auto row = read_job(store(), job);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.total, c.total);
        EXPECT_EQ(row.done, c.done);
        EXPECT_EQ(row.failed, 0u);
        EXPECT_FALSE(row.error);

        auto after = folder_entries(dir_);
        // A checked name leaves both listings: "after" because its content has been compared,
        // "before" because an equal file may have been there already. What is left must match
        // entry for entry.
        for (int i : c.exported) {
            ASSERT_TRUE(after.contains(file_of(i))) << file_of(i);
            EXPECT_EQ(after[file_of(i)], bytes_[i]);
            after.erase(file_of(i));
            before.erase(file_of(i));
        }
        // Nothing else was added, removed or changed; no temporary file is left.
        EXPECT_EQ(after, before);
        // The case with a regular file as the folder also creates this path, with other content,
        // so the name of the case decides whether "secret" is expected.
        if (std::filesystem::exists(outside) && c.name.starts_with("a link planted")) {
            EXPECT_EQ(read_file(outside), "secret");
        }
        EXPECT_FALSE(std::filesystem::exists(root_ / "planted.eml"));
    }
}

// The first pass exports message 0 and stores a count of 1. The second pass starts at index 1 and
// meets the same file again, so the count stays at 1 and message 2 gets no file in either pass.
TEST_F(ExportJobTest, AFileWithOtherBytesStopsEveryResumeAtTheSameMessage) {
    write_file(dir_ / file_of(1), "other");
    const auto job = insert_job(store(), {.kind = "ExportFile", .options = options({0, 1, 2}, 0)});
    for (int pass = 0; pass < 2; ++pass) {
        auto ran = run(job);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, jobs::kExportDiffers);
        EXPECT_EQ(read_job(store(), job).options["completed"], 1);
    }
    EXPECT_EQ(read_file(dir_ / file_of(1)), "other");
    EXPECT_FALSE(std::filesystem::exists(dir_ / file_of(2)));
}

// The stored text goes in with an unknown member, unsorted names and an id with leading zeros. It
// comes back without "x", sorted by name, with the id in plain decimal and the new count.
TEST_F(ExportJobTest, OptionsAreWrittenBackAsTheSortedObject) {
    const auto job = insert_job(
        store(), {.kind = "ExportFile",
                  .options = fmt::format(R"({{"x":1,"completed":0,"dir":"{}","ids":["00{}"]}})",
                                         dir_.string(), ids_[0].value())});
    ASSERT_TRUE(run(job));
    auto writer = store().writer();
    ASSERT_TRUE(writer);
    // The column is read as raw text because the order of the members and the exact form of the id
    // are what is compared.
    auto text = writer->connection().query_one<std::string>(
        "SELECT options_json FROM jobs WHERE id=?1", job);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, fmt::format(R"({{"completed":1,"dir":"{}","ids":["{}"]}})", dir_.string(),
                                 ids_[0].value()));
}

TEST_F(ExportJobTest, UnreadableOptionsWriteNothing) {
    const std::string dir = dir_.string();
    // In order: an empty array, a bare number, arrays one element short and one too long, a
    // missing count, an id that is not text, the id 0, a negative count, a fractional count and a
    // folder that is not text.
    const std::vector<std::string> cases = {
        "[]",
        "7",
        fmt::format(R"([["{}"],"{}"])", ids_[0].value(), dir),
        fmt::format(R"([["{}"],"{}",0,0])", ids_[0].value(), dir),
        fmt::format(R"({{"ids":["{}"],"dir":"{}"}})", ids_[0].value(), dir),
        fmt::format(R"({{"ids":[{}],"dir":"{}","completed":0}})", ids_[0].value(), dir),
        fmt::format(R"({{"ids":["0"],"dir":"{}","completed":0}})", dir),
        fmt::format(R"({{"ids":["{}"],"dir":"{}","completed":-1}})", ids_[0].value(), dir),
        fmt::format(R"({{"ids":["{}"],"dir":"{}","completed":0.5}})", ids_[0].value(), dir),
        fmt::format(R"({{"ids":["{}"],"dir":7,"completed":0}})", ids_[0].value()),
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options);
        const auto job = insert_job(store(), {.kind = "ExportFile", .options = options});
        auto ran = run(job);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(),
                  CoreError::make(ErrorCode::Protocol, jobs::kInvalidExportJob, false));
        // Refused options leave the counts at 0 and the state as it was.
        const auto row = read_job(store(), job);
        EXPECT_EQ(row.state, store::transfers::JobState::Running);
        EXPECT_EQ(row.done, 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(ExportJobTest, AMessageOfZeroBytesGivesAnEmptyFile) {
    const std::vector<std::uint8_t> empty;
    // The message is pointed at an empty blob, so its row still has a hash and the export has a
    // blob to read, only one without bytes.
    auto ref = store::blobs::write_blob(store(), empty);
    ASSERT_TRUE(ref);
    {
        auto writer = store().writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute("UPDATE messages SET blob_hash=?1 WHERE id=?2",
                                                 store::sqlite::Bytes(ref->begin(), ref->end()),
                                                 ids_[0].value()));
    }
    const auto job = insert_job(store(), {.kind = "ExportFile", .options = options({0}, 0)});
    ASSERT_TRUE(run(job));
    struct stat st {};
    // lstat does not follow links, so the check accepts only a regular file under the name itself.
    ASSERT_EQ(::lstat((dir_ / file_of(0)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(ExportJobTest, BetweenTwoMessages) {
    struct Case {
        std::string name;
        // Runs once, after the first file has its final name and before the job goes on to the
        // second.
        std::function<void(ExportJobTest&, std::int64_t job)> meanwhile;
        std::optional<std::string_view> error;
        JobState state;
    };
    const std::vector<Case> cases = {
        {"the folder removed", [](auto& t, auto) { std::filesystem::remove_all(t.dir_); },
         jobs::kChooseExportFolder, Running},
        {"the job cancelled", [](auto& t, auto job) { set_job_state(t.store(), job, "cancelled"); },
         std::nullopt, JobState::Cancelled},
        {"the job paused", [](auto& t, auto job) { set_job_state(t.store(), job, "paused"); },
         std::nullopt, JobState::Paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case deletes the folder during its run, so each case starts by making it anew.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        const auto job =
            insert_job(store(), {.kind = "ExportFile", .options = options({0, 1, 2}, 0)});
        auto probe = [&](FileJobPoint point, std::size_t index) {
            if (point == FileJobPoint::Renamed && index == 0)
                c.meanwhile(*this, job);
        };
        auto ran = run(job, probe);
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error().message, *c.error);
        } else {
            // A job cancelled or paused from outside is no failure: the run returns success and
            // stops before the second file.
            ASSERT_TRUE(ran) << ran.error().message;
            // One file, and its progress kept; the state is the one written meanwhile.
            EXPECT_EQ(folder_entries(dir_),
                      (std::map<std::string, std::string>{{file_of(0), bytes_[0]}}));
        }
        // In all three cases the first file is still counted, even when its folder has gone. The
        // save of the progress must not overwrite the state written meanwhile.
        const auto row = read_job(store(), job);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.options["completed"], 1);
    }
}

// The job killed at each durable step of each file, resumed each time by the next process.
class ExportCrashTest : public CoreFixture {};

// Must spell the suite and the name of the test below; renaming one without the other breaks the
// crash test, which starts its child by this text.
constexpr const char* kExportChild = "ExportCrashTest.ChildRunsTheJobToItsStop";

// The crash test's child, in a process of its own: the job run until its probe kills it.
TEST_F(ExportCrashTest, ChildRunsTheJobToItsStop) {
    // In an ordinary run of the test program there is no child data, so this test skips itself.
    const auto child = crash_child();
    if (!child)
        GTEST_SKIP() << "run by KilledAfterEachFileTheResumedJobWritesEveryFileOnce";
    // Its own empty folder goes now: the killed child never reaches TearDown.
    std::filesystem::remove(root_);
    // From here on the child works on the parent's profile, with the job the parent stored there.
    root_.clear();
    profile_ = child->profile;
    auto core = start_core();
    ASSERT_TRUE(core) << core.error().message;
    // SIGKILL cannot be caught, so no destructor or other cleanup runs after it. The next process
    // finds only what had reached the disk or the database. The index counts from the start of the
    // list, also in a resumed run.
    auto probe = [&](FileJobPoint at, std::size_t index) {
        if (static_cast<int>(at) == child->point && index == child->stop)
            ::raise(SIGKILL);
    };
    (void)runtime_.block_on(jobs::run_export_job(read_job(core->store, child->job), *core, probe));
}

// For each kill point three children run in turn, killed at index 0, 1 and 2, and then one run
// goes to its end. With Renamed, the first child dies with file 0 in place but not yet counted;
// the second finds it equal, keeps it and goes on to index 1.
TEST_F(ExportCrashTest, KilledAfterEachFileTheResumedJobWritesEveryFileOnce) {
    for (FileJobPoint point :
         {FileJobPoint::TempWritten, FileJobPoint::Renamed, FileJobPoint::Saved}) {
        SCOPED_TRACE(static_cast<int>(point));
        // Each kill point gets its own profile and folder, so leftovers of one cannot satisfy the
        // checks of another.
        profile_ = root_ / fmt::format("profile-{}", static_cast<int>(point));
        const auto dir = root_ / fmt::format("export-{}", static_cast<int>(point));
        std::filesystem::create_directories(dir);
        std::vector<LocalId> ids;
        std::vector<std::string> bytes;
        std::int64_t job = 0;
        {
            // The core lives only in this block: it is closed before the first child opens the
            // same profile.
            auto started = start_core();
            ASSERT_TRUE(started) << started.error().message;
            for (const char* subject : {"one", "two", "three"}) {
                ids.push_back(store_message(started->store, started->local_account.id, subject));
                bytes.push_back(message_bytes(started->store, ids.back()));
            }
            std::string list;
            for (auto id : ids)
                list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id.value());
            job = insert_job(started->store,
                             {.kind = "ExportFile",
                              .options = fmt::format(R"({{"ids":[{}],"dir":"{}","completed":0}})",
                                                     list, dir.string())});
        }
        for (std::size_t stop = 0; stop < ids.size(); ++stop) {
            const bool killed =
                killed_in_child(kExportChild, {profile_, job, static_cast<int>(point), stop});
            // A child that ended without being killed never reached its stop, and the rest of the
            // test would prove nothing.
            ASSERT_TRUE(killed) << "stop " << stop;
            // Whatever stands under a final name is whole.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const auto file = dir / (std::to_string(ids[i].value()) + ".eml");
                if (std::filesystem::exists(file)) {
                    EXPECT_EQ(read_file(file), bytes[i]) << "stop " << stop;
                }
            }
        }
        auto core = start_core();
        ASSERT_TRUE(core) << core.error().message;
        // No probe this time, so the job runs from the last stored count to its end.
        auto ran = runtime_.block_on(jobs::run_export_job(read_job(core->store, job), *core));
        ASSERT_TRUE(ran) << ran.error().message;
        const auto row = read_job(core->store, job);
        EXPECT_EQ(row.state, store::transfers::JobState::Done);
        EXPECT_EQ(row.done, 3u);
        EXPECT_EQ(row.total, 3u);

        std::set<std::string> finals;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const auto name = entry.path().filename().string();
            // A file killed before its rename leaves its temporary file; nothing else.
            if (os::files::is_temp_name(name)) {
                // Only a kill between writing and renaming can leave such a file; after the other
                // two points one would be a leak.
                EXPECT_EQ(point, FileJobPoint::TempWritten) << name;
                continue;
            }
            finals.insert(name);
        }
        // As many final names as messages, and each id's name among them: no file is missing and
        // no extra one was made by a repeated step.
        EXPECT_EQ(finals.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto name = std::to_string(ids[i].value()) + ".eml";
            ASSERT_TRUE(finals.contains(name));
            EXPECT_EQ(sha_of(read_file(dir / name)), sha_of(bytes[i]));
        }
    }
}

}  // namespace
}  // namespace quillmere::core::testing
