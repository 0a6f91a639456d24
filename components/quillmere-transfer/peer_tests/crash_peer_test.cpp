// Copy and move jobs from grace's Dovecot folder Bulk (IMAP provider) into a JMAP folder (JMAP
// provider): a Cyrus folder, and the inbox of the scripted JMAP server in the mode in which a
// repeated identical import stores a second copy. Each job runs once uninterrupted, counting its
// journal writes and provider writes; then once per such boundary a child is killed with SIGKILL
// right there and the job is resumed on the same profile. The results are read by tools that
// share no code with the program: tests/peers/jmap_check.py for Cyrus, the scripted server's own
// digest listing, and tests/peers/imap_check.py for Dovecot.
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
#include "jmap_fixture.hpp"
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

// Each line is split at its first equals sign, so a value may contain more of them: "A=b=c" gives
// A the value "b=c". Lines without one are skipped. An unset variable or an unreadable file yields
// an empty map, which SetUp reports as a peer that is not running.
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

// Runs the command through the shell and returns its standard output; standard error is not
// captured. `status` receives the raw value from pclose, not the exit code: an exit code of 1
// arrives as 256 on Linux, and zero means a normal exit with code 0.
std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    // The buffer is not terminated by a null, so each round appends exactly the number of bytes
    // read.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// Reads one JSON document per line and skips empty lines. A line that is not JSON throws, which
// GoogleTest reports as a failure of the running test.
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

// The test process and each child build this for themselves from the same peer files, so no login
// has to be passed to the child.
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
    // Cyrus unless the session URL names another JMAP server.
    contracts::support::AccountSettings jmap_settings(const std::string& session_url = {}) const {
        contracts::support::AccountSettings s;
        s.kind = AccountKind::Tarvexo;
        s.email = "grace@example.test";
        s.display_name = "Grace";
        s.endpoints["jmap_session_url"] =
            session_url.empty() ? cyrus.at("JMAP_SESSION_URL") : session_url;
        return s;
    }
    contracts::support::Credentials imap_login() const {
        return contracts::support::Credentials::password(dovecot.at("GRACE_USER"),
                                                         dovecot.at("GRACE_PASS"));
    }
    // The Cyrus login is also the one presented to the scripted server, as connect() uses it
    // whatever the session URL is.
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
    // Empty for Cyrus.
    std::string session_url;

    // The directory is not written, because the child learns it from its environment and hands it
    // to load(). The temporary stream is closed at the end of the statement, so the file is
    // complete when save() returns.
    void save() const {
        std::ofstream(dir / "child.json") << nlohmann::json{
            {"source", source},
            {"destination", destination},
            {"job", job},
            {"session_url", session_url}}.dump();
    }
    static Profile load(const std::filesystem::path& dir) {
        std::ifstream in(dir / "child.json");
        const auto j = nlohmann::json::parse(in);
        // The members are initialized by position, so this list has to follow the order in which
        // they are declared.
        return Profile{dir, j["source"], j["destination"], j["job"], j["session_url"]};
    }
};

// Shared by the test, which uses it to seed the store, and by the child, which runs the job with
// it. The profile must already name existing account rows. Failures are recorded with EXPECT,
// because the ASSERT macros return without a value and cannot be used in a function that returns
// one.
std::pair<std::shared_ptr<contracts::provider::AccountProvider>,
          std::shared_ptr<contracts::provider::AccountProvider>>
connect(runtime::Runtime& rt, const Peers& peers, const Profile& profile) {
    auto imap = std::make_shared<imap::ImapProvider>(*LocalId::from_row_id(profile.source));
    auto imap_settings = peers.imap_settings();
    auto in = rt.block_on(imap->connect(peers.imap_login(), imap_settings));
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().message());
    auto jmap_settings = std::make_shared<const contracts::support::AccountSettings>(
        peers.jmap_settings(profile.session_url));
    auto jmap = jmap::make_jmap_provider(*LocalId::from_row_id(profile.destination), jmap_settings);
    auto out = rt.block_on(jmap->connect(peers.jmap_login(), *jmap_settings));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return {imap, jmap};
}

// A journal commit, and a provider write whose answer came back before the commit that records
// it.
class KillPoints final : public TransferProbe {
  public:
    // The step is committed at this point, so a resumed run should find it in the journal and
    // carry on after it.
    void wrote() override { test_support::kill_point("journal write"); }
    // Stopping here leaves an import or a removal done at the provider while the journal does not
    // know of it. This is the gap in which a careless resume would import the message a second
    // time.
    void side_effect() override { test_support::kill_point("provider write"); }
};

// The child: one run of the stored job on the profile named by the environment.
TEST(TransferCrashChild, Run) {
    // This test is in the same binary as the others, so an ordinary run reaches it as well;
    // without a profile it has nothing to do and skips.
    const char* dir = std::getenv("QM_XFER_PROFILE");
    if (dir == nullptr)
        GTEST_SKIP() << "run by the crash tests only";
    // arrange() hands out both variables together, so a set profile implies a set CA path. The
    // path is exported before connect() opens the first TLS connection.
    const Peers peers;
    ::setenv("SSL_CERT_FILE", std::getenv("QM_XFER_CA"), 1);
    const auto profile = Profile::load(dir);
    auto opened = store::Store::open(profile.dir / "store");
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    runtime::Runtime rt;
    auto [source, destination] = connect(rt, peers, profile);
    TransferContext ctx{*opened, &rt.blocking(), steady_clock(), std::make_shared<KillPoints>()};
    auto r = rt.block_on(lib::run_transfer_plan(ctx, profile.job, source, destination));
    // A killed child never gets here. For a run that does, this says that the engine stopped in
    // good order; whether the job is done and the copies are right is for check() to decide.
    ASSERT_TRUE(r.has_value()) << failure_text(r.error());
}

// Where a job copies to.
enum class Destination : std::uint8_t { Cyrus, NoDedupe };

struct CrashCase {
    // Becomes part of the test's name through the generator at the end of the file, so it may hold
    // only characters that GoogleTest accepts there: letters, digits and underscores.
    const char* name;
    // Stored as the job's kind and compared with "MoveMessages" in check(), which decides what the
    // source folder should hold afterwards.
    std::string_view kind;
    Destination destination;
};

// SetUp prepares what the runs of one case share: the root directory, the tool paths and the CA
// bundle. arrange() then builds a new profile for a run, and check() reads the members which that
// call left behind, so a check belongs to the latest arrange() and cannot be made for an earlier
// one.
class TransferCrashTest : public ::testing::TestWithParam<CrashCase> {
  protected:
    void SetUp() override {
        if (peers_.dovecot.empty() || peers_.cyrus.empty())
            GTEST_FAIL() << "the dovecot and cyrus peers must be running";
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxfer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        tools_ = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests" / "peers";
        if (GetParam().destination == Destination::NoDedupe) {
            fixture_.emplace();
            // Read before SSL_CERT_FILE is pointed at the bundle below; afterwards the variable
            // would name the bundle. fixture_digests() passes this path to its Python reader.
            fixture_ca_ = std::getenv("SSL_CERT_FILE");
        }
        // One bundle for both peers and the scripted server, for this process and its children.
        bundle_ = root_ / "ca.pem";
        std::ofstream out(bundle_);
        for (const auto& ca :
             {peers_.dovecot.at("CA_FILE"), peers_.cyrus.at("CA_FILE"), fixture_ca_.string()}) {
            // The Cyrus cases start no scripted server, so the third path is empty for them.
            if (ca.empty())
                continue;
            std::ifstream in(ca);
            out << in.rdbuf() << "\n";
        }
        // Closed explicitly so that the whole bundle is on disk before the variable leads a reader
        // to it.
        out.close();
        ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    }
    // GoogleTest calls this even after a fatal failure in SetUp. If that happened before `root_`
    // was set, the path is empty and nothing is removed.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Runs the checker as grace against Cyrus with the verb as its last argument; the verbs used
    // here are "wipe" and "emails". Python's -I ignores the user's environment and -B writes no
    // bytecode files into the source tree. A failing exit is recorded without stopping, and
    // arrange() looks for it afterwards.
    std::string jmap_check(const std::string& verb) {
        int status = 0;
        auto out = run_command("python3 -I -B " + (tools_ / "jmap_check.py").string() +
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
            run_command("python3 -I -B " + (tools_ / "imap_check.py").string() + " --host " +
                        peers_.dovecot.at("HOST") + " --port " + peers_.dovecot.at("IMAPS_PORT") +
                        " --cafile " + peers_.dovecot.at("CA_FILE") + " --user " +
                        peers_.dovecot.at("GRACE_USER") + " --password " +
                        peers_.dovecot.at("GRACE_PASS") + " --folder " + folder);
        std::multiset<std::string> digests;
        for (const auto& line : json_lines(out))
            digests.insert(line["sha256"].get<std::string>());
        return digests;
    }
    // sha256 of every message the scripted server holds in the current scenario.
    std::multiset<std::string> fixture_digests() {
        int status = 0;
        // The scenario is part of the path, so the listing covers the messages of the latest
        // arrange() and not those of earlier runs on the same server.
        const std::string url = fixture_->base() + "/" + scenario_ + "/digests";
        // A short inline program fetches the listing: its first argument is the address, its
        // second the CA file that it trusts for this one request. Each line of the answer is one
        // digest.
        auto out = run_command(
            "python3 -I -B -c 'import ssl,sys,urllib.request;"
            "c=ssl.create_default_context(cafile=sys.argv[2]);"
            "sys.stdout.write(urllib.request.urlopen(sys.argv[1],context=c).read().decode())' " +
                url + " " + fixture_ca_.string(),
            &status);
        EXPECT_EQ(status, 0) << url;
        std::multiset<std::string> digests;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                digests.insert(line);
        return digests;
    }

    // Seeds Dovecot, gives the destination an empty folder, and writes a fresh profile: a store
    // with both accounts, the source messages as synchronization knows them and the job.
    // Answers the child's environment.
    std::vector<std::string> arrange() {
        const auto& c = GetParam();
        // This method runs again for each run of the job, so the ids and the session URL of the
        // previous profile are dropped first.
        profile_ = Profile{};
        // The counter gives p1, p2 and so on under the root, so a new run never opens the store of
        // one that was killed.
        profile_.dir = root_ / ("p" + std::to_string(++arranged_));
        std::filesystem::create_directories(profile_.dir);
        seeded_.clear();
        int status = 0;
        // The seeder writes down what it stored, and the expected digests are taken from that
        // manifest instead of being read back through the provider under test.
        const auto manifest = (profile_.dir / "seed.json").string();
        run_command("/usr/bin/python3 -I -B " + peers_.dovecot.at("SEED") + " --env " +
                        std::string(std::getenv("QUILLMERE_PEERS_DIR")) +
                        "/dovecot/peer.env --user grace --bulk " + std::to_string(kMessages) +
                        " --manifest " + manifest + " >/dev/null",
                    &status);
        EXPECT_EQ(status, 0) << "seeding";
        {
            std::ifstream in(manifest);
            const auto seeded = nlohmann::json::parse(in);
            for (const auto& folder : seeded["folders"])
                if (folder["display_name"] == "Bulk")
                    for (const auto& message : folder["messages"])
                        seeded_.insert(message["sha256"].get<std::string>());
        }
        // An ASSERT returns from the function it stands in and needs that function to be void,
        // hence the lambda; here and below the failure is recorded and arrange() itself decides
        // when to leave. The set would merge equal digests, so this also shows that the seeded
        // messages differ from each other.
        [&] { ASSERT_EQ(seeded_.size(), kMessages); }();
        if (c.destination == Destination::Cyrus) {
            jmap_check("wipe");
        } else {
            // A scenario of its own: an empty mailbox.
            scenario_ = "nodedupe-" + std::to_string(arranged_);
            profile_.session_url = fixture_->session_url(scenario_);
        }
        // Looks at non-fatal failures too, so a failed seeding or wipe ends here with an empty
        // environment instead of a store built on wrong contents.
        if (::testing::Test::HasFailure())
            return {};

        auto opened = store::Store::open(profile_.dir / "store");
        [&] { ASSERT_TRUE(opened.has_value()) << opened.error().debug_text(); }();
        if (!opened)
            return {};
        const store::Store& s = *opened;
        auto src = store::accounts::create_account(s, peers_.imap_settings(), std::nullopt);
        auto dst = store::accounts::create_account(s, peers_.jmap_settings(profile_.session_url),
                                                   std::nullopt);
        [&] { ASSERT_TRUE(src && dst); }();
        if (!src || !dst)
            return {};
        profile_.source = src->id.value();
        profile_.destination = dst->id.value();

        // This runtime, the store and both providers are locals, so they are destroyed when
        // arrange() returns and are not held while the child works on the profile.
        runtime::Runtime rt;
        auto [source, destination] = connect(rt, peers_, profile_);
        auto* in = source->as_mail();
        auto* out = destination->as_mail();
        // Cyrus was just wiped, so a folder is created there, and check() looks for it by the name
        // "Crash". The scripted server is used with its existing inbox, found by its fixed id.
        std::optional<RemoteRef> target;
        if (c.destination == Destination::Cyrus) {
            auto created = rt.block_on(out->create_folder(std::nullopt, "Crash"));
            [&] { ASSERT_TRUE(created.has_value()) << created.error().message(); }();
            if (created)
                target = created->remote;
        } else {
            auto listed = rt.block_on(out->list_folders());
            if (listed)
                for (const auto& f : *listed)
                    if (f.remote.remote_id == "inbox")
                        target = f.remote;
        }
        [&] { ASSERT_TRUE(target.has_value()); }();
        if (!target)
            return {};
        target_ = target->remote_id;
        auto listed = rt.block_on(in->list_folders());
        std::optional<RemoteRef> bulk;
        if (listed)
            for (const auto& f : *listed)
                if (f.full_path == "Bulk")
                    bulk = f.remote;
        [&] { ASSERT_TRUE(bulk.has_value()); }();
        if (!bulk)
            return {};
        // The job refers to its destination folder by row and the stored messages to their source
        // folder, so both rows must exist before the messages and the job are written.
        auto source_folder = peer::insert_folder_row(s, profile_.source, bulk->remote_id);
        auto target_folder = peer::insert_folder_row(s, profile_.destination, target->remote_id);
        [&] { ASSERT_TRUE(source_folder && target_folder); }();
        if (!source_folder || !target_folder)
            return {};

        // Reads the first page only, so the seeded messages must fit in one page; the size check
        // would fail if they did not.
        auto page = rt.block_on(in->migration_inventory(*bulk, std::nullopt));
        [&] { ASSERT_TRUE(page.has_value() && page->items.size() == kMessages); }();
        // The ASSERT above left just its lambda. Without this test the loop would go on to use a
        // page that may hold an error.
        if (::testing::Test::HasFatalFailure())
            return {};
        std::vector<store::records::TransferSource> sources;
        for (const auto& ref : page->items) {
            auto stored =
                peer::store_source_message(rt, s, *in, *bulk, *source_folder, profile_.source, ref);
            [&] { ASSERT_TRUE(stored.has_value()) << stored.error(); }();
            if (!stored)
                return {};
            sources.push_back(std::move(*stored));
        }
        // The store is new for each profile, so the id 1 is free.
        profile_.job = 1;
        auto job = peer::insert_job(s, profile_.job, c.kind, profile_.source, profile_.destination,
                                    *target_folder, *target, sources);
        [&] { ASSERT_TRUE(job.has_value()) << job.error(); }();
        // Saved last, when the accounts and the job have their ids; the child can do nothing with
        // an earlier state.
        profile_.save();
        return {"QM_XFER_PROFILE=" + profile_.dir.string(), "QM_XFER_CA=" + bundle_.string()};
    }

    // The job done; every seeded message byte-identical in the destination folder, each once;
    // the source as the job kind leaves it.
    void check() {
        auto opened = store::Store::open(profile_.dir / "store");
        ASSERT_TRUE(opened.has_value());
        auto job = store::transfers::get_job(*opened, profile_.job);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->state, store::transfers::JobState::Done);
        EXPECT_EQ(job->done, kMessages);
        const std::multiset<std::string> expected(seeded_.begin(), seeded_.end());
        // A multiset keeps repeats, so a message imported twice shows up: {a, a, b} is not equal
        // to the expected {a, b}. A plain set would hide exactly the mistake that a resumed job
        // can make.
        std::multiset<std::string> copies;
        if (GetParam().destination == Destination::Cyrus) {
            for (const auto& email : json_lines(jmap_check("emails")))
                for (const auto& mailbox : email["mailboxes"])
                    if (mailbox == "Crash")
                        copies.insert(email["sha256"].get<std::string>());
        } else {
            copies = fixture_digests();
        }
        EXPECT_EQ(copies, expected);
        // A move must leave the source folder empty, and a copy must leave it with the same
        // digests as before.
        if (GetParam().kind == "MoveMessages")
            EXPECT_TRUE(dovecot_folder("Bulk").empty());
        else
            EXPECT_EQ(dovecot_folder("Bulk"), expected);
    }

    // The seeder's argument, the expected inventory and the expected done count all use this
    // number. A larger one adds journal and provider writes to the job, and with each such
    // boundary another killed child and another resume.
    static constexpr std::size_t kMessages = 2;

    Peers peers_;
    std::optional<jmap::testing::JmapFixtureServer> fixture_;
    std::filesystem::path fixture_ca_;
    std::filesystem::path root_;
    std::filesystem::path bundle_;
    std::filesystem::path tools_;
    Profile profile_;
    int arranged_ = 0;
    std::string scenario_;
    std::string target_;
    // The digests of the latest seeding, refilled by each arrange() and expected by check() at the
    // destination and, after a copy, also at the source.
    std::set<std::string> seeded_;
};

// arrange() and check() are passed as callbacks on this fixture, so they share its members from
// one run to the next. The child is named by its GoogleTest name, which has to match the
// TransferCrashChild test above; rename both together.
TEST_P(TransferCrashTest, KilledAtEveryBoundaryEndsAsTheUninterruptedJob) {
    test_support::kill_at_every_boundary({
        .name = GetParam().name,
        .child = "TransferCrashChild.Run",
        .arrange = [this] { return arrange(); },
        .check = [this] { check(); },
    });
}

// Pairs each job kind with each destination. The NoDedupe cases carry the proof against double
// imports, because that server stores a repeated import as a second copy, where Cyrus would keep
// one message per content and conceal it.
INSTANTIATE_TEST_SUITE_P(
    Jobs, TransferCrashTest,
    ::testing::Values(CrashCase{"CopyToCyrus", "CopyMessages", Destination::Cyrus},
                      CrashCase{"MoveToCyrus", "MoveMessages", Destination::Cyrus},
                      CrashCase{"CopyToNoDedupe", "CopyMessages", Destination::NoDedupe},
                      CrashCase{"MoveToNoDedupe", "MoveMessages", Destination::NoDedupe}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::transfer
