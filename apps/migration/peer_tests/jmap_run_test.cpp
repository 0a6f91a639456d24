// Whole migrations into a real JMAP server (Cyrus): between two accounts of the server, killed at
// random points and resumed from the journal, and from a source whose messages the server
// refuses in part. The destination is read back by tests/peers/jmap_check.py, which shares no
// code with the provider under test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "child_test.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/verify/validate_plan.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;
using contracts::model::AccountKind;
using migration::model::LocalId;
using service::MigrationService;

using Env = std::map<std::string, std::string>;

constexpr int kSeeded = 200;

// Cyrus users of this suite alone: other suites use the others.
constexpr const char* kSource = "CAROL";
constexpr const char* kDestination = "FRANK";

std::optional<Env> read_peer_env(const std::string& peer) {
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    if (root == nullptr)
        return std::nullopt;
    std::ifstream in(fs::path(root) / peer / "peer.env");
    if (!in)
        return std::nullopt;
    Env env;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

std::string source_dir() {
    const char* dir = std::getenv("QUILLMERE_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, path);
}

// Runs a program (no shell) and gives its exit status and standard output.
std::pair<int, std::string> run_program(const std::vector<std::string>& args) {
    // Spawned, not forked by hand: this process may run threads, whose locks a forked copy
    // would inherit held.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {-1, ""};
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct User {
    std::string name;
    std::string password;
};

User user_of(const Env& env, const std::string& upper) {
    return {env.at(upper + "_USER"), env.at(upper + "_PASS")};
}

std::vector<std::string> checker_args(const Env& env, const User& user, std::string verb) {
    return {"/usr/bin/python3",
            "-I",
            "-B",
            source_dir() + "/tests/peers/jmap_check.py",
            "--session-url",
            env.at("JMAP_SESSION_URL"),
            "--user",
            user.name,
            "--password",
            user.password,
            "--cafile",
            env.at("CA_FILE"),
            std::move(verb)};
}

// One Email as the checker shows it, without its server id.
struct Seen {
    std::vector<std::string> message_id;
    std::string sha256;
    std::vector<std::string> mailboxes;
    std::vector<std::string> keywords;
    std::string received_at;
    std::uint64_t size = 0;

    auto key() const {
        return std::tie(message_id, sha256, mailboxes, keywords, received_at, size);
    }
    friend bool operator<(const Seen& a, const Seen& b) { return a.key() < b.key(); }
    friend bool operator==(const Seen& a, const Seen& b) { return a.key() == b.key(); }
};

std::vector<std::string> strings(const contracts::json::Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list)
        out.push_back(v.get<std::string>());
    return out;
}

// Every Email of the account, sorted; fails the test when the checker fails.
std::vector<Seen> emails_of(const Env& env, const User& user) {
    auto [status, out] = run_program(checker_args(env, user, "emails"));
    EXPECT_EQ(status, 0) << "jmap_check emails failed for " << user.name;
    std::vector<Seen> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto value = contracts::json::parse_value(line);
        if (!value) {
            ADD_FAILURE() << "unreadable checker line: " << line;
            continue;
        }
        Seen s;
        s.message_id = strings(value->at("messageId"));
        s.sha256 = value->at("sha256").get<std::string>();
        s.mailboxes = strings(value->at("mailboxes"));
        s.keywords = strings(value->at("keywords"));
        s.received_at = value->at("receivedAt").get<std::string>();
        s.size = value->at("size").get<std::uint64_t>();
        seen.push_back(std::move(s));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

void wipe(const Env& env, const User& user) {
    ASSERT_EQ(run_program(checker_args(env, user, "wipe")).first, 0) << "wipe of " << user.name;
}

// ---- the migration process ----

struct RunSetup {
    fs::path work;  // the profile and the files passed between the test and its children
    std::string session_url;
    User source;
    User destination;
};

fs::path profile_of(const RunSetup& s) {
    return s.work / "profile";
}
fs::path run_id_file(const RunSetup& s) {
    return s.work / "run-id";
}
fs::path entries_file(const RunSetup& s) {
    return s.work / "entries";
}
fs::path result_file(const RunSetup& s) {
    return s.work / "result";
}
// Items settled so far (verified or failed), as the running process last saw them.
fs::path progress_file(const RunSetup& s) {
    return s.work / "progress";
}

template <class T>
T await(runtime::Runtime& rt, runtime::Task<T> task) {
    return rt.block_on(std::move(task));
}

// A stored Tarvexo account of `user` with its password in the keychain; the keychain entry is
// noted so that a later process (whose keychain starts empty) can put it back.
std::optional<LocalId> add_account(MigrationService& service, const RunSetup& s, const User& user,
                                   std::ostream& log) {
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::Tarvexo;
    settings.email = user.name + "@example.test";
    settings.display_name = user.name;
    settings.endpoints["jmap_session_url"] = s.session_url;
    const auto& store = service.core().store;
    auto created = store::accounts::create_account(store, settings, {});
    if (!created) {
        log << "create_account failed\n";
        return std::nullopt;
    }
    const auto entry = core::accounts::format_digest_name(store, created->id);
    contracts::credentials::PasswordRecord password{1, user.name, user.password};
    if (!service.core().credentials->keychain->set(entry, password.to_json()) ||
        !store::accounts::replace_credential_ref(store, created->id.value(), entry)) {
        log << "storing the password failed\n";
        return std::nullopt;
    }
    std::ofstream(entries_file(s), std::ios::app) << entry << '\n' << password.to_json() << '\n';
    return created->id;
}

// The body of one migration process: starts the service on the profile, creates the accounts and
// the run the first time, then lets the run go on until it leaves "running".
int migrate(const RunSetup& s) {
    std::ofstream log(s.work / "child.log", std::ios::app);
    runtime::Runtime rt{runtime::Runtime::Options{4, 4}};
    auto credentials = std::make_shared<os::MemoryCredentialStore>();
    service::ServiceOptions options;
    options.profile_dir = profile_of(s);
    options.credential_store = credentials;
    options.provider_factory = core::accounts::default_provider_factory();
    options.formats = formats::make_content_formats();
    auto started = rt.block_on(MigrationService::start(rt, options));
    if (!started) {
        log << "start: " << started.error().message << '\n';
        return 2;
    }
    auto service = *started;

    std::string run_id = read_file(run_id_file(s));
    if (run_id.empty()) {
        auto source = add_account(*service, s, s.source, log);
        auto target = add_account(*service, s, s.destination, log);
        if (!source || !target)
            return 2;
        auto catalog = await(rt, service->catalog(*source, *target));
        auto source_account = await(rt, service->load_account(*source));
        auto target_account = await(rt, service->load_account(*target));
        if (!catalog || !source_account || !target_account) {
            log << "catalog or accounts: " << (catalog ? "" : catalog.error().message) << '\n';
            return 2;
        }
        std::vector<migration::model::Selection> selections;
        for (const auto& c : catalog->collections)
            if (c.kind == migration::model::DataKind::Mail)
                selections.push_back({c.key, std::nullopt});
        auto plan = migration::verify::validate_plan(*source_account, *target_account, *catalog,
                                                     selections);
        if (!plan) {
            log << "plan: " << plan.error().fmt() << '\n';
            return 2;
        }
        auto run = await(rt, service->journal().create_run(*plan));
        if (!run) {
            log << "create_run: " << run.error().fmt() << '\n';
            return 2;
        }
        run_id = *run;
        write_file(run_id_file(s), run_id);
    } else {
        std::ifstream entries(entries_file(s));
        for (std::string entry, record;
             std::getline(entries, entry) && std::getline(entries, record);)
            service->core().credentials->keychain->set(entry, record);
    }

    await(rt, MigrationService::ensure_run_task(service, run_id));
    while (true) {
        auto view = await(rt, service->journal().run_view(run_id));
        if (view && !contracts::migration::is_working(view->state)) {
            auto failures = await(rt, service->journal().failures(run_id));
            std::ostringstream out;
            out << contracts::migration::state_name(view->state) << '\n'
                << view->counts.total << ' ' << view->counts.verified << ' '
                << view->counts.already_present << ' ' << view->counts.failed << '\n';
            if (failures)
                for (const auto& f : *failures)
                    out << f.reason << '\n';
            write_file(result_file(s), out.str());
            return 0;
        }
        if (view) {
            write_file(progress_file(s),
                       std::to_string(view->counts.verified + view->counts.failed));
            if (view->detail)
                log << "state " << contracts::migration::state_name(view->state) << ": "
                    << *view->detail << '\n';
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A migration process of its own, so that it can be killed like a program: this binary started
// again (a forked one alone could wait for ever on a lock another thread held at the fork),
// running JmapRunTest.ChildMigrates on the work folder.
pid_t spawn_migration(const RunSetup& s) {
    std::fflush(nullptr);
    return quillmere::test_support::spawn_child_test("JmapRunTest.ChildMigrates",
                                                     {"QM_JMAP_RUN_WORK=" + s.work.string()});
}

// Items settled as the child last wrote them; 0 before its first look.
std::uint64_t progress_of(const RunSetup& s) {
    const std::string text = read_file(progress_file(s));
    return text.empty() ? 0 : std::stoull(text);
}

// Waits up to `limit` for the child; false when it is still running.
bool wait_child(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class JmapRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env_ = read_peer_env("cyrus");
        if (!env_)
            return;
    }

    void SetUp() override {
        if (!env_)
            GTEST_SKIP() << "cyrus peer is not running";
        ::setenv("SSL_CERT_FILE", env_->at("CA_FILE").c_str(), 1);
        work_ = fs::temp_directory_path() /
                fmt::format("quillmere-jmap-run-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_);
        fs::create_directories(work_);
    }
    void TearDown() override {
        if (!HasFailure() && !work_.empty())
            fs::remove_all(work_);
    }

    static inline std::optional<Env> env_;
    fs::path work_;
};

// The migration process of the test below, on the work folder its environment names.
TEST_F(JmapRunTest, ChildMigrates) {
    const char* work = std::getenv("QM_JMAP_RUN_WORK");
    if (work == nullptr)
        GTEST_SKIP() << "run by KilledAndResumedRunCompletesWithEveryMessageOnce";
    // Its own folder goes now: a killed child never reaches TearDown.
    fs::remove_all(work_);
    work_.clear();
    const RunSetup setup{work, env_->at("JMAP_SESSION_URL"), user_of(*env_, kSource),
                         user_of(*env_, kDestination)};
    const int code = migrate(setup);
    std::fflush(nullptr);
    ::_exit(code);  // no destructors: the run task may still hold the runtime
}

TEST_F(JmapRunTest, KilledAndResumedRunCompletesWithEveryMessageOnce) {
    const User carol = user_of(*env_, kSource);
    const User frank = user_of(*env_, kDestination);
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto [status, out] = run_program(
        {"/usr/bin/python3", "-I", "-B", source_dir() + "/apps/migration/peer_tests/jmap_seed.py",
         "--session-url", env_->at("JMAP_SESSION_URL"), "--user", carol.name, "--password",
         carol.password, "--cafile", env_->at("CA_FILE"), "--checker",
         source_dir() + "/tests/peers/jmap_check.py", "--imap-port", env_->at("IMAP_PORT"),
         "--count", std::to_string(kSeeded)});
    ASSERT_EQ(status, 0) << "seeding the source failed";
    wipe(*env_, frank);
    const auto source = emails_of(*env_, carol);
    std::printf("seeded and read %zu messages in %.1f s\n", source.size(), elapsed());
    ASSERT_EQ(source.size(), static_cast<std::size_t>(kSeeded));

    RunSetup setup{work_, env_->at("JMAP_SESSION_URL"), carol, frank};
    const auto seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 random(seed);
    SCOPED_TRACE(fmt::format("kill points from seed {}", seed));
    // Kill points are counted in items the run has settled, not in time, so that a loaded
    // machine moves them no closer to the start or the end of the copy.
    std::uniform_int_distribution<int> step(kSeeded / 10, kSeeded / 4);

    // Two processes killed while they copy, then one that runs to the end.
    int kills = 0;
    std::uint64_t kill_at = 0;
    for (int round = 0; round < 3; ++round) {
        const pid_t child = spawn_migration(setup);
        ASSERT_GT(child, 0);
        int status = 0;
        if (round < 2) {
            kill_at = std::max(kill_at, progress_of(setup)) + static_cast<unsigned>(step(random));
            // Generous: only a run that stops making progress comes near it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(8);
            bool ended = false;
            while (!(ended = ::waitpid(child, &status, WNOHANG) == child) &&
                   progress_of(setup) < kill_at && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!ended) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ++kills;
            }
            std::printf("round %d stopped at %llu settled items\n", round,
                        static_cast<unsigned long long>(progress_of(setup)));
        } else {
            // Generous: a loaded server makes each message slower, not the run wrong.
            if (!wait_child(child, std::chrono::minutes(8), &status)) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the resumed run did not end: " << read_file(work_ / "child.log");
            }
        }
        std::printf("round %d ended at %.1f s\n", round, elapsed());
        if (fs::exists(result_file(setup)))
            break;
    }
    EXPECT_GE(kills, 1) << "the run ended before the first kill point";
    std::printf("run ended after %d kills at %.1f s\n", kills, elapsed());

    std::istringstream result(read_file(result_file(setup)));
    std::string state;
    std::uint64_t total = 0, verified = 0, present = 0, failed = 0;
    result >> state >> total >> verified >> present >> failed;
    ASSERT_EQ(state, "completed") << read_file(result_file(setup))
                                  << read_file(work_ / "child.log");
    EXPECT_EQ(total, verified);
    EXPECT_EQ(failed, 0u) << read_file(result_file(setup));
    EXPECT_GE(total, static_cast<std::uint64_t>(kSeeded));

    // Read independently: each message once, byte for byte, in the same folders with the same
    // keywords and received time.
    const auto copied = emails_of(*env_, frank);
    EXPECT_EQ(copied.size(), source.size());
    std::set<std::vector<std::string>> ids;
    for (const auto& c : copied)
        EXPECT_TRUE(ids.insert(c.message_id).second) << "duplicate " << c.message_id.front();
    for (std::size_t i = 0; i < std::min(source.size(), copied.size()); ++i)
        if (!(source[i] == copied[i])) {
            ADD_FAILURE() << "first difference: source " << source[i].message_id.front() << " "
                          << fmt::format("{}", fmt::join(source[i].mailboxes, ",")) << " "
                          << fmt::format("{}", fmt::join(source[i].keywords, ",")) << " "
                          << source[i].received_at << " / copy " << copied[i].message_id.front()
                          << " " << fmt::format("{}", fmt::join(copied[i].mailboxes, ",")) << " "
                          << fmt::format("{}", fmt::join(copied[i].keywords, ",")) << " "
                          << copied[i].received_at;
            break;
        }
}

// The source account is a scripted one of the test; the destination is the real provider.
class MixedFactory final : public core::accounts::ProviderFactory {
  public:
    std::expected<contracts::provider::ProviderHandle, core::CoreError> build_provider(
        LocalId account_id, core::accounts::SharedSettings settings, AccountKind kind) override {
        if (source_ && account_id == source_->account())
            return source_;
        return core::accounts::build_provider(account_id, std::move(settings), kind);
    }
    std::shared_ptr<migration::testing::FakeAccount> source_;
};

TEST_F(JmapRunTest, MessagesTheServerRefusesFailAloneWithItsReason) {
    const User frank = user_of(*env_, kDestination);
    wipe(*env_, frank);
    runtime::Runtime rt{runtime::Runtime::Options{4, 4}};
    auto factory = std::make_shared<MixedFactory>();
    service::ServiceOptions options;
    options.profile_dir = work_ / "profile";
    options.credential_store = std::make_shared<os::MemoryCredentialStore>();
    options.provider_factory = factory;
    options.formats = formats::make_content_formats();
    auto started = rt.block_on(MigrationService::start(rt, options));
    ASSERT_TRUE(started) << started.error().message;
    auto service = *started;

    RunSetup setup{work_, env_->at("JMAP_SESSION_URL"), {"old", "old-pass"}, frank};
    std::ostringstream log;
    auto source = add_account(*service, setup, setup.source, log);
    auto target = add_account(*service, setup, frank, log);
    ASSERT_TRUE(source && target) << log.str();
    factory->source_ =
        std::make_shared<migration::testing::FakeAccount>(*source, AccountKind::Imap);
    auto& fake = *factory->source_;
    fake.add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    const auto message = [](const std::string& id, const std::string& eol) {
        return fmt::format(
            "From: a@example.test{0}Subject: note {1}{0}Message-ID: <{1}@refused."
            "test>{0}Date: Mon, 3 Mar 2025 10:00:00 +0000{0}{0}body {1}{0}",
            eol, id);
    };
    contracts::model::MessageMeta meta;
    meta.received_at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 3};
    meta.flags.seen = true;
    for (int n = 0; n < 3; ++n)
        fake.add_message({"inbox"}, message("good-" + std::to_string(n), "\r\n"), meta);
    fake.add_message({"inbox"}, message("bare", "\n"), meta);
    // A header line without a colon after the first field: the message reads, but the server
    // will not store it.
    std::string bad_header = message("header", "\r\n");
    bad_header.insert(bad_header.find("\r\n") + 2, "Bad Header Line\r\n");
    fake.add_message({"inbox"}, bad_header, meta);

    auto catalog = await(rt, service->catalog(*source, *target));
    ASSERT_TRUE(catalog) << catalog.error().message;
    auto source_account = await(rt, service->load_account(*source));
    auto target_account = await(rt, service->load_account(*target));
    ASSERT_TRUE(source_account && target_account);
    auto plan = migration::verify::validate_plan(*source_account, *target_account, *catalog,
                                                 {{"mail:inbox", std::nullopt}});
    ASSERT_TRUE(plan) << plan.error().fmt();
    auto run = await(rt, service->journal().create_run(*plan));
    ASSERT_TRUE(run) << run.error().fmt();
    await(rt, MigrationService::ensure_run_task(service, *run));

    std::optional<migration::model::RunView> view;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        auto current = await(rt, service->journal().run_view(*run));
        if (current && !contracts::migration::is_working(current->state)) {
            view = *current;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(view) << "the run did not end";
    EXPECT_EQ(view->state, contracts::migration::RunState::CompletedWithErrors);
    EXPECT_EQ(view->counts.total, 5u);
    EXPECT_EQ(view->counts.verified, 3u);
    EXPECT_EQ(view->counts.failed, 2u);
    auto failures = await(rt, service->journal().failures(*run));
    ASSERT_TRUE(failures);
    std::vector<std::string> reasons;
    for (const auto& f : *failures)
        reasons.push_back(f.reason);
    std::sort(reasons.begin(), reasons.end());
    ASSERT_EQ(reasons.size(), 2u) << fmt::format("{}", fmt::join(reasons, " | "));
    // The server's own words, so that the user knows what to mend in the source message.
    for (const auto* words : {"bare newlines", "invalid header"}) {
        const bool named = std::any_of(reasons.begin(), reasons.end(), [&](const auto& r) {
            return r.find("Server refused the message (") != std::string::npos &&
                   r.find(words) != std::string::npos;
        });
        EXPECT_TRUE(named) << words << " in " << fmt::format("{}", fmt::join(reasons, " | "));
    }

    service.reset();
    rt.shutdown();
    const auto stored = emails_of(*env_, frank);
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& s : stored)
        EXPECT_TRUE(s.message_id.front().starts_with("good-")) << s.message_id.front();
}

}  // namespace
}  // namespace quillmere::app
