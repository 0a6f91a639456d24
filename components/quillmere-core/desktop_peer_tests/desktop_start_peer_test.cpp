// The core's desktop start on a real profile: nora's Dovecot account and sven's Cyrus account
// stored with their passwords in the Secret Service, a copy job from Dovecot into Cyrus, an
// export job and an import job. Each start runs in a child process of this program; the child is
// killed with SIGKILL shortly after a job moved, and started again until a start ends by itself
// with every job settled. Cyrus is read back by tests/peers/jmap_check.py, which shares no code
// with the program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "child_test.hpp"
#include "job_rows.hpp"
#include "jobs/job_support.hpp"
#include "peer_env.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/accounts/account_storage.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Counts the messages seeded into Bulk and the files to import, and is the total each job must
// reach. It has to stay below 10, because arrange() builds a Date header with "10:0{0}:00": file 3
// gives 10:03:00, while a tenth would give the malformed 10:010:00.
constexpr std::size_t kMessages = 3;
// How long after a job moved the child is killed, one entry per start in turn.
constexpr std::array kKillDelays{0ms, 150ms, 40ms, 400ms, 0ms, 90ms, 250ms, 10ms};
// Kills at most this many starts; the next one runs to its end.
constexpr std::size_t kMaxKills = 12;

// Every digest comparison in the test is a plain string comparison, so this form has to match the
// seed manifest, jmap_check and the lower(hex(...)) of the SQL below.
std::string sha256_hex(std::string_view bytes) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(bytes));
}

// Returns what the command wrote to standard output. The command goes through the shell, so a
// caller can redirect inside it, as the seeding does.
std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    // Reads up to end of file before the pipe is closed, so a command with more than one buffer of
    // output can finish writing.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // This is a wait status, not an exit code: an exit with 1 arrives as 256. Callers therefore
    // only compare it with 0.
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// Parses one JSON document per line and passes over empty lines. A line that is not JSON throws,
// which ends the running test as a failure.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

// What a start saw, rewritten whole by the child while it runs: the accounts it heard "idle"
// from on the account-status broadcast, the last status of each, and each job as
// "state done/failed/skipped item-states".
nlohmann::json read_report(const std::filesystem::path& path) {
    // The parent polls from the moment the child is spawned, so the file is often not there yet.
    // Both a missing and an unparsable report become an empty object, which lets callers use
    // contains() and value() without checking further.
    std::ifstream in(path);
    if (!in)
        return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

// Writes beside the target and renames over it. The rename replaces the file in one step, so the
// polling parent reads either the old report or the new one, and a SIGKILL in the middle of a
// write leaves the previous report whole.
void write_report(const std::filesystem::path& path, const nlohmann::json& report) {
    const auto tmp = path.string() + ".next";
    // The stream is a temporary, destroyed at the end of this statement; the text is thus flushed
    // and the file closed before the rename.
    std::ofstream(tmp) << report.dump();
    std::filesystem::rename(tmp, path);
}

// Condenses each job into one string, so that any progress, even of a single item, shows as a
// difference between two maps. The inner subquery sorts by seq before the states are joined, which
// keeps the string stable while nothing moves. A job without items gets an empty last part, as in
// "queued 0/0/0 " with its trailing blank.
std::map<std::string, std::string> job_signatures(const store::Store& store) {
    auto reader = store.reader();
    auto rows = store::sql::query_all(
        reader->connection(),
        "SELECT CAST(id AS TEXT), state||' '||done||'/'||failed||'/'||skipped||' '||"
        "coalesce((SELECT group_concat(state,',') FROM (SELECT state FROM job_items "
        "WHERE job_id=j.id ORDER BY seq)),'') FROM jobs j ORDER BY id",
        store::sql::columns<std::string, std::string>);
    EXPECT_TRUE(rows) << rows.error().debug_text();
    std::map<std::string, std::string> out;
    if (rows)
        for (auto& [id, signature] : *rows)
            out[id] = signature;
    return out;
}

// Looks only at the word before the first blank: "done 3/0/0 ..." yields "done" and is settled,
// "running 1/0/0 ..." is not. A failed or cancelled job counts too, so whether the jobs succeeded
// has to be checked separately.
bool settled(const std::string& signature) {
    const auto state = signature.substr(0, signature.find(' '));
    return state == "done" || state == "failed" || state == "cancelled";
}

// One desktop start on the profile named by the environment: runs until the accounts it names
// were heard "idle" and every job settled, reporting as it goes.
TEST(DesktopStartPeerChild, Run) {
    // start() passes this variable to the child. In an ordinary run of the program it is absent,
    // and the test skips itself before it touches a profile.
    const char* work_dir = std::getenv("QM_DESKTOP_WORK");
    if (work_dir == nullptr)
        GTEST_SKIP() << "run by the desktop start peer test only";
    const std::filesystem::path work = work_dir;
    // Declared before the core, so it is destroyed after it.
    runtime::Runtime rt;
    auto keychain = std::make_shared<OsKeychain>();
    auto started = rt.block_on(lib::start(rt, lib::CoreMode::desktop(), work / "profile", keychain,
                                          accounts::default_provider_factory(), false, false));
    ASSERT_TRUE(started) << started.error().message;
    lib::Core core = std::move(*started);
    auto events = core.scheduler->events().subscribe();

    auto listed = store::accounts::list_accounts(core.store);
    ASSERT_TRUE(listed);
    std::set<std::string> awaited;
    // The parent joins the ids with commas; "a,b" becomes the set {a, b}.
    std::istringstream names(std::getenv("QM_DESKTOP_IDLE"));
    for (std::string id; std::getline(names, id, ',');)
        awaited.insert(id);

    // Entries are only added here. An account that was idle once still counts after it goes on to
    // another status, whereas last_status keeps just the newest one for the failure output.
    std::set<std::string> idle;
    std::map<std::string, std::string> last_status;
    // Ten seconds shorter than the parent's limit in start(), so a start that never settles
    // normally fails here with its own message and exits before the parent has to kill it.
    const auto deadline = Clock::now() + 100s;
    for (;;) {
        // Takes everything queued so far, then falls through to the job check. The break on a
        // closed channel leaves this inner loop only; the outer one keeps polling the jobs until
        // they settle or the deadline passes.
        while (auto next = events.try_recv()) {
            if (!*next) {
                // A lagging receiver goes on with what is left; a closed one has nothing more.
                if (next->error().kind == runtime::BroadcastError::Kind::Closed)
                    break;
                continue;
            }
            const auto id = (*next)->account_id.to_string();
            last_status[id] = (*next)->status + ((*next)->detail ? ": " + *(*next)->detail : "");
            if ((*next)->status == "idle")
                idle.insert(id);
        }
        const auto jobs = job_signatures(core.store);
        // Written before the exit conditions are tested, so the last report on disk holds the very
        // state that ended the loop. The parent takes its idle accounts and its next baseline from
        // it.
        write_report(work / "report.json",
                     {{"idle", idle}, {"status", last_status}, {"jobs", jobs}});
        // True for an empty map as well: the first start has no jobs and ends as soon as both
        // accounts were heard idle.
        const bool all_settled =
            std::ranges::all_of(jobs, [](const auto& job) { return settled(job.second); });
        // A subset test that relies on both ranges being sorted, which std::set gives. Accounts
        // outside the awaited ones may be idle too without any effect.
        if (std::ranges::includes(idle, awaited) && all_settled)
            break;
        if (Clock::now() > deadline) {
            // Recorded without returning, so the accounts are still stopped below; the failure
            // then reaches the parent as a non-zero exit status.
            ADD_FAILURE() << "the start never settled";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (const auto& account : *listed)
        if (account.id != core.local_account.id)
            (void)rt.block_on(scheduler::stop_account(core.scheduler, account.id));
}

// The parent's side. Whatever opens the profile in arrange() or store_jobs() is local to them and
// closed on return, so this process holds no store open while a child runs. The order is
// arrange(), a first start(), store_jobs(), then further starts, since each step reads what the
// one before left in the profile or in the members.
class DesktopStartPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("QUILLMERE_KEYRING_READY") == nullptr)
            GTEST_FAIL() << "run under scripts/with-keyring.sh: the passwords go to the Secret "
                            "Service";
        dovecot_ = imap::testing::peer_env("dovecot");
        cyrus_ = imap::testing::peer_env("cyrus");
        ASSERT_FALSE(dovecot_.empty() || cyrus_.empty());
        std::string pattern = (std::filesystem::temp_directory_path() / "qdesk-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, which is why it gets the
        // string's own buffer and the path is taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        // Both peers' CAs in one bundle, for this process and its children.
        const auto bundle = work_ / "ca.pem";
        {
            // The inner scope closes the bundle, and so flushes it, before its path is published
            // in the environment. The added newline keeps two certificates apart if the first file
            // ends without one.
            std::ofstream out(bundle);
            for (const auto* env : {&dovecot_, &cyrus_}) {
                std::ifstream ca(env->at("CA_FILE"));
                out << ca.rdbuf() << "\n";
            }
        }
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        tools_ = std::filesystem::path(QUILLMERE_PEER_SCRIPTS);
    }
    void TearDown() override {
        // The passwords live in the Secret Service, outside the work directory, and would outlast
        // the test if only the directory were deleted.
        OsKeychain keychain;
        for (const auto& name : entries_)
            (void)keychain.remove(name);
        std::error_code ec;
        // The error_code form keeps a failed deletion from throwing out of the teardown.
        std::filesystem::remove_all(work_, ec);
    }

    std::filesystem::path profile() const { return work_ / "profile"; }

    AccountSettings imap_settings() const {
        AccountSettings s;
        s.kind = AccountKind::Imap;
        s.email = "nora@example.test";
        s.display_name = "Nora";
        s.endpoints["imap_url"] =
            "imaps://" + dovecot_.at("TLS_NAME") + ":" + dovecot_.at("IMAPS_PORT");
        // Never contacted: nothing is sent.
        s.endpoints["smtp_url"] = "smtps://" + dovecot_.at("TLS_NAME") + ":1";
        return s;
    }
    AccountSettings jmap_settings() const {
        AccountSettings s;
        s.kind = AccountKind::Tarvexo;
        s.email = "sven@example.test";
        s.display_name = "Sven";
        s.endpoints["jmap_session_url"] = cyrus_.at("JMAP_SESSION_URL");
        return s;
    }

    // Runs one verb of the checker against sven's account. A failing checker is recorded as a
    // non-fatal failure and its output is still returned, so the comparison that follows shows
    // what was missing.
    std::string jmap_check(const std::string& verb) {
        int status = 0;
        auto out = run_command(
            fmt::format("python3 -I -B {} --session-url {} --user {} --password {} --cafile {} {}",
                        (tools_ / "jmap_check.py").string(), cyrus_.at("JMAP_SESSION_URL"),
                        cyrus_.at("SVEN_USER"), cyrus_.at("SVEN_PASS"), cyrus_.at("CA_FILE"), verb),
            &status);
        EXPECT_EQ(status, 0) << "jmap_check " << verb;
        return out;
    }

    // nora's mailbox seeded with Bulk; sven's emptied; both accounts stored through the account
    // storage by a migration start, Dovecot with offline download of everything; the files to
    // import and the Local Folders folder they go to.
    void arrange() {
        int status = 0;
        const auto manifest = work_ / "seed.json";
        run_command(fmt::format("/usr/bin/python3 -I -B {} --env {}/dovecot/peer.env --user nora "
                                "--bulk {} --manifest {} >/dev/null",
                                dovecot_.at("SEED"), std::getenv("QUILLMERE_PEERS_DIR"), kMessages,
                                manifest.string()),
                    &status);
        ASSERT_EQ(status, 0) << "seeding";
        {
            std::ifstream in(manifest);
            // The seeding script's manifest is the reference for Bulk: the digests taken here are
            // later compared with the copies in Cyrus and with the exported files.
            const auto seeded = nlohmann::json::parse(in);
            for (const auto& folder : seeded["folders"])
                if (folder["display_name"] == "Bulk")
                    for (const auto& message : folder["messages"])
                        bulk_.insert(message["sha256"].get<std::string>());
        }
        // bulk_ is a set, so this also proves the messages distinct: two equal ones among three
        // would leave a size of 2. The later comparisons need that to tell a duplicate from
        // another message.
        ASSERT_EQ(bulk_.size(), kMessages);
        // The final check wants the Inbox to hold exactly Bulk's messages, so nothing from an
        // earlier run may remain there.
        jmap_check("wipe");

        std::filesystem::create_directory(work_ / "files");
        for (std::size_t i = 1; i <= kMessages; ++i) {
            const auto text = fmt::format(
                "From: Ann <ann@example.test>\r\nTo: Nora <nora@example.test>\r\n"
                "Subject: imported {0}\r\nMessage-ID: <imported-{0}@example.test>\r\n"
                "Date: Tue, 01 Dec 2026 10:0{0}:00 +0000\r\n\r\nFile number {0}.\r\n",
                i);
            import_paths_.push_back((work_ / "files" / fmt::format("m{}.eml", i)).string());
            write_file(import_paths_.back(), text);
            // The digest is taken from the same string that is written to disk, so the last check
            // of the test notices any change to line ends or headers during import.
            imported_.insert(sha256_hex(text));
        }
        // Starts out empty, so whatever is found in it at the end was put there by the export job.
        std::filesystem::create_directory(work_ / "export");

        runtime::Runtime rt;
        auto started = rt.block_on(lib::start(rt, lib::CoreMode::migration(), profile(),
                                              std::make_shared<OsKeychain>(),
                                              accounts::default_provider_factory(), false, false));
        ASSERT_TRUE(started) << started.error().message;
        lib::Core core = std::move(*started);
        auto imap = imap_settings();
        auto imap_login = Credentials::password(dovecot_.at("NORA_USER"), dovecot_.at("NORA_PASS"));
        auto dovecot = rt.block_on(
            accounts::validate_and_store_account(std::move(imap), std::move(imap_login), core));
        ASSERT_TRUE(dovecot) << dovecot.error().message;
        auto jmap = jmap_settings();
        auto jmap_login = Credentials::password(cyrus_.at("SVEN_USER"), cyrus_.at("SVEN_PASS"));
        auto cyrus = rt.block_on(
            accounts::validate_and_store_account(std::move(jmap), std::move(jmap_login), core));
        ASSERT_TRUE(cyrus) << cyrus.error().message;
        for (const auto* account : {&*dovecot, &*cyrus}) {
            // The entry names are kept for TearDown(). The check also guards the dereference in
            // the next line.
            ASSERT_TRUE(account->credential_ref);
            entries_.push_back(*account->credential_ref);
        }
        dovecot_id_ = dovecot->id;
        cyrus_id_ = cyrus->id;
        local_id_ = core.local_account.id;

        auto writer = core.store.writer();
        ASSERT_TRUE(writer);
        // Asks for Dovecot's bodies to be fetched without anyone opening a message. store_jobs()
        // depends on it, because it accepts only messages with a cached body.
        ASSERT_TRUE(
            writer->connection().execute("INSERT INTO settings(key,value_json) VALUES(?1,"
                                         "'{\"download_on_open\":false,\"window\":\"All\"}')",
                                         "internal.mail_download.v1." + dovecot_id_->to_string()));
        // The target of the import job, found again by its name in store_jobs().
        ASSERT_TRUE(writer->connection().execute(
            "INSERT INTO folders(account_id,name,full_path,remote_id) VALUES(?1,'Imported',"
            "'Imported','Imported')",
            local_id_->value()));
    }

    // Writes the three jobs from what the first start synchronized: Bulk's messages copied into
    // sven's Inbox and exported, the files imported.
    void store_jobs() {
        // Needs a finished first start: folders, remote ids and bodies are read from the store,
        // and each one missing stops the setup with its own message.
        auto opened = store::Store::open(profile());
        ASSERT_TRUE(opened) << opened.error().debug_text();
        const store::Store& s = *opened;
        auto reader = s.reader();
        auto bulk = reader->connection().query_one<std::int64_t>(
            "SELECT id FROM folders WHERE account_id=?1 AND full_path='Bulk'",
            dovecot_id_->value());
        ASSERT_TRUE(bulk) << "Bulk was not synchronized";
        // Both ids are needed for the copy: the local one names the folder in the job, the remote
        // one goes into the target reference.
        auto inbox = store::sql::query_single(
            reader->connection(),
            "SELECT id, remote_id FROM folders WHERE account_id=?1 AND role='inbox'",
            store::sql::columns<std::int64_t, std::string>, cyrus_id_->value());
        ASSERT_TRUE(inbox) << "sven's Inbox was not synchronized";
        auto ids = store::sql::query_all(
            reader->connection(),
            "SELECT id FROM messages WHERE folder_id=?1 AND body_cached=1 ORDER BY id",
            store::sql::columns<std::int64_t>, *bulk);
        ASSERT_TRUE(ids);
        ASSERT_EQ(ids->size(), kMessages) << "Bulk's bodies were not downloaded";
        auto imported = reader->connection().query_one<std::int64_t>(
            "SELECT id FROM folders WHERE account_id=?1 AND name='Imported'", local_id_->value());
        ASSERT_TRUE(imported);
        imported_folder_ = *imported;

        std::vector<store::records::TransferSource> sources;
        // Describes each message as the store holds it, in id order. The remote reference is
        // checked first since it is dereferenced for the source.
        for (const auto id : *ids) {
            auto message = store::messages::query_messages(s, id);
            ASSERT_TRUE(message) << message.error().debug_text();
            ASSERT_TRUE(message->remote);
            contracts::model::MessageMeta meta{
                message->received_at, message->flags,
                std::vector<std::string>(message->keywords.begin(), message->keywords.end())};
            sources.push_back({.subject = message->subject,
                               .id = message->id,
                               .remote = *message->remote,
                               .folder_id = message->folder_id,
                               .size = message->size,
                               .cached = std::nullopt,
                               .meta = std::move(meta),
                               .importance = message->importance,
                               .categories = {},
                               .followup_due = std::nullopt,
                               .followup_done = false});
            // Used twice more: for the id list of the export job and for the file names expected
            // at the end.
            exported_.push_back(id);
        }
        const RemoteRef target{*cyrus_id_, std::get<1>(*inbox), std::nullopt};
        // The copy job's id is chosen here and passed in, which works because the profile has no
        // jobs yet. The other two ids come back from insert_job.
        copy_job_ = 1;
        auto copy =
            transfer::peer::insert_job(s, copy_job_, "CopyMessages", dovecot_id_->value(),
                                       cyrus_id_->value(), std::get<0>(*inbox), target, sources);
        ASSERT_TRUE(copy) << copy.error();

        std::string list;
        // The ids are written as JSON strings: 4, 5 and 6 would give "ids":["4","5","6"]. Doubled
        // braces in the format strings stand for single ones in the JSON.
        for (auto id : exported_)
            list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", id);
        export_job_ =
            insert_job(s, {.kind = "ExportFile",
                           .state = "queued",
                           .options = fmt::format(R"({{"ids":[{}],"dir":"{}","completed":0}})",
                                                  list, (work_ / "export").string()),
                           .account_id = dovecot_id_->value()});
        std::string files;
        // One object per file, each with its own done flag, all starting out false.
        for (const auto& path : import_paths_)
            files +=
                fmt::format(R"({}{{"path":"{}","done":false}})", files.empty() ? "" : ",", path);
        import_job_ = insert_job(s, {.kind = "ImportFile",
                                     .state = "queued",
                                     .options = fmt::format(R"({{"files":[{}]}})", files),
                                     .account_id = local_id_->value(),
                                     .folder_ids = {imported_folder_}});
        // Taken after all three inserts and before any child sees them, so the first difference a
        // start reports is real progress on a job.
        baseline_ = job_signatures(s);
        ASSERT_EQ(baseline_.size(), 3u);
    }

    // How one child ended and the last report it managed to write.
    struct Start {
        bool killed = false;
        nlohmann::json report;
    };

    // One desktop start in a child process. With `kill_after` the child is killed that long
    // after its report first shows a job other than in `baseline_`.
    Start start(std::optional<std::chrono::milliseconds> kill_after) {
        const auto report_path = work_ / "report.json";
        // A leftover report would be taken for the new child's. After the first start it lists no
        // jobs, which differs from the three in the baseline and would start the kill timer before
        // the child had done anything.
        std::filesystem::remove(report_path);
        const pid_t pid = test_support::spawn_child_test(
            "DesktopStartPeerChild.Run",
            {"QM_DESKTOP_WORK=" + work_.string(),
             "QM_DESKTOP_IDLE=" + dovecot_id_->to_string() + "," + cyrus_id_->to_string()});

        std::optional<Clock::time_point> moved_at;
        // Holds for starts without a kill delay too, so a child that hangs cannot block the test
        // for good.
        const auto limit = Clock::now() + 110s;
        int status = 0;
        for (;;) {
            // Returns the pid once the child has ended by itself and collects it at the same time;
            // until then it returns 0 and the polling goes on.
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break;
            if (kill_after && !moved_at) {
                const auto report = read_report(report_path);
                // Compares the whole map, so a changed state, count or item state of any job will
                // do. The time is noted once only; later progress does not push the kill back.
                if (report.contains("jobs") && report["jobs"].get<Env>() != baseline_)
                    moved_at = Clock::now();
            }
            // moved_at is set only when a delay was given, so the dereference of kill_after is
            // never reached without one. With 0ms the kill is due in the same pass that saw the
            // movement, with 150ms at the first poll after that time.
            const bool due = moved_at && Clock::now() - *moved_at >= *kill_after;
            if (due || Clock::now() > limit) {
                EXPECT_TRUE(due) << "the child hung: " << read_report(report_path).dump();
                ::kill(pid, SIGKILL);
                // Waits until the killed child is really gone; only then may the next start open
                // the same profile.
                EXPECT_EQ(::waitpid(pid, &status, 0), pid);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Judged by the wait status, not by whether a signal was sent: a child that exited just
        // before the SIGKILL counts as having ended by itself, and its exit status is checked
        // below.
        Start out{.killed = WIFSIGNALED(status), .report = read_report(report_path)};
        if (out.killed)
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child status " << status << ": " << out.report.dump();
        // The next start has to move beyond this point before it is killed, so the starts are cut
        // at different stages. If the child never wrote a report, the old baseline stays.
        baseline_ = out.report.value("jobs", baseline_);
        return out;
    }

    // Both accounts idle on the broadcast.
    void expect_statuses(const nlohmann::json& report) const {
        // A report without the entry gives an empty set, so the checks fail with the report's text
        // and do not throw.
        const auto idle = report.value("idle", std::set<std::string>{});
        EXPECT_TRUE(idle.contains(dovecot_id_->to_string())) << report.dump();
        EXPECT_TRUE(idle.contains(cyrus_id_->to_string())) << report.dump();
    }

    Env dovecot_;
    Env cyrus_;
    std::filesystem::path work_;
    std::filesystem::path tools_;
    std::vector<std::string> entries_;
    std::optional<LocalId> dovecot_id_;
    std::optional<LocalId> cyrus_id_;
    std::optional<LocalId> local_id_;
    std::set<std::string> bulk_;
    // Multisets on this side and in the final checks keep duplicates visible: a message stored
    // twice makes four digests where three are expected.
    std::multiset<std::string> imported_;
    std::vector<std::string> import_paths_;
    std::vector<std::int64_t> exported_;
    std::int64_t imported_folder_ = 0;
    std::int64_t copy_job_ = 0;
    std::int64_t export_job_ = 0;
    std::int64_t import_job_ = 0;
    // The jobs as last reported; start() both compares against it and replaces it.
    std::map<std::string, std::string> baseline_;
};

TEST_F(DesktopStartPeerTest, StoredJobsGoOnAcrossKilledStartsUntilDone) {
    arrange();
    // An ASSERT inside a helper returns from that helper only, so the test has to stop itself here
    // and after store_jobs().
    ASSERT_FALSE(HasFatalFailure());
    // The first start synchronizes both accounts, with nothing to resume.
    const auto first = start(std::nullopt);
    ASSERT_FALSE(first.killed);
    expect_statuses(first.report);
    store_jobs();
    ASSERT_FALSE(HasFatalFailure());

    std::size_t kills = 0;
    bool copy_killed_part_way = false;
    Start last;
    // Goes round again only after a killed start, so run equals kills at the top of each pass.
    // Runs 0 to 11 may be killed and run 12 gets no delay. The bound of 16 is reached only if
    // starts without a delay keep hanging or dying by a signal.
    for (std::size_t run = 0;; ++run) {
        ASSERT_LT(run, kMaxKills + 4) << "the jobs never settled";
        // The delays repeat after eight starts: run 8 uses the first one again.
        const auto delay = kKillDelays[run % kKillDelays.size()];
        last = start(kills < kMaxKills ? std::optional(delay) : std::nullopt);
        if (!last.killed)
            break;
        ++kills;
        // start() has just set the baseline from the killed child's report, so this tells whether
        // the copy was under way at its last report.
        copy_killed_part_way |= baseline_[std::to_string(copy_job_)].starts_with("running");
    }
    // Without such a kill the checks below would say nothing about a copy that is resumed, so the
    // run must not pass.
    EXPECT_TRUE(copy_killed_part_way) << "no start was killed while the copy ran";
    expect_statuses(last.report);

    auto opened = store::Store::open(profile());
    ASSERT_TRUE(opened) << opened.error().debug_text();
    // The counts must be exactly three after all the restarts: an item counted again on resuming
    // would push done above the total.
    for (const auto job : {copy_job_, export_job_, import_job_}) {
        SCOPED_TRACE(job);
        const auto row = read_job(*opened, job);
        EXPECT_EQ(row.state, store::transfers::JobState::Done) << row.error.value_or("");
        EXPECT_EQ(row.total, kMessages);
        EXPECT_EQ(row.done, kMessages);
        EXPECT_EQ(row.failed, 0u);
    }

    // Each message of Bulk once in sven's Inbox.
    std::string inbox;
    // The emails name their mailboxes by path, so the Inbox is first looked up by its role.
    for (const auto& mailbox : json_lines(jmap_check("mailboxes")))
        if (mailbox["role"] == "inbox")
            inbox = mailbox["path"];
    std::multiset<std::string> copies;
    for (const auto& email : json_lines(jmap_check("emails")))
        for (const auto& mailbox : email["mailboxes"])
            if (mailbox == inbox)
                copies.insert(email["sha256"].get<std::string>());
    // Equal multisets mean that nothing is missing, nothing was copied twice, and the bytes are
    // those that were seeded.
    EXPECT_EQ(copies, std::multiset<std::string>(bulk_.begin(), bulk_.end()));

    // One whole file per exported message under its final name, nothing else but temporary
    // files of killed writes.
    std::set<std::string> names;
    std::multiset<std::string> exported;
    for (const auto& entry : std::filesystem::directory_iterator(work_ / "export")) {
        const auto name = entry.path().filename().string();
        if (os::files::is_temp_name(name))
            continue;
        names.insert(name);
        // Hashes the content apart from collecting the name, so a file that is cut short under its
        // final name is found too.
        exported.insert(sha256_hex(read_file(entry.path())));
    }
    std::set<std::string> expected_names;
    for (auto id : exported_)
        expected_names.insert(fmt::format("{}.eml", id));
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(exported, std::multiset<std::string>(bulk_.begin(), bulk_.end()));

    // Each file once in Local Folders' Imported, byte for byte.
    auto reader = opened->reader();
    // SQLite's hex() gives capital letters, hence the lower() to match sha256_hex(). Every row of
    // the folder is taken, so a file imported twice shows up as an extra digest.
    auto blobs = store::sql::query_all(
        reader->connection(),
        "SELECT lower(hex(blob_hash)) FROM messages WHERE folder_id=?1 AND account_id=?2",
        store::sql::columns<std::string>, imported_folder_, local_id_->value());
    ASSERT_TRUE(blobs);
    EXPECT_EQ(std::multiset<std::string>(blobs->begin(), blobs->end()), imported_);
}

}  // namespace
}  // namespace quillmere::core::testing
