// Mail synchronization of one account whose folder "Bench" holds `count` generated messages:
// Dovecot through the IMAP provider and Cyrus through the JMAP provider. For each server, the
// first synchronization and an unchanged second one, timed beside a bare loop of the same
// provider calls (folder list, Inbox preview, each folder's listing from its position) and the
// same store statements (folder tree, preview, each folder's delta staged by 200 and committed),
// with no guards, reconciliation or progress. Prints seconds and ratios (bare / program: above 1
// means the program is faster).
//
// Run by hand against running peers (Release, -DQUILLMERE_BENCHMARKS=ON):
//   export QUILLMERE_PEERS_DIR=...
//   quillmere-sync-bench [count [servers [seeded]]]
// (count 10000, servers "both", "dovecot" or "cyrus"; user FRANK's "Bench" on each; "seeded"
// keeps the folder an earlier run filled, e.g. for a profiler).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_bench_support.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::peer_env;
using bench::seconds_since;
using contracts::identity::LocalId;
using contracts::provider::MailDelta;
using sync_bench::must_store;
using sync_bench::seed;
using Env = std::map<std::string, std::string>;

struct Server {
    std::string name;
    Env env;
    contracts::support::AccountSettings settings;
};

contracts::provider::ProviderHandle connect(runtime::Runtime& rt, const Server& server,
                                            LocalId account) {
    const auto login = contracts::support::Credentials::password(server.env.at("FRANK_USER"),
                                                                 server.env.at("FRANK_PASS"));
    contracts::provider::ProviderHandle provider;
    if (server.settings.kind == contracts::model::AccountKind::Imap)
        provider = std::make_shared<imap::ImapProvider>(account);
    else
        provider = jmap::make_jmap_provider(
            account, std::make_shared<const contracts::support::AccountSettings>(server.settings));
    must(rt.block_on(provider->connect(login, server.settings)), "connect");
    return provider;
}

struct Profile {
    std::filesystem::path dir;
    store::Store store;
    LocalId account;
};

Profile new_profile(const Server& server, const std::string& tag) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-sync-bench-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = store::Store::open(dir / "store");
    if (!opened)
        throw std::runtime_error(opened.error().debug_text());
    auto created = must_store(
        store::accounts::create_account(*opened, server.settings, std::nullopt), "account");
    return Profile{dir, std::move(*opened), created.id};
}

double program_run(runtime::Runtime& rt, Profile& p, contracts::provider::ProviderHandle provider) {
    const sync::mail::SyncContext context{
        .store = p.store, .provider = provider, .account_id = p.account, .pool = &rt.blocking()};
    auto status = sync::actor::status_channel(p.account);
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(sync::mail::sync_mail(context, status.first));
    const double elapsed = seconds_since(start);
    if (!r)
        throw std::runtime_error("sync_mail: " + r.error().message());
    return elapsed;
}

// The same provider calls and store statements as a synchronization, nothing else.
double bare_run(runtime::Runtime& rt, Profile& p, contracts::provider::MailProvider& mail,
                bool first) {
    const auto account = p.account.value();
    const auto start = std::chrono::steady_clock::now();
    auto listed = must(rt.block_on(mail.list_folders()), "list_folders");
    auto folders =
        must_store(store::remote::apply_server_folders(p.store, account, listed), "tree");
    if (first) {
        const auto inbox = std::ranges::find_if(folders, [](const store::Folder& f) {
            return f.role == contracts::model::FolderRole::Inbox;
        });
        const contracts::provider::InboxPreviewRequest request{.limit = sync::mail::kPreviewLimit};
        auto preview = rt.block_on(mail.recent_inbox_preview(request));
        if (preview && inbox != folders.end())
            must_store(store::remote::store_inbox_preview(p.store, inbox->id.value(),
                                                          std::move(preview->messages)),
                       "preview");
    }
    for (const auto& folder : folders) {
        const auto token = folder.sync_token;
        auto delta = must(rt.block_on(mail.sync_messages(folder.remote, token,
                                                         contracts::model::SyncWindow::all())),
                          "sync_messages");
        const auto id = folder.id.value();
        if (sync::mail::non_destructive(delta) <= sync::mail::kStagingSlice) {
            const store::remote::FolderDeltaItem item{delta, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         true, std::nullopt, false),
                       "commit");
            continue;
        }
        for (std::size_t at = 0; at < delta.envelopes.size(); at += sync::mail::kStagingSlice) {
            const auto end = std::min(delta.envelopes.size(), at + sync::mail::kStagingSlice);
            const MailDelta slice{
                .envelopes = {delta.envelopes.begin() + static_cast<std::ptrdiff_t>(at),
                              delta.envelopes.begin() + static_cast<std::ptrdiff_t>(end)},
                .checkpoint = delta.checkpoint};
            const store::remote::FolderDeltaItem item{slice, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         false, std::nullopt, true),
                       "stage");
        }
        for (std::size_t at = 0; at < delta.updates.size(); at += sync::mail::kStagingSlice) {
            const auto end = std::min(delta.updates.size(), at + sync::mail::kStagingSlice);
            const MailDelta slice{
                .updates = {delta.updates.begin() + static_cast<std::ptrdiff_t>(at),
                            delta.updates.begin() + static_cast<std::ptrdiff_t>(end)},
                .checkpoint = delta.checkpoint};
            const store::remote::FolderDeltaItem item{slice, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         false, std::nullopt, true),
                       "stage");
        }
        const MailDelta checkpoint_only{.checkpoint = delta.checkpoint};
        const store::remote::FolderDeltaItem item{checkpoint_only, id, token};
        must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1), true,
                                                     std::nullopt, false),
                   "commit");
    }
    return seconds_since(start);
}

std::int64_t stored_messages(const Profile& p) {
    auto reader = p.store.reader();
    auto n = reader->connection().query_one<std::int64_t>(
        "SELECT count(*) FROM messages WHERE account_id=?1", p.account.value());
    if (!n)
        throw std::runtime_error("count");
    return *n;
}

void measure(runtime::Runtime& rt, const Server& server, int count, bool seeded) {
    if (!seeded) {
        std::printf("%s: seeding %d messages\n", server.name.c_str(), count);
        seed(rt, server.env, count);
    }

    auto program = new_profile(server, server.name + "-program");
    auto provider = connect(rt, server, program.account);
    const double program_first = program_run(rt, program, provider);
    const double program_second = program_run(rt, program, provider);
    const auto program_count = stored_messages(program);

    auto bare = new_profile(server, server.name + "-bare");
    auto bare_provider = connect(rt, server, bare.account);
    const double bare_first = bare_run(rt, bare, *bare_provider->as_mail(), true);
    const double bare_second = bare_run(rt, bare, *bare_provider->as_mail(), false);
    const auto bare_count = stored_messages(bare);
    if (program_count != bare_count || program_count < count)
        throw std::runtime_error("stored " + std::to_string(program_count) + " and " +
                                 std::to_string(bare_count) + " messages");

    std::printf("%s first sync: program %.2f s, bare loop %.2f s, ratio %.3f\n",
                server.name.c_str(), program_first, bare_first, bare_first / program_first);
    std::printf("%s unchanged sync: program %.2f s, bare loop %.2f s, ratio %.3f\n",
                server.name.c_str(), program_second, bare_second, bare_second / program_second);
    std::filesystem::remove_all(program.dir);
    std::filesystem::remove_all(bare.dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const int count = argc > 1 ? std::stoi(argv[1]) : 10000;
        const std::string servers = argc > 2 ? argv[2] : "both";
        const bool seeded = argc > 3 && std::string(argv[3]) == "seeded";
        Server dovecot{"dovecot", peer_env("dovecot"), {}};
        Server cyrus{"cyrus", peer_env("cyrus"), {}};
        const auto bundle = std::filesystem::temp_directory_path() /
                            ("quillmere-sync-bench-ca-" + std::to_string(::getpid()) + ".pem");
        {
            std::ofstream out(bundle);
            for (const auto* s : {&dovecot, &cyrus})
                out << std::ifstream(s->env.at("CA_FILE")).rdbuf() << "\n";
        }
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);

        dovecot.settings.kind = contracts::model::AccountKind::Imap;
        dovecot.settings.email = "frank@example.test";
        dovecot.settings.endpoints["imap_url"] =
            "imaps://" + dovecot.env.at("TLS_NAME") + ":" + dovecot.env.at("IMAPS_PORT");
        // Never reached: nothing is sent.
        dovecot.settings.endpoints["smtp_url"] = "smtps://" + dovecot.env.at("TLS_NAME") + ":19465";
        cyrus.settings.kind = contracts::model::AccountKind::Tarvexo;
        cyrus.settings.email = "frank@example.test";
        cyrus.settings.endpoints["jmap_session_url"] = cyrus.env.at("JMAP_SESSION_URL");

        runtime::Runtime rt;
        if (servers != "cyrus")
            measure(rt, dovecot, count, seeded);
        if (servers != "dovecot")
            measure(rt, cyrus, count, seeded);
        std::filesystem::remove(bundle);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync bench: %s\n", e.what());
        return 1;
    }
}
