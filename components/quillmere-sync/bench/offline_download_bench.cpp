// Offline download of the bodies of Dovecot user FRANK's folder "Bench" (filled by
// quillmere-sync-bench, or seeded here), through the IMAP provider, into a store whose desktop
// budget (25 GiB) holds them all: `download_bodies` in batches of 20 until nothing is left,
// beside a bare loop of the same `fetch_raw` calls and body-cache steps over the same messages,
// newest first. Both start from a synchronized account without bodies. Prints bodies per second
// and the ratio (program / bare).
//
// Run by hand against a running Dovecot (Release, -DQUILLMERE_BENCHMARKS=ON):
//   export QUILLMERE_PEERS_DIR=...
//   quillmere-sync-download-bench [count [seeded]]        (default 10000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "quillmere/sync/mail/offline_download.hpp"
#include "sync_bench_support.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::peer_env;
using bench::seconds_since;
using contracts::identity::LocalId;
using sync_bench::must_store;
using sync_bench::seed;
using Env = std::map<std::string, std::string>;

// One run's own directory, store, account and connected provider, so bodies cached by one run
// cannot spare the other any work. Nothing here deletes dir; main does that at its end.
struct Profile {
    std::filesystem::path dir;
    store::Store store;
    LocalId account;
    contracts::provider::ProviderHandle provider;

    // The context points at the blocking pool of rt, so it must not outlive rt.
    sync::mail::SyncContext context(runtime::Runtime& rt) const {
        return {
            .store = store, .provider = provider, .account_id = account, .pool = &rt.blocking()};
    }
};

// A store with the account synchronized, every body still to fetch, and a budget that holds
// them all.
Profile synchronized(runtime::Runtime& rt, const Env& env,
                     const contracts::support::AccountSettings& settings, const std::string& tag) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-download-bench-" + tag + "-" + std::to_string(::getpid()));
    // A process id can come round again, and a directory left under the same name could hold
    // bodies already cached.
    std::filesystem::remove_all(dir);
    auto opened = store::Store::open(dir / "store");
    if (!opened)
        throw std::runtime_error(opened.error().debug_text());
    auto account =
        must_store(store::accounts::create_account(*opened, settings, std::nullopt), "account").id;
    must_store(store::content_cache::init_desktop_policy(*opened), "desktop budget");
    {
        // The account id is part of the key (account 1 gives 'internal.mail_download.v1.1'), so
        // the row can only follow create_account. The enclosing braces let go of the writer before
        // sync_mail uses the store.
        auto writer = opened->writer();
        if (!writer ||
            !writer->connection().exec("INSERT OR REPLACE INTO settings(key,value_json) VALUES("
                                       "'internal.mail_download.v1." +
                                       account.to_string() +
                                       "','{\"download_on_open\":false,\"window\":\"All\"}')"))
            throw std::runtime_error("download policy");
    }
    auto provider = std::make_shared<imap::ImapProvider>(account);
    must(rt.block_on(provider->connect(
             contracts::support::Credentials::password(env.at("FRANK_USER"), env.at("FRANK_PASS")),
             settings)),
         "connect");
    // The store is moved out of opened here; from now on it is reached only through p.
    Profile p{dir, std::move(*opened), account, provider};
    auto status = sync::actor::status_channel(account);
    // Runs before either caller starts its clock, so listing the folders counts in neither rate.
    auto synced = rt.block_on(sync::mail::sync_mail(p.context(rt), status.first));
    if (!synced)
        throw std::runtime_error("sync_mail: " + synced.error().message());
    return p;
}

// The query must take the account id as ?1 and yield one integer. On failure the exception's text
// is the query itself.
std::int64_t scalar(const Profile& p, const std::string& sql) {
    auto reader = p.store.reader();
    auto n = reader->connection().query_one<std::int64_t>(sql, p.account.value());
    if (!n)
        throw std::runtime_error(sql);
    return *n;
}

// Counts the bodies cached at the end, not the sum of the batches, so it relies on synchronized
// having left none cached: 10000 bodies in 50 s give 200 bodies/s.
double program_rate(runtime::Runtime& rt, Profile& p) {
    const auto context = p.context(rt);
    auto status = sync::actor::status_channel(p.account);
    // Lives outside the loop so that what one batch leaves out is known to the next. Anything in
    // it at the end fails the run, since skipped bodies would make the time too short.
    std::set<std::int64_t> left_out;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // With full batches, 10000 messages take 500 calls, and one more that answers 0 ends the
        // loop. That last call is timed too.
        auto worked = rt.block_on(sync::mail::download_bodies(context, status.first, 20, left_out));
        if (!worked)
            throw std::runtime_error("download_bodies: " + worked.error().message());
        if (*worked == 0)
            break;
    }
    // Read before the checks and the count below, which are no part of the download.
    const double elapsed = seconds_since(start);
    if (!left_out.empty())
        throw std::runtime_error(std::to_string(left_out.size()) + " bodies left out");
    const auto cached =
        scalar(p, "SELECT count(*) FROM messages WHERE account_id=?1 AND body_cached=1");
    return static_cast<double>(cached) / elapsed;
}

// Lists the ids before the clock starts, then fetches and stores one body at a time. Any failure
// throws, so on return every listed id has been stored and ids.size() is the number of bodies.
double bare_rate(runtime::Runtime& rt, Profile& p) {
    std::vector<std::int64_t> ids;
    {
        auto reader = p.store.reader();
        // The generated messages share one date, so id settles the order among them.
        auto stmt = reader->connection().prepare(
            "SELECT id FROM messages WHERE account_id=?1 ORDER BY received_at DESC, id DESC");
        if (!stmt || !stmt->bind_all(p.account.value()))
            throw std::runtime_error("listing");
        for (;;) {
            // Two layers: an empty outer result is a failed step, an empty inner value is the end
            // of the rows.
            auto row = stmt->step();
            if (!row)
                throw std::runtime_error("listing");
            if (!*row)
                break;
            ids.push_back(*stmt->column<std::int64_t>(0));
        }
    }
    auto* mail = p.provider->as_mail();
    const auto start = std::chrono::steady_clock::now();
    for (const auto id : ids) {
        // The lookup is inside the timed span. Dereferencing remote needs a message that has a
        // server reference, as those listed by the synchronization do.
        const auto entry = must_store(store::messages::get_message(p.store, id), "message");
        auto raw = must(rt.block_on(mail->fetch_raw(*entry.remote)), "fetch_raw");
        auto stored = sync::mail::store_body(p.store, entry, raw);
        if (!stored)
            throw std::runtime_error("store_body: " + stored.error().message());
    }
    return static_cast<double>(ids.size()) / seconds_since(start);
}

}  // namespace

// "seeded" is read only as the second argument, so a count must precede it, though that count is
// then unused. Any exception, such as a missing peer setting, ends in exit code 1.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const int count = argc > 1 ? std::stoi(argv[1]) : 10000;
        const bool seeded = argc > 2 && std::string(argv[2]) == "seeded";
        const auto env = peer_env("dovecot");
        ::setenv("SSL_CERT_FILE", env.at("CA_FILE").c_str(), 1);
        contracts::support::AccountSettings settings;
        settings.kind = contracts::model::AccountKind::Imap;
        settings.email = "frank@example.test";
        settings.endpoints["imap_url"] =
            "imaps://" + env.at("TLS_NAME") + ":" + env.at("IMAPS_PORT");
        // Never reached: nothing is sent.
        settings.endpoints["smtp_url"] = "smtps://" + env.at("TLS_NAME") + ":19465";

        runtime::Runtime rt;
        // Done once, before both profiles, so both runs download the same messages.
        if (!seeded) {
            std::printf("seeding %d messages\n", count);
            seed(rt, env, count);
        }
        auto program = synchronized(rt, env, settings, "program");
        // Counts the messages of every folder of the account, so it can exceed count.
        const auto total = scalar(program, "SELECT count(*) FROM messages WHERE account_id=?1");
        std::printf("%lld messages to download\n", static_cast<long long>(total));
        const double engine = program_rate(rt, program);
        std::printf("download_bodies (batches of 20): %.1f bodies/s\n", engine);
        // Synchronized only after the program's run is over, so the two never compete for the
        // server.
        auto bare = synchronized(rt, env, settings, "bare");
        const double loop = bare_rate(rt, bare);
        std::printf("bare loop (fetch_raw and body cache): %.1f bodies/s\n", loop);
        // These are rates, not seconds, so the program's goes on top: 180 against 200 bodies/s
        // prints 0.900, and above 1 the program is faster.
        std::printf("ratio program/bare: %.3f\n", engine / loop);
        std::filesystem::remove_all(program.dir);
        std::filesystem::remove_all(bare.dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download bench: %s\n", e.what());
        return 1;
    }
}
