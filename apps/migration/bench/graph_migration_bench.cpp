// A generated Microsoft 365 mailbox (2,000 messages of about 1 KiB, then 200 of about
// 100 KiB, in the scripted Graph service) moved into Cyrus through the migration engine with
// its journal, beside a bare loop in the same program that speaks Graph and JMAP itself (none
// of the program's providers) with the same steps per message: the listing, state, $value,
// state again, upload and Email/import, read-back and SHA-256 comparison. Engine and loop take
// turns on the same service. Prints messages per second of both and their ratio.
//
// Run by hand against a running Cyrus peer: build with -DQUILLMERE_BENCHMARKS=ON, then
//   export QUILLMERE_PEERS_DIR=... QUILLMERE_JMAP_CHECK=tests/peers/jmap_check.py
//   quillmere-graph-migration-bench [small-count large-count]
// Destination: Cyrus user GRACE (emptied before each turn).
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_jmap.hpp"
#include "bench_support.hpp"
#include "graph_fixture.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/provider/token_source.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::peer_env;
using bench::seconds_since;
using bench::wipe_destination;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderHandle;
using Json = contracts::json::Value;

// Measures how fast the migration engine and a hand-written loop each move the same generated
// mailbox from a scripted Graph service into Cyrus. main prepares a common trust file and runs
// profile for each message size. profile seeds the source and empties the destination before each
// of the two turns, then prints both rates and a third one for the provider's reads alone. Both
// turns throw when the number of messages moved is not the number seeded, so a printed rate stands
// for a complete run. The message ids and the folder id made in seed are used again by the loop
// and by the read measurement.
constexpr const char* kFolder = "AAMkAGI2-bench_=";

// The scripted service's mailbox: one folder "Bench" of `count` generated messages.
void seed(runtime::Runtime& rt, const graph::testing::GraphFixture& fixture, int count,
          std::size_t size) {
    Json messages = Json::array();
    // Ids run from AAMkAGI2-bench-0_= upwards, and provider_read_rate builds the same strings
    // again, so the pattern must change in both places. Every third message is read: of 2,000
    // those are 667, starting with message 0.
    for (int i = 0; i < count; ++i)
        messages.push_back(Json{{"id", fmt::format("AAMkAGI2-bench-{}_=", i)},
                                {"folder", kFolder},
                                {"size", size},
                                {"receivedDateTime", "2020-12-01T10:00:00Z"},
                                {"isRead", i % 3 == 0}});
    // The null parent makes "Bench" a top-level folder, and it is the mailbox's single one, which
    // engine_rate checks.
    Json folders =
        Json::array({Json{{"id", kFolder}, {"displayName", "Bench"}, {"parent", nullptr}}});
    Json scenario{{"mailbox", Json{{"folders", folders}, {"messages", messages}}}};
    fixture.scenario(rt, scenario.dump());
}

// Sets up both accounts, the destination folder and a journal, runs the engine once and returns
// messages per second. The destination must be empty and the source seeded with count messages
// beforehand.
double engine_rate(runtime::Runtime& rt, const graph::testing::GraphFixture& fixture,
                   const std::map<std::string, std::string>& cyrus, int count) {
    // The same token text stands in BareGraph's Authorization header, so engine and loop present
    // themselves alike to the service.
    auto tokens = std::make_shared<contracts::provider::FixedTokenSource>("bench-token");
    auto made = graph::GraphProvider::create(rt.executor(), LocalId::from_row_id(1).value(),
                                             "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60", tokens,
                                             {.service_root = fixture.service_root()});
    ProviderHandle source = must(std::move(made), "source");
    auto jmap_settings = std::make_shared<contracts::support::AccountSettings>();
    jmap_settings->kind = contracts::model::AccountKind::Tarvexo;
    jmap_settings->email = "grace@example.test";
    jmap_settings->endpoints["jmap_session_url"] = cyrus.at("JMAP_SESSION_URL");
    ProviderHandle destination =
        jmap::make_jmap_provider(LocalId::from_row_id(2).value(), jmap_settings);
    // The destination gets its password here, while the source already received its token source
    // when it was created.
    must(rt.block_on(destination->connect(contracts::support::Credentials::password(
                                              cyrus.at("GRACE_USER"), cyrus.at("GRACE_PASS")),
                                          *jmap_settings)),
         "destination connect");
    auto folders = must(rt.block_on(source->as_mail()->list_folders()), "source folders");
    // folders[0] is used below without a search, so any other number of folders has to stop the
    // run here.
    if (folders.size() != 1)
        throw std::runtime_error("the bench mailbox has one folder");
    auto target = must(rt.block_on(destination->as_mail()->create_folder(std::nullopt, "Bench")),
                       "destination folder");
    // The process id keeps the journals of two runs at the same time apart. Removing the directory
    // first clears what an earlier process with the same id may have left, since the removal at
    // the end is skipped when something throws.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-graph-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto journal = migration::journal::MigrationJournal::open(dir, rt.blocking());
    if (!journal)
        throw std::runtime_error(journal.error().fmt());
    // Pairs the source folder as it was listed with the id of the folder just created in the
    // destination.
    contracts::migration::Collection collection{
        "Mail:Bench", contracts::migration::DataKind::Mail, folders[0].remote, "Bench", folders[0],
        target.remote};
    contracts::migration::Plan plan{LocalId::from_row_id(1).value(),
                                    LocalId::from_row_id(2).value(),
                                    "ann@contoso.example",
                                    "grace@example.test",
                                    {collection}};
    auto run = rt.block_on(journal->create_run(plan));
    if (!run)
        throw std::runtime_error(run.error().fmt());
    migration::engine::EngineContext context{*journal, source, destination,
                                             app::formats::make_content_formats(),
                                             migration::engine::system_clock()};
    // The clock covers the engine's run alone: connecting, creating the folder and writing the
    // plan to the journal are already done.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(migration::engine::run(context, *run));
    const double elapsed = seconds_since(start);
    if (!outcome)
        throw std::runtime_error(outcome.error().fmt());
    auto view = rt.block_on(journal->run_view(*run));
    // A run can end without an error and still leave messages unverified, so the journal's count
    // is compared with the seeded number before a rate is returned.
    if (!view || view->counts.verified != static_cast<std::uint64_t>(count))
        throw std::runtime_error("the engine did not verify every message");
    std::filesystem::remove_all(dir);
    return count / elapsed;
}

// Graph spoken directly over one kept-alive libcurl handle, with the provider's headers.
class BareGraph {
  public:
    // headers_ starts as null and is built in the body, where curl_slist_append copies each
    // string. The list serves all requests and is freed in the destructor.
    BareGraph(std::string root, std::string ca_file)
        : root_(std::move(root)), ca_file_(std::move(ca_file)), curl_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, "Authorization: Bearer bench-token");
        headers_ =
            curl_slist_append(headers_, R"(Prefer: IdType="ImmutableId", outlook.timezone="UTC")");
    }
    ~BareGraph() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    // The handle and the header list are raw pointers owned by this object, so a copy would free
    // them twice.
    BareGraph(const BareGraph&) = delete;
    BareGraph& operator=(const BareGraph&) = delete;

    // The options are the same for each GET, so nothing has to be reset between calls. WRITEDATA
    // must be set anew each time because it points at this call's local body.
    std::string get(const std::string& url) {
        std::string body;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &BareGraph::write);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl_) != CURLE_OK)
            throw std::runtime_error("GET " + url + " failed");
        // curl_easy_perform also succeeds for a 404 or 500, so the status needs its own check.
        // Anything but 200 throws.
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200)
            throw std::runtime_error("GET " + url + ": HTTP " + std::to_string(status));
        return body;
    }
    Json get_json(const std::string& url) { return contracts::json::parse_value(get(url)).value(); }
    const std::string& root() const { return root_; }

  private:
    // Receives the answer in pieces and appends each one. Returning less than was handed over
    // would make libcurl abort the transfer.
    static size_t write(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    std::string root_;
    std::string ca_file_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

// Turns a message's Graph state into JMAP keywords: categories keep their spelling, and the read,
// draft and flagged states become system keywords. A read and flagged message with the category
// "Blue" gives {"$flagged", "$seen", "Blue"}. The fields read here must be in bare_rate's $select
// list.
std::set<std::string> keywords_of(const Json& state) {
    std::set<std::string> out;
    for (const auto& category : state.at("categories"))
        out.insert(category.get<std::string>());
    if (state.at("isRead").get<bool>())
        out.insert("$seen");
    if (state.at("isDraft").get<bool>())
        out.insert("$draft");
    // The flag may be missing, or present without a status, and both count as not flagged.
    if (state.contains("flag") && state.at("flag").value("flagStatus", "") == "flagged")
        out.insert("$flagged");
    return out;
}

double bare_rate(const graph::testing::GraphFixture& fixture,
                 const std::map<std::string, std::string>& cyrus, int count) {
    // The clock starts before the two clients exist, so the session request, the folder and the
    // whole listing are part of the loop's time.
    const auto start = std::chrono::steady_clock::now();
    BareGraph source(fixture.service_root(), fixture.ca().ca_file.string());
    bench::BareJmap destination({cyrus.at("JMAP_SESSION_URL"), cyrus.at("GRACE_USER"),
                                 cyrus.at("GRACE_PASS"), cyrus.at("CA_FILE")});
    const std::string folder = destination.folder("Bench");
    std::vector<std::string> ids;
    // Asks for 200 ids per page, so 2,000 messages take ten full pages. %24 is the encoded dollar
    // sign of $top and $select.
    std::string next =
        source.root() + "me/mailFolders/" + kFolder + "/messages?%24top=200&%24select=id";
    for (;;) {
        auto page = source.get_json(next);
        for (const auto& element : page.at("value"))
            ids.push_back(element.at("id").get<std::string>());
        if (!page.contains("@odata.nextLink"))
            break;
        // The next link is a complete URL and is requested as it stands. The last page has none,
        // which ends the loop.
        next = page.at("@odata.nextLink").get<std::string>();
    }
    // The literal is split in the middle of an escape: the "%" at the end of the first part and
    // the "2C" of the second join into %2C, a comma.
    const std::string select =
        "?%24select=id%2CchangeKey%2CreceivedDateTime%2CisRead%2CisDraft%2Cflag%2Ccategories%"
        "2CparentFolderId";
    double reading = 0, copying = 0;
    for (const auto& id : ids) {
        auto step = std::chrono::steady_clock::now();
        const std::string url = source.root() + "me/messages/" + id;
        // The state is read on both sides of the content. If the two JSON values are equal, the
        // bytes and the keywords passed on below belong to the same state of the message.
        auto before = source.get_json(url + select);
        const std::string raw = source.get(url + "/$value");
        auto after = source.get_json(url + select);
        if (before != after)
            throw std::runtime_error("a message changed while it was read");
        reading += seconds_since(step);
        // The step clock restarts here, so reading and copying add up separately and together make
        // up nearly all of the loop's time after the listing.
        step = std::chrono::steady_clock::now();
        destination.copy(folder, raw, keywords_of(before),
                         before.at("receivedDateTime").get<std::string>());
        copying += seconds_since(step);
    }
    const double elapsed = seconds_since(start);
    // Checked after the clock has stopped. From here on count is also the number of messages
    // copied, which the divisions below rely on.
    if (static_cast<int>(ids.size()) != count)
        throw std::runtime_error("the bare loop listed another count");
    if (count > 0)
        std::printf(
            "  bare loop per message: Graph reads %.4f s, upload, import, read-back and "
            "compare %.4f s\n",
            reading / count, copying / count);
    return count / elapsed;
}

// The provider's reads alone (fetch_flags of every message), to place the engine's time.
double provider_read_rate(runtime::Runtime& rt, const graph::testing::GraphFixture& fixture,
                          int count) {
    // Uses a provider of its own, so nothing that the engine's provider may hold is reused.
    auto tokens = std::make_shared<contracts::provider::FixedTokenSource>("bench-token");
    auto source = must(graph::GraphProvider::create(rt.executor(), LocalId::from_row_id(1).value(),
                                                    "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60", tokens,
                                                    {.service_root = fixture.service_root()}),
                       "source");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Rebuilds the id that seed gave to message i, which saves a listing and keeps it out of
        // the measured time.
        RemoteRef message{LocalId::from_row_id(1).value(), fmt::format("AAMkAGI2-bench-{}_=", i),
                          std::nullopt};
        must(rt.block_on(source->fetch_flags(message)), "fetch_flags");
    }
    return count / seconds_since(start);
}

// The order matters: each turn needs a freshly seeded source and an empty destination, and the
// engine's turn leaves its "Bench" folder behind. The read measurement comes last and uses the
// mailbox seeded for the loop.
void profile(runtime::Runtime& rt, const graph::testing::GraphFixture& fixture,
             const std::map<std::string, std::string>& cyrus, const char* name, int count,
             std::size_t size) {
    seed(rt, fixture, count, size);
    wipe_destination(cyrus);
    const double engine = engine_rate(rt, fixture, cyrus, count);
    seed(rt, fixture, count, size);
    wipe_destination(cyrus);
    const double bare = bare_rate(fixture, cyrus, count);
    std::printf("%s: %d messages of ~%zu bytes\n", name, count, size);
    std::printf("  engine: %.1f messages/s\n", engine);
    std::printf("  bare loop: %.1f messages/s\n", bare);
    std::printf("  ratio engine / bare: %.3f\n", engine / bare);
    std::printf("  provider reads alone: %.1f messages/s\n",
                provider_read_rate(rt, fixture, count));
    // Output to a pipe or file is buffered, so without the flush the first profile's lines could
    // wait until the second is done.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Comes before the runtime and the first handle, because libcurl's global setup should
        // happen before other threads use it.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // atoi gives 0 for text that is not a number, and a count of 0 or less skips that profile
        // below.
        const int small = argc > 1 ? std::atoi(argv[1]) : 2'000;
        const int large = argc > 2 ? std::atoi(argv[2]) : 200;
        const auto cyrus = peer_env("cyrus");
        graph::testing::GraphFixture fixture;
        // The provider's client trusts the fixture's CA and Cyrus's.
        const auto trust = fixture.dir() / "trust.pem";
        {
            // The inner block closes the file, and so flushes it, before its path is published.
            // The newline after each part keeps one certificate's end line from running into the
            // next one's begin line.
            std::ofstream out(trust);
            for (const auto& part : {fixture.ca().ca_file.string(), cyrus.at("CA_FILE")}) {
                std::ifstream in(part);
                out << in.rdbuf() << "\n";
            }
        }
        // OpenSSL takes one file from this variable, hence the joined one. The bare clients do not
        // depend on it, as they pass their CA file to libcurl themselves. It is declared before
        // the runtime and so is destroyed after it.
        net::testing::ScopedEnv ssl("SSL_CERT_FILE", trust.string());
        runtime::Runtime rt;
        if (small > 0)
            profile(rt, fixture, cyrus, "small", small, 1024);
        if (large > 0)
            profile(rt, fixture, cyrus, "large", large, 100 * 1024);
        wipe_destination(cyrus);
        return 0;
    } catch (const std::exception& e) {
        // An exception lands here from any phase, which also skips the last emptying of the
        // destination. The next run empties it again before its first turn.
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
