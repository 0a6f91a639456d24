// Whole runs of the migration engine from a POP3 maildrop on Dovecot into Cyrus (1,000 and
// 5,000 small messages), beside a bare loop that speaks POP3 and JMAP itself with the same steps
// (one POP3 session: RETR each message, import it, read it back and compare). The ratio is what
// the program's way costs: its sessions, read-backs and journal.
//
// Run by hand against running peers (tests/peers/{dovecot,cyrus}.sh start DIR/<name>):
//   QUILLMERE_PEERS_DIR=DIR tarvexo-pop3-bench [count...]
// Source: Dovecot user ivan (its INBOX is refilled before each measurement, each time with
// other bytes so that the destination never finds a message it already holds). Destination:
// Cyrus user judy, whose mail grows by every measured message.
#include <curl/curl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_jmap.hpp"
#include "bench_support.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::support::AccountSettings;
using contracts::support::Credentials;
using Env = std::map<std::string, std::string>;

// An unset variable ends in an exception here, because building a std::string from the null
// pointer that getenv returns would be undefined behaviour. main catches it and prints the text.
std::string peers_dir() {
    const char* dir = std::getenv("QUILLMERE_PEERS_DIR");
    if (dir == nullptr)
        throw std::runtime_error("QUILLMERE_PEERS_DIR names the peers' directory");
    return dir;
}

using bench::seconds_since;

// Holds the settings of both servers, read once when the object is built. The getters use at(), so
// a key missing from either map throws std::out_of_range and the benchmark stops instead of
// logging in with an empty value.
struct Peers {
    Env dovecot = bench::peer_env("dovecot");
    Env cyrus = bench::peer_env("cyrus");

    Credentials source_login() const {
        return Credentials::password(dovecot.at("IVAN_USER"), dovecot.at("IVAN_PASS"));
    }
    Credentials destination_login() const {
        return Credentials::password(cyrus.at("JUDY_USER"), cyrus.at("JUDY_PASS"));
    }
    AccountSettings source_settings() const {
        AccountSettings s;
        s.kind = contracts::model::AccountKind::Pop3;
        s.email = "ivan@example.test";
        // The POP3 port comes from the peer's own settings. The SMTP endpoint is only a filled-in
        // value on port 1, as this benchmark sends no mail.
        s.endpoints = {{"pop3_url", "pop3s://127.0.0.1:" + dovecot.at("POP3S_PORT")},
                       {"smtp_url", "smtps://127.0.0.1:1"}};
        return s;
    }
    AccountSettings destination_settings() const {
        AccountSettings s;
        s.kind = contracts::model::AccountKind::Tarvexo;
        s.email = "judy@example.test";
        s.endpoints = {{"jmap_session_url", cyrus.at("JMAP_SESSION_URL")}};
        return s;
    }

    // Fills the source's INBOX with `count` small messages; `tag` makes their bytes new.
    void seed(int count, const std::string& tag) const {
        // The process id in the name keeps two benchmarks running side by side from writing the
        // same manifest.
        const auto manifest = std::filesystem::temp_directory_path() /
                              ("quillmere-pop3-bench-seed-" + std::to_string(::getpid()) + ".json");
        // The string goes through a shell, so the paths stand in single quotes and may contain
        // spaces. Python's -I ignores environment variables and user packages, and -B keeps it
        // from writing bytecode files. Only standard output is dropped, so error messages still
        // reach the terminal.
        const std::string command = "/usr/bin/python3 -I -B '" + dovecot.at("SEED") + "' --env '" +
                                    peers_dir() + "/dovecot/peer.env' --user ivan " +
                                    "--pop3-maildrop " + std::to_string(count) + " --tag " + tag +
                                    " --manifest '" + manifest.string() + "' >/dev/null";
        // std::system blocks until the script has ended, so the maildrop is full before a
        // measurement starts.
        const int status = std::system(command.c_str());
        // The manifest goes before the status is checked, so a failed seeding leaves none behind.
        // Removing a file that was never written is no error.
        std::filesystem::remove(manifest);
        if (status != 0)
            throw std::runtime_error("seeding failed: " + command);
    }
};

std::shared_ptr<contracts::provider::AccountProvider> destination(runtime::Runtime& rt,
                                                                  const Peers& peers) {
    auto settings = std::make_shared<const AccountSettings>(peers.destination_settings());
    // Row id 2 has to equal the destination id that engine_rate puts into its plan; the source
    // uses row id 1 in the same way.
    auto provider = jmap::make_jmap_provider(LocalId::from_row_id(2).value(), settings);
    bench::must(rt.block_on(provider->connect(peers.destination_login(), *settings)),
                "destination");
    return provider;
}

RemoteRef destination_inbox(runtime::Runtime& rt, contracts::provider::AccountProvider& provider) {
    // The folder is found by its role, not its name, since a server is free to call its inbox
    // something else. The first match wins, and a server without one ends the benchmark instead of
    // giving a guessed target.
    for (const auto& folder :
         bench::must(rt.block_on(provider.as_mail()->list_folders()), "folders")) {
        if (folder.role == contracts::model::FolderRole::Inbox)
            return folder.remote;
    }
    throw std::runtime_error("the destination has no Inbox");
}

// Messages per second of one engine run over the whole maildrop.
double engine_rate(const Peers& peers, int count) {
    runtime::Runtime rt;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-pop3-bench-" + std::to_string(::getpid()));
    // The directory name depends only on the process id, so every count in one process uses the
    // same path. Clearing it first gives each run an empty journal.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto journal = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!journal)
        throw std::runtime_error(journal.error().fmt());

    auto source = std::make_shared<imap::Pop3Provider>(LocalId::from_row_id(1).value());
    bench::must(rt.block_on(source->connect(peers.source_login(), peers.source_settings())),
                "source");
    auto target = destination(rt, peers);
    // The source side is addressed by the fixed name INBOX, while the destination side is the
    // reference that the server itself listed.
    migration::model::Collection collection{"mail:inbox",
                                            migration::model::DataKind::Mail,
                                            {source->account_id(), "INBOX", std::nullopt},
                                            "Inbox",
                                            std::nullopt,
                                            destination_inbox(rt, *target)};
    migration::model::Plan plan{source->account_id(),
                                LocalId::from_row_id(2).value(),
                                "ivan@example.test",
                                "judy@example.test",
                                {collection}};
    auto run = rt.block_on(journal->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    migration::engine::EngineContext context{*journal, source, target,
                                             app::formats::make_content_formats(),
                                             migration::engine::system_clock()};
    // The clock covers the engine's run alone. Connecting both accounts, finding the inbox and
    // writing the plan to the journal are already done.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    const double elapsed = seconds_since(start);
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());
    // An outcome without an error is not enough: the journal must count as many verified messages
    // as were seeded. Otherwise a run that skipped some would report too high a rate, for example
    // 1,000 divided by the time needed for 900.
    auto view = rt.block_on(journal->run_view(*run));
    if (!view || view->counts.verified != static_cast<std::uint64_t>(count))
        throw std::runtime_error("the run did not verify every message");
    std::filesystem::remove_all(dir);
    return count / elapsed;
}

// Messages per second of the bare steps in one POP3 session (RETR each message) and JMAP spoken
// over one libcurl handle (upload, import, read back hashed as it arrives, compare); none of the
// program's providers.
double bare_rate(const Peers& peers, int count) {
    runtime::Runtime rt;
    imap::Pop3ConnectionSettings settings{
        {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(peers.dovecot.at("POP3S_PORT"))),
         imap::MailSecurity::Tls},
        {"127.0.0.1", 1, imap::MailSecurity::Tls},
        peers.source_login()};
    // The clock starts before either connection is made, so this figure includes the JMAP session,
    // the POP3 login, the inventory and the final QUIT.
    const auto start = std::chrono::steady_clock::now();
    bench::BareJmap target({peers.cyrus.at("JMAP_SESSION_URL"), peers.cyrus.at("JUDY_USER"),
                            peers.cyrus.at("JUDY_PASS"), peers.cyrus.at("CA_FILE")});
    const std::string inbox = target.inbox();
    auto session =
        bench::must(rt.block_on(imap::pop3::connect(settings, imap::Pop3Timeouts{})), "POP3");
    auto inventory = bench::must(rt.block_on(imap::pop3::read_inventory(session)), "inventory");
    int copied = 0;
    // POP3 message numbers hold only within the session that listed them, so the RETR commands
    // below must use the session that read the inventory.
    for (const auto& [uid, entry] : inventory) {
        auto raw = bench::must(
            rt.block_on(imap::pop3::multiline_command(
                session, "RETR " + std::to_string(entry.number), imap::pop3::kMessageLimit)),
            "RETR");
        // POP3 has no received time: the program takes the time of the copy too.
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // The view points into raw without copying, which works because raw lives until the end of
        // this pass. Flooring to whole seconds keeps fractions out of the UTC text, giving for
        // example 2026-03-02T08:00:00Z.
        target.copy(inbox, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                    {}, fmt::format("{:%FT%TZ}", now));
        ++copied;
    }
    rt.block_on(imap::pop3::quit(session));
    const double elapsed = seconds_since(start);
    // A maildrop with more or fewer messages than were seeded would make the division below
    // meaningless, so the result is thrown away.
    if (copied != count)
        throw std::runtime_error("the maildrop did not hold the seeded messages");
    return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // libcurl wants its global set-up done before other threads use it, so this comes before
        // the first Runtime is created.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Peers peers;
        const std::string trust = (std::filesystem::temp_directory_path() /
                                   ("quillmere-pop3-bench-ca-" + std::to_string(::getpid())))
                                      .string();
        {
            // The inner block closes and flushes the file before SSL_CERT_FILE points to it. One
            // bundle is needed because that variable names a single file while the two servers
            // have a CA file each. The variable is set before a Runtime exists, as changing the
            // environment is unsafe while other threads read it.
            std::ofstream out(trust);
            // The added newline keeps the last line of one PEM file from running into the first
            // line of the next.
            for (const Env* env : {&peers.dovecot, &peers.cyrus})
                out << std::ifstream(env->at("CA_FILE")).rdbuf() << "\n";
        }
        ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
        std::vector<int> counts;
        // std::stoi throws on an argument that does not start with a number, which ends the
        // program with status 1 before anything is seeded.
        for (int i = 1; i < argc; ++i)
            counts.push_back(std::stoi(argv[i]));
        if (counts.empty())
            counts = {1'000, 5'000};
        // Process id and Unix seconds make the tag differ between invocations: process 4242 at
        // second 1767225600 gives 4242-1767225600. The prefixes e and b below then separate the
        // engine's messages from those of the bare loop.
        const std::string tag = std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                               std::chrono::seconds(1));
        // The two measurements run one after the other, each on a fresh seeding, so they never
        // compete for the servers.
        for (int count : counts) {
            peers.seed(count, "e" + tag);
            const double engine = engine_rate(peers, count);
            peers.seed(count, "b" + tag);
            const double bare = bare_rate(peers, count);
            // A ratio below 1 means the engine is slower: 40 msg/s against 50 msg/s prints 0.800.
            std::printf(
                "%d messages: engine %.1f msg/s, bare one-session loop %.1f msg/s, "
                "ratio engine/bare %.3f\n",
                count, engine, bare, engine / bare);
            // When output goes to a pipe or file it is buffered, so flushing shows each count's
            // result while the next, perhaps much longer, one is running.
            std::fflush(stdout);
        }
        std::filesystem::remove(trust);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pop3 bench: %s\n", e.what());
        return 1;
    }
}
