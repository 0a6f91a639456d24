/*
 * Hands out local row IDs for the store's tables. Each sequence pairs a table's highest ID with a
 * counter kept as JSON text in the settings table, and a reservation starts above the larger of
 * the two. next_id is a reservation of one. Nothing here opens a transaction, so keeping the reads
 * and the write together is up to the caller.
 */
#include "quillmere/store/ids.hpp"

#include <limits>
#include <string>

#include "quillmere/store/json_value.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::ids {

namespace {

// Indexed by the numeric value of IdSequence in info(), without a bounds check, so the rows must
// stay in the enumerators' order.
constexpr SequenceInfo kSequences[] = {
    {"mail_notifications", "internal.mail_notification_sequence",
     "SELECT coalesce(max(id),0) FROM mail_notifications"},
    {"account_profiles", "internal.account_profile_sequence",
     "SELECT coalesce(max(id),0) FROM account_profiles"},
    {"messages", "internal.draft_sequence", "SELECT coalesce(max(id),0) FROM messages"},
    {"local_ops", "internal.operation_sequence", "SELECT coalesce(max(id),0) FROM local_ops"},
    {"events", "internal.event_sequence", "SELECT coalesce(max(id),0) FROM events"},
    {"calendars", "internal.calendar_sequence", "SELECT coalesce(max(id),0) FROM calendars"},
    {"contacts", "internal.contact_sequence", "SELECT coalesce(max(id),0) FROM contacts"},
    {"addressbooks", "internal.addressbook_sequence",
     "SELECT coalesce(max(id),0) FROM addressbooks"},
    {"task_lists", "internal.tasklist_sequence", "SELECT coalesce(max(id),0) FROM task_lists"},
    {"tasks", "internal.task_sequence", "SELECT coalesce(max(id),0) FROM tasks"},
};

}  // namespace

const SequenceInfo& info(IdSequence kind) {
    return kSequences[static_cast<std::size_t>(kind)];
}

// Returns the last ID of the reserved block. With a table maximum of 41, a stored counter of 45
// and n = 3, base is 45, the result is 48 and the caller owns 46 to 48.
StoreResult<std::int64_t> reserve_ids(IdSequence kind, sqlite::Connection& connection,
                                      std::int64_t n) {
    const auto& seq = info(kind);
    auto high = sql::query_row<std::int64_t>(connection, seq.max_statement);
    if (!high)
        return std::unexpected(high.error());

    std::int64_t stored = 0;
    auto text = connection.query_one<std::optional<std::string>>(
        "SELECT value_json FROM settings WHERE key=?1", seq.settings_key);
    // No row, or a NULL value, leaves stored at 0; other query errors end the call.
    if (!text && !text.error().is_no_rows())
        return std::unexpected(StoreError::sql(text.error()));
    if (text && *text) {
        auto value = lib::integer_from_json(**text);
        if (!value)
            return std::unexpected(value.error());
        stored = *value;
    }

    const std::int64_t base = std::max(*high, stored);
    // n < 0 is tested first because max - n would itself overflow; the subtraction then avoids
    // computing base + n too early.
    if (n < 0 || base > std::numeric_limits<std::int64_t>::max() - n)
        return std::unexpected(StoreError::invalid("Local IDs exhausted"));
    const std::int64_t last = base + n;
    auto put = sql::execute(
        connection,
        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json",
        seq.settings_key, std::to_string(last));
    if (!put)
        return std::unexpected(put.error());
    return last;
}

StoreResult<std::int64_t> next_id(IdSequence kind, sqlite::Connection& connection) {
    auto last = reserve_ids(kind, connection, 1);
    if (!last)
        return std::unexpected(last.error());
    if (*last <= 0)
        return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    return *last;
}

}  // namespace quillmere::store::ids
