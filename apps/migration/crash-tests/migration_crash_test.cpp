// Whole migrations through the engine and its journal, killed at every step boundary: an IMAP
// mailbox (Dovecot user mona) and a Gmail mailbox (the scripted Google service) into a JMAP
// destination, both Cyrus (user mona) and the scripted JMAP server in the mode in which a
// repeated identical import stores a second copy. Each scenario runs once uninterrupted and
// counts its journal writes and the destination writes answered before the journal recorded
// them; then once per such boundary a child dies there by SIGKILL and a fresh child resumes the
// run from the journal. The destination is read by tests/peers/jmap_check.py alone. Two more
// scenarios, Gmail and IMAP, have the source move a copied message during the stops.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_test.hpp"
#include "google_fixture.hpp"
#include "jmap_fixture.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/journal_probe.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::migration {
namespace {

namespace fs = std::filesystem;
using contracts::identity::LocalId;
using contracts::model::AccountKind;
using contracts::provider::ProviderHandle;
using Env = std::map<std::string, std::string>;
using Json = nlohmann::json;

constexpr const char* kChildDir = "QM_MIGRATION_CRASH_DIR";

Env peer_env(const std::string& peer) {
    Env env;
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    std::ifstream in(fs::path(root ? root : "/nonexistent") / peer / "peer.env");
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    *status = ::pclose(pipe);
    return out;
}

LocalId source_id() {
    return *LocalId::from_row_id(1);
}
LocalId destination_id() {
    return *LocalId::from_row_id(2);
}

// ---- the accounts, as parent and children open them ----

// What a child needs to open the accounts and find its run; written by the parent.
struct ChildSetup {
    std::string source;  // "imap" or "gmail"
    std::string run;
    std::string session_url;
    std::string user;
    std::string password;
    std::string imap_url;
    std::string google_origin;
    // Changes the source undergoes during the run's stops (SourceMoves): each one {"after": a
    // write, "change": the scripted service's change list (Gmail), or {"move": a tag, "from":
    // a folder, "to": a folder} (IMAP), or null for a stop alone}. A run never stopped sees
    // none.
    Json moves = Json::array();

    Json to_json() const {
        return {{"source", source},
                {"run", run},
                {"session_url", session_url},
                {"user", user},
                {"password", password},
                {"imap_url", imap_url},
                {"google_origin", google_origin},
                {"moves", moves}};
    }
    static ChildSetup from_json(const Json& j) {
        return {j["source"],   j["run"],      j["session_url"],   j["user"],
                j["password"], j["imap_url"], j["google_origin"], j.value("moves", Json::array())};
    }
};

// Any token: the scripted service takes every one unless its scenario names some.
class FixedToken final : public gmail::TokenSource {
  public:
    gmail::ProviderTask<std::string> access_token() override { co_return "crash-token"; }
    runtime::Task<void> reject_token(std::string) override { co_return; }
    gmail::ProviderTask<void> verify_grant() override {
        co_return contracts::provider::ProviderResult<void>{};
    }
};

// The provider's own checkpoints; a migration reads none of them back.
class MemoryState final : public gmail::StateStore {
  public:
    gmail::ProviderTask<std::optional<gmail::Json>> load(std::string key) override {
        auto found = values_.find(key);
        co_return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    gmail::ProviderTask<void> store(std::string key, gmail::Json value) override {
        values_[std::move(key)] = std::move(value);
        co_return contracts::provider::ProviderResult<void>{};
    }
    gmail::ProviderTask<bool> store_if_absent(std::string key, gmail::Json value) override {
        co_return values_.emplace(std::move(key), std::move(value)).second;
    }
    gmail::ProviderTask<void> remove(std::string key) override {
        values_.erase(key);
        co_return contracts::provider::ProviderResult<void>{};
    }

  private:
    std::map<std::string, gmail::Json> values_;
};

// Real time that never waits: the transport's pacing between Gmail calls has tests of its own,
// and here it would only make every child slower.
class UnpacedClock final : public gmail::PacerClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> wait_until(time_point) override { co_return; }
};

ProviderHandle open_source(runtime::Runtime& rt, const ChildSetup& setup, const Env& dovecot) {
    if (setup.source == "gmail") {
        const gmail::transport::GoogleOrigins origins{setup.google_origin, setup.google_origin,
                                                      setup.google_origin, setup.google_origin};
        auto made = gmail::GmailProvider::create(
            rt.executor(), source_id(), std::make_shared<FixedToken>(),
            std::make_shared<MemoryState>(), {origins, std::make_shared<UnpacedClock>()});
        EXPECT_TRUE(made.has_value());
        return made ? ProviderHandle(*made) : nullptr;
    }
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::Imap;
    settings.email = "mona@example.test";
    settings.endpoints["imap_url"] = setup.imap_url;
    // No outgoing server: a migration source needs none.
    auto imap = std::make_shared<imap::ImapProvider>(
        source_id(), imap::ImapProviderOptions{.use = imap::AccountUse::MigrationSource});
    auto in = rt.block_on(imap->connect(
        contracts::support::Credentials::password(dovecot.at("MONA_USER"), dovecot.at("MONA_PASS")),
        settings));
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().message());
    return imap;
}

ProviderHandle open_destination(runtime::Runtime& rt, const ChildSetup& setup) {
    auto settings = std::make_shared<contracts::support::AccountSettings>();
    settings->kind = AccountKind::Tarvexo;
    settings->email = "mona@example.test";
    settings->endpoints["jmap_session_url"] = setup.session_url;
    auto jmap = jmap::make_jmap_provider(destination_id(), settings);
    auto out = rt.block_on(jmap->connect(
        contracts::support::Credentials::password(setup.user, setup.password), *settings));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return jmap;
}

// ---- the child ----

class JournalKills final : public journal::JournalProbe {
  public:
    bool admit() override { return true; }
    void wrote() override { test_support::kill_point("journal write"); }
};

// The source's changes of the scenario, each made once across all the children of one kill
// point, during a stop: at a child's start, when an earlier child reached the change's write
// ("import" or "membership" answered, or "membership about to be sent") and the run is not yet at
// rest (once it rests, changes are a later run's). Files in the profile's directory record the
// writes reached and the changes made.
class SourceMoves {
  public:
    SourceMoves(fs::path dir, const ChildSetup& setup) : dir_(std::move(dir)), setup_(setup) {}

    void at_start(bool at_rest) {
        for (std::size_t n = 0; n < setup_.moves.size() && !at_rest; ++n) {
            const auto& move = setup_.moves[n];
            const fs::path made = dir_ / ("moved-" + std::to_string(n));
            if (fs::exists(made) || !fs::exists(dir_ / move["after"].get<std::string>()))
                continue;
            // No change: only a stop there.
            if (!move["change"].is_null())
                change(move["change"]);
            // Whether an import was answered before the change, for the parent's checks.
            std::ofstream(made) << (fs::exists(dir_ / "import") ? "after import" : "before import");
        }
    }
    // The child's write answered, `write` as the engine names it.
    void answered(std::string_view write) {
        if (!setup_.moves.empty())
            std::ofstream(dir_ / std::string(write)) << "1";
    }
    // The child's write about to be sent: journaled, not yet sent.
    void sending(std::string_view write) {
        if (!setup_.moves.empty())
            std::ofstream(dir_ / (std::string(write) + kSending)) << "1";
    }
    static constexpr const char* kSending = " about to be sent";
    // The write after which a change waits that follows changes already made: the run must
    // stop there for the change to come during a stop, which the parent's kill points do not
    // give, as the uninterrupted run makes no such write. Nothing when no change waits so.
    std::optional<std::string> stop_wanted(bool at_rest) const {
        for (std::size_t n = 0; n < setup_.moves.size() && !at_rest; ++n) {
            if (fs::exists(dir_ / ("moved-" + std::to_string(n))))
                continue;
            const auto after = setup_.moves[n]["after"].get<std::string>();
            if (n == 0 || fs::exists(dir_ / after))
                return std::nullopt;
            return after;
        }
        return std::nullopt;
    }

  private:
    void change(const Json& changes) {
        if (setup_.source == "imap") {
            imap_move(changes);
            return;
        }
        bool sent = false;
        // A runtime of its own, as the parent's scripted service has no client of the child's.
        std::thread([&] {
            runtime::Runtime rt;
            net::HttpClient client(rt.executor());
            net::HttpRequest request;
            request.method = "POST";
            request.url = setup_.google_origin + "/_change";
            request.body = changes.dump();
            auto response = rt.block_on(client.send(std::move(request)));
            sent = response && response->status / 100 == 2;
        }).join();
        ASSERT_TRUE(sent) << "the source's changes were refused";
    }

    // A UID MOVE by a client of the mailbox's own, so that the message has a new UID where it
    // arrives; the password goes by the environment.
    static void imap_move(const Json& move) {
        const Env dovecot = peer_env("dovecot");
        std::vector<std::string> args{
            "/usr/bin/python3",
            "-I",
            "-B",
            std::string(QUILLMERE_SOURCE_DIR) + "/apps/migration/crash-tests/imap_move.py",
            "--host",
            dovecot.at("TLS_NAME"),
            "--port",
            dovecot.at("IMAPS_PORT"),
            "--cafile",
            dovecot.at("CA_FILE"),
            "--user",
            dovecot.at("MONA_USER"),
            "<" + move["move"].get<std::string>() + "@crash.example.test>",
            move["from"].get<std::string>(),
            move["to"].get<std::string>()};
        std::vector<std::string> env{"IMAP_MOVE_PASSWORD=" + dovecot.at("MONA_PASS")};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp{env.front().data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv.front(), nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the source's move was refused: " << move.dump();
    }

    fs::path dir_;
    const ChildSetup& setup_;
};

constexpr const char* kStopAfter = "QM_MIGRATION_CRASH_STOP_AFTER";

class WriteKills final : public engine::EngineProbe {
  public:
    explicit WriteKills(SourceMoves* moves) : moves_(moves) {}
    void answered(std::string_view write) override {
        moves_->answered(write);
        if (const char* stop = std::getenv(kStopAfter); stop != nullptr && write == stop)
            ::kill(::getpid(), SIGKILL);
        test_support::kill_point(std::string(write) + " answered");
    }
    void sending(std::string_view write) override {
        moves_->sending(write);
        if (const char* stop = std::getenv(kStopAfter);
            stop != nullptr && std::string(write) + SourceMoves::kSending == stop)
            ::kill(::getpid(), SIGKILL);
        test_support::kill_point(std::string(write) + " about to be sent");
    }

  private:
    SourceMoves* moves_;
};

bool at_rest(journal::RunState state) {
    return !journal::is_working(state);
}

// One process of the migration: the run goes on from the journal until it rests.
TEST(MigrationCrashChild, Run) {
    const char* dir = std::getenv(kChildDir);
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash tests only";
    std::ifstream in(fs::path(dir) / "child.json");
    const auto setup = ChildSetup::from_json(Json::parse(in));
    runtime::Runtime rt;
    auto opened = journal::MigrationJournal::open(fs::path(dir), rt.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    auto source = open_source(rt, setup, peer_env("dovecot"));
    auto destination = open_destination(rt, setup);
    ASSERT_TRUE(source && destination && !::testing::Test::HasFailure());
    auto before = rt.block_on(opened->run_state(setup.run));
    ASSERT_TRUE(before.has_value());
    SourceMoves moves(dir, setup);
    moves.at_start(at_rest(before->state));
    ASSERT_FALSE(::testing::Test::HasFailure());
    auto stop = moves.stop_wanted(at_rest(before->state));
    if (stop && std::getenv(kStopAfter) == nullptr) {
        // A run of its own that dies right after that write; the change follows during the
        // stop, and this child resumes the run.
        test_support::run_child_test("MigrationCrashChild.Run",
                                     {std::string(kChildDir) + "=" + dir, "QUILLMERE_KILL_AT=0",
                                      std::string(kStopAfter) + "=" + *stop},
                                     true);
        auto stopped = rt.block_on(opened->run_state(setup.run));
        ASSERT_TRUE(stopped.has_value());
        moves.at_start(at_rest(stopped->state));
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
    journal::set_probe(*opened, std::make_shared<JournalKills>());
    engine::EngineContext context{*opened, source, destination,
                                  app::formats::make_content_formats(), engine::system_clock()};
    context.probe = std::make_shared<WriteKills>(&moves);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto ran = rt.block_on(engine::run(context, setup.run));
        ASSERT_TRUE(ran.has_value()) << ran.error().fmt();
        auto state = rt.block_on(opened->run_state(setup.run));
        ASSERT_TRUE(state.has_value());
        if (at_rest(state->state))
            return;
    }
    FAIL() << "the run did not come to rest";
}

// ---- the scenarios ----

// One message of a source: where it lies, what it carries, and what the destination must show.
struct Message {
    std::string tag;
    std::vector<std::string> source_folders;  // IMAP folder names or Gmail label ids
    std::vector<std::string> imap_flags;      // IMAP only
    std::vector<std::string> mailboxes;       // destination paths
    std::vector<std::string> keywords;        // destination keywords, lower case
};

std::string eml(const std::string& tag) {
    return "From: Ann <ann@example.org>\r\nTo: Mona <mona@example.test>\r\nSubject: crash " + tag +
           "\r\nMessage-ID: <" + tag + "@crash.example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 " +
           "+0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + tag + ".\r\n";
}

// Two folders, two messages each source: flags, a user keyword, a label that is no keyword as
// it is, and (Gmail) one message in both folders, an IMAP mailbox having no such thing.
const std::vector<Message>& imap_messages() {
    static const std::vector<Message> messages{
        {"imap-1",
         {"INBOX"},
         {"\\Seen", "\\Flagged", "$Forwarded", "ProjectX"},
         {"Inbox"},
         {"$flagged", "$forwarded", "$seen", "projectx"}},
        {"imap-2", {"Projects"}, {"\\Answered"}, {"Projects"}, {"$answered"}},
        // Read ahead while the first ones are copied, so that these are imported together.
        {"imap-3", {"Projects"}, {}, {"Projects"}, {}},
        {"imap-4", {"Projects"}, {"\\Seen"}, {"Projects"}, {"$seen"}},
    };
    return messages;
}

const std::vector<Message>& gmail_messages() {
    static const std::vector<Message> messages{
        {"gmail-1",
         {"INBOX", "Label_1", "STARRED"},
         {},
         {"Inbox", "Work"},
         {"$flagged", "$seen", "work"}},
        {"gmail-2", {"Label_1", "Label_2", "UNREAD"}, {}, {"Work"}, {"travel&20plans", "work"}},
    };
    return messages;
}

std::string digest_of(const std::string& tag) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(eml(tag)));
}

// How a destination shows one message, for comparison as a multiset: the message by its bytes
// (named by its tag when it is one of `messages`), its mailboxes and its keywords.
std::string shown(const std::vector<Message>& messages, const std::string& sha256,
                  std::vector<std::string> mailboxes, std::vector<std::string> keywords) {
    std::string line = "unknown message " + sha256;
    for (const auto& m : messages)
        if (digest_of(m.tag) == sha256)
            line = m.tag;
    std::sort(mailboxes.begin(), mailboxes.end());
    for (auto& k : keywords)
        k = contracts::support::ascii_lower(k);
    std::sort(keywords.begin(), keywords.end());
    line += " in";
    for (const auto& m : mailboxes)
        line += " [" + m + "]";
    line += " with";
    for (const auto& k : keywords)
        line += " " + k;
    return line;
}

std::multiset<std::string> expected_of(const std::vector<Message>& messages) {
    std::multiset<std::string> out;
    for (const auto& m : messages)
        out.insert(shown(messages, digest_of(m.tag), m.mailboxes, m.keywords));
    return out;
}

enum class Destination : std::uint8_t { Cyrus, NoDedupe };

class MigrationCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (dovecot_.empty() || cyrus_.empty())
            GTEST_FAIL() << "the dovecot and cyrus peers must be running";
        std::string tmpl = (fs::temp_directory_path() / "qmcrash-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        jmap_.emplace();
        const std::string jmap_ca = std::getenv("SSL_CERT_FILE");
        google_.emplace();
        // One bundle for the peers and both scripted servers, here and in the children.
        bundle_ = root_ / "ca.pem";
        std::ofstream out(bundle_);
        for (const auto& ca : {dovecot_.at("CA_FILE"), cyrus_.at("CA_FILE"), jmap_ca,
                               google_->ca().ca_file.string()}) {
            std::ifstream in(ca);
            out << in.rdbuf() << "\n";
        }
        out.close();
        ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Mona's Dovecot mailbox holds the IMAP messages alone: `at_start`, as the run begins.
    void seed_imap(const std::vector<Message>& at_start = imap_messages()) {
        imap::ImapConnectionSettings s;
        s.username = dovecot_.at("MONA_USER");
        s.password = dovecot_.at("MONA_PASS");
        s.imap_host = dovecot_.at("TLS_NAME");
        s.imap_port = static_cast<std::uint16_t>(std::stoi(dovecot_.at("IMAPS_PORT")));
        auto session = rt_.block_on(imap::lib::connect_and_login(s));
        ASSERT_TRUE(session.has_value());
        for (const auto& folder : imap_folders_) {
            (void)rt_.block_on(session->delete_mailbox(folder));
            ASSERT_TRUE(rt_.block_on(session->create(folder)).has_value()) << folder;
        }
        ASSERT_TRUE(rt_.block_on(session->select("INBOX")).has_value());
        auto uids = rt_.block_on(session->uid_search("ALL"));
        ASSERT_TRUE(uids.has_value());
        if (!uids->empty()) {
            ASSERT_TRUE(rt_.block_on(session->uid_store("1:*", "+FLAGS.SILENT (\\Deleted)")));
            ASSERT_TRUE(rt_.block_on(session->uid_expunge("1:*")));
        }
        for (const auto& m : at_start)
            ASSERT_TRUE(rt_.block_on(session->append(m.source_folders.front(), m.imap_flags,
                                                     "01-Dec-2026 10:00:00 +0000", eml(m.tag))))
                << m.tag;
        (void)rt_.block_on(session->logout());
    }

    // `at_start` holds the messages as the source has them when the run begins.
    void seed_gmail(const std::vector<Message>& at_start = gmail_messages()) {
        Json messages = Json::array();
        for (std::size_t n = 0; n < at_start.size(); ++n) {
            const auto& m = at_start[n];
            messages.push_back({{"id", m.tag},
                                {"threadId", "t" + m.tag},
                                {"labelIds", m.source_folders},
                                {"internalDate", std::to_string(1764583200000 + n * 1000)},
                                {"eml", eml(m.tag)}});
        }
        const Json scenario{{"email", "mona@example.net"},
                            {"labels",
                             {{{"id", "Label_1"}, {"name", "Work"}, {"type", "user"}},
                              {{"id", "Label_2"}, {"name", "Travel plans"}, {"type", "user"}}}},
                            {"messages", messages}};
        google_->scenario(rt_, *contracts::json::parse_value(scenario.dump()));
    }

    // The plan of the whole run: the source's folders named in `selected`, in that order.
    void plan_for(const std::string& source, const std::vector<std::string>& selected) {
        setup_ = ChildSetup{};
        setup_.source = source;
        setup_.imap_url = "imaps://" + dovecot_.at("TLS_NAME") + ":" + dovecot_.at("IMAPS_PORT");
        setup_.google_origin = google_->origin();
        auto provider = open_source(rt_, setup_, dovecot_);
        ASSERT_TRUE(provider);
        auto folders = rt_.block_on(provider->as_mail()->list_folders());
        ASSERT_TRUE(folders.has_value()) << folders.error().message();
        plan_ = model::Plan{
            source_id(), destination_id(), "mona@example.test", "mona@example.test", {}};
        for (const auto& id : selected) {
            auto found = std::find_if(folders->begin(), folders->end(),
                                      [&](const auto& f) { return f.remote.remote_id == id; });
            ASSERT_NE(found, folders->end()) << id;
            plan_->collections.push_back(model::Collection{"mail:" + id, model::DataKind::Mail,
                                                           found->remote, found->full_path, *found,
                                                           std::nullopt});
        }
    }

    std::string jmap_check(const std::string& verb) {
        const bool cyrus = destination_ == Destination::Cyrus;
        int status = 0;
        auto out = run_command("/usr/bin/python3 -I -B " + std::string(QUILLMERE_SOURCE_DIR) +
                                   "/tests/peers/jmap_check.py --session-url " +
                                   setup_.session_url + " --user " + setup_.user + " --password " +
                                   setup_.password + " --cafile " +
                                   (cyrus ? cyrus_.at("CA_FILE") : bundle_.string()) + " " + verb,
                               &status);
        EXPECT_EQ(status, 0) << "jmap_check " << verb;
        return out;
    }

    // A fresh journal with the run, an empty destination; answers the child's environment.
    std::vector<std::string> arrange() {
        const fs::path dir = root_ / ("p" + std::to_string(++arranged_));
        fs::create_directories(dir);
        if (!setup_.moves.empty() && setup_.source == "imap")
            seed_imap(moved_from_);
        else if (!setup_.moves.empty())
            seed_gmail(moved_from_);
        if (destination_ == Destination::Cyrus) {
            setup_.session_url = cyrus_.at("JMAP_SESSION_URL");
            setup_.user = cyrus_.at("MONA_USER");
            setup_.password = cyrus_.at("MONA_PASS");
            jmap_check("wipe");
            if (held_before_) {
                // Another reading of the source: only read, so the copy the import finds
                // differs from the message's and is repaired.
                const fs::path file = root_ / (*held_before_ + ".eml");
                std::ofstream(file, std::ios::binary) << eml(*held_before_);
                jmap_check("import " + file.string() +
                           " --received-at 2026-12-01T10:00:00Z --keyword '$seen'");
            }
        } else {
            setup_.session_url = jmap_->session_url("nodedupe-" + std::to_string(arranged_));
            setup_.user = "mona";
            setup_.password = "unused";
        }
        auto journal = journal::MigrationJournal::open(dir, rt_.blocking());
        [&] { ASSERT_TRUE(journal.has_value()); }();
        if (!journal)
            return {};
        auto run = rt_.block_on(journal->create_run(*plan_));
        [&] { ASSERT_TRUE(run.has_value()) << run.error().fmt(); }();
        if (!run)
            return {};
        setup_.run = *run;
        dir_ = dir;
        std::ofstream(dir / "child.json") << setup_.to_json().dump();
        return {std::string(kChildDir) + "=" + dir.string(), "SSL_CERT_FILE=" + bundle_.string()};
    }

    // The run completed with every item verified; each message once, where it belongs, with its
    // keywords and its bytes.
    void check(const std::vector<Message>& messages) {
        auto journal = journal::MigrationJournal::open(dir_, rt_.blocking());
        ASSERT_TRUE(journal.has_value());
        auto view = rt_.block_on(journal->run_view(setup_.run));
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->state, journal::RunState::Completed);
        EXPECT_EQ(view->counts.failed, 0u);
        if (view->counts.failed != 0)
            if (auto failures = rt_.block_on(journal->failures(setup_.run)))
                for (const auto& f : *failures)
                    ADD_FAILURE() << f.source_id << " failed: " << f.reason;
        // Items already present are verified ones too.
        EXPECT_EQ(view->counts.verified, view->counts.total);
        EXPECT_GE(view->counts.already_present, held_before_ ? 1u : 0u);
        EXPECT_EQ(view->counts.total, messages.size());
        std::multiset<std::string> held;
        std::istringstream lines(jmap_check("emails"));
        for (std::string line; std::getline(lines, line);) {
            const auto e = Json::parse(line);
            held.insert(shown(messages, e["sha256"].get<std::string>(),
                              e["mailboxes"].get<std::vector<std::string>>(),
                              e["keywords"].get<std::vector<std::string>>()));
        }
        EXPECT_EQ(held, expected_of(messages));
        // The mailbox tree as the uninterrupted run left it: a folder created twice, in another
        // place, or left over empty differs.
        std::multiset<std::string> tree;
        std::istringstream boxes(jmap_check("mailboxes"));
        for (std::string line; std::getline(boxes, line);) {
            const auto m = Json::parse(line);
            tree.insert(m["path"].get<std::string>() +
                        (m["role"].is_string() ? " (" + m["role"].get<std::string>() + ")" : ""));
        }
        if (!uninterrupted_tree_) {
            for (const auto& m : messages)
                for (const auto& path : m.mailboxes)
                    EXPECT_TRUE(std::ranges::any_of(tree, [&](const auto& box) {
                        return box == path || box.starts_with(path + " (");
                    })) << path;
            uninterrupted_tree_ = std::move(tree);
        } else {
            EXPECT_EQ(tree, *uninterrupted_tree_);
        }
    }

    void kill_everywhere(const std::string& name, const std::vector<Message>& messages,
                         std::vector<std::string> must_reach = {}) {
        must_reach.push_back("import about to be sent");
        const std::string scenario =
            name + (destination_ == Destination::Cyrus ? " into Cyrus" : " into NoDedupe");
        SCOPED_TRACE(scenario);
        const auto started = std::chrono::steady_clock::now();
        uninterrupted_tree_.reset();
        test_support::kill_at_every_boundary({
            .name = scenario,
            .child = "MigrationCrashChild.Run",
            .arrange = [this] { return arrange(); },
            // A run whose source moved during a stop ends where the source holds the messages
            // after the move.
            .check =
                [&] {
                    const bool there = fs::exists(dir_ / "moved-0");
                    const bool back = fs::exists(dir_ / "moved-1");
                    moved_runs_ += there ? 1 : 0;
                    moved_back_runs_ += back ? 1 : 0;
                    const bool after_copy = there && std::ifstream(dir_ / "moved-0").get() == 'a';
                    moved_before_copy_runs_ += there && !after_copy ? 1 : 0;
                    if (after_copy) {
                        EXPECT_TRUE(fs::exists(dir_ / "membership"))
                            << "the message moved after its copy, which no write refiled";
                    }
                    std::size_t made = 0;
                    while (fs::exists(dir_ / ("moved-" + std::to_string(made))))
                        ++made;
                    moves_made_.push_back(made);
                    if (!ends_.empty())
                        check(*ends_.at(made));
                    else
                        check(unmoved_ && (!there || back) ? *unmoved_ : messages);
                },
            // A destination write the journal has not recorded yet, or an import marked as
            // sent that may or may not have gone out: the resumed run looks for it and records
            // it (or writes again) before going on.
            .resumed_has_own_steps =
                [](const std::string& boundary) {
                    return boundary.ends_with(" answered") || boundary == "import about to be sent";
                },
            .must_reach = std::move(must_reach),
        });
        std::printf(
            "[ kill points ] %s took %.1f s\n", scenario.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        std::fflush(stdout);
    }

    runtime::Runtime rt_;
    Env dovecot_ = peer_env("dovecot");
    Env cyrus_ = peer_env("cyrus");
    std::optional<jmap::testing::JmapFixtureServer> jmap_;
    std::optional<gmail::testing::GoogleFixture> google_;
    fs::path root_;
    fs::path bundle_;
    fs::path dir_;
    int arranged_ = 0;
    Destination destination_ = Destination::Cyrus;
    // The IMAP folders besides INBOX, made afresh (empty) before the messages are seeded.
    std::vector<std::string> imap_folders_{"Projects"};
    // The message whose copy the destination holds before the run, with other flags.
    std::optional<std::string> held_before_;
    ChildSetup setup_;
    std::optional<model::Plan> plan_;
    // The Gmail messages as they are before the scenario's moves, seeded again for every run.
    std::vector<Message> moved_from_;
    // The messages' end when the source did not move them: the run was never stopped.
    // With the moves made, `messages` of kill_everywhere; with both, this again.
    const std::vector<Message>* unmoved_ = nullptr;
    // Kill points after which the source moved the message, and moved it back; those where it
    // moved before an import was answered.
    int moved_runs_ = 0;
    int moved_back_runs_ = 0;
    int moved_before_copy_runs_ = 0;
    // Where a scenario names them: the messages' end after n of its moves were made, by n (the
    // formula above otherwise); and for each kill point, how many were made.
    std::vector<const std::vector<Message>*> ends_;
    std::vector<std::size_t> moves_made_;
    // Paths (and roles) of the destination's mailboxes after the uninterrupted run.
    std::optional<std::multiset<std::string>> uninterrupted_tree_;
};

// Each source into each destination is a test of its own, so that one failing leaves the
// others' results to see.
struct Scenario {
    std::string source;
    Destination destination;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.source
         << (scenario.destination == Destination::Cyrus ? " into Cyrus" : " into NoDedupe");
}

class MigrationCrashScenario : public MigrationCrashTest,
                               public ::testing::WithParamInterface<Scenario> {};

TEST_P(MigrationCrashScenario, KilledAtEveryBoundaryEndsAsTheUninterruptedRun) {
    destination_ = GetParam().destination;
    if (GetParam().source == "imap") {
        seed_imap();
        ASSERT_FALSE(HasFailure());
        plan_for("imap", {"INBOX", "Projects"});
        ASSERT_FALSE(HasFailure());
        if (destination_ == Destination::Cyrus) {
            // Cyrus answers the import with the copy it holds: its read-back differs.
            held_before_ = "imap-1";
            kill_everywhere("IMAP", imap_messages(), {"repair answered"});
        } else {
            kill_everywhere("IMAP", imap_messages());
        }
    } else {
        seed_gmail();
        plan_for("gmail", {"INBOX", "Label_1"});
        ASSERT_FALSE(HasFailure());
        kill_everywhere("Gmail", gmail_messages());
    }
}

// A message copied from Inbox (the run's first import) that the source moves to Work while the
// run is stopped, at its first stop once the run made its folders: read and staged, its import in
// flight, or copied. The resumed run imports it into Work, or its rounds see it arrive in Work
// under its id and its copy is refiled there; either way with Work's keyword. The refile is
// journaled before it is sent: the resumed run stops again right after the refile's answer (the
// child runs it in a child of its own that dies there), the source moves the message back to
// Inbox meanwhile, and the run resumed once more files the copy back. Killed before its folders
// are made, the source keeps it in Inbox. The destination stores every repeated import, so a
// second copy shows, and so does a copy left in no folder.
TEST_F(MigrationCrashTest, CopyOfAMessageMovedDuringStopsFollowsItOnce) {
    destination_ = Destination::NoDedupe;
    const std::vector<Message> at_start{
        {"moved-1", {"INBOX"}, {}, {"Inbox"}, {"$seen"}},
        {"stays-1", {"INBOX", "UNREAD"}, {}, {"Inbox"}, {}},
        {"stays-2", {"Label_1"}, {}, {"Work"}, {"$seen", "work"}},
    };
    std::vector<Message> at_end = at_start;
    at_end[0].mailboxes = {"Work"};
    at_end[0].keywords = {"$seen", "work"};
    moved_from_ = at_start;
    unmoved_ = &at_start;
    seed_gmail(at_start);
    plan_for("gmail", {"INBOX", "Label_1"});
    ASSERT_FALSE(HasFailure());
    const auto relabel = [](const std::string& add, const std::string& remove) {
        return Json::array({{{"relabel", "moved-1"},
                             {"add", Json::array({add})},
                             {"remove", Json::array({remove})}}});
    };
    setup_.moves =
        Json::array({{{"after", "create folder"}, {"change", relabel("Label_1", "INBOX")}},
                     {{"after", "membership"}, {"change", relabel("INBOX", "Label_1")}}});
    kill_everywhere("Gmail message moved during stops", at_end);
    EXPECT_GT(moved_runs_, 0) << "no stop came after the copy of the message moved";
    EXPECT_GT(moved_back_runs_, 0) << "no stop came after the refile was sent";
    EXPECT_GT(moved_before_copy_runs_, 0) << "no stop came before the message's copy";
}

// The same on IMAP, where a move gives the message a new UID: a message copied from INBOX that
// another client moves (UID MOVE) to Projects, a folder listed after it, at every stop after its
// copy. The resumed run's rounds list it in Projects as a new row, which takes the copy of the
// row the source no longer holds and refiles it. That run stops with the take journaled and the
// refile about to be sent, the source unchanged, so the next one finishes the refile; that one
// stops right after the refile's answer, and the message leaves Projects and comes back there
// under a fourth UID during that stop: the row of its third UID, listed in the same folder and
// holding the copy, is gone, and the new row takes the copy rather than being taken for a
// look-alike. The destination stores every repeated import.
TEST_F(MigrationCrashTest, CopyOfAnImapMessageMovedUnderNewUidsDuringStopsIsTakenOnce) {
    destination_ = Destination::NoDedupe;
    imap_folders_ = {"Projects"};
    const std::vector<Message> at_start{
        {"moved-1", {"INBOX"}, {"\\Seen", "ProjectX"}, {"Inbox"}, {"$seen", "projectx"}},
        {"stays-1", {"Projects"}, {"\\Answered"}, {"Projects"}, {"$answered"}},
    };
    std::vector<Message> in_projects = at_start;
    in_projects[0].mailboxes = {"Projects"};
    moved_from_ = at_start;
    ends_ = {&at_start, &in_projects, &in_projects, &at_start, &in_projects};
    seed_imap(at_start);
    ASSERT_FALSE(HasFailure());
    plan_for("imap", {"INBOX", "Projects"});
    ASSERT_FALSE(HasFailure());
    const auto move = [](const std::string& from, const std::string& to) {
        return Json{{"move", "moved-1"}, {"from", from}, {"to", to}};
    };
    setup_.moves = Json::array({{{"after", "import"}, {"change", move("INBOX", "Projects")}},
                                {{"after", "membership about to be sent"}, {"change", nullptr}},
                                {{"after", "membership"}, {"change", move("Projects", "INBOX")}},
                                {{"after", "membership"}, {"change", move("INBOX", "Projects")}}});
    kill_everywhere("IMAP message moved under new UIDs during stops", in_projects);
    EXPECT_TRUE(std::ranges::find(moves_made_, ends_.size() - 1) != moves_made_.end())
        << "no kill point was followed by every stop and move";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MigrationCrashScenario,
    ::testing::Values(Scenario{"imap", Destination::Cyrus}, Scenario{"imap", Destination::NoDedupe},
                      Scenario{"gmail", Destination::Cyrus},
                      Scenario{"gmail", Destination::NoDedupe}),
    [](const auto& info) {
        return (info.param.source == "imap" ? std::string("Imap") : std::string("Gmail")) +
               (info.param.destination == Destination::Cyrus ? "IntoCyrus" : "IntoNoDedupe");
    });

}  // namespace
}  // namespace quillmere::migration
