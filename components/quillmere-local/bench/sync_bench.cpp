// sync_messages of a 10,000-message Local Folders folder (first call, then an unchanged second
// call with the cursor) beside a bare loop of the same store reads and writes: the listing's
// pages and one snapshot row read and written. Prints the figures in CPU seconds and the ratios
// (bare time / provider time); never fails on time. Run by hand in a Release build.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace qs = quillmere::store;
namespace ql = quillmere::local;
// Process CPU time (all threads): on a loaded machine the wait for a processor counts against
// neither side, while the store's own work and waits for its files do.
struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now() {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
};

namespace {

constexpr int kMessages = 10000;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void fill(const qs::Store& store, std::int64_t account, std::int64_t folder) {
    auto done =
        qs::write_transaction(store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<void> {
            for (int i = 0; i < kMessages; ++i) {
                const std::string text =
                    "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: message " +
                    std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) +
                    "@example.test>\r\n\r\nBody " + std::to_string(i) + "\r\n";
                const qs::MessageImport message{
                    .meta = {.received_at = qs::UtcTime{std::chrono::seconds{1'700'000'000 + i}}},
                    .mime = {text.begin(), text.end()},
                    .fingerprint = quillmere::contracts::support::sha256(text)};
                auto parsed = quillmere::mime::parse_message(
                    message.mime, qs::RemoteRef{qs::LocalId::from_row_id(account).value(), "inbox"},
                    message.meta);
                if (!parsed)
                    die("parse failed");
                if (auto r = qs::blobs::retain_blob(c, message.fingerprint, message.mime.size());
                    !r)
                    return std::unexpected(r.error());
                const auto document = qs::SearchDocument::build(parsed->header, parsed->body_text);
                auto id = qs::messages::insert_message(c, folder, account, message, *parsed,
                                                       document, std::nullopt);
                if (!id)
                    return std::unexpected(id.error());
            }
            return {};
        });
    if (!done)
        die("fill failed");
}

// The same store work without the provider: every page of the folder inside one read
// transaction, then one snapshot row read and one written.
double bare_listing(const qs::Store& store, std::int64_t folder, const std::string& snapshot) {
    const auto start = Clock::now();
    {
        auto reader = store.reader();
        auto& c = reader->connection();
        auto transaction = qs::sqlite::Transaction::begin(c);
        std::size_t read = 0;
        std::uint32_t total = 0;
        do {
            auto page = qs::messages::list_messages_page(c, folder, std::nullopt,
                                                         static_cast<std::uint32_t>(read), 500);
            if (!page)
                die("page failed");
            total = page->total;
            if (page->messages.empty())
                break;
            read += page->messages.size();
        } while (read < total);
        (void)transaction->commit();
    }
    auto written = qs::write_transaction(store, [&](qs::sqlite::Connection& c) {
        auto old = qs::sql::query_optional(c, "SELECT value_json FROM settings WHERE key=?1",
                                           qs::sql::columns<std::string>,
                                           std::string_view("bench-bare:old"));
        if (!old)
            return qs::StoreResult<void>(std::unexpect, old.error());
        auto r = qs::sql::execute(c,
                                  "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON "
                                  "CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
                                  std::string_view("bench-bare:old"), snapshot);
        if (!r)
            return qs::StoreResult<void>(std::unexpect, r.error());
        return qs::StoreResult<void>{};
    });
    if (!written)
        die("snapshot write failed");
    return seconds_since(start);
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-local-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        die("mkdtemp failed");
    const std::filesystem::path dir = tmpl;
    {
        quillmere::runtime::Runtime runtime;
        auto store = qs::Store::open(dir);
        if (!store)
            die("open failed");
        auto provider = ql::LocalProvider::open(*store, runtime.blocking());
        if (!provider)
            die("provider open failed");
        const auto account = (*provider)->account_id();
        auto folder = store->reader()->connection().query_one<std::int64_t>(
            "SELECT id FROM folders WHERE account_id=?1 AND role='inbox'", account.value());
        if (!folder)
            die("no inbox");
        fill(*store, account.value(), *folder);

        // One untimed pass first, so neither side pays for a cold page cache.
        (void)bare_listing(*store, *folder, "{}");

        const qs::RemoteRef inbox{account, "inbox"};
        const auto window = quillmere::contracts::model::SyncWindow::all();
        auto start = Clock::now();
        auto first = runtime.block_on((*provider)->sync_messages(inbox, std::nullopt, window));
        const double first_s = seconds_since(start);
        if (!first || first->envelopes.size() != kMessages)
            die("first listing failed");
        auto snapshot = store->reader()->connection().query_one<std::string>(
            "SELECT value_json FROM settings WHERE key=?1",
            "local-mail-" + std::to_string(*folder) + ":" + first->checkpoint);
        if (!snapshot)
            die("no snapshot");
        const double bare_first = bare_listing(*store, *folder, *snapshot);

        // The unchanged call, interleaved with the bare loop; the fastest of three each, since
        // the machine's load moves single figures.
        double second_s = 1e9;
        double bare_second = 1e9;
        for (int round = 0; round < 3; ++round) {
            start = Clock::now();
            auto second =
                runtime.block_on((*provider)->sync_messages(inbox, first->checkpoint, window));
            second_s = std::min(second_s, seconds_since(start));
            if (!second || !second->envelopes.empty())
                die("second listing failed");
            bare_second = std::min(bare_second, bare_listing(*store, *folder, *snapshot));
        }

        std::printf("sync_messages, %d messages\n", kMessages);
        std::printf("  first call:      provider %.3f s, bare %.3f s, ratio %.2f\n", first_s,
                    bare_first, bare_first / first_s);
        std::printf("  unchanged call:  provider %.3f s, bare %.3f s, ratio %.2f (best of 3)\n",
                    second_s, bare_second, bare_second / second_s);
        runtime.shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
