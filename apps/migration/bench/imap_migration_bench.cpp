// Generated IMAP mailboxes (10,000 messages of about 1 KiB, then 1,000 of about 100 KiB) moved
// from Dovecot into Cyrus through the migration engine with its journal, beside a bare loop in
// the same program doing the same protocol steps per message without engine or journal:
// UID FETCH, upload and Email/import, read-back and SHA-256 comparison. Prints messages per
// second of both, their ratio, and the peak resident size after each phase.
//
// Run by hand against running peers: build with -DQUILLMERE_BENCHMARKS=ON, then
//   QUILLMERE_PEERS_DIR=... QUILLMERE_JMAP_CHECK=tests/peers/jmap_check.py \
//     quillmere-imap-migration-bench [small-count large-count]
// Source: Dovecot user FRANK (folder "Bench" replaced); destination: Cyrus user GRACE (emptied).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderHandle;

std::map<std::string, std::string> peer_env(const std::string& peer) {
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "/nonexistent") / peer / "peer.env");
    if (!in)
        throw std::runtime_error("peer " + peer + " is not running (QUILLMERE_PEERS_DIR)");
    std::map<std::string, std::string> env;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <class T>
T must(std::expected<T, contracts::provider::ProviderError> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().message());
    return std::move(*value);
}

void must(std::expected<void, contracts::provider::ProviderError> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().message());
}

struct Peers {
    std::map<std::string, std::string> dovecot = peer_env("dovecot");
    std::map<std::string, std::string> smtp = peer_env("smtp");
    std::map<std::string, std::string> cyrus = peer_env("cyrus");
};

void wipe_destination(const Peers& peers) {
    const char* check = std::getenv("QUILLMERE_JMAP_CHECK");
    if (check == nullptr)
        throw std::runtime_error("QUILLMERE_JMAP_CHECK names tests/peers/jmap_check.py");
    const auto& c = peers.cyrus;
    const std::string command = "python3 -I '" + std::string(check) + "' --session-url '" +
                                c.at("JMAP_SESSION_URL") + "' --user " + c.at("GRACE_USER") +
                                " --password " + c.at("GRACE_PASS") + " --cafile '" +
                                c.at("CA_FILE") + "' wipe >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("the destination could not be emptied");
}

std::string message(int n, std::size_t size) {
    std::string m =
        "From: Frank <frank@example.test>\r\nTo: Grace <grace@example.test>\r\n"
        "Subject: bench " +
        std::to_string(n) + "\r\nMessage-ID: <bench-" + std::to_string(n) +
        "@example.test>\r\nDate: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n";
    const std::string line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(n) + "\r\n";
    while (m.size() < size)
        m += line;
    return m;
}

// Replaces the source folder "Bench" with `count` messages of about `size` bytes.
void seed_source(runtime::Runtime& rt, const Peers& peers, int count, std::size_t size) {
    imap::ImapConnectionSettings s;
    s.username = peers.dovecot.at("FRANK_USER");
    s.password = peers.dovecot.at("FRANK_PASS");
    s.imap_host = peers.dovecot.at("TLS_NAME");
    s.imap_port = static_cast<std::uint16_t>(std::stoi(peers.dovecot.at("IMAPS_PORT")));
    s.imap_security = imap::MailSecurity::Tls;
    auto session = must(rt.block_on(imap::lib::connect_and_login(s)), "source sign-in");
    (void)rt.block_on(session.delete_mailbox("Bench"));
    must(rt.block_on(session.create("Bench")), "CREATE Bench");
    for (int i = 0; i < count; ++i) {
        const std::vector<std::string> flags =
            i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
        must(rt.block_on(
                 session.append("Bench", flags, "01-Dec-2020 10:00:00 +0000", message(i, size))),
             "APPEND");
    }
    session.close();
}

struct Accounts {
    ProviderHandle source;
    ProviderHandle destination;
    contracts::support::RemoteFolder folder;
};

Accounts open_accounts(runtime::Runtime& rt, const Peers& peers) {
    contracts::support::AccountSettings imap_settings;
    imap_settings.kind = contracts::model::AccountKind::Imap;
    imap_settings.email = "frank@example.test";
    imap_settings.endpoints["imap_url"] =
        "imaps://" + peers.dovecot.at("TLS_NAME") + ":" + peers.dovecot.at("IMAPS_PORT");
    imap_settings.endpoints["smtp_url"] =
        "smtps://" + peers.smtp.at("TLS_NAME") + ":" + peers.smtp.at("SUBMISSIONS_PORT");
    auto source = std::make_shared<imap::ImapProvider>(LocalId::from_row_id(1).value());
    must(rt.block_on(
             source->connect(contracts::support::Credentials::password(
                                 peers.dovecot.at("FRANK_USER"), peers.dovecot.at("FRANK_PASS")),
                             imap_settings)),
         "source connect");
    auto jmap_settings = std::make_shared<contracts::support::AccountSettings>();
    jmap_settings->kind = contracts::model::AccountKind::Tarvexo;
    jmap_settings->email = "grace@example.test";
    jmap_settings->endpoints["jmap_session_url"] = peers.cyrus.at("JMAP_SESSION_URL");
    ProviderHandle destination =
        jmap::make_jmap_provider(LocalId::from_row_id(2).value(), jmap_settings);
    must(rt.block_on(
             destination->connect(contracts::support::Credentials::password(
                                      peers.cyrus.at("GRACE_USER"), peers.cyrus.at("GRACE_PASS")),
                                  *jmap_settings)),
         "destination connect");
    auto folders = must(rt.block_on(source->list_folders()), "source folders");
    for (auto& f : folders) {
        if (f.remote.remote_id == "Bench")
            return {source, destination, f};
    }
    throw std::runtime_error("no Bench folder");
}

double engine_rate(runtime::Runtime& rt, const Peers& peers, int count) {
    auto accounts = open_accounts(rt, peers);
    auto target =
        must(rt.block_on(accounts.destination->as_mail()->create_folder(std::nullopt, "Bench")),
             "destination folder");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-imap-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto journal = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!journal)
        throw std::runtime_error(journal.error().fmt());
    contracts::migration::Collection collection{
        "Mail:Bench",           contracts::migration::DataKind::Mail,
        accounts.folder.remote, "Bench",
        accounts.folder,        target.remote};
    contracts::migration::Plan plan{LocalId::from_row_id(1).value(),
                                    LocalId::from_row_id(2).value(),
                                    "frank@example.test",
                                    "grace@example.test",
                                    {collection}};
    auto run = rt.block_on(journal->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    migration::engine::EngineContext context{*journal, accounts.source, accounts.destination,
                                             app::formats::make_content_formats(),
                                             migration::engine::system_clock()};
    const auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    const double elapsed = seconds_since(start);
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());
    auto view = rt.block_on(journal->run_view(*run));
    if (!view || view->counts.verified != static_cast<std::uint64_t>(count))
        throw std::runtime_error("the engine did not verify every message");
    std::filesystem::remove_all(dir);
    return count / elapsed;
}

double bare_rate(runtime::Runtime& rt, const Peers& peers, int count) {
    auto accounts = open_accounts(rt, peers);
    auto* source = accounts.source->as_mail();
    auto* destination = accounts.destination->as_mail();
    auto target =
        must(rt.block_on(destination->create_folder(std::nullopt, "Bench")), "destination folder");
    const auto start = std::chrono::steady_clock::now();
    double fetching = 0, importing = 0, reading = 0;
    int copied = 0;
    std::optional<std::string> cursor;
    do {
        auto page = must(rt.block_on(source->migration_inventory(accounts.folder.remote, cursor)),
                         "inventory");
        for (const RemoteRef& item : page.items) {
            auto step = std::chrono::steady_clock::now();
            auto fetched = must(rt.block_on(source->fetch_flags(item)), "fetch");
            fetching += seconds_since(step);
            contracts::provider::ImportRequest request;
            request.fingerprint = contracts::support::sha256(fetched.raw);
            request.meta.received_at = fetched.received_at;
            request.meta.flags = fetched.flags;
            request.meta.keywords = fetched.keywords;
            request.raw = std::move(fetched.raw);
            const auto digest = request.fingerprint;
            step = std::chrono::steady_clock::now();
            auto receipt =
                must(rt.block_on(destination->import_message(target.remote, std::move(request))),
                     "import");
            importing += seconds_since(step);
            step = std::chrono::steady_clock::now();
            auto back = must(rt.block_on(destination->fetch_raw(receipt.remote())), "read-back");
            reading += seconds_since(step);
            if (contracts::support::sha256(back) != digest)
                throw std::runtime_error("read-back differs");
            ++copied;
        }
        cursor = page.next;
    } while (cursor);
    const double elapsed = seconds_since(start);
    if (copied != count)
        throw std::runtime_error("the bare loop copied another count");
    if (count > 0)
        std::printf(
            "  bare loop per message: IMAP fetch %.3f s, upload and import %.3f s, read-back "
            "%.3f s\n",
            fetching / count, importing / count, reading / count);
    return count / elapsed;
}

void profile(runtime::Runtime& rt, const Peers& peers, const char* name, int count,
             std::size_t size) {
    seed_source(rt, peers, count, size);
    wipe_destination(peers);
    const double engine = engine_rate(rt, peers, count);
    const long engine_peak = peak_kib();
    wipe_destination(peers);
    const double bare = bare_rate(rt, peers, count);
    std::printf("%s: %d messages of ~%zu bytes\n", name, count, size);
    std::printf("  engine: %.1f messages/s (peak resident %ld KiB after it)\n", engine,
                engine_peak);
    std::printf("  bare loop: %.1f messages/s (peak resident %ld KiB after it)\n", bare,
                peak_kib());
    std::printf("  ratio engine / bare: %.3f\n", engine / bare);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int small = argc > 1 ? std::atoi(argv[1]) : 10'000;
        const int large = argc > 2 ? std::atoi(argv[2]) : 1'000;
        runtime::Runtime rt;
        const Peers peers;
        if (small > 0)
            profile(rt, peers, "small", small, 1024);
        if (large > 0)
            profile(rt, peers, "large", large, 100 * 1024);
        wipe_destination(peers);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
