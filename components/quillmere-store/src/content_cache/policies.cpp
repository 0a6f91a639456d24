/*
 * Reports cache usage, works out how far back an account downloads mail, and removes messages that
 * fall outside that period. Pruning goes page by page: prune_outside_window handles one page per
 * call in its own write transaction and hands back the id from which the caller continues. It
 * deletes whole messages, whereas eviction drops only their bodies. defer_body stores the space a
 * body needs, and next_body_batch reads that value to leave the message out until enough is free.
 */
#include <fmt/format.h>

#include <limits>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

// Describes the JSON form of the saved policy that mail_download_policy reads back from the
// settings table.
template <>
struct quillmere::contracts::json::Codec<quillmere::store::content_cache::MailDownloadPolicy> {
    using T = quillmere::store::content_cache::MailDownloadPolicy;
    static constexpr auto record = json::strict_record<T>(
        "MailDownloadPolicy", json::member("download_on_open", &T::download_on_open),
        json::member("window", &T::window));
};

namespace quillmere::store::content_cache {

namespace {

using contracts::json::UtcTime;

// Reads the budget and the usage in one read transaction; `budget` picks the budget row.
StoreResult<std::optional<CacheStatus>> status_with(
    const Store& store, StoreResult<std::optional<std::int64_t>> (*budget)(sqlite::Connection&)) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    // A single transaction keeps limit and usage from coming out of two different states of the
    // database.
    auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Deferred);
    if (!transaction)
        return std::unexpected(StoreError::sql(transaction.error()));
    auto limit = budget(c);
    if (!limit)
        return std::unexpected(limit.error());
    // An empty result means that no budget row exists, which callers treat differently from a
    // budget of zero.
    if (!*limit)
        return std::optional<CacheStatus>{};
    auto used = content_bytes_used(c);
    if (!used)
        return std::unexpected(used.error());
    return std::optional<CacheStatus>{
        CacheStatus{static_cast<std::uint64_t>(**limit), static_cast<std::uint64_t>(*used)}};
}

StoreError invalid_received_date() {
    return StoreError::invalid("Invalid received date");
}

// The sidecar's time when it has one, else the column's second.
StoreResult<UtcTime> precise_received(std::int64_t column, const std::optional<std::string>& text) {
    if (text) {
        // The column holds the bare text, so it is turned into a JSON string first, the form the
        // Rfc3339 codec reads.
        auto t = contracts::json::from_json_as<contracts::json::Rfc3339, UtcTime>(
            contracts::json::to_json(*text));
        if (!t)
            return std::unexpected(invalid_received_date());
        return *t;
    }
    auto t = lib::datetime_from_unix(column);
    if (!t)
        return std::unexpected(invalid_received_date());
    return UtcTime{*t};
}

struct Candidate {
    std::int64_t id = 0;
    std::int64_t received_at = 0;
    std::optional<std::string> precise;
};

}  // namespace

// Uses the device budget or, without one, the desktop budget. usage_and_budget looks at the device
// budget alone and stays empty on a desktop.
StoreResult<std::optional<CacheStatus>> cache_status(const Store& store) {
    return status_with(store, &cache_budget);
}

StoreResult<std::optional<CacheStatus>> usage_and_budget(const Store& store) {
    return status_with(store, &device_cache_budget);
}

// Records how many bytes must be free before this body is offered again. Without a budget there is
// nothing to wait for, so the call does nothing.
StoreResult<void> defer_body(const Store& store, contracts::identity::LocalId message_id,
                             std::uint64_t required_bytes) {
    auto status = cache_status(store);
    if (!status)
        return std::unexpected(status.error());
    if (!*status)
        return {};
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(writer.error());
    // Zero is stored as 1, because next_body_batch reads a missing row as 0 and lets it pass. With
    // no space free, 1 <= 0 is false and the message waits.
    const std::uint64_t required = required_bytes == 0 ? 1 : required_bytes;
    // The column is a signed 64-bit integer, and a larger value would turn negative in the cast
    // below and pass every size test.
    if (required > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(StoreError::invalid("Body size exceeds supported range"));
    // If the message is gone or its body has arrived meanwhile, the SELECT yields no row and the
    // call still succeeds. Deferring again replaces the earlier requirement.
    auto r =
        sql::execute(writer->connection(),
                     "INSERT INTO mobile_deferred_bodies(message_id,required_bytes) SELECT "
                     "id,?2 FROM messages WHERE id=?1 AND body_cached=0 ON "
                     "CONFLICT(message_id) DO UPDATE SET required_bytes=excluded.required_bytes",
                     message_id.value(), static_cast<std::int64_t>(required));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Pass an empty after for the first page and next_after for the following ones, as long as more is
// set.
StoreResult<PruneProgress> prune_outside_window(const Store& store, const MobilePlan& plan,
                                                std::optional<std::int64_t> after) {
    const std::int64_t account = plan.account_id.value();
    PruneProgress progress;
    std::vector<std::int64_t> removed;
    auto committed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // Checked inside the write transaction, so a plan made under an older policy fails before
        // it deletes anything, and the policy cannot change before the commit.
        if (auto r = check_mail_period(c, plan); !r)
            return r;
        // The column holds whole seconds, so the query takes the cutoff's own second as well and
        // the loop decides exactly. With a cutoff of 12:00:00.5, a message from 12:00:00.2 goes
        // and one from 12:00:00.7 stays, though both have the same column value.
        const auto cutoff_second =
            std::chrono::floor<std::chrono::seconds>(plan.cutoff).time_since_epoch().count();
        auto page = sql::query_all(
            c,
            "SELECT id,received_at,json_extract(sidecar_json,'$.received_at') FROM messages "
            "WHERE account_id=?1 AND received_at<=?2 AND id>?3 ORDER BY id LIMIT 500",
            sql::columns<std::int64_t, std::int64_t, std::optional<std::string>>, account,
            static_cast<std::int64_t>(cutoff_second), after.value_or(0));
        if (!page)
            return std::unexpected(page.error());
        // A full page suggests more rows, which holds only while kPrunePage equals the 500 in the
        // query. The next call starts after the last id read, not the last one deleted, so kept
        // messages are not read twice.
        progress.more = page->size() == kPrunePage;
        if (progress.more)
            progress.next_after = std::get<0>(page->back());
        for (const auto& [id, received_at, precise] : *page) {
            const Candidate candidate{id, received_at, precise};
            auto received = precise_received(candidate.received_at, candidate.precise);
            if (!received)
                return std::unexpected(received.error());
            // A message received exactly at the cutoff stays.
            if (!(*received < plan.cutoff))
                continue;
            auto pinned = is_pinned(c, candidate.id);
            if (!pinned)
                return std::unexpected(pinned.error());
            if (*pinned)
                continue;
            if (auto r = messages::delete_indexed_message(
                    c, candidate.id, "Missing original search terms for cache pruning");
                !r)
                return r;
            removed.push_back(candidate.id);
        }
        // One recount after the loop covers the whole page, and it commits together with the
        // deletions so that folder counts do not disagree with the messages.
        if (!removed.empty())
            return folders::recount_account_folders(c, account);
        return {};
    });
    if (!committed)
        return std::unexpected(committed.error());
    // The size must be read before the vector is moved into the published change.
    progress.removed = static_cast<std::uint32_t>(removed.size());
    if (!removed.empty()) {
        changes::publish(store, StoreChange{std::nullopt, std::move(removed), account,
                                            ChangeAction::Evicted, ChangeEntity::Message});
        // The deletions are already committed, so a failed collection is reported beside the
        // result instead of turning the call into an error.
        if (auto collected = blobs::collect_garbage(store); !collected)
            progress.garbage_error = std::move(collected.error());
    }
    return progress;
}

// Takes effect once per account. The insert adds a row only if the account exists and the key is
// new, and only then are the sync tokens cleared, so repeated calls do not reset the folders
// again.
StoreResult<void> set_all_headers_flag(const Store& store,
                                       contracts::identity::LocalId account_id) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto inserted = sql::execute(
            c,
            "INSERT OR IGNORE INTO settings(key,value_json) SELECT ?1,'true' FROM accounts "
            "WHERE id=?2",
            "internal.all_headers.v1." + account_id.to_string(), account_id.value());
        if (!inserted)
            return std::unexpected(inserted.error());
        if (*inserted == 1) {
            auto cleared = sql::execute(c, "UPDATE folders SET sync_token=NULL WHERE account_id=?1",
                                        account_id.value());
            if (!cleared)
                return std::unexpected(cleared.error());
        }
        return {};
    });
}

// Takes the first source that applies: the saved policy, then the account's days on a device with
// a policy row, then the sync window in the account settings. An account that is being removed
// counts as not found.
StoreResult<MailDownloadPolicy> mail_download_policy(const Store& store,
                                                     contracts::identity::LocalId account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    // The kind first: the Local account's settings are not in the server form.
    auto kind = sql::query_optional(c,
                                    "SELECT kind FROM accounts WHERE id=?1 AND NOT EXISTS(SELECT "
                                    "1 FROM settings WHERE key='internal.account_removal.'||?1)",
                                    sql::columns<std::string>, account_id.value());
    if (!kind)
        return std::unexpected(kind.error());
    if (!*kind)
        return std::unexpected(StoreError::not_found());
    if (**kind == "caldav" || **kind == "local")
        return std::unexpected(StoreError::invalid("This account has no mail download policy"));
    auto saved = sql::query_optional(c, "SELECT value_json FROM settings WHERE key=?1",
                                     sql::columns<std::string>,
                                     "internal.mail_download.v1." + account_id.to_string());
    if (!saved)
        return std::unexpected(saved.error());
    MailDownloadPolicy policy;
    if (*saved) {
        auto parsed = contracts::json::from_json<MailDownloadPolicy>(**saved);
        if (!parsed)
            return std::unexpected(StoreError::invalid("Invalid saved download policy"));
        policy = *parsed;
    } else {
        auto device =
            sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM mobile_device_policy WHERE id=1)");
        if (!device)
            return std::unexpected(device.error());
        if (*device) {
            auto days = account_mail_days(c, account_id.value());
            // Only a missing row falls back to 30 days; other errors are returned. Without this
            // distinction a failed read would pass for a default period.
            if (!days &&
                !(days.error().is(StoreErrorKind::Sql) && days.error().sql_error().is_no_rows()))
                return std::unexpected(days.error());
            policy.window = contracts::model::SyncWindow::last_days(days.value_or(30));
        } else {
            auto settings = accounts::account_settings(store, account_id.value());
            if (!settings)
                return std::unexpected(settings.error());
            policy.window = settings->sync_window;
        }
    }
    // Applies to the window from each of the three sources. A window without a day count is not
    // equal to 0 and passes as unlimited.
    if (policy.window.days() == std::optional<std::uint16_t>{0})
        return std::unexpected(StoreError::invalid("Choose a positive download period"));
    return policy;
}

}  // namespace quillmere::store::content_cache
