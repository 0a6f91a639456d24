// Local moves of 256 messages, one at a time, in accounts of 10,000 and 100,000 messages: the
// cost of a move should follow the folders it touches, not the account. Prints the time per
// move at each size, their growth, and what one account-wide recount costs at each size.
// Run by hand in a Release build; never fails on time.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace qs = quillmere::store;
using Clock = std::chrono::steady_clock;

namespace {

// Both the divisor of the per-move time and the count expected in the target folder at the end. It
// must not exceed the smallest size given to measure, or fewer ids are collected than the final
// check demands.
constexpr int kMoves = 256;
// Messages per write transaction while filling: 10,000 messages take 20 transactions, 100,000 take
// 200.
constexpr int kBatch = 500;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Being noreturn, it lets callers dereference a result straight after the check. The abort runs no
// destructors, so a failed run leaves its temporary directory behind.
[[noreturn]] void fail(const char* what, const qs::StoreError& error) {
    std::fprintf(stderr, "%s failed: %s\n", what, error.debug_text().c_str());
    std::abort();
}

// Owns the open store but not the directory on disk, which measure deletes itself. `ids` holds the
// first kMoves messages in insertion order, all of them in the inbox.
struct Account {
    std::filesystem::path dir;
    qs::Store store;
    std::int64_t account = 0;
    std::int64_t inbox = 0;
    std::int64_t target = 0;
    std::vector<std::int64_t> ids;
};

Account fill(int messages) {
    // mkdtemp replaces the trailing XXXXXX in place, so from here on `tmpl` is the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-move-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    auto store = qs::Store::open(tmpl);
    if (!store)
        fail("open", store.error());
    auto account = qs::accounts::ensure_local_account(*store, {});
    if (!account)
        fail("account", account.error());
    // Only the account id comes back from the creation, so the inbox is looked up by its role.
    auto inbox = store->reader()->connection().query_one<std::int64_t>(
        "SELECT id FROM folders WHERE account_id=?1 AND role='inbox'", *account);
    if (!inbox)
        std::abort();
    auto target = qs::folders::create_folder(*store, *account, std::nullopt, "Target");
    if (!target)
        fail("create_folder", target.error());
    // The store is moved from here, so all later work has to go through `a.store`.
    Account a{tmpl, std::move(*store), *account, *inbox, target->id.value(), {}};

    const std::string text =
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: move\r\n"
        "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nhello\r\n";
    quillmere::contracts::model::MessageMeta meta;
    // Parsed once and shared by every message: the header is the same for all, and parsing 100,000
    // times would only slow the untimed fill.
    auto summary = quillmere::mime::parse_message(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        qs::RemoteRef{qs::LocalId::from_row_id(1).value(), "f", {}}, meta);
    if (!summary)
        std::abort();
    for (int from = 0; from < messages; from += kBatch) {
        auto done =
            qs::write_transaction(a.store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<void> {
                for (int i = from; i < from + kBatch && i < messages; ++i) {
                    qs::MessageImport import;
                    // The number at the end gives each message its own bytes, hence its own
                    // fingerprint and its own blobs row; message 7 ends in "hello", a line break
                    // and "7".
                    const std::string mime = text + std::to_string(i);
                    import.mime.assign(mime.begin(), mime.end());
                    import.fingerprint = quillmere::contracts::support::sha256(import.mime);
                    import.meta.received_at = qs::UtcTime{std::chrono::seconds {
                        1'700'000'000 + i
                    }};
                    // Writes just the row, with the MIME length as both size and stored_size. The
                    // refcount starts at 1 for the single message inserted next in the same
                    // transaction.
                    auto blob = qs::sql::execute(c,
                                                 "INSERT INTO blobs(hash,size,stored_size,"
                                                 "refcount,created_at) VALUES(?1,?2,?2,1,0)",
                                                 qs::sqlite::ByteView(import.fingerprint),
                                                 static_cast<std::int64_t>(mime.size()));
                    if (!blob)
                        return std::unexpected(blob.error());
                    auto document = qs::SearchDocument::build(summary->header, "hello");
                    auto id = qs::messages::insert_message(c, a.inbox, a.account, import, *summary,
                                                           document, std::nullopt);
                    if (!id)
                        return std::unexpected(id.error());
                    // `i` runs on across batches, so with 256 moves and batches of 500 all ids
                    // come from the first batch.
                    if (i < kMoves)
                        a.ids.push_back(id->value());
                }
                return {};
            });
        if (!done)
            fail("insert", done.error());
    }
    return a;
}

struct Figures {
    double per_move = 0;
    double account_recount = 0;
};

// Filling stays outside both timings. The moves come first, then the recount, then the check that
// the moves landed.
Figures measure(int messages) {
    auto a = fill(messages);
    Figures f;
    const auto start = Clock::now();
    for (auto id : a.ids) {
        // One id per call, so that each move pays its full cost instead of sharing it with a
        // batch.
        const std::int64_t one[] = {id};
        if (auto r = qs::messages::move_local_messages(a.store, one, a.target); !r)
            fail("move", r.error());
    }
    f.per_move = seconds_since(start) / kMoves;
    // Checked out after the moves are timed and before the second clock starts, so waiting for the
    // writer counts in neither figure.
    auto w = a.store.writer();
    const auto recount = Clock::now();
    if (auto r = qs::folders::recount_account_folders(w->connection(), a.account); !r)
        fail("recount", r.error());
    f.account_recount = seconds_since(recount);
    // The target folder began empty, so after the recount it must hold exactly 256 messages;
    // otherwise the timings describe moves that did not happen.
    auto moved = w->connection().query_one<std::int64_t>(
        "SELECT total_count FROM folders WHERE id=?1", a.target);
    if (!moved || *moved != kMoves)
        std::abort();
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed clean-up does not
    // lose the figures.
    std::filesystem::remove_all(a.dir, ec);
    return f;
}

}  // namespace

int main() {
    const Figures small = measure(10000);
    const Figures large = measure(100000);
    // Growth near 1 means the cost does not depend on the account size; growth near 10 would mean
    // it rises in step with the messages.
    std::printf("move of one message, 10,000 messages: %.2f ms; 100,000: %.2f ms; growth %.2fx\n",
                small.per_move * 1e3, large.per_move * 1e3, large.per_move / small.per_move);
    // Each recount figure is a single reading, not a mean, so expect more noise here than in the
    // move times.
    std::printf("one account recount, 10,000 messages: %.1f ms; 100,000: %.1f ms\n",
                small.account_recount * 1e3, large.account_recount * 1e3);
    return 0;
}
