// Copy and move jobs from grace's Dovecot folder Bulk (IMAP provider) into a Cyrus folder (JMAP
// provider), run in child processes that are killed with SIGKILL right after a chosen journal
// write or provider write, and resumed on the same profile until the job is done. The results
// are read by tools that share no code with the program: tests/peers/jmap_check.py for Cyrus and
// tests/peers/imap_check.py for Dovecot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_test.hpp"
#include "job_rows.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/transfer/lib.hpp"

namespace quillmere::transfer {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using Env = std::map<std::string, std::string>;

Env peer_env(const std::string& peer) {
    Env env;
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "/nonexistent") / peer / "peer.env");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Both peers' CAs in one bundle for the providers' TLS.
void trust_peers(const Env& dovecot, const Env& cyrus) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("qxfer-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream out(path);
    for (const auto* env : {&dovecot, &cyrus}) {
        std::ifstream ca(env->at("CA_FILE"));
        out << ca.rdbuf() << "\n";
    }
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

const char* const kUser = "grace";

struct Peers {
    Env dovecot = peer_env("dovecot");
    Env cyrus = peer_env("cyrus");

    contracts::support::AccountSettings imap_settings() const {
        contracts::support::AccountSettings s;
        s.kind = AccountKind::Imap;
        s.email = "grace@example.test";
        s.display_name = "Grace";
        s.endpoints["imap_url"] =
            "imaps://" + dovecot.at("TLS_NAME") + ":" + dovecot.at("IMAPS_PORT");
        // Never reached: the jobs send nothing.
        s.endpoints["smtp_url"] = "smtps://" + dovecot.at("TLS_NAME") + ":19465";
        return s;
    }
    contracts::support::AccountSettings jmap_settings() const {
        contracts::support::AccountSettings s;
        s.kind = AccountKind::Tarvexo;
        s.email = "grace@example.test";
        s.display_name = "Grace";
        s.endpoints["jmap_session_url"] = cyrus.at("JMAP_SESSION_URL");
        return s;
    }
    contracts::support::Credentials imap_login() const {
        return contracts::support::Credentials::password(dovecot.at("GRACE_USER"),
                                                         dovecot.at("GRACE_PASS"));
    }
    contracts::support::Credentials jmap_login() const {
        return contracts::support::Credentials::password(cyrus.at("GRACE_USER"),
                                                         cyrus.at("GRACE_PASS"));
    }
};

// What the child needs to find again in the profile.
struct Profile {
    std::filesystem::path dir;
    std::int64_t source = 0;
    std::int64_t destination = 0;
    std::int64_t job = 0;

    void save() const {
        std::ofstream(dir / "child.json") << nlohmann::json{
            {"source", source},
            {"destination", destination},
            {"job", job}}.dump();
    }
    static Profile load(const std::filesystem::path& dir) {
        std::ifstream in(dir / "child.json");
        const auto j = nlohmann::json::parse(in);
        return Profile{dir, j["source"], j["destination"], j["job"]};
    }
};

std::pair<std::shared_ptr<contracts::provider::AccountProvider>,
          std::shared_ptr<contracts::provider::AccountProvider>>
connect(runtime::Runtime& rt, const Peers& peers, const Profile& profile) {
    auto imap = std::make_shared<imap::ImapProvider>(*LocalId::from_row_id(profile.source));
    auto imap_settings = peers.imap_settings();
    auto in = rt.block_on(imap->connect(peers.imap_login(), imap_settings));
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().message());
    auto jmap_settings =
        std::make_shared<const contracts::support::AccountSettings>(peers.jmap_settings());
    auto jmap = jmap::make_jmap_provider(*LocalId::from_row_id(profile.destination), jmap_settings);
    auto out = rt.block_on(jmap->connect(peers.jmap_login(), *jmap_settings));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return {imap, jmap};
}

// Kills the process right after the n-th write of this run.
class KillAt final : public TransferProbe {
  public:
    explicit KillAt(std::uint64_t n) : n_(n) {}
    void wrote() override { step(); }
    void side_effect() override { step(); }

  private:
    void step() {
        if (++seen_ == n_)
            ::kill(::getpid(), SIGKILL);
    }
    std::uint64_t n_;
    std::uint64_t seen_ = 0;
};

// The child: one run of the stored job on the profile named by the environment.
TEST(TransferCrashChild, Run) {
    const char* dir = std::getenv("QM_XFER_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash tests only";
    const Peers peers;
    trust_peers(peers.dovecot, peers.cyrus);
    const auto profile = Profile::load(dir);
    auto opened = store::Store::open(profile.dir / "store");
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    runtime::Runtime rt;
    auto [source, destination] = connect(rt, peers, profile);
    const auto kill_at = std::strtoull(std::getenv("QM_XFER_KILL_AT"), nullptr, 10);
    TransferContext ctx{*opened, &rt.blocking(), steady_clock(), std::make_shared<KillAt>(kill_at)};
    auto r = rt.block_on(lib::run_transfer_plan(ctx, profile.job, source, destination));
    ASSERT_TRUE(r.has_value()) << failure_text(r.error());
}

class TransferCrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (peers_.dovecot.empty() || peers_.cyrus.empty())
            GTEST_FAIL() << "the dovecot and cyrus peers must be running";
        trust_peers(peers_.dovecot, peers_.cyrus);
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxfer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        profile_.dir = tmpl;
        tools_ = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests" / "peers";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(profile_.dir, ec);
    }

    std::string jmap_check(const std::string& verb) {
        int status = 0;
        auto out = run_command("python3 -I " + (tools_ / "jmap_check.py").string() +
                                   " --session-url " + peers_.cyrus.at("JMAP_SESSION_URL") +
                                   " --user " + peers_.cyrus.at("GRACE_USER") + " --password " +
                                   peers_.cyrus.at("GRACE_PASS") + " --cafile " +
                                   peers_.cyrus.at("CA_FILE") + " " + verb,
                               &status);
        EXPECT_EQ(status, 0) << "jmap_check " << verb;
        return out;
    }
    // sha256 of each message of grace's Dovecot folder, as an independent reader sees them.
    std::multiset<std::string> dovecot_folder(const std::string& folder) {
        auto out =
            run_command("python3 -I " + (tools_ / "imap_check.py").string() + " --host " +
                        peers_.dovecot.at("HOST") + " --port " + peers_.dovecot.at("IMAPS_PORT") +
                        " --cafile " + peers_.dovecot.at("CA_FILE") + " --user " +
                        peers_.dovecot.at("GRACE_USER") + " --password " +
                        peers_.dovecot.at("GRACE_PASS") + " --folder " + folder);
        std::multiset<std::string> digests;
        for (const auto& line : json_lines(out))
            digests.insert(line["sha256"].get<std::string>());
        return digests;
    }

    // Seeds Dovecot and empties Cyrus, makes the destination folder, and writes the profile: a
    // store with both accounts, the source messages as synchronization knows them and the job.
    void arrange(std::string_view kind, const std::string& destination_name) {
        int status = 0;
        const auto manifest = (profile_.dir / "seed.json").string();
        run_command("/usr/bin/python3 -I " + peers_.dovecot.at("SEED") + " --env " +
                        std::string(std::getenv("QUILLMERE_PEERS_DIR")) +
                        "/dovecot/peer.env --user grace --bulk 3 --manifest " + manifest +
                        " >/dev/null",
                    &status);
        ASSERT_EQ(status, 0) << "seeding";
        {
            std::ifstream in(manifest);
            const auto seeded = nlohmann::json::parse(in);
            for (const auto& folder : seeded["folders"])
                if (folder["display_name"] == "Bulk")
                    for (const auto& message : folder["messages"])
                        seeded_.insert(message["sha256"].get<std::string>());
        }
        ASSERT_EQ(seeded_.size(), 3u);
        jmap_check("wipe");

        auto opened = store::Store::open(profile_.dir / "store");
        ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
        const store::Store& s = *opened;
        auto src = store::accounts::create_account(s, peers_.imap_settings(), std::nullopt);
        auto dst = store::accounts::create_account(s, peers_.jmap_settings(), std::nullopt);
        ASSERT_TRUE(src && dst);
        profile_.source = src->id.value();
        profile_.destination = dst->id.value();

        runtime::Runtime rt;
        auto [source, destination] = connect(rt, peers_, profile_);
        auto* in = source->as_mail();
        auto* out = destination->as_mail();
        auto created = rt.block_on(out->create_folder(std::nullopt, destination_name));
        ASSERT_TRUE(created.has_value()) << created.error().message();
        target_ = created->remote;
        auto listed = rt.block_on(in->list_folders());
        ASSERT_TRUE(listed.has_value());
        std::optional<RemoteRef> bulk;
        for (const auto& f : *listed)
            if (f.full_path == "Bulk")
                bulk = f.remote;
        ASSERT_TRUE(bulk.has_value());
        auto source_folder = peer::insert_folder_row(s, profile_.source, bulk->remote_id);
        auto target_folder = peer::insert_folder_row(s, profile_.destination, target_->remote_id);
        ASSERT_TRUE(source_folder && target_folder);

        auto page = rt.block_on(in->migration_inventory(*bulk, std::nullopt));
        ASSERT_TRUE(page.has_value());
        ASSERT_EQ(page->items.size(), 3u);
        std::vector<store::records::TransferSource> sources;
        for (const auto& ref : page->items) {
            auto stored =
                peer::store_source_message(rt, s, *in, *bulk, *source_folder, profile_.source, ref);
            ASSERT_TRUE(stored.has_value()) << stored.error();
            sources.push_back(std::move(*stored));
        }
        profile_.job = 1;
        auto job = peer::insert_job(s, profile_.job, kind, profile_.source, profile_.destination,
                                    *target_folder, *target_, sources);
        ASSERT_TRUE(job.has_value()) << job.error();
        profile_.save();
    }

    // One child run killed after its n-th write: true when it was killed.
    bool child(std::uint64_t kill_at) {
        return test_support::run_child_test("TransferCrashChild.Run",
                                            {"QM_XFER_PROFILE=" + profile_.dir.string(),
                                             "QM_XFER_KILL_AT=" + std::to_string(kill_at)});
    }

    // Kills run k after its k-th write (k = 1, 2, ...) until a run ends by itself.
    void run_with_kills() {
        std::uint64_t runs = 0;
        for (std::uint64_t k = 1; child(k); ++k) {
            ASSERT_LT(++runs, 60u) << "the job never finished";
        }
        ASSERT_GT(runs, 3u);
        auto opened = store::Store::open(profile_.dir / "store");
        ASSERT_TRUE(opened.has_value());
        auto job = store::transfers::get_job(*opened, profile_.job);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->state, store::transfers::JobState::Done);
        EXPECT_EQ(job->done, 3u);
    }

    // Every seeded message byte-identical in the destination folder, each once.
    void check_destination(const std::string& folder) {
        std::multiset<std::string> copies;
        for (const auto& email : json_lines(jmap_check("emails"))) {
            for (const auto& mailbox : email["mailboxes"])
                if (mailbox == folder)
                    copies.insert(email["sha256"].get<std::string>());
        }
        EXPECT_EQ(copies, std::multiset<std::string>(seeded_.begin(), seeded_.end()));
    }

    Peers peers_;
    Profile profile_;
    std::filesystem::path tools_;
    std::optional<RemoteRef> target_;
    std::set<std::string> seeded_;
};

TEST_F(TransferCrashTest, CopyKilledAtEveryStepLeavesTheSourceUnchanged) {
    arrange("CopyMessages", "CrashCopy");
    ASSERT_FALSE(HasFatalFailure());
    run_with_kills();
    ASSERT_FALSE(HasFatalFailure());
    check_destination("CrashCopy");
    EXPECT_EQ(dovecot_folder("Bulk"), std::multiset<std::string>(seeded_.begin(), seeded_.end()));
}

TEST_F(TransferCrashTest, MoveKilledAtEveryStepEmptiesTheSource) {
    arrange("MoveMessages", "CrashMove");
    ASSERT_FALSE(HasFatalFailure());
    run_with_kills();
    ASSERT_FALSE(HasFatalFailure());
    check_destination("CrashMove");
    EXPECT_TRUE(dovecot_folder("Bulk").empty());
}

}  // namespace
}  // namespace quillmere::transfer
