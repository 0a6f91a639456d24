// Messages imported into Cyrus and read back through the JMAP provider (upload, Email/import,
// the provider's own read-back, then fetch_raw), beside a bare libcurl loop of the same six HTTP
// requests on one kept-alive handle, in the same run. The ratio is the provider's own overhead.
//
// Run by hand: build with -DQUILLMERE_BENCHMARKS=ON, start Cyrus
// (bash tests/peers/cyrus.sh start /tmp/qp/cyrus), then
//   QUILLMERE_PEERS_DIR=/tmp/qp quillmere-jmap-bench
// The messages go to a folder of their own in the account (QUILLMERE_BENCH_USER, default bob),
// removed with them at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
namespace cp = contracts::provider;
using Json = contracts::json::Value;

// The small run weighs the cost per message, the large one the cost per byte: 2000 short messages
// against 200 with bodies of at least 100 KiB.
constexpr int kSmall = 2000;
constexpr int kLarge = 200;
constexpr std::size_t kLargeBody = 100 * 1024;

// Filled once by main before the first Bare or ProviderSide is built. Both read it with at(),
// which throws when a key is absent.
std::map<std::string, std::string> g_env;
std::string g_user;
std::string g_password;
std::string g_folder_name;  // where every loop imports

// Appends whole lines until the body holds at least `body_size` bytes, so it overshoots by less
// than one line. For 200 bytes and message 0 of "small-provider" each line takes 66 bytes: after
// three the body has 198, so a fourth brings it to 264.
std::string message(const std::string& loop, int n, std::size_t body_size) {
    // Computed once per process. The stamp keeps Message-IDs of different runs apart, while `loop`
    // and `n` separate the messages within a run; a JMAP server may refuse to import a message it
    // already holds.
    static const std::string stamp =
        std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    std::string body;
    // The spare 80 bytes cover the last line's overshoot, so the body grows without reallocating.
    body.reserve(body_size + 80);
    while (body.size() < body_size)
        body += fmt::format("line {:06d} of message {} in {}, some text to fill it\r\n",
                            body.size() / 60, n, loop);
    return fmt::format(
        "From: Bench <bench@example.test>\r\nTo: bob@example.test\r\nSubject: {} {}\r\n"
        "Message-ID: <{}-{}-{}@bench.test>\r\nDate: Mon, 3 Mar 2025 10:00:00 +0000\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}",
        loop, n, loop, n, stamp, body);
}

// ---- through the provider ----

struct ProviderSide {
    // Declared before `provider` and therefore destroyed after it, so the runtime outlives the
    // provider whose tasks it runs.
    runtime::Runtime rt;
    contracts::provider::ProviderHandle provider;
    std::optional<contracts::identity::RemoteRef> folder;

    // Connects, then looks the benchmark folder up by name, so main must have created that folder
    // first. A failure at any step throws, and a finished object has `folder` set, which
    // provider_one dereferences unchecked.
    ProviderSide() {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = g_env.at("JMAP_SESSION_URL");
        provider =
            jmap::make_jmap_provider(*contracts::identity::LocalId::from_row_id(1), settings);
        auto info = rt.block_on(provider->connect(
            contracts::support::Credentials::password(g_user, g_password), *settings));
        if (!info)
            throw std::runtime_error("connect: " + info.error().message());
        auto folders = rt.block_on(provider->as_mail()->list_folders());
        if (!folders)
            throw std::runtime_error("list_folders: " + folders.error().message());
        for (const auto& f : *folders)
            if (f.name == g_folder_name)
                folder = f.remote;
        if (!folder)
            throw std::runtime_error("the benchmark folder is missing");
    }
};

// One message through the provider: import (upload, Email/import, the provider's read-back),
// then fetch_raw.
bool provider_one(ProviderSide& side, const std::string& raw) {
    auto* mail = side.provider->as_mail();
    cp::ImportRequest request;
    request.raw.assign(raw.begin(), raw.end());
    // Taken over the same bytes as `request.raw`. The copy and the digest both fall inside the
    // provider's measured time, as the bare loop needs neither.
    request.fingerprint = contracts::support::sha256(raw);
    request.meta.received_at =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Matches the "$seen" keyword that Bare::one sets, so both loops store messages in the same
    // state.
    request.meta.flags.seen = true;
    auto receipt = side.rt.block_on(mail->import_message(*side.folder, std::move(request)));
    if (!receipt) {
        std::fprintf(stderr, "import: %s\n", receipt.error().message().c_str());
        return false;
    }
    auto back = side.rt.block_on(mail->fetch_raw(receipt->remote()));
    // False when the fetch failed or the length differs; only the length is compared, as in
    // Bare::one.
    return back && back->size() == raw.size();
}

// ---- bare libcurl ----

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    // libcurl may deliver one response in several pieces, hence append. Returning anything but the
    // full byte count would make it abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Everything that stays the same between messages (account, URLs, folder id) is fetched in the
// constructor, which leaves one() with just the per-message requests. Requests go through
// perform(), so one object serves one transfer at a time.
class Bare {
  public:
    // Reads the session document, then searches the mailboxes for the benchmark folder. `folder_`
    // stays empty when the folder does not exist yet, as for the object main uses to create it;
    // one() needs it filled.
    Bare() : curl_(curl_easy_init()) {
        std::string session = get(g_env.at("JMAP_SESSION_URL"));
        auto doc = contracts::json::parse_value(session).value();
        account_ = doc.at("primaryAccounts").at("urn:ietf:params:jmap:mail").get<std::string>();
        const std::string base = origin(g_env.at("JMAP_SESSION_URL"));
        api_ = absolute(base, doc.at("apiUrl").get<std::string>());
        upload_ = absolute(base, doc.at("uploadUrl").get<std::string>());
        // The account is fixed, so the upload URL is completed here. `download_` keeps its
        // placeholders because the blob id changes with each message.
        replace(upload_, "{accountId}", account_);
        download_ = absolute(base, doc.at("downloadUrl").get<std::string>());
        // Null "ids" asks for all mailboxes of the account.
        auto boxes = call(R"(["Mailbox/get",{"accountId":")" + account_ + R"(","ids":null},"b"])");
        for (const auto& b : boxes.at("list"))
            if (b.at("name").get<std::string>() == g_folder_name)
                folder_ = b.at("id").get<std::string>();
    }
    ~Bare() { curl_easy_cleanup(curl_); }

    // The provider's requests for one message: upload, import, Email/get and download of the
    // stored copy, then Email/get and download again for the read.
    bool one(const std::string& raw) {
        auto blob = contracts::json::parse_value(post(upload_, raw, "message/rfc822")).value();
        const std::string blob_id = blob.at("blobId").get<std::string>();
        // Doubled braces are fmt's escape for literal ones. "qm" is a creation id chosen here,
        // under which the answer lists the new message.
        auto created = call(fmt::format(
            R"(["Email/import",{{"accountId":"{}","emails":{{"qm":{{"blobId":"{}","mailboxIds":{{"{}":true}},"keywords":{{"$seen":true}}}}}}}},"i"])",
            account_, blob_id, folder_));
        const std::string id = created.at("created").at("qm").at("id").get<std::string>();
        // The first pass stands for the provider's read-back, the second for fetch_raw: upload,
        // import and two passes of two requests make six.
        for (int pass = 0; pass < 2; ++pass) {
            auto got = call(fmt::format(
                R"(["Email/get",{{"accountId":"{}","ids":["{}"],"properties":["id","blobId","size","mailboxIds","keywords","receivedAt"]}},"g"])",
                account_, id));
            std::string url = download_;
            replace(url, "{accountId}", account_);
            // The blob id comes from Email/get, not from the upload, so the download reads the
            // stored message.
            replace(url, "{blobId}", got.at("list").at(0).at("blobId").get<std::string>());
            replace(url, "{name}", "message.eml");
            replace(url, "{type}", "message/rfc822");
            if (get(url).size() != raw.size())
                return false;
        }
        return true;
    }

    std::string make_folder(const std::string& name) {
        // Null "parentId" puts the folder at the top level; "f" is the creation id the new mailbox
        // id is read back under.
        auto made = call(fmt::format(
            R"(["Mailbox/set",{{"accountId":"{}","create":{{"f":{{"name":"{}","parentId":null}}}}}},"m"])",
            account_, name));
        return made.at("created").at("f").at("id").get<std::string>();
    }
    void remove_folder(const std::string& id) {
        // Without "onDestroyRemoveEmails" the server refuses to destroy a mailbox that still holds
        // messages.
        call(fmt::format(
            R"(["Mailbox/set",{{"accountId":"{}","destroy":["{}"],"onDestroyRemoveEmails":true}},"m"])",
            account_, id));
    }

  private:
    // Searches from the start after every substitution, so `with` must not contain `what`, or the
    // loop would not end.
    static void replace(std::string& s, const std::string& what, const std::string& with) {
        for (std::size_t at; (at = s.find(what)) != std::string::npos;)
            s.replace(at, what.size(), with);
    }
    static std::string origin(const std::string& url) {
        return url.substr(0, url.find('/', url.find("://") + 3));
    }
    // The session document may give relative URLs: "/jmap/api" gets the origin put in front, one
    // starting with "http" stays as it is.
    static std::string absolute(const std::string& base, const std::string& url) {
        return url.starts_with("http") ? url : base + url;
    }

    // A GET when `body` is null, otherwise a POST with `type` as its content type. Returns the
    // response body and throws on a transport error or a status outside 2xx.
    std::string perform(const std::string& url, const std::string* body, const char* type) {
        std::string out;
        // Clears the options of the previous request but keeps open connections, so keep-alive
        // survives. Every option therefore has to be set again below.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl_, CURLOPT_USERNAME, g_user.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, g_password.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, g_env.at("CA_FILE").c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out);
        curl_slist* headers = nullptr;
        if (body != nullptr) {
            headers = curl_slist_append(headers, fmt::format("Content-Type: {}", type).c_str());
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
            // libcurl does not copy this buffer, so the body must live until the transfer ends.
            // The explicit size keeps a zero byte in the data from cutting it short.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        const CURLcode rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // The list must last through the transfer, and is freed before the check below so that the
        // throwing path releases it too.
        curl_slist_free_all(headers);
        // Redirects are not followed by default, so a 302 (302 / 100 = 3) counts as a failure.
        if (rc != CURLE_OK || status / 100 != 2)
            throw std::runtime_error(
                fmt::format("{}: curl {} HTTP {}", url, static_cast<int>(rc), status));
        return out;
    }
    std::string get(const std::string& url) { return perform(url, nullptr, nullptr); }
    std::string post(const std::string& url, const std::string& body, const char* type) {
        return perform(url, &body, type);
    }
    Json call(const std::string& method_call) {
        const std::string body =
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":[)" +
            method_call + "]}";
        auto answer = contracts::json::parse_value(post(api_, body, "application/json")).value();
        // Each method response is an array of name, arguments and call id; index 1 picks the
        // arguments of the only call sent.
        return answer.at("methodResponses").at(0).at(1);
    }

    CURL* curl_;
    std::string account_, api_, upload_, download_, folder_;
};

struct Figures {
    double provider = 0;  // messages per second
    double bare = 0;
};
// Keyed by the size label and printed by main after the runs, in key order: "large" before
// "small".
std::map<std::string, Figures> g_figures;

// Both loops in the same run, taking turns every kBatch messages, so that a server whose load
// changes during the run weighs on both alike.
void import_and_read(benchmark::State& state, const char* size, std::size_t body, int count) {
    // Gives 80 turns for 2000 messages and 8 for 200.
    constexpr int kBatch = 25;
    for (auto _ : state) {
        // Both sides are set up before the first clock reading, so connecting and folder lookup
        // count in neither rate.
        ProviderSide side;
        Bare bare;
        std::chrono::duration<double> provider_time{0};
        std::chrono::duration<double> bare_time{0};
        for (int start = 0; start < count; start += kBatch) {
            // Shortens the last turn when `count` is not a multiple of kBatch: 60 messages run as
            // 25, 25 and 10.
            const int end = std::min(count, start + kBatch);
            auto t0 = std::chrono::steady_clock::now();
            for (int n = start; n < end; ++n)
                if (!provider_one(side, message(std::string(size) + "-provider", n, body))) {
                    // Leaves before the figures are stored, so a failed size gets no summary line
                    // from main.
                    state.SkipWithError("provider import or read-back failed");
                    return;
                }
            // Ends the provider's turn and starts the bare one. Building the messages is timed on
            // both sides alike.
            auto t1 = std::chrono::steady_clock::now();
            for (int n = start; n < end; ++n)
                if (!bare.one(message(std::string(size) + "-bare", n, body))) {
                    state.SkipWithError("bare read-back failed");
                    return;
                }
            auto t2 = std::chrono::steady_clock::now();
            provider_time += t1 - t0;
            bare_time += t2 - t1;
        }
        // Messages per second: 2000 in 50 s is 40. Against a bare rate of 50 the ratio is 0.8;
        // below 1 means the provider is slower.
        Figures f{count / provider_time.count(), count / bare_time.count()};
        g_figures[size] = f;
        state.counters["provider_msgs_per_s"] = f.provider;
        state.counters["bare_msgs_per_s"] = f.bare;
        state.counters["ratio"] = f.provider / f.bare;
    }
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without '=' are skipped, a
// repeated key keeps its last value, and an unreadable file gives an empty map, which main
// reports.
std::map<std::string, std::string> read_env(const std::filesystem::path& path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

}  // namespace

// One iteration already handles all messages, so the library must not repeat it. The time it
// reports covers set-up and both loops; the counters hold the separate rates.
BENCHMARK_CAPTURE(import_and_read, small, "small", 200, kSmall)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(import_and_read, large, "large", kLargeBody, kLarge)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    const char* peers = std::getenv("QUILLMERE_PEERS_DIR");
    if (peers == nullptr) {
        std::fputs("set QUILLMERE_PEERS_DIR to the directory of a running cyrus peer\n", stderr);
        return 2;
    }
    g_env = read_env(std::filesystem::path(peers) / "cyrus" / "peer.env");
    if (g_env.empty()) {
        std::fputs("no cyrus/peer.env under QUILLMERE_PEERS_DIR\n", stderr);
        return 2;
    }
    const char* user = std::getenv("QUILLMERE_BENCH_USER");
    std::string upper = user != nullptr ? user : "bob";
    // Upper case matches the key names: "bob" selects BOB_USER and BOB_PASS. The unsigned char
    // cast is needed because toupper is undefined for negative values.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    g_user = g_env.at(upper + "_USER");
    g_password = g_env.at(upper + "_PASS");
    ::setenv("SSL_CERT_FILE", g_env.at("CA_FILE").c_str(), 1);
    // Must come before the first easy handle, which the Bare below creates.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Process id and time give each run its own folder. The name has to be set before any Bare or
    // ProviderSide searches for it.
    g_folder_name = fmt::format("qm-bench-{}-{}", ::getpid(), ::time(nullptr));
    std::string folder_id;
    try {
        Bare admin;
        folder_id = admin.make_folder(g_folder_name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "setting up the benchmark folder failed: %s\n", e.what());
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [size, f] : g_figures)
        std::printf("%s messages: provider %.2f msgs/s, bare libcurl %.2f msgs/s, ratio %.3f\n",
                    size.c_str(), f.provider, f.bare, f.provider / f.bare);
    try {
        // A fresh object, as the first one ended with its try block. A failure here is only
        // printed, since the figures are already out.
        Bare admin;
        admin.remove_folder(folder_id);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "removing the benchmark folder failed: %s\n", e.what());
    }

    return 0;
}
