// Mail synchronization of one account whose folder "Bench" holds `count` generated messages:
// Dovecot through the IMAP provider and Cyrus through the JMAP provider. For each server, the
// first synchronization and an unchanged second one, timed beside a bare loop of the same
// provider calls (folder list, Inbox preview, each folder's listing from its position, a page
// at a time) and the same store statements (folder tree, preview, each page staged by 200, each
// folder committed), with no guards, positions, reconciliation or progress. Prints seconds and
// ratios (bare / program: above 1 means the program is faster).
//
// Run by hand against running peers (Release, -DQUILLMERE_BENCHMARKS=ON):
//   export QUILLMERE_PEERS_DIR=...
//   quillmere-sync-bench [count [servers [seeded]]]
//   quillmere-sync-bench growth [count [servers]]
// (count 10000, servers "both", "dovecot" or "cyrus"; user FRANK's "Bench" on each; "seeded"
// keeps the folder an earlier run filled, e.g. for a profiler). "growth" measures the program
// at count and ten times count and prints how its time and peak memory grew (the peak of the
// two synchronizations of each size alone, seeding left out); a sync whose cost is linear in
// the messages grows at most 10x.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"
#include "sync_bench_support.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::seconds_since;
using contracts::provider::MailDelta;
using sync_bench::connect;
using sync_bench::must_store;
using sync_bench::new_profile;
using sync_bench::Profile;
using sync_bench::seed;
using sync_bench::Server;
using sync_bench::stored_messages;
using sync_bench::sync_once;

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
    const auto stage = [&](const MailDelta& delta, std::int64_t id,
                           const std::optional<std::string>& token) {
        for (std::size_t at = 0; at < delta.envelopes.size(); at += sync::mail::kStagingSlice) {
            const auto end = std::min(delta.envelopes.size(), at + sync::mail::kStagingSlice);
            const MailDelta slice{
                .envelopes = {delta.envelopes.begin() + static_cast<std::ptrdiff_t>(at),
                              delta.envelopes.begin() + static_cast<std::ptrdiff_t>(end)}};
            const store::remote::FolderDeltaItem item{slice, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         false, std::nullopt, true),
                       "stage");
        }
        for (std::size_t at = 0; at < delta.updates.size(); at += sync::mail::kStagingSlice) {
            const auto end = std::min(delta.updates.size(), at + sync::mail::kStagingSlice);
            const MailDelta slice{
                .updates = {delta.updates.begin() + static_cast<std::ptrdiff_t>(at),
                            delta.updates.begin() + static_cast<std::ptrdiff_t>(end)}};
            const store::remote::FolderDeltaItem item{slice, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         false, std::nullopt, true),
                       "stage");
        }
    };
    for (const auto& folder : folders) {
        const auto token = folder.sync_token;
        const auto id = folder.id.value();
        std::optional<std::string> cursor;
        for (bool first_page = true;; first_page = false) {
            auto page =
                must(rt.block_on(mail.sync_messages_page(
                         folder.remote, token, contracts::model::SyncWindow::all(), cursor)),
                     "sync_messages_page");
            const MailDelta& delta = page.delta;
            if (first_page && !page.next &&
                sync::mail::non_destructive(delta) <= sync::mail::kStagingSlice) {
                const store::remote::FolderDeltaItem item{delta, id, token};
                must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                             true, std::nullopt, false),
                           "commit");
                break;
            }
            stage(delta, id, token);
            if (page.next) {
                cursor = std::move(page.next);
                continue;
            }
            const MailDelta checkpoint_only{.checkpoint = delta.checkpoint};
            const store::remote::FolderDeltaItem item{checkpoint_only, id, token};
            must_store(store::remote::apply_server_delta(p.store, account, std::span(&item, 1),
                                                         true, std::nullopt, false),
                       "commit");
            break;
        }
    }
    return seconds_since(start);
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak so far becomes what is resident now, so that a later peak_kib is the peak of what
// ran in between (the seeding's own listing of the folder left out); answers the resident KiB.
long reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// This process's CPU seconds so far: a figure the servers' and other programs' load on the
// machine moves less than the time.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The program alone at `count` and at ten times `count`.
void growth(runtime::Runtime& rt, const Server& server, int count) {
    struct Figures {
        double first = 0;
        double second = 0;
        double first_cpu = 0;
        double second_cpu = 0;
        long peak = 0;
        long base = 0;
    };
    std::vector<Figures> figures;
    for (const int n : {count, 10 * count}) {
        std::printf("%s: seeding %d messages\n", server.name.c_str(), n);
        seed(rt, server.env, n);
        auto program = new_profile(server, server.name + "-growth");
        auto provider = connect(rt, server, program.account);
        Figures f;
        f.base = reset_peak();
        const double before = cpu_seconds();
        f.first = sync_once(rt, program, provider);
        const double between = cpu_seconds();
        f.second = sync_once(rt, program, provider);
        f.first_cpu = between - before;
        f.second_cpu = cpu_seconds() - between;
        f.peak = peak_kib();
        if (stored_messages(program) < n)
            throw std::runtime_error("stored " + std::to_string(stored_messages(program)) +
                                     " messages");
        std::printf(
            "%s %d messages: first sync %.2f s (%.2f s CPU), unchanged sync %.2f s "
            "(%.2f s CPU), peak %ld KiB (%ld KiB resident before)\n",
            server.name.c_str(), n, f.first, f.first_cpu, f.second, f.second_cpu, f.peak, f.base);
        figures.push_back(f);
        std::filesystem::remove_all(program.dir);
    }
    std::printf(
        "%s growth for 10x the messages: first sync %.2fx (CPU %.2fx), unchanged sync "
        "%.2fx (CPU %.2fx), peak above the resident base %.2fx\n",
        server.name.c_str(), figures[1].first / figures[0].first,
        figures[1].first_cpu / figures[0].first_cpu, figures[1].second / figures[0].second,
        figures[1].second_cpu / figures[0].second_cpu,
        static_cast<double>(figures[1].peak - figures[1].base) /
            static_cast<double>(figures[0].peak - figures[0].base));
}

void measure(runtime::Runtime& rt, const Server& server, int count, bool seeded) {
    if (!seeded) {
        std::printf("%s: seeding %d messages\n", server.name.c_str(), count);
        seed(rt, server.env, count);
    }

    auto program = new_profile(server, server.name + "-program");
    auto provider = connect(rt, server, program.account);
    const double program_first = sync_once(rt, program, provider);
    const double program_second = sync_once(rt, program, provider);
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
        if (argc > 1 && std::string(argv[1]) == "growth") {
            const int count = argc > 2 ? std::stoi(argv[2]) : 10000;
            const std::string servers = argc > 3 ? argv[3] : "both";
            const sync_bench::Servers peers(false);
            runtime::Runtime rt;
            if (servers != "cyrus")
                growth(rt, peers.dovecot, count);
            if (servers != "dovecot")
                growth(rt, peers.cyrus, count);
            return 0;
        }
        const int count = argc > 1 ? std::stoi(argv[1]) : 10000;
        const std::string servers = argc > 2 ? argv[2] : "both";
        const bool seeded = argc > 3 && std::string(argv[3]) == "seeded";
        const sync_bench::Servers peers(false);
        runtime::Runtime rt;
        if (servers != "cyrus")
            measure(rt, peers.dovecot, count, seeded);
        if (servers != "dovecot")
            measure(rt, peers.cyrus, count, seeded);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sync bench: %s\n", e.what());
        return 1;
    }
}
