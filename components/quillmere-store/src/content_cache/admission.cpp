/*
 * Decides whether a blob may enter the mail cache and whether a planned piece of mail work still
 * fits the stored policy. The bool from admit_content carries the meaning of the counted argument
 * of record_admission, which lists the hash in mobile_cache_blobs. These functions work on the
 * caller's connection and open no transaction, so a check and the write that relies on it hold
 * together only inside a transaction of the caller.
 */
#include <limits>

#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::content_cache {

namespace {

sqlite::ByteView view(const blobs::BlobRef& ref) {
    return sqlite::ByteView(ref.data(), ref.size());
}

}  // namespace

// Deletes the staging row without touching the blob's refcount, so the reference behind the
// reservation lives on. With the row gone, a later release_reservation deletes nothing and leaves
// that reference alone. If the caller's transaction rolls back, the row returns and can still be
// released.
StoreResult<void> consume_reservation(sqlite::Connection& c, const CacheReservation& reservation) {
    if (!reservation.staging_id())
        return std::unexpected(StoreError::conflict("Cache reservation already consumed"));
    auto deleted =
        sql::execute(c, "DELETE FROM cache_staging WHERE id=?1", *reservation.staging_id());
    if (!deleted)
        return std::unexpected(deleted.error());
    if (*deleted != 1)
        return std::unexpected(StoreError::conflict("Cache reservation unavailable"));
    return {};
}

// An account without a policy row yields a default MailPeriod here, whereas account_mail_days
// reports the missing row as an error.
StoreResult<MailPeriod> account_mail_period(sqlite::Connection& c, std::int64_t account_id) {
    auto row = sql::query_optional(
        c, "SELECT mail_days,generation FROM mobile_account_policy WHERE account_id=?1",
        [](const sqlite::Statement& r) -> StoreResult<MailPeriod> {
            auto days = lib::column_u16(r, 0);
            if (!days)
                return std::unexpected(days.error());
            auto generation = sql::lift(r.column_int64(1));
            if (!generation)
                return std::unexpected(generation.error());
            return MailPeriod{*days, *generation};
        },
        account_id);
    if (!row)
        return std::unexpected(row.error());
    return row->value_or(MailPeriod{});
}

// A plan made for 30 days at generation 4 ends in a conflict once the row says generation 5, even
// if the days are still 30. A missing device budget ends the same way.
StoreResult<void> check_mail_period(sqlite::Connection& c, const MobilePlan& plan) {
    auto budget = device_cache_budget(c);
    if (!budget)
        return std::unexpected(budget.error());
    auto period = account_mail_period(c, plan.account_id.value());
    if (!period)
        return std::unexpected(period.error());
    if (!*budget || *period != MailPeriod{plan.mail_days, plan.generation})
        return std::unexpected(StoreError::conflict(kPeriodChanged));
    return {};
}

StoreResult<std::optional<std::int64_t>> device_cache_budget(sqlite::Connection& c) {
    return sql::query_optional(c, "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1",
                               sql::columns<std::int64_t>);
}

// The device row is listed first and LIMIT 1 keeps one row, so the desktop budget serves where no
// device row exists. An empty result means there is no budget to enforce.
StoreResult<std::optional<std::int64_t>> cache_budget(sqlite::Connection& c) {
    return sql::query_optional(c,
                               "SELECT mail_cache_bytes FROM mobile_device_policy WHERE id=1 UNION "
                               "ALL SELECT mail_cache_bytes FROM desktop_content_policy WHERE id=1 "
                               "LIMIT 1",
                               sql::columns<std::int64_t>);
}

StoreResult<std::int64_t> content_bytes_used(sqlite::Connection& c) {
    return sql::query_single(c, "SELECT bytes FROM content_usage WHERE id=1",
                             sql::columns<std::int64_t>);
}

// False means there is no budget to count against. Lack of room is an error, not false.
StoreResult<bool> admit_content(sqlite::Connection& c, const blobs::BlobRef& hash,
                                std::uint64_t length) {
    auto budget = cache_budget(c);
    if (!budget)
        return std::unexpected(budget.error());
    if (!*budget)
        return false;
    auto counted = sql::query_row<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=?1)", view(hash));
    if (!counted)
        return std::unexpected(counted.error());
    // A hash that is already listed takes no further room, so it passes even when the cache is
    // full.
    if (*counted)
        return true;
    auto used = content_bytes_used(c);
    if (!used)
        return std::unexpected(used.error());
    // Unsigned throughout: a budget lowered below the usage leaves no room.
    const auto limit = static_cast<std::uint64_t>(**budget);
    const auto in_use = static_cast<std::uint64_t>(*used);
    // With a limit of 100 and 70 in use, a length of 30 passes and 31 fails. With 130 in use a
    // plain subtraction would wrap to a huge number, so the room is set to 0.
    const std::uint64_t room = limit >= in_use ? limit - in_use : 0;
    if (length > room)
        return std::unexpected(StoreError::cache_limit(limit));
    return true;
}

StoreResult<void> record_admission(sqlite::Connection& c, const blobs::BlobRef& hash,
                                   bool counted) {
    if (!counted)
        return {};
    auto r =
        sql::execute(c, "INSERT OR IGNORE INTO mobile_cache_blobs(hash) VALUES(?1)", view(hash));
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// A pinned message keeps its body in evict_page and its row in prune_outside_window. The local_ops
// test matches on the account alone, so one pending, inflight or failed operation pins every
// message of that account.
StoreResult<bool> is_pinned(sqlite::Connection& c, std::int64_t message_id) {
    static constexpr std::string_view kPinned =
        "SELECT a.kind='local' OR m.remote_id IS NULL OR m.draft<>0 OR m.flagged<>0\n"
        "        OR m.pending_purge IS NOT NULL OR json_extract(m.sidecar_json,'$.submission') IS "
        "NOT NULL\n"
        "        OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id)\n"
        "        OR EXISTS(SELECT 1 FROM folders f WHERE f.id=m.folder_id AND f.role='outbox')\n"
        "        OR EXISTS(SELECT 1 FROM message_folders mf JOIN folders f ON f.id=mf.folder_id "
        "WHERE mf.message_id=m.id AND f.role='outbox')\n"
        "        OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND state IN "
        "('pending','inflight','failed'))\n"
        "        FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1";
    auto pinned = sql::query_row<bool>(c, kPinned, message_id);
    // Passes on an error as well as a true answer, so the check for local work runs only when the
    // SQL found no reason to pin.
    if (!pinned || *pinned)
        return pinned;
    return messages::is_pinned_by_local_work(c, message_id);
}

}  // namespace quillmere::store::content_cache
