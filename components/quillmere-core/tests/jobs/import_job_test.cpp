/*
 * Runs the import job on message files in a temporary folder and checks the records, the job row,
 * the imported messages and the blob reference counts. A file passes through three steps: its
 * bytes are staged as a blob, the blob is imported as a message, and the result is recorded. The
 * progress lives in rows of job_items, while the options keep the bare list of files. A test
 * inserts a job, runs it, reads the records back and in many cases compares each blob's count with
 * its holders. Probes between the steps let a test cancel the job, make a step fail or kill the
 * process, after which a later run must go on without a second message.
 */
#include "quillmere/core/jobs/import_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "jobs/job_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/json_value.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using jobs::FileJobPoint;
using jobs::ImportFile;
using store::transfers::JobState;

// The subject appears in the header and in the body, so different subjects give different bytes
// and different blobs, while the same subject gives the same bytes again.
std::string mail(std::string_view subject) {
    return fmt::format(
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: {}\r\n"
        "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nbody of {}\r\n",
        subject, subject);
}

// Lists the files as not yet worked on. The paths go into the JSON unescaped, so they must hold no
// quote or backslash. One path "/d/a.eml" gives {"files":[{"path":"/d/a.eml","done":false}]}.
std::string files_json(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& p : paths)
        list += fmt::format(R"({}{{"path":"{}","done":false}})", list.empty() ? "" : ",", p);
    return fmt::format(R"({{"files":[{}]}})", list);
}

// Takes a query with the single parameter ?1 and one integer as its result. A query that fails
// gives -1, which no count can equal, so the caller's comparison fails too.
std::int64_t query_int(const store::Store& store, const std::string& sql, std::int64_t arg) {
    auto writer = store.writer();
    EXPECT_TRUE(writer);
    auto v = writer->connection().query_one<std::int64_t>(sql, arg);
    EXPECT_TRUE(v);
    return v ? *v : -1;
}

// The name also serves as full path and remote id. The insert sits in its own block so that its
// writer is gone before query_int asks for another; the new id is then read as the account's
// highest.
std::int64_t create_folder(const store::Store& store, LocalId account, const std::string& name) {
    {
        auto writer = store.writer();
        EXPECT_TRUE(writer);
        EXPECT_TRUE(writer->connection().execute(
            "INSERT INTO folders(account_id,name,full_path,remote_id) VALUES(?1,?2,?2,?2)",
            account.value(), name));
    }
    return query_int(store, "SELECT max(id) FROM folders WHERE account_id=?1", account.value());
}

// Every blob's reference count against its holders: the message rows that name it, the
// progress rows of import files staged or failed with it, and file records of the older form.
void expect_refcounts_match_holders(const store::Store& store) {
    // Maps the hash in upper-case hex to its number of holders. Two messages with the same bytes
    // make one entry with the count 2.
    std::map<std::string, std::int64_t> holders;
    for (const auto& hex :
         query_texts(store, "SELECT hex(blob_hash) FROM messages WHERE blob_hash IS NOT NULL"))
        ++holders[hex];
    // A record that is done has given up its reference, so only staged and failed rows count, and
    // a failed row only if it has a fingerprint.
    for (const auto& hex : query_texts(store,
                                       "SELECT hex(fingerprint) FROM job_items WHERE fingerprint "
                                       "IS NOT NULL AND state IN('staged','failed')"))
        ++holders[hex];
    // The kind is stored as JSON text, so its double quotes are part of the value being compared.
    for (const auto& text :
         query_texts(store, "SELECT options_json FROM jobs WHERE kind='\"ImportFile\"'")) {
        auto value = store::lib::value_from_text(text);
        ASSERT_TRUE(value);
        // Options without an object that has "files" hold no references in this form and are
        // passed over.
        if (!value->is_object() || !value->contains("files"))
            continue;
        for (const auto& file : (*value)["files"]) {
            if (!file.is_object() || !file.contains("blob") || file["blob"].is_null())
                continue;
            // The older form lists the hash as numbers: [10,255,...] becomes "0AFF...". The digits
            // must be upper case to meet the same key as SQLite's hex().
            std::string hex;
            for (const auto& byte : file["blob"])
                hex += fmt::format("{:02X}", byte.get<int>());
            ++holders[hex];
        }
    }
    std::map<std::string, std::int64_t> refcounts;
    // Blobs that nobody holds may still have a row with the count 0. They are left out, since the
    // holders' map has no entry for them.
    for (const auto& row :
         query_texts(store, "SELECT hex(hash)||':'||refcount FROM blobs WHERE refcount>0")) {
        // Hex digits contain no colon, so the first one ends the hash: "0AFF:2" gives the key
        // "0AFF" and the count 2.
        const auto colon = row.find(':');
        refcounts[row.substr(0, colon)] = std::stoll(row.substr(colon + 1));
    }
    // Comparing whole maps finds errors in both directions: a reference never released leaves a
    // count too high, and one released too early leaves a holder without its blob.
    EXPECT_EQ(refcounts, holders);
}

// Public members for the case lambdas, which reach them through a reference to this class.
class ImportJobTest : public StartedCoreFixture {
  public:
    void SetUp() override {
        StartedCoreFixture::SetUp();
        // The target folder belongs to Local Folders, the same account that add() writes into the
        // job.
        folder_ = create_folder(store(), local(), "Imported");
        files_ = root_ / "files";
        std::filesystem::create_directory(files_);
    }

    const store::Store& store() const { return core_->store; }
    LocalId local() const { return core_->local_account.id; }

    // Writes the file and answers its path in the form that the stored options take.
    std::string put(const std::string& name, const std::string& content) const {
        write_file(files_ / name, content);
        return (files_ / name).string();
    }

    // A folder of 0 means the fixture's own folder, so this helper cannot store a job without a
    // target.
    std::int64_t add(const std::string& options, std::int64_t folder = 0) {
        return insert_job(store(), {.kind = "ImportFile",
                                    .options = options,
                                    .account_id = local().value(),
                                    .folder_ids = {folder ? folder : folder_}});
    }

    // Each call reads the row anew, which lets a test change the state or the progress between two
    // runs of one job.
    std::expected<void, CoreError> run(std::int64_t job, jobs::FileJobProbe probe = {}) {
        return runtime_.block_on(
            jobs::run_import_job(read_job(store(), job), *core_, std::move(probe)));
    }

    // Gives one record for each listed file, in the order of the list, with the progress from the
    // rows joined in. A file without a row appears as pending: no blob, no error, not done.
    std::vector<ImportFile> records(std::int64_t job) const {
        auto list = jobs::read_import_progress(store(), job);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<ImportFile>{};
    }

    std::int64_t messages_in(std::int64_t folder) const {
        return query_int(store(), "SELECT count(*) FROM messages WHERE folder_id=?1", folder);
    }
    // Counts only finished files; rows in the state staged or failed are left out, so a failed
    // file gives 0 here.
    std::int64_t items_of(std::int64_t job) const {
        return query_int(store(), "SELECT count(*) FROM job_items WHERE job_id=?1 AND state='done'",
                         job);
    }

    std::int64_t folder_ = 0;
    std::filesystem::path files_;
};

TEST_F(ImportJobTest, NamesAndFilesAreAcceptedOrRefusedWithTheirText) {
    struct Case {
        std::string name;
        std::function<std::string(ImportJobTest&)> arrange;  // answers the stored path
        std::optional<std::string_view> error;
    };
    // The ending is compared without regard to case and must be the last one: "a.Eml" passes,
    // "message.eml.txt" does not. A name that consists of the ending alone is refused as well.
    const std::vector<Case> cases = {
        {"Message.EML", [](auto& t) { return t.put("Message.EML", mail("upper")); }, {}},
        {"a.Eml", [](auto& t) { return t.put("a.Eml", mail("mixed")); }, {}},
        {"message.eml.txt", [](auto& t) { return t.put("message.eml.txt", mail("txt")); },
         jobs::kOnlyEml},
        {"message.emlx", [](auto& t) { return t.put("message.emlx", mail("emlx")); },
         jobs::kOnlyEml},
        {"message", [](auto& t) { return t.put("message", mail("bare")); }, jobs::kOnlyEml},
        {".eml", [](auto& t) { return t.put(".eml", mail("dot")); }, jobs::kOnlyEml},
        {"a directory named archive.eml",
         [](auto& t) {
             std::filesystem::create_directory(t.files_ / "archive.eml");
             return (t.files_ / "archive.eml").string();
         },
         jobs::kNotRegularOrLink},
        {"a symbolic link named x.eml to a message",
         [](auto& t) {
             // The link points to a message that could be imported, so the link itself is the only
             // ground for refusing it.
             const auto real = t.put("real.eml", mail("real"));
             std::filesystem::create_symlink(real, t.files_ / "x.eml");
             return (t.files_ / "x.eml").string();
         },
         jobs::kNotRegularOrLink},
        {"a named pipe",
         [](auto& t) {
             // Nobody writes to this pipe. A plain blocking open for reading would wait for a
             // writer, and the test would hang instead of failing.
             EXPECT_EQ(::mkfifo((t.files_ / "pipe.eml").c_str(), 0600), 0);
             return (t.files_ / "pipe.eml").string();
         },
         jobs::kNotRegularOrLink},
        {"a missing file", [](auto& t) { return (t.files_ / "gone.eml").string(); },
         jobs::kFileUnavailable},
        {"a relative path",
         [](auto& t) {
             // The file does exist below the test's root, but a relative path is not looked up
             // there; it is reported as unavailable.
             t.put("rel.eml", mail("rel"));
             return std::string("files/rel.eml");
         },
         jobs::kFileUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are cleared for each case but the messages stay in the folder, which is why
        // the count taken before the run is the base for the comparison.
        std::filesystem::remove_all(files_);
        std::filesystem::create_directory(files_);
        const std::string path = c.arrange(*this);
        const auto before = messages_in(folder_);
        const auto job = add(files_json({path}));
        // A refused file is not an error of the job. The run succeeds and ends Done, and the text
        // stands in the file's record and in the row.
        ASSERT_TRUE(run(job));
        const auto list = records(job);
        ASSERT_EQ(list.size(), 1u);
        const auto row = read_job(store(), job);
        EXPECT_EQ(row.state, JobState::Done);
        EXPECT_EQ(row.total, 1u);
        if (c.error) {
            EXPECT_EQ(list[0].error, std::string(*c.error));
            // Failed is not done: the record is final through its error, and nothing was staged
            // for it.
            EXPECT_FALSE(list[0].done);
            EXPECT_FALSE(list[0].blob);
            EXPECT_EQ(row.failed, 1u);
            EXPECT_EQ(row.done, 0u);
            EXPECT_EQ(row.error, std::string(*c.error));
            EXPECT_EQ(messages_in(folder_), before);
            EXPECT_EQ(items_of(job), 0);
        } else {
            EXPECT_TRUE(list[0].done);
            EXPECT_FALSE(list[0].error);
            EXPECT_FALSE(list[0].blob);  // released with the record
            // The date is kept in the record after the blob has been released.
            EXPECT_TRUE(list[0].received_at);
            EXPECT_EQ(row.done, 1u);
            EXPECT_EQ(row.failed, 0u);
            EXPECT_FALSE(row.error);
            EXPECT_EQ(messages_in(folder_), before + 1);
            EXPECT_EQ(items_of(job), 1);
        }
    }
    expect_refcounts_match_holders(store());
}

TEST_F(ImportJobTest, TheSizeLimitIsExactlyOneHundredMebibytes) {
    // Staged only: a whole import of 100 MiB is too slow for the sanitizer build, and the
    // limit belongs to the staging.
    constexpr std::uint64_t limit = jobs::kMaxImportBytes;
    // The limit itself must pass and one byte more must fail, so an off-by-one in the comparison
    // shows in either direction.
    for (std::uint64_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        const auto path = files_ / fmt::format("big-{}.eml", size);
        {
            std::ofstream out(path, std::ios::binary);
            // Written in pieces of 1 MiB, so the whole file is never in memory here. The limit
            // takes 100 pieces; limit + 1 takes the same 100 and then a last piece of one byte.
            const std::string chunk(1 << 20, 'a');
            for (std::uint64_t left = size; left > 0;) {
                const auto n = std::min<std::uint64_t>(left, chunk.size());
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        int kept = 0;
        // Stands in for the step that would store the record along with the blob. It only counts
        // its calls and reports success.
        jobs::KeepStaged keep = [&](store::sqlite::Connection&, const jobs::StagedFile&) {
            ++kept;
            return store::StoreResult<void>{};
        };
        auto staged = jobs::stage_import_file(store(), path.string(), keep);
        if (size == limit) {
            ASSERT_TRUE(staged) << staged.error().message;
            EXPECT_EQ(kept, 1);
            // After staging, the blob has one reference, the one that the record would hold, and
            // its stored size is the full size of the file.
            EXPECT_EQ(query_int(store(), "SELECT size FROM blobs WHERE refcount=?1", 1),
                      static_cast<std::int64_t>(limit));
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(),
                      CoreError::make(ErrorCode::TooLarge,
                                      "Message exceeds the limit of 104857600 bytes", false));
            // For a refused file the callback is not called, so no record can come to name a blob
            // that was not kept.
            EXPECT_EQ(kept, 0);
        }
        std::filesystem::remove(path);
    }
}

// Progress is kept by position in the list, not by path: both entries get their own row and count
// as done, while the equal bytes end in a single message. The final check shows that no reference
// of the two records is left over.
TEST_F(ImportJobTest, TheSamePathTwiceGivesTwoItemsAndOneMessage) {
    const auto path = put("twice.eml", mail("twice"));
    const auto job = add(files_json({path, path}));
    ASSERT_TRUE(run(job));
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.done, 2u);
    EXPECT_EQ(items_of(job), 2);
    EXPECT_EQ(query_int(store(), "SELECT count(DISTINCT seq) FROM job_items WHERE job_id=?1", job),
              2);
    EXPECT_EQ(messages_in(folder_), 1);
    expect_refcounts_match_holders(store());
}

TEST_F(ImportJobTest, StoredRecordsResumeWhereTheyStood) {
    const std::string text = mail("staged");
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // This write takes the reference that the first stored record claims to hold. Without it the
    // counts at the end would not match.
    auto blob = store::blobs::write_blob(store(), bytes);
    ASSERT_TRUE(blob);
    std::string digest;
    // Joins the bytes as decimal numbers with commas, the form in which a stored record lists its
    // hash.
    for (auto b : *blob)
        digest += fmt::format("{}{}", digest.empty() ? "" : ",", b);
    // A file that could be imported, so the earlier failure can only survive if the job does not
    // try it again.
    const auto other = put("other.eml", mail("other"));

    struct Case {
        std::string name;
        std::string record;
        bool done;
        std::optional<std::string> error;
    };
    // The first two records are objects. The third is an array: the path, two nulls, false for
    // done and the error text. An error or done makes a record final, and such a file is not
    // worked on.
    const std::vector<Case> cases = {
        // Staged, then deleted from disk: imported from its blob.
        {"a staged file gone from disk",
         fmt::format(R"({{"path":"{}","done":false,"blob":[{}],)"
                     R"("received_at":"2024-05-01T10:20:30.1234567Z","x":1}})",
                     (files_ / "deleted.eml").string(), digest),
         true,
         {}},
        {"a blob without a date",
         fmt::format(R"({{"path":"{}","done":false,"blob":[{}],"received_at":null}})",
                     (files_ / "deleted.eml").string(), digest),
         false, std::string(jobs::kNoDate)},
        {"a final file is passed over",
         fmt::format(R"(["{}",null,null,false,"earlier failure"])", other), false,
         std::string("earlier failure")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case's import has already released the reference written above, so the second
        // record needs one of its own. It keeps it, as a failed record remains a holder.
        if (c.name == "a blob without a date") {
            ASSERT_TRUE(store::blobs::write_blob(store(), bytes));  // the record's reference
        }
        // The outer array is the array form of the options, with the list of files as its one
        // element.
        const auto job = add(fmt::format(R"([[{}]])", c.record));
        ASSERT_TRUE(run(job));
        const auto list = records(job);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].done, c.done);
        EXPECT_EQ(list[0].error, c.error);
        EXPECT_EQ(read_job(store(), job).state, JobState::Done);
    }
    // The progress moved to the rows; the records written back once, bare, as the object form
    // with members sorted and unknown ones gone.
    const auto first = query_texts(
        store(), "SELECT options_json FROM jobs WHERE kind='\"ImportFile\"' ORDER BY id LIMIT 1");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], fmt::format(R"({{"files":[{{"blob":null,"done":false,"error":null,)"
                                    R"("path":"{}","received_at":null}}]}})",
                                    (files_ / "deleted.eml").string()));
    expect_refcounts_match_holders(store());
}

// Matches the case of SQLite's hex(), which the expected row texts contain.
std::string upper_hex(const quillmere::contracts::support::Digest& digest) {
    std::string hex = quillmere::contracts::support::hex_encode_digest(digest);
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// A job stored by an earlier release keeps each file's progress in its options: the next run
// moves it to the rows (the reference with it) and writes the records back bare, then goes on
// from there.
TEST_F(ImportJobTest, ProgressInOptionsOfTheOlderFormMovesToRows) {
    // Three files in three states, in this order: staged with the file gone from disk, failed
    // earlier, and not yet started.
    const std::string text = mail("staged before");
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto blob = store::blobs::write_blob(store(), bytes);  // the record's reference
    ASSERT_TRUE(blob);
    std::string digest;
    for (auto b : *blob)
        digest += fmt::format("{}{}", digest.empty() ? "" : ",", b);
    const auto staged = (files_ / "gone.eml").string();
    const auto failed = put("failed.eml", mail("failed"));
    const auto pending = put("pending.eml", mail("pending"));
    const auto job = add(fmt::format(
        R"({{"files":[{{"path":"{}","done":false,"blob":[{}],)"
        R"("received_at":"2024-05-01T10:20:30.1234567Z"}},)"
        R"({{"path":"{}","done":false,"error":"earlier failure"}},{{"path":"{}","done":false}}]}})",
        staged, digest, failed, pending));
    // With the job paused, the run moves the progress and then stops, so the moved rows can be
    // checked before a file is worked on.
    set_job_state(store(), job, "paused");
    ASSERT_TRUE(run(job));  // paused: moves the progress, works on no file

    // The raw text shows that blob, error and date have left the options while the three paths
    // kept their order.
    EXPECT_EQ(query_texts(store(), "SELECT options_json FROM jobs WHERE id=" + std::to_string(job)),
              std::vector<std::string>{fmt::format(
                  R"({{"files":[{{"blob":null,"done":false,"error":null,"path":"{}",)"
                  R"("received_at":null}},{{"blob":null,"done":false,"error":null,"path":"{}",)"
                  R"("received_at":null}},{{"blob":null,"done":false,"error":null,"path":"{}",)"
                  R"("received_at":null}}]}})",
                  staged, failed, pending)});
    // Joins each row into one text: position, state, hash, error and date. The coalesce calls are
    // needed because a single NULL would make the whole text NULL. The date comes back with nine
    // decimals, .1234567 as .123456700, and the pending file has no row at all, hence two texts
    // for three files.
    EXPECT_EQ(query_texts(store(),
                          "SELECT seq||':'||state||':'||coalesce(hex(fingerprint),'')||':'||"
                          "coalesce(last_error,'')||':'||coalesce(reason,'') FROM job_items "
                          "WHERE job_id=" +
                              std::to_string(job) + " ORDER BY seq"),
              (std::vector<std::string>{
                  "0:staged:" + upper_hex(*blob) + "::2024-05-01T10:20:30.123456700Z",
                  "1:failed::earlier failure:"}));
    auto list = records(job);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].blob, *blob);
    EXPECT_TRUE(list[0].received_at);
    EXPECT_EQ(list[1].error, "earlier failure");
    EXPECT_FALSE(list[2].blob || list[2].done || list[2].error);
    expect_refcounts_match_holders(store());

    // The state must be set back before the second run, or it would stop again without working on
    // a file.
    set_job_state(store(), job, "running");
    ASSERT_TRUE(run(job));
    list = records(job);
    EXPECT_TRUE(list[0].done);  // from its blob, the file being gone
    EXPECT_EQ(list[1].error, "earlier failure");
    EXPECT_TRUE(list[2].done);
    // The failure from the older options is counted too: two imported and one failed make up the
    // three files.
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.done, 2u);
    EXPECT_EQ(row.failed, 1u);
    EXPECT_EQ(messages_in(folder_), 2);
    expect_refcounts_match_holders(store());
}

// The job names Local Folders as its account but a folder of the other one. The refusal comes when
// a file is imported, after its staging, so it is recorded for each file and the job still ends
// Done.
TEST_F(ImportJobTest, AFolderOfAnotherAccountFailsEveryFile) {
    const auto other =
        add_password_account(store(), *keychain_, AccountKind::Imap, "x@example.test");
    const auto foreign = create_folder(store(), other, "INBOX");
    const auto job = add(files_json({put("a.eml", mail("a")), put("b.eml", mail("b"))}), foreign);
    ASSERT_TRUE(run(job));
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.state, JobState::Done);
    EXPECT_EQ(row.total, 2u);
    EXPECT_EQ(row.failed, 2u);
    EXPECT_EQ(row.done, 0u);
    EXPECT_EQ(row.error, "Permission denied");
    EXPECT_EQ(messages_in(foreign), 0);
    // The staged blobs stay named by the failed records.
    expect_refcounts_match_holders(store());
}

// The missing file stands in the middle, so the third one shows that a failure does not stop the
// files after it. The row keeps the failed file's text although the last file succeeded.
TEST_F(ImportJobTest, CountsOfTwoImportedAndOneFailed) {
    const auto job = add(files_json({put("1.eml", mail("one")), (files_ / "missing.eml").string(),
                                     put("3.eml", mail("three"))}));
    ASSERT_TRUE(run(job));
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.state, JobState::Done);
    EXPECT_EQ(row.total, 3u);
    EXPECT_EQ(row.done, 2u);
    EXPECT_EQ(row.failed, 1u);
    EXPECT_EQ(row.skipped, 0u);
    EXPECT_EQ(row.error, std::string(jobs::kFileUnavailable));
}

TEST_F(ImportJobTest, JobsThatCannotRunWriteNothing) {
    struct Case {
        std::string options;
        std::int64_t folder;
        std::string_view error;
    };
    // A folder of -1 marks a job stored without any target. The last two cases use an empty list,
    // which is valid by itself, so the missing or unknown folder alone is at fault.
    const std::vector<Case> cases = {
        {"[]", folder_, jobs::kInvalidImportJob},
        {R"({"other":[]})", folder_, jobs::kInvalidImportJob},
        {R"({"files":[{"path":"/a.eml"}]})", folder_, jobs::kInvalidImportJob},
        {R"([[],[]])", folder_, jobs::kInvalidImportJob},
        {R"({"files":[]})", -1, jobs::kNoTargetFolder},
        {R"({"files":[]})", 999999, "Item not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // add() would turn a missing folder into the fixture's own, so this case inserts the row
        // directly.
        const auto job = c.folder == -1 ? insert_job(store(), {.kind = "ImportFile",
                                                               .options = c.options,
                                                               .account_id = local().value()})
                                        : add(c.options, c.folder);
        auto ran = run(job);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, c.error);
        const auto row = read_job(store(), job);
        // Here the job itself fails: the error goes to the caller, no total is written and the
        // state stays Running.
        EXPECT_EQ(row.state, JobState::Running);
        EXPECT_EQ(row.total, 0u);
    }
}

// Nothing to do is a success, with an end state and no error text.
TEST_F(ImportJobTest, AnEmptyListEndsDoneWithNoCounts) {
    const auto job = add(R"({"files":[]})");
    ASSERT_TRUE(run(job));
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.state, JobState::Done);
    EXPECT_EQ(row.total, 0u);
    EXPECT_FALSE(row.error);
}

TEST_F(ImportJobTest, ACancelBetweenTwoFilesStopsTheJob) {
    const auto job = add(files_json({put("a.eml", mail("a")), put("b.eml", mail("b"))}));
    auto probe = [&](FileJobPoint point, std::size_t index) {
        // The first file is fully recorded at this point, so it stays done. The second must not
        // even be staged, which the missing blob in its record shows.
        if (point == FileJobPoint::Recorded && index == 0)
            set_job_state(store(), job, "cancelled");
    };
    ASSERT_TRUE(run(job, probe));
    const auto row = read_job(store(), job);
    EXPECT_EQ(row.state, JobState::Cancelled);
    const auto list = records(job);
    EXPECT_TRUE(list[0].done);
    EXPECT_FALSE(list[1].done);
    EXPECT_FALSE(list[1].blob);
    EXPECT_EQ(messages_in(folder_), 1);
}

TEST_F(ImportJobTest, ARecordStepThatFailsIsTriedOnceMoreAndTheFileCountedOnce) {
    struct Case {
        std::string name;
        // Whether the message stays hidden, so that the second attempt to record it fails like the
        // first.
        bool fails_again;
    };
    for (const auto& c : std::vector<Case>{{"recovers", false}, {"fails again", true}}) {
        SCOPED_TRACE(c.name);
        const auto job = add(files_json({put(c.name + ".eml", mail(c.name))}));
        // Hides the imported message from the record step's look-up, or shows it again.
        auto rename = [&](const char* sql) {
            auto writer = store().writer();
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->connection().execute(sql, folder_));
        };
        // Once the message is imported, its remote id gets a prefix and the record step cannot
        // find it. When that step has failed once, the recovering case takes the prefix off before
        // the retry. "hidden-" has seven characters and substr counts from 1, so 'hidden-abc' from
        // position 8 is 'abc' again.
        auto probe = [&](FileJobPoint point, std::size_t) {
            if (point == FileJobPoint::Imported)
                rename("UPDATE messages SET remote_id='hidden-'||remote_id WHERE folder_id=?1");
            if (point == FileJobPoint::RecordFailed && !c.fails_again)
                rename("UPDATE messages SET remote_id=substr(remote_id,8) WHERE folder_id=?1");
        };
        ASSERT_TRUE(run(job, probe));
        const auto row = read_job(store(), job);
        const auto list = records(job);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(row.done + row.failed, 1u);  // never both
        if (c.fails_again) {
            EXPECT_FALSE(list[0].done);
            EXPECT_EQ(list[0].error, "Item not found");
            EXPECT_TRUE(list[0].blob);  // the reference stays with its holder
            EXPECT_EQ(items_of(job), 0);
        } else {
            EXPECT_TRUE(list[0].done);
            EXPECT_FALSE(list[0].error);
            EXPECT_EQ(items_of(job), 1);
        }
        // Checked after each case, because a retry that repeated or dropped a release would leave
        // a count off by one.
        expect_refcounts_match_holders(store());
    }
}

// The job killed after each staging, import and record of each file, resumed each time by the
// next process.
class ImportCrashTest : public CoreFixture {};

// Must stay equal to the suite and name of the test below, which the crash test starts by this
// text.
constexpr const char* kImportChild = "ImportCrashTest.ChildRunsTheJobToItsStop";

// The crash test's child, in a process of its own: the job run until its probe kills it.
TEST_F(ImportCrashTest, ChildRunsTheJobToItsStop) {
    // Only a process started by the crash test gets child data; an ordinary run skips here.
    const auto child = crash_child();
    if (!child)
        GTEST_SKIP() << "run by KilledAtEachStepTheResumedJobGivesOneMessagePerFile";
    // Its own empty folder goes now: the killed child never reaches TearDown.
    std::filesystem::remove(root_);
    // The child leaves its own root behind and opens the parent's profile instead.
    root_.clear();
    profile_ = child->profile;
    auto core = start_core();
    ASSERT_TRUE(core) << core.error().message;
    // The kill leaves no time for cleanup, so the next process sees just what the store had
    // committed. The index is the file's place in the whole list, also after a resume.
    auto probe = [&](FileJobPoint at, std::size_t index) {
        if (static_cast<int>(at) == child->point && index == child->stop)
            ::raise(SIGKILL);
    };
    (void)runtime_.block_on(jobs::run_import_job(read_job(core->store, child->job), *core, probe));
}

// Each point interrupts a different gap. After Staged, the next run has a blob to import; after
// Imported, the message exists but its record does not, and the next run must not add a second
// one; after Recorded, the file is finished and must be passed over.
TEST_F(ImportCrashTest, KilledAtEachStepTheResumedJobGivesOneMessagePerFile) {
    for (FileJobPoint point :
         {FileJobPoint::Staged, FileJobPoint::Imported, FileJobPoint::Recorded}) {
        SCOPED_TRACE(static_cast<int>(point));
        // A profile and a folder for each kill point keep the counts below free of messages from
        // the round before.
        profile_ = root_ / fmt::format("profile-{}", static_cast<int>(point));
        const auto dir = root_ / fmt::format("files-{}", static_cast<int>(point));
        std::filesystem::create_directories(dir);
        std::vector<std::string> paths;
        for (const char* subject : {"one", "two", "three"}) {
            paths.push_back((dir / (std::string(subject) + ".eml")).string());
            write_file(paths.back(), mail(subject));
        }
        std::int64_t job = 0;
        std::int64_t folder = 0;
        {
            // The block closes this core before the first child opens the profile.
            auto started = start_core();
            ASSERT_TRUE(started) << started.error().message;
            folder = create_folder(started->store, started->local_account.id, "Imported");
            job = insert_job(started->store, {.kind = "ImportFile",
                                              .options = files_json(paths),
                                              .account_id = started->local_account.id.value(),
                                              .folder_ids = {folder}});
        }
        // The children follow one another on the same job: the one killed at index 1 first has to
        // finish file 0 from where its predecessor died.
        for (std::size_t stop = 0; stop < paths.size(); ++stop) {
            const bool killed =
                killed_in_child(kImportChild, {profile_, job, static_cast<int>(point), stop});
            ASSERT_TRUE(killed) << "stop " << stop;
        }
        auto core = start_core();
        ASSERT_TRUE(core) << core.error().message;
        // Runs without a probe and finishes what the third child left open.
        auto ran = runtime_.block_on(jobs::run_import_job(read_job(core->store, job), *core));
        ASSERT_TRUE(ran) << ran.error().message;
        const auto row = read_job(core->store, job);
        EXPECT_EQ(row.state, JobState::Done);
        EXPECT_EQ(row.total, 3u);
        EXPECT_EQ(row.done, 3u);
        EXPECT_EQ(row.failed, 0u);
        // Three messages for three files, although steps were repeated after the kills.
        EXPECT_EQ(
            query_int(core->store, "SELECT count(*) FROM messages WHERE folder_id=?1", folder), 3);
        // Counts rows in any state, so an extra row left behind by a killed run would show here as
        // well.
        EXPECT_EQ(query_int(core->store, "SELECT count(*) FROM job_items WHERE job_id=?1", job), 3);
        expect_refcounts_match_holders(core->store);
    }
}

}  // namespace
}  // namespace quillmere::core::testing
