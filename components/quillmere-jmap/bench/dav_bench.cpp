// Seconds per card of an import into an empty Cyrus address book through the DAV import (the
// deterministic name, the UID query, the create and its read-back) beside a bare PUT loop of
// the same cards, for 200 and 2,000 cards. The ratio shows whether an import's cost grows with
// the collection. Needs the cyrus peer: QUILLMERE_PEERS_DIR as for the peer tests.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "collaboration/dav_connection.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace {

using namespace quillmere;
namespace davlib = dav::lib;

// Reads KEY=value lines and splits at the first "=", so a value may contain more of them. An unset
// variable is replaced by "" because a std::string must not be built from a null pointer; when the
// file cannot be opened the map stays empty, and that makes the benchmarks skip.
std::map<std::string, std::string> peer_env() {
    std::map<std::string, std::string> env;
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    std::ifstream in(std::string(root ? root : "") + "/cyrus/peer.env");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

// Members are destroyed in reverse order, so the runtime declared first outlives the session,
// whose HTTP client works on its executor. An empty environment leaves the session null, which
// both benchmarks test before they do anything else.
struct Bench {
    runtime::Runtime rt;
    std::map<std::string, std::string> env = peer_env();
    davlib::ConnectionHandle session;
    std::size_t serial = 0;

    Bench() {
        if (env.empty())
            return;
        // OpenSSL takes its default trust file from this variable, so it is set before the HTTP
        // client exists. The final 1 replaces a value that is already there.
        setenv("SSL_CERT_FILE", env.at("CA_FILE").c_str(), 1);
        jmap::transport::JmapSession s;
        s.api_url = *net::Url::parse(env.at("JMAP_SESSION_URL"));
        s.http = std::make_shared<net::HttpClient>(rt.executor());
        s.credentials = contracts::support::Credentials::password("frank", env.at("FRANK_PASS"));
        session = jmap::collaboration::dav_connection(s);
    }

    // Flattens a transport error into a default-constructed response, so callers judge the outcome
    // by the status alone. The URL must be well formed, as the parse result is used directly.
    net::HttpResponse send(std::string method, std::string url,
                           std::vector<net::HttpHeader> headers, std::optional<std::string> body) {
        davlib::DavRequest request;
        request.method = std::move(method);
        request.url = *net::Url::parse(url);
        request.headers = std::move(headers);
        request.body = std::move(body);
        auto r = rt.block_on(davlib::send(session, std::move(request)));
        return r ? *r : net::HttpResponse{};
    }

    std::string new_book() {
        // The process id keeps separate runs apart and the serial keeps books within a run apart,
        // so each measurement starts with an empty collection. The serial goes up here; callers
        // read it afterwards as the tag of the book just made.
        const auto url = env.at("BASE_URL") + "/dav/addressbooks/user/frank/qm-bench-" +
                         std::to_string(::getpid()) + "-" + std::to_string(++serial) + "/";
        auto made = send(
            "MKCOL", url, {{"Content-Type", "application/xml"}},
            "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop>"
            "<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set>"
            "</D:mkcol>");
        if (made.status != 201)
            std::fprintf(stderr, "MKCOL %s: %ld %s\n", url.c_str(), made.status, made.body.c_str());
        return url;
    }
};

Bench& bench() {
    // Built on first use, inside a benchmark, and shared from then on, so both loops run over the
    // same connection setup.
    static Bench b;
    return b;
}

std::string card(std::size_t i, const std::string& tag) {
    // The UID is made of tag and index, for example "bench-3-7" for card 7 of book 3.
    // BM_ProviderImport passes the same string to the import, so the two formats must change
    // together.
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bench-" + tag + "-" + std::to_string(i) +
           "\r\nFN:Kaart " + std::to_string(i) + "\r\nN:Kaart;" + std::to_string(i) +
           ";;;\r\nEMAIL:k" + std::to_string(i) + "@example.test\r\nEND:VCARD\r\n";
}

void BM_ProviderImport(benchmark::State& state) {
    auto& b = bench();
    if (!b.session) {
        state.SkipWithError("cyrus peer is not running");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // Making the book and discovering the collections stay outside the measured time, as does
        // the DELETE at the end; the figure is meant to cover the cards alone.
        state.PauseTiming();
        const auto book = b.new_book();
        auto found = b.rt.block_on(jmap::collaboration::discover_dav_collections(b.session));
        const auto tag = std::to_string(b.serial);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) {
            // Gives the import a way to take the UID out of card text. A card that does not parse
            // comes back as an error, not as an empty UID.
            davlib::UidReader reader =
                [](std::string_view t) -> contracts::provider::ProviderResult<std::string> {
                auto c = vcard::parse_card(t);
                if (!c)
                    return std::unexpected(c.error());
                return c->uid;
            };
            const auto text = card(i, tag);
            auto done = b.rt.block_on(
                davlib::import_resource(b.session, *found, davlib::ResourceKind::AddressBook, book,
                                        "bench-" + tag + "-" + std::to_string(i), text, reader));
            if (!done) {
                state.SkipWithError(done.error().message().c_str());
                return;
            }
        }
        state.PauseTiming();
        b.send("DELETE", book, {}, std::nullopt);
        state.ResumeTiming();
    }
    // The rate flag gives cards per second over the run and the invert flag turns that round. With
    // 200 cards in 4 s the rate is 50 and the counter shows 0.02 s per card.
    state.counters["s_per_card"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// The baseline: the same cards in a new book, one request each, without name derivation, query or
// read-back. It must report the same counter as BM_ProviderImport for the ratio to mean anything.
void BM_BarePut(benchmark::State& state) {
    auto& b = bench();
    if (!b.session) {
        state.SkipWithError("cyrus peer is not running");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const auto book = b.new_book();
        const auto tag = std::to_string(b.serial);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) {
            // "If-None-Match: *" lets the PUT succeed only where nothing exists yet, so it creates
            // a card and never overwrites one.
            auto r = b.send("PUT", book + std::to_string(i) + ".vcf",
                            {{"Content-Type", "text/vcard; charset=utf-8"}, {"If-None-Match", "*"}},
                            card(i, tag));
            if (r.status != 201 && r.status != 204) {
                std::fprintf(stderr, "PUT: %ld %s\n", r.status, r.body.c_str());
                state.SkipWithError("PUT refused");
                return;
            }
        }
        state.PauseTiming();
        b.send("DELETE", book, {}, std::nullopt);
        state.ResumeTiming();
    }
    state.counters["s_per_card"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// One iteration already handles all n cards, so repeating it is not needed. Wall-clock time is
// used because the work is mostly waiting for the server, which CPU time would miss. Both settings
// add to the benchmark's name, and RatioReporter looks the results up by that full name.
BENCHMARK(BM_ProviderImport)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_BarePut)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Prints the ratio of the two per-card figures for each size after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Results arrive in batches as benchmarks finish, so the figures are stored under their names
    // and compared only in Finalize().
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("s_per_card");
            if (it != run.counters.end())
                per_card_[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // These sizes must match the Arg() values above, and the suffix in the keys must match
        // Iterations(1) and UseRealTime(); otherwise the lookup finds nothing and no ratio is
        // printed.
        for (const char* n : {"200", "2000"}) {
            const auto imp =
                per_card_.find(std::string("BM_ProviderImport/") + n + "/iterations:1/real_time");
            const auto put =
                per_card_.find(std::string("BM_BarePut/") + n + "/iterations:1/real_time");
            // A benchmark that was filtered out leaves no figure, so its size is passed over. The
            // test for more than zero guards the division.
            if (imp != per_card_.end() && put != per_card_.end() && put->second > 0)
                std::printf("%s cards: import %.4f s/card, bare PUT %.4f s/card, ratio %.2f\n", n,
                            imp->second, put->second, imp->second / put->second);
        }
    }

  private:
    std::map<std::string, double> per_card_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Passed by pointer and not owned by the library, so it has to live until the run has
    // finished.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
