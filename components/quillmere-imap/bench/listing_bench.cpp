// IMAP listings against a running Dovecot:
// - the migration listing of a folder of 1,000 and one of 10,000 messages through the provider,
//   every page, with the bytes on the loopback wire and the time of each, and their ratios;
// - the flags and sizes of 50,000 messages (SELECT, then UID FETCH 1:* (UID FLAGS RFC822.SIZE))
//   through the session beside the same commands over a bare stream that only reads lines.
// Each figure is the best of seven interleaved rounds.
//
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON (Release), start the Dovecot peer, then
//   QUILLMERE_PEERS_DIR=... quillmere-imap-listing-bench   (in a network namespace of its own)
// The folders List1000, List10000 and List50000 of user pia are seeded when they are missing or
// hold another number of messages.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/imap/transport.hpp"
#include "quillmere/net/tls_stream.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;

constexpr std::string_view kUser = "pia";

std::map<std::string, std::string> dovecot_env() {
    return bench::peer_env("dovecot");
}

using bench::must;
using bench::seconds_since;

// Bytes that crossed the loopback interface of this network namespace so far, both ways: the
// benchmark runs in a namespace of its own with the server.
std::uint64_t wire_bytes() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t received = 0;
        fields >> received;
        return received;
    }
    return 0;
}

struct Peer {
    std::string host;
    std::uint16_t port = 0;
    std::string password;
};

imap::ImapConnectionSettings settings_of(const Peer& peer) {
    imap::ImapConnectionSettings s;
    s.username = std::string(kUser);
    s.password = peer.password;
    s.imap_host = peer.host;
    s.imap_port = peer.port;
    s.imap_security = imap::MailSecurity::Tls;
    return s;
}

// Gives `folder` exactly `count` small messages, unless it has them already.
void seed(runtime::Runtime& rt, const Peer& peer, const std::string& folder, int count) {
    auto session = must(rt.block_on(imap::lib::connect_and_login(settings_of(peer))), "sign-in");
    if (rt.block_on(session.select(folder))) {
        auto uids = rt.block_on(session.uid_search("ALL"));
        if (uids && uids->size() == static_cast<std::size_t>(count)) {
            (void)rt.block_on(session.logout());
            return;
        }
        must(rt.block_on(session.delete_mailbox(folder)), "DELETE");
    } else {
        // A failed SELECT ends the session.
        session = must(rt.block_on(imap::lib::connect_and_login(settings_of(peer))), "sign-in");
    }
    must(rt.block_on(session.create(folder)), "CREATE");
    std::printf("seeding %s with %d messages\n", folder.c_str(), count);
    for (int i = 0; i < count; ++i) {
        const std::string body = "From: a@example.test\r\nSubject: list " + std::to_string(i) +
                                 "\r\nMessage-ID: <list-" + std::to_string(i) +
                                 "@example.test>\r\n\r\nbody\r\n";
        must(rt.block_on(session.append(folder, {}, "01-Dec-2020 10:00:00 +0000", body)), "APPEND");
    }
    (void)rt.block_on(session.logout());
}

struct Figure {
    double seconds = 1e300;
    std::uint64_t bytes = 0;
    std::size_t items = 0;
};

void keep_best(Figure& best, const Figure& round) {
    if (round.seconds < best.seconds)
        best = round;
}

// Every page of the folder's migration listing through a provider that signed in already.
Figure provider_listing(runtime::Runtime& rt, imap::ImapProvider& provider, std::string folder) {
    const RemoteRef ref{provider.account_id(), std::move(folder), std::nullopt};
    Figure f;
    const std::uint64_t before = wire_bytes();
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> cursor;
    do {
        auto page = must(rt.block_on(provider.migration_inventory(ref, cursor)), "listing");
        f.items += page.items.size();
        cursor = page.next;
    } while (cursor);
    f.seconds = seconds_since(start);
    f.bytes = wire_bytes() - before;
    return f;
}

constexpr std::string_view kFetchItems = "(UID FLAGS RFC822.SIZE)";

Figure session_fetch(runtime::Runtime& rt, const Peer& peer, const std::string& folder) {
    auto session = must(rt.block_on(imap::lib::connect_and_login(settings_of(peer))), "sign-in");
    Figure f;
    const std::uint64_t before = wire_bytes();
    const auto start = std::chrono::steady_clock::now();
    must(rt.block_on(session.select(folder)), "SELECT");
    auto records = must(rt.block_on(session.uid_fetch("1:*", kFetchItems)), "UID FETCH");
    f.seconds = seconds_since(start);
    f.bytes = wire_bytes() - before;
    f.items = records.size();
    (void)rt.block_on(session.logout());
    return f;
}

// Lines up to and including the one that starts with `tag`; the count of untagged ones.
runtime::Task<std::size_t> read_to(net::TlsStream& stream, const std::string& tag) {
    std::size_t untagged = 0;
    for (;;) {
        auto line = co_await stream.read_line(64 * 1024);
        if (!line)
            throw std::runtime_error("read: " + line.error().message);
        if (line->starts_with(tag + " "))
            co_return untagged;
        ++untagged;
    }
}

runtime::Task<Figure> bare_fetch(Peer peer, std::string folder) {
    auto executor = co_await boost::asio::this_coro::executor;
    net::StreamOptions options;
    auto stream = co_await net::TlsStream::connect(executor, peer.host, peer.port,
                                                   net::Security::ImplicitTls, options);
    if (!stream)
        throw std::runtime_error("connect: " + stream.error().message);
    (void)co_await read_to(*stream, "*");  // the greeting
    (void)co_await stream->write("a LOGIN " + std::string(kUser) + " " + peer.password + "\r\n");
    (void)co_await read_to(*stream, "a");
    Figure f;
    const std::uint64_t before = wire_bytes();
    const auto start = std::chrono::steady_clock::now();
    (void)co_await stream->write("b SELECT " + folder + "\r\n");
    (void)co_await read_to(*stream, "b");
    (void)co_await stream->write("c UID FETCH 1:* " + std::string(kFetchItems) + "\r\n");
    f.items = co_await read_to(*stream, "c");
    f.seconds = seconds_since(start);
    f.bytes = wire_bytes() - before;
    (void)co_await stream->write("d LOGOUT\r\n");
    (void)co_await read_to(*stream, "d");
    co_return f;
}

void print(const char* what, const Figure& f) {
    std::printf("  %-34s %7zu items  %8.3f s  %10.1f KB on the wire\n", what, f.items, f.seconds,
                static_cast<double>(f.bytes) / 1000.0);
}

}  // namespace

int main() {
    try {
        const auto env = dovecot_env();
        if (const auto ca = env.find("CA_FILE"); ca != env.end())
            ::setenv("SSL_CERT_FILE", ca->second.c_str(), 1);
        Peer peer;
        peer.host = env.at("TLS_NAME");
        peer.port = static_cast<std::uint16_t>(std::stoi(env.at("IMAPS_PORT")));
        peer.password = env.at("PIA_PASS");
        runtime::Runtime rt;
        seed(rt, peer, "List1000", 1'000);
        seed(rt, peer, "List10000", 10'000);
        seed(rt, peer, "List50000", 50'000);

        imap::ImapProvider provider(LocalId::from_row_id(1).value());
        contracts::support::AccountSettings account;
        account.kind = contracts::model::AccountKind::Imap;
        account.email = "pia@example.test";
        account.endpoints["imap_url"] = "imaps://" + peer.host + ":" + std::to_string(peer.port);
        account.endpoints["smtp_url"] = "smtps://" + peer.host + ":1";
        must(rt.block_on(provider.connect(
                 contracts::support::Credentials::password(std::string(kUser), peer.password),
                 account)),
             "connect");

        Figure small, large, session, bare;
        for (int round = 0; round < 7; ++round) {
            keep_best(small, provider_listing(rt, provider, "List1000"));
            keep_best(large, provider_listing(rt, provider, "List10000"));
            keep_best(session, session_fetch(rt, peer, "List50000"));
            keep_best(bare, rt.block_on(bare_fetch(peer, "List50000")));
        }
        rt.block_on(provider.end_sessions());

        std::printf("migration listing through the provider (best of 7)\n");
        print("1,000 messages", small);
        print("10,000 messages", large);
        std::printf("  10,000 / 1,000: %.2fx time, %.2fx bytes (at most 10x)\n",
                    large.seconds / small.seconds,
                    static_cast<double>(large.bytes) / static_cast<double>(small.bytes));
        std::printf("flags and sizes of 50,000 messages (best of 7)\n");
        print("through the session", session);
        print("plain command sequence", bare);
        std::printf("  session / plain: %.2fx time (at most 1.3x)\n",
                    session.seconds / bare.seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "listing bench: %s\n", e.what());
        return 1;
    }
}
