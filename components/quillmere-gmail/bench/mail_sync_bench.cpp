// Two figures of the Gmail mail synchronization, by hand in a Release build:
//  1. the message reader (gmail::mail::parse_message_resource) over metadata resources recorded
//     from the scripted Google service, beside mime::parse_message of the same header blocks;
//  2. one synchronize call over a history of 10,000 label changes (on 1,000 Inbox messages: the
//     profile, every history page and one metadata read per changed message) beside a bare loop
//     in the same program that sends the same GETs with the same HTTP client and parses each
//     answer's JSON, nothing more.
// The pacer's clock never waits (the figure is the code's, not Google's quota) and the
// service's per-minute quota is out of reach. Prints rates and the ratios.
//
//   quillmere-gmail-mail-sync-bench [messages] [changes] [rounds]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "bench_provider.hpp"
#include "google_fixture.hpp"
#include "quillmere/gmail/labels.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/mail.hpp"
#include "quillmere/gmail/messages.hpp"
#include "quillmere/gmail/sync.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace {

using namespace quillmere;
using Json = contracts::json::Value;
using contracts::identity::RemoteRef;
using gmail::ProviderResult;
using gmail::ProviderTask;

// Time that jumps to every instant waited for.
class NoWaitClock final : public gmail::PacerClock {
  public:
    time_point now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    // Returns at once after moving the time forward, so a pause the pacer asks for adds nothing to
    // the measured seconds. The comparison keeps an earlier instant from setting the clock back.
    runtime::Task<void> wait_until(time_point when) override {
        std::lock_guard guard(mutex_);
        if (when > now_)
            now_ = when;
        co_return;
    }

  private:
    mutable std::mutex mutex_;
    time_point now_ = std::chrono::steady_clock::now();
};

// The bare loop turns each name into one metadataHeaders parameter. If the headers the provider
// asks for change, this list has to follow, or the two sides no longer fetch the same data and
// their ratio loses its meaning.
constexpr const char* kHeaders[] = {
    "From", "Reply-To",   "To",          "Cc",         "Bcc",          "Subject",
    "Date", "Message-ID", "In-Reply-To", "References", "Content-Type", "Content-Disposition"};

// Every message has an encoded subject, several recipients and two references, so the parsers have
// decoding and list splitting to do. Dates fall by one second per message: i = 0 has 1765792800000
// and i = 1 has 1765792799000, which makes index 0 the newest.
Json seeded_mailbox(int messages) {
    Json list = Json::array();
    for (int i = 0; i < messages; ++i) {
        // star_flips and the metadata reads in main rebuild ids with this same formula, so a
        // change here must be made there too.
        const std::string id = fmt::format("{:016x}", 0x18d0000000000000ULL + i);
        const std::string eml = fmt::format(
            "From: \"Sender {0}\" <sender{0}@example.org>\r\nTo: Reader <reader@example.net>, "
            "team@example.net\r\nCc: c{0}@example.org\r\nSubject: "
            "=?UTF-8?Q?Bericht_nummer_{0}?=\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <{1}@example.org>\r\n"
            "References: <a{0}@example.org> <b{0}@example.org>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nBody {0}\r\n",
            i, id);
        list.push_back(Json{{"id", id},
                            {"threadId", id},
                            {"labelIds", Json::array({"INBOX", "Label_1"})},
                            {"internalDate", std::to_string(1'765'792'800'000LL - i * 1000LL)},
                            {"eml", eml}});
    }
    return Json{{"labels", Json::array({Json{{"id", "Label_1"}, {"name", "Projekt"}}})},
                {"messages", std::move(list)},
                {"quota_per_minute", 1'000'000'000}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The coroutine owns its URL, while the client is a reference and must outlive the request. Any
// failure throws, and the exception reaches main through the awaiting coroutine, so a failed
// request cannot pass as a fast one.
runtime::Task<Json> bare_get(net::HttpClient& client, std::string url) {
    net::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer bench-token"});
    auto response = co_await client.send(std::move(request));
    if (!response || response->status != 200)
        throw std::runtime_error("bare GET failed");
    auto value = contracts::json::parse_value(response->body);
    if (!value)
        throw std::runtime_error("bare GET: bad JSON");
    co_return std::move(*value);
}

// The same GETs one synchronize call of a history cycle sends.
runtime::Task<std::size_t> bare_history_cycle(net::HttpClient& client, std::string base,
                                              std::string since) {
    // The profile's answer is not used here; it is fetched because a synchronize call asks for it
    // too, and the bare side must carry the same request.
    std::string profile = base + "profile";
    co_await bare_get(client, std::move(profile));
    // A set, because one message can appear in many records: 10,000 changes over 1,000 messages
    // leave 1,000 ids, and so 1,000 metadata reads.
    std::set<std::string> changed;
    std::string token;
    for (;;) {
        // Every page repeats the same startHistoryId; only the page token moves the listing on. At
        // 500 records a page, 10,000 records need at least 20 requests.
        std::string url = base + "history?startHistoryId=" + since + "&maxResults=500" +
                          (token.empty() ? "" : "&pageToken=" + token);
        Json page = co_await bare_get(client, std::move(url));
        for (const Json& record : page["history"])
            for (const Json& message : record["messages"])
                changed.insert(message["id"].get<std::string>());
        // The last page is the one without a next token, so a full page alone does not end the
        // loop.
        if (!page.contains("nextPageToken"))
            break;
        token = page["nextPageToken"].get<std::string>();
    }
    // Built once and appended to every message URL, so the loop below does not pay for formatting
    // the same text again.
    std::string query = "?format=metadata";
    for (const char* header : kHeaders)
        query += fmt::format("&metadataHeaders={}", header);
    for (const std::string& id : changed) {
        std::string url = base + "messages/" + id + query;
        co_await bare_get(client, std::move(url));
    }
    // main compares this count with the number of envelopes synchronize returned.
    co_return changed.size();
}

// Every recorded resource through the reader, on the runtime (one hop for the whole pass).
runtime::Task<bool> read_all(const gmail::GmailProvider& provider,
                             const std::vector<Json>& recorded, RemoteRef folder) {
    // Awaits one resource after another and stops at the first that fails; main turns the false
    // into an exception. The provider and the recorded resources are references, so both must live
    // until the pass is done.
    for (const Json& resource : recorded) {
        if (!co_await gmail::mail::parse_message_resource(provider, resource, folder))
            co_return false;
    }
    co_return true;
}

// Changes made elsewhere: each flips the star of one message, so every one is a record.
Json star_flips(int messages, int changes, int round) {
    Json out = Json::array();
    for (int k = 0; k < changes; ++k) {
        const int i = k % messages;
        // Numbers the changes across all rounds and switches direction after each full pass over
        // the mailbox. With 1,000 messages and 10,000 changes, k = 0 to 999 add the star, 1,000 to
        // 1,999 remove it, and 9,000 to 9,999 remove it again. Round 1 starts at pass 10, which is
        // even, and adds. Messages are seeded without a star, so the first pass has to add.
        const bool add = ((round * changes + k) / messages) % 2 == 0;
        out.push_back(Json{{"relabel", fmt::format("{:016x}", 0x18d0000000000000ULL + i)},
                           {add ? "add" : "remove", Json::array({"STARRED"})}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    gmail::testing::GoogleFixture fixture;
    net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
    runtime::Runtime rt;
    fixture.scenario(rt, seeded_mailbox(messages));
    const std::string& o = fixture.origin();
    gmail::GmailOptions options{.origins = {o, o, o, o}, .clock = std::make_shared<NoWaitClock>()};
    auto provider = gmail::GmailProvider::create(
                        rt.executor(), contracts::identity::LocalId::from_row_id(1).value(),
                        std::make_shared<gmail::bench::FixedToken>(),
                        std::make_shared<gmail::bench::MemoryState>(), options)
                        .value();
    const RemoteRef inbox{provider->account_id(), "INBOX", {}};
    // The labels are loaded once up front, outside every timed section.
    if (!rt.block_on(gmail::mail::load_labels(*provider)))
        throw std::runtime_error("labels");

    // ---- 1: the reader ----
    std::vector<Json> recorded;
    std::vector<std::string> blocks;
    // All resources are fetched before any clock starts, so the reader's figure contains no
    // network time.
    for (int i = 0; i < messages; ++i) {
        auto resource = rt.block_on(gmail::mail::fetch_metadata(
            *provider, fmt::format("{:016x}", 0x18d0000000000000ULL + i), "metadata"));
        if (!resource)
            throw std::runtime_error("metadata read failed");
        // The header block must be taken before the next line moves the resource away.
        blocks.push_back(gmail::mail::header_block(*resource).value());
        recorded.push_back(std::move(*resource));
    }
    const int parse_rounds = 20;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < parse_rounds; ++r) {
        // One block_on per pass spreads the cost of entering the runtime over all messages; one
        // per message would add that cost to every read.
        if (!rt.block_on(read_all(*provider, recorded, inbox)))
            throw std::runtime_error("reader failed");
    }
    const double reader_seconds = seconds_since(start);
    // One record is reused for every parse, so the loop does not construct a new one each time.
    contracts::model::MessageMeta meta;
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < parse_rounds; ++r) {
        for (const std::string& block : blocks) {
            // The span only views the string's bytes, without a copy, so the block has to stay
            // alive during the call; blocks is not changed while the loop runs.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
            if (!mime::parse_message(std::span(bytes, block.size()), inbox, meta))
                throw std::runtime_error("mime parse failed");
        }
    }
    const double mime_seconds = seconds_since(start);
    const double reads = static_cast<double>(messages) * parse_rounds;
    // The ratio is the reader's rate over the plain parser's, written as inverse times: 2 s for
    // the reader and 1 s for the parser give 0.50, so a value below 1 means the reader is slower.
    std::printf(
        "reader: %.0f resources/s, mime::parse_message of the header blocks %.0f/s, "
        "ratio %.2f\n",
        reads / reader_seconds, reads / mime_seconds, mime_seconds / reader_seconds);

    // ---- 2: a history cycle ----
    const auto now = [] {
        return std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
            std::chrono::system_clock::now());
    };
    std::optional<std::string> token;
    // Brings the Inbox to a finished baseline before anything is timed. The first call has no
    // token, and each later one continues from the checkpoint just returned. The loop ends when
    // the stored checkpoint is no longer scanning, so the timed calls do not include the initial
    // scan.
    do {
        auto page = rt.block_on(gmail::mail::synchronize(
            *provider, inbox, token, std::nullopt, contracts::model::SyncWindow::all(), now()));
        if (!page)
            throw std::runtime_error("baseline failed: " + page.error().message());
        token = page->checkpoint;
        auto kept = rt.block_on(gmail::lib::load_checkpoint(*provider, "mail:INBOX", token));
        if (!gmail::mail::read_checkpoint(**kept)->scanning)
            break;
    } while (true);
    net::HttpClient client(rt.executor());
    const std::string base = o + "/gmail/v1/users/me/";
    double sync_seconds = 0;
    double bare_seconds = 0;
    std::size_t reported = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string profile = base + "profile";
        // The history id is read before the changes are made, so the bare loop's listing starts
        // just ahead of this round's changes. Read afterwards, it would leave them out.
        const std::string since =
            rt.block_on(bare_get(client, std::move(profile)))["historyId"].get<std::string>();
        // Making the changes is the service's work and happens before the clock starts.
        fixture.change(rt, star_flips(messages, changes, round));
        start = std::chrono::steady_clock::now();
        auto page = rt.block_on(gmail::mail::synchronize(
            *provider, inbox, token, std::nullopt, contracts::model::SyncWindow::all(), now()));
        sync_seconds += seconds_since(start);
        if (!page)
            throw std::runtime_error("history cycle failed: " + page.error().message());
        // The next round continues from here, so each synchronize call has one round of changes to
        // report.
        token = page->checkpoint;
        reported += page->envelopes.size();
        start = std::chrono::steady_clock::now();
        const std::size_t read = rt.block_on(bare_history_cycle(client, base, since));
        bare_seconds += seconds_since(start);
        // Compares counts, not ids: with the defaults both sides should reach 1,000 messages. A
        // difference means they did unequal work, and the ratio would say nothing.
        if (read != page->envelopes.size())
            throw std::runtime_error("the bare loop read other messages");
    }
    // Seconds are shown per round but rates use the totals: 10,000 changes in 3 rounds over 6 s
    // are 2.00 s and 5,000 changes/s. The ratio is bare time over synchronize time, so 0.50 means
    // synchronize took twice as long.
    std::printf(
        "history of %d changes on %d messages x %d rounds: synchronize %.2f s "
        "(%.0f changes/s, %zu headers), bare loop %.2f s (%.0f changes/s), ratio %.2f\n",
        changes, messages, rounds, sync_seconds / rounds, changes * rounds / sync_seconds,
        reported / rounds, bare_seconds / rounds, changes * rounds / bare_seconds,
        bare_seconds / sync_seconds);
    rt.shutdown();
    return 0;
}
