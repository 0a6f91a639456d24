// The cost of one replayed send to the next mail synchronization, on the account of
// quillmere-sync-bench (user FRANK's "Bench" with `count` messages): Dovecot through the IMAP
// provider, submitting to the SMTP sink, and Cyrus through the JMAP provider, submitting with
// EmailSubmission. After a first synchronization, each round times an unchanged cycle, then
// queues one send and times its replay, then times the next cycle. Recording the submission
// drops every folder's sync token, so that cycle lists every folder from the start again.
// Prints seconds per phase and the ratio (after the send / unchanged), and beside them the
// provider's listing of every folder from no token alone (the server's and the parser's share
// of the cycle after a send). Before timing the cycle after a send, checks that the send was
// delivered once and left no folder with a token.
//
// Run by hand against running peers (Release, -DQUILLMERE_BENCHMARKS=ON):
//   export QUILLMERE_PEERS_DIR=...       (dovecot, smtp and cyrus running)
//   quillmere-sync-send-bench [count [servers [rounds [seeded]]]]
// (count 10000, servers "both", "dovecot" or "cyrus", rounds 3; "seeded" keeps the folder an
// earlier run filled).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "queued_send.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/sync/outbound/outbound.hpp"
#include "sync_bench_support.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::seconds_since;
using contracts::identity::RemoteRef;
using sync_bench::must_store;
using sync_bench::Profile;
using sync_bench::Server;

template <class T>
T read_one(const Profile& p, const std::string& query) {
    auto reader = p.store.reader();
    auto value = reader->connection().query_one<T>(query);
    if (!value)
        throw std::runtime_error(query + ": " + value.error().message);
    return std::move(*value);
}

std::int64_t number(const Profile& p, const std::string& query) {
    return read_one<std::int64_t>(p, query);
}

std::string text(const Profile& p, const std::string& query) {
    return read_one<std::string>(p, query);
}

struct Tokens {
    std::int64_t folders = 0;
    std::int64_t with_token = 0;
};

Tokens tokens(const Profile& p) {
    const auto folders =
        fmt::format("FROM folders WHERE account_id={} AND is_virtual=0", p.account.value());
    return {number(p, "SELECT count(*) " + folders),
            number(p, "SELECT count(*) " + folders + " AND sync_token IS NOT NULL")};
}

// A draft uploaded and queued for sending as `mime`; the send's operation id.
std::int64_t queue_send(runtime::Runtime& rt, Profile& p, contracts::provider::MailProvider& mail,
                        const std::string& mime) {
    auto id = sync::testing::queue_send(rt, p.store, p.account, mail, mime, "frank@example.test",
                                        {"bob@example.test"});
    if (!id)
        throw std::runtime_error(id.error());
    return *id;
}

// Where the server side keeps what was submitted: the SMTP sink's files for Dovecot, the
// peer's outbox for Cyrus; one ".eml" per message.
std::filesystem::path submissions(const Server& server, const sync_bench::Servers& peers) {
    return server.name == "dovecot" ? peers.sink.at("SUBMITTED_DIR") : server.env.at("OUTBOX_DIR");
}

std::set<std::filesystem::path> submitted(const std::filesystem::path& dir) {
    std::set<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".eml")
            out.insert(e.path());
    return out;
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Round {
    double unchanged = 0;
    double replay = 0;
    double after_send = 0;
    double listing = 0;
};

// The provider's share of the cycle after a send: the folder list and every folder listed from
// no token, nothing stored. Answers the seconds and the envelopes listed.
std::pair<double, std::size_t> listing_alone(runtime::Runtime& rt,
                                             contracts::provider::MailProvider& mail) {
    const auto start = std::chrono::steady_clock::now();
    const auto folders = must(rt.block_on(mail.list_folders()), "list_folders");
    std::size_t envelopes = 0;
    for (const auto& folder : folders) {
        const RemoteRef where = folder.remote;
        const auto delta = must(rt.block_on(mail.sync_messages(
                                    where, std::nullopt, contracts::model::SyncWindow::all())),
                                "sync_messages");
        envelopes += delta.envelopes.size();
    }
    return {seconds_since(start), envelopes};
}

// Queues one send, replays it and checks that it went out exactly once and dropped every
// folder's token; answers the replay's seconds.
double send_once(runtime::Runtime& rt, const Server& server, const sync_bench::Servers& peers,
                 Profile& p, const contracts::provider::ProviderHandle& provider, int round) {
    const auto message_id =
        fmt::format("send-bench-{}-{}-{}@example.test", server.name, ::getpid(), round);
    const std::string mime = fmt::format(
        "From: Frank <frank@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: send bench "
        "{}\r\nMessage-ID: <{}>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\nRound {}.\r\n",
        round, message_id, round);
    const auto op = queue_send(rt, p, *provider->as_mail(), mime);
    const auto dir = submissions(server, peers);
    const auto before = submitted(dir);

    const auto context = p.context(rt, provider);
    const auto start = std::chrono::steady_clock::now();
    auto replayed = rt.block_on(sync::outbound::replay(context, 20));
    const double elapsed = seconds_since(start);
    if (!replayed)
        throw std::runtime_error("replay: " + replayed.error().message());
    if (*replayed != 1)
        throw std::runtime_error(fmt::format("the replay handled {} changes, not one", *replayed));
    const auto state = text(p, fmt::format("SELECT state||'|'||coalesce(last_error,'') FROM "
                                           "local_ops WHERE id={}",
                                           op));
    if (state != "done|")
        throw std::runtime_error("the send ended " + state);

    std::size_t fresh = 0;
    std::size_t ours = 0;
    for (const auto& file : submitted(dir))
        if (!before.contains(file)) {
            ++fresh;
            ours += slurp(file).find("Message-ID: <" + message_id + ">") != std::string::npos;
        }
    if (fresh != 1 || ours != 1)
        throw std::runtime_error(fmt::format("{} received {} new messages, {} of them the send",
                                             dir.string(), fresh, ours));
    const auto t = tokens(p);
    if (t.folders == 0 || t.with_token != 0)
        throw std::runtime_error(fmt::format("after the send {} of {} folders keep a sync token",
                                             t.with_token, t.folders));
    return elapsed;
}

void measure(runtime::Runtime& rt, const Server& server, const sync_bench::Servers& peers,
             int count, int rounds, bool seeded) {
    if (!seeded) {
        std::printf("%s: seeding %d messages\n", server.name.c_str(), count);
        sync_bench::seed(rt, server.env, count);
    }
    auto p = sync_bench::new_profile(server, server.name + "-send");
    auto provider = sync_bench::connect(rt, server, p.account);
    const double first = sync_bench::sync_once(rt, p, provider);
    const auto stored = sync_bench::stored_messages(p);
    if (stored < count)
        throw std::runtime_error(fmt::format("stored {} messages", stored));
    std::printf("%s first sync: %.2f s, %lld messages\n", server.name.c_str(), first,
                static_cast<long long>(stored));

    auto all_tokens = [&](const char* when) {
        const auto t = tokens(p);
        if (t.with_token != t.folders)
            throw std::runtime_error(fmt::format("{}: {} of {} folders have a sync token", when,
                                                 t.with_token, t.folders));
    };
    Round total;
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        all_tokens("before the unchanged sync");
        r.unchanged = sync_bench::sync_once(rt, p, provider);
        r.replay = send_once(rt, server, peers, p, provider, round);
        r.after_send = sync_bench::sync_once(rt, p, provider);
        all_tokens("after the sync that followed the send");
        if (sync_bench::stored_messages(p) < count)
            throw std::runtime_error("messages were lost after the send");
        std::printf(
            "%s round %d: unchanged sync %.3f s, send replay %.3f s, sync after the send "
            "%.3f s, ratio %.2f\n",
            server.name.c_str(), round, r.unchanged, r.replay, r.after_send,
            r.after_send / r.unchanged);
        total.unchanged += r.unchanged;
        total.replay += r.replay;
        total.after_send += r.after_send;
    }
    // After the rounds, so that no listing stands between a cycle and the next.
    std::size_t listed = 0;
    for (int round = 1; round <= rounds; ++round) {
        const auto [seconds, envelopes] = listing_alone(rt, *provider->as_mail());
        total.listing += seconds;
        listed = envelopes;
    }
    std::printf(
        "%s mean of %d rounds, %d messages, %lld folders listed from no token after each "
        "send: unchanged sync %.3f s, send replay %.3f s, sync after the send %.3f s, "
        "ratio %.2f; the provider's listing of every folder from no token alone %.3f s "
        "(%zu envelopes)\n",
        server.name.c_str(), rounds, count, static_cast<long long>(tokens(p).folders),
        total.unchanged / rounds, total.replay / rounds, total.after_send / rounds,
        total.after_send / total.unchanged, total.listing / rounds, listed);
    std::filesystem::remove_all(p.dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const int count = argc > 1 ? std::stoi(argv[1]) : 10000;
        const std::string servers = argc > 2 ? argv[2] : "both";
        const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
        if (rounds < 1)
            throw std::runtime_error("at least one round");
        const bool seeded = argc > 4 && std::string(argv[4]) == "seeded";
        const sync_bench::Servers peers(servers != "cyrus");
        runtime::Runtime rt;
        if (servers != "cyrus")
            measure(rt, peers.dovecot, peers, count, rounds, seeded);
        if (servers != "dovecot")
            measure(rt, peers.cyrus, peers, count, rounds, seeded);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send bench: %s\n", e.what());
        return 1;
    }
}
