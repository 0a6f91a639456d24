// The CalDAV provider's listing and export of Radicale's generated calendar ("Groot", a few
// thousand events), beside a bare loop of the same requests through quillmere-net: the event
// REPORT, then one GET per resource. Events per second of each and their ratio.
//
// Run by hand against a running peer (tests/peers/radicale.sh start DIR/radicale):
//   QUILLMERE_PEERS_DIR=DIR quillmere-dav-bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/dav/caldav_provider.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using Env = std::map<std::string, std::string>;

// Splits each line of peer.env at its first "=", so "A=b=c" gives key "A" and value "b=c". Lines
// without "=" are skipped, a repeated key keeps its last value, and quotes or spaces stay part of
// the text.
Env read_env() {
    const char* dir = std::getenv("QUILLMERE_PEERS_DIR");
    if (dir == nullptr)
        throw std::runtime_error("QUILLMERE_PEERS_DIR names the peers' directory");
    std::ifstream in(std::string(dir) + "/radicale/peer.env");
    if (!in)
        throw std::runtime_error("peer radicale is not running");
    Env env;
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

// The steady clock is monotonic, so a change of the system time during a run cannot distort a
// rate.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Listing without a checkpoint (every event read once), then an export of each.
double provider_rate(runtime::Runtime& rt, const Env& env, std::size_t& events) {
    // The same account id goes into the provider and into the calendar reference below, because
    // references are checked against the account they belong to.
    const auto account = *contracts::identity::LocalId::from_row_id(1);
    dav::CalDavProvider provider(account);
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::CalDav;
    settings.endpoints["caldav_url"] = env.at("BASE_URL") + "/";
    auto credentials = contracts::support::Credentials::password("alice", env.at("ALICE_PASS"));
    // Connecting happens before the clock starts, so the rate covers only the listing and the
    // exports.
    if (!rt.block_on(provider.connect(credentials, settings)))
        throw std::runtime_error("connect failed");
    const auto start = std::chrono::steady_clock::now();
    const contracts::identity::RemoteRef calendar{account, env.at("LARGE_CALENDAR_URL"),
                                                  std::nullopt};
    auto listed =
        rt.block_on(provider.list_events(calendar, std::nullopt, contracts::provider::all_time()));
    if (!listed)
        throw std::runtime_error("listing failed: " + listed.error().message());
    // Exports run one after another, each waited for, as the GETs of bare_rate do. One failure
    // ends the benchmark, so no rate is printed for a partial run.
    for (const auto& e : listed->changed)
        if (!rt.block_on(provider.export_event(e.remote)))
            throw std::runtime_error("export failed");
    events = listed->changed.size();
    return static_cast<double>(events) / seconds_since(start);
}

// The same REPORT and a GET per resource (twice: the listing's and the export's), nothing else.
double bare_rate(runtime::Runtime& rt, const Env& env, std::size_t& events) {
    net::HttpClient http(rt.executor());
    const auto auth = dav::lib::basic_authorization("alice", env.at("ALICE_PASS")).value;
    const auto start = std::chrono::steady_clock::now();
    net::HttpRequest report;
    report.method = "REPORT";
    report.url = env.at("LARGE_CALENDAR_URL");
    report.headers = {{"Authorization", auth}, {"Depth", "1"}, {"Content-Type", "application/xml"}};
    report.body = std::string(
        R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
        R"(<d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">)"
        R"(<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>)");
    auto answer = rt.block_on(http.send(std::move(report)));
    if (!answer || answer->status != 207)
        throw std::runtime_error("bare REPORT failed");
    // Matches only href elements without a namespace prefix. An answer that wrote them with a
    // prefix such as "d:" would match nothing and leave the count at 0.
    const std::regex href("<href>([^<]*)</href>");
    const std::string origin = env.at("BASE_URL");
    events = 0;
    // The iterator points into the answer's body and at the regex, so both must stay alive and
    // unchanged until the loop ends.
    for (auto it = std::sregex_iterator(answer->body.begin(), answer->body.end(), href);
         it != std::sregex_iterator(); ++it) {
        for (int round = 0; round < 2; ++round) {
            net::HttpRequest get;
            // The captured href is a path on the server, so the origin goes in front of it.
            get.url = origin + (*it)[1].str();
            get.headers = {{"Authorization", auth}};
            auto got = rt.block_on(http.send(std::move(get)));
            if (!got || got->status != 200)
                throw std::runtime_error("bare GET failed");
        }
        // Counts resources, not requests: 3000 hrefs make 6001 requests (one REPORT, 6000 GETs)
        // but 3000 events, the unit provider_rate uses too.
        ++events;
    }
    return static_cast<double>(events) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Env env = read_env();
        ::setenv("SSL_CERT_FILE", env.at("CA_FILE").c_str(), 1);
        // Text that is not a number makes stoi throw and ends in exit code 1; zero or a negative
        // number runs only the warm-up.
        const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
        // Created after SSL_CERT_FILE is set, so the environment is not modified while the runtime
        // exists.
        runtime::Runtime rt;
        std::size_t events = 0;
        // The returned rate is dropped.
        bare_rate(rt, env, events);  // Radicale reads and caches every item once
        for (int round = 0; round < rounds; ++round) {
            std::size_t listed = 0;
            std::size_t looped = 0;
            const double provider = provider_rate(rt, env, listed);
            const double bare = bare_rate(rt, env, looped);
            // The count in parentheses is the loop's own, so differing listings show up. At 800
            // and 1000 events/s the ratio is 0.800; above 1 the provider was faster.
            std::printf(
                "%zu events: provider %.1f events/s, bare loop %.1f events/s (%zu), "
                "ratio provider/bare %.3f\n",
                listed, provider, bare, looped, provider / bare);
            // Shows each round as it finishes, even when the output goes to a pipe or file.
            std::fflush(stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        // A key missing from peer.env also ends here, since at() throws out_of_range.
        std::fprintf(stderr, "caldav bench: %s\n", e.what());
        return 1;
    }
}
