/*
 * Keeps configuration as keyed JSON records, each stamped with a revision and a device id taken
 * from the single row of configuration_meta. Writes go through put_record, which skips unchanged
 * values and otherwise advances the counter. Accounts appear under a uuid instead of their local
 * row id, in keys starting with "account/" or "deleted/", and in the "order" record. init_meta
 * creates the meta row and fills the ledger from existing accounts and preferences. No function
 * here opens a transaction, so a caller that needs several writes to hold together must supply
 * one.
 */
#include <fmt/format.h>

#include <algorithm>

#include "quillmere/store/configuration.hpp"
#include "quillmere/store/json_members.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::configuration {

namespace {

StoreResult<std::vector<std::string>> collect_texts(Connection& c, std::string_view text,
                                                    std::optional<std::int64_t> id) {
    // The id is bound only when there is one, so the query text must have a ?1 exactly in that
    // case.
    if (id)
        return sql::query_all(c, text, sql::columns<std::string>, *id);
    return sql::query_all(c, text, sql::columns<std::string>);
}

StoreResult<std::vector<std::int64_t>> collect_ids(Connection& c, std::string_view text) {
    return sql::query_all(c, text, sql::columns<std::int64_t>);
}

// Absent record: no value; a present one: its text.
StoreResult<std::optional<std::string>> optional_record(Connection& c, std::string_view key) {
    auto v = record_value(c, key);
    if (!v) {
        // Only the no-rows error becomes an empty result. Other failures are passed on; otherwise
        // put_record would take an unreadable record for a missing one and overwrite it.
        if (v.error().is(StoreErrorKind::Sql) && v.error().sql_error().is_no_rows())
            return std::optional<std::string>{};
        return std::unexpected(v.error());
    }
    return std::optional<std::string>{std::move(*v)};
}

}  // namespace

// A missing key is an error of the no-rows kind, which optional_record turns into an empty value.
StoreResult<std::string> record_value(Connection& c, std::string_view key) {
    return sql::query_row<std::string>(
        c, "SELECT value_json FROM configuration_records WHERE key=?1", key);
}

StoreResult<bool> record_exists(Connection& c, std::string_view key) {
    return sql::query_row<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM configuration_records WHERE key=?1)", key);
}

// A uuid can be on record with a NULL account_id; such a uuid does not count as bound.
StoreResult<bool> account_uuid_bound(Connection& c, std::string_view uuid) {
    return sql::query_row<bool>(c,
                                "SELECT EXISTS(SELECT 1 FROM configuration_accounts WHERE uuid=?1 "
                                "AND account_id IS NOT NULL)",
                                uuid);
}

StoreResult<bool> profile_exists(Connection& c, std::int64_t profile_id) {
    return sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM account_profiles WHERE id=?1)",
                                profile_id);
}

// Builds a random UUID from 16 bytes supplied by SQLite and returns it in lower-case text form.
StoreResult<std::string> new_uuid(Connection& c) {
    auto bytes = sql::query_row<sqlite::Bytes>(c, "SELECT randomblob(16)");
    if (!bytes)
        return std::unexpected(bytes.error());
    auto b = std::move(*bytes);
    if (b.size() != 16)
        return std::unexpected(StoreError::sql(sqlite::Error::column_type(0)));
    // Sets the version 4 and variant bits that mark a random UUID and keeps the other bits: 0xAB
    // in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

// The shared check works on a list of strings, so the text is wrapped as a list of one.
bool is_uuid(std::string_view t) {
    const std::string one(t);
    return !lib::any_non_uuid(std::span<const std::string>(&one, 1));
}

// Stores a value under a key with a fresh revision, or does nothing if the stored value is already
// equal. The row in configuration_meta must exist, since the counter and device are read from it.
StoreResult<void> put_record(Connection& c, std::string_view key, const lib::JsonValue& value) {
    auto stored = optional_record(c, key);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored) {
        auto old = lib::value_from_text(**stored);
        if (!old)
            return std::unexpected(old.error());
        // Compares parsed values and not text, so a difference in JSON formatting alone is no
        // change. Returning here keeps the old counter and device, so an unchanged record does not
        // look newly edited.
        if (lib::deep_equal(*old, value))
            return {};
    }
    auto meta = sql::query_single(c, "SELECT counter,device FROM configuration_meta WHERE id=1",
                                  sql::columns<std::int64_t, std::string>);
    if (!meta)
        return std::unexpected(meta.error());
    const auto& [counter, device] = *meta;
    // Refuses before anything is written. The highest revision ever given out is kMaxRevision
    // itself.
    if (counter >= kMaxRevision)
        return std::unexpected(StoreError::invalid("Configuration revision limit reached"));
    // The counter is shared by all keys, so every real change gets a higher revision than the one
    // before: with the counter at 41, both the meta row and the record end up at 42.
    const std::int64_t revision = counter + 1;
    if (auto r = sql::execute(c, "UPDATE configuration_meta SET counter=?1 WHERE id=1", revision);
        !r)
        return std::unexpected(r.error());
    const std::string text = lib::value_to_json_text(value);
    auto r = sql::execute(
        c,
        "INSERT INTO configuration_records(key,counter,device,value_json) VALUES(?1,?2,?3,?4) ON "
        "CONFLICT(key) DO UPDATE SET counter=excluded.counter,device=excluded.device,value_json="
        "excluded.value_json",
        key, revision, device, text);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Parses the text first, so invalid JSON is rejected, and what gets stored is the text written
// back from the parsed value, not the caller's spelling.
StoreResult<void> write_record(Connection& c, std::string_view key, std::string_view value_json) {
    auto value = lib::value_from_text(value_json);
    if (!value)
        return std::unexpected(value.error());
    return put_record(c, key, *value);
}

// Publishes a server account's settings as "account/<uuid>". The uuid is made on the first call
// and reused later, so calling again after a settings change updates the same record.
StoreResult<void> ensure_account_uuid(Connection& c, std::int64_t account_id) {
    // The settings are read only for a server account.
    auto row = sql::query_single(
        c, "SELECT kind,settings_json FROM accounts WHERE id=?1",
        [](const sqlite::Statement& r) -> sqlite::Result<std::optional<std::string>> {
            auto kind = r.column_text(0);
            if (!kind)
                return std::unexpected(std::move(kind.error()));
            if (*kind == "local")
                return std::optional<std::string>{};
            auto settings = r.column_text(1);
            if (!settings)
                return std::unexpected(std::move(settings.error()));
            return std::optional<std::string>{std::move(*settings)};
        },
        account_id);
    if (!row)
        return std::unexpected(row.error());
    // A local account arrives here as an empty value; it gets neither a uuid nor a record.
    if (!*row)
        return {};
    auto& settings = **row;

    std::string uuid;
    auto existing = c.query_one<std::string>(
        "SELECT uuid FROM configuration_accounts WHERE account_id=?1", account_id);
    if (existing) {
        uuid = std::move(*existing);
    } else if (existing.error().is_no_rows()) {
        // Only a confirmed missing row leads to a new uuid. Any other read error goes to the last
        // branch, because making a second uuid would split one account over two records.
        auto made = new_uuid(c);
        if (!made)
            return std::unexpected(made.error());
        uuid = std::move(*made);
        if (auto r =
                sql::execute(c, "INSERT INTO configuration_accounts(uuid,account_id) VALUES(?1,?2)",
                             uuid, account_id);
            !r)
            return std::unexpected(r.error());
    } else {
        return std::unexpected(StoreError::sql(existing.error()));
    }
    auto value = lib::value_from_text(settings);
    if (!value)
        return std::unexpected(value.error());
    return put_record(c, "account/" + uuid, *value);
}

// Writes the "order" record: the uuids of the server accounts by sort order, then by id. An
// account without a uuid is left out by the join, so ensure_account_uuid has to run first.
StoreResult<void> account_uuids(Connection& c) {
    auto uuids = collect_texts(
        c,
        "SELECT c.uuid FROM accounts JOIN configuration_accounts c ON c.account_id=accounts.id "
        "WHERE accounts.kind<>'local' ORDER BY accounts.kind='local',accounts.sort_order,"
        "accounts.id",
        std::nullopt);
    if (!uuids)
        return std::unexpected(uuids.error());
    // With no server accounts nothing is written, so an earlier "order" record stays as it was.
    if (uuids->empty())
        return {};
    return put_record(c, "order", lib::strings_to_value(*uuids));
}

// Records the removal of an account as "deleted/<uuid>" with the value true. It must run while
// configuration_accounts still links the id to its uuid. An account that never had one was never
// published, so there is nothing to record and the call succeeds.
StoreResult<void> account_uuid(Connection& c, std::int64_t account_id) {
    auto uuid = c.query_one<std::string>(
        "SELECT uuid FROM configuration_accounts WHERE account_id=?1", account_id);
    if (!uuid) {
        if (uuid.error().is_no_rows())
            return {};
        return std::unexpected(StoreError::sql(uuid.error()));
    }
    return put_record(c, "deleted/" + *uuid, lib::JsonValue(true));
}

// Lets work begun under one generation go on only while that generation is current. A caller
// holding 4 gets a conflict once the row says 5, and also when synchronization is disabled.
StoreResult<void> check_generation(Connection& c, std::int64_t generation) {
    auto ok = sql::query_row<bool>(
        c, "SELECT enabled=1 AND generation=?1 FROM configuration_meta WHERE id=1", generation);
    if (!ok)
        return std::unexpected(ok.error());
    if (!*ok)
        return std::unexpected(
            StoreError::conflict("Configuration synchronization was stopped or reconfigured"));
    return {};
}

// Decides whether an account removed elsewhere may now be removed here. The generation must be
// current, the "deleted/" record must still exist, and no local work may be waiting; the first
// check that fails gives the error.
StoreResult<void> check_shared_removal(Connection& c, std::int64_t account_id,
                                       std::int64_t generation) {
    if (auto g = check_generation(c, generation); !g)
        return g;
    auto pending = sql::query_row<bool>(
        c,
        "SELECT EXISTS(SELECT 1 FROM configuration_accounts c JOIN configuration_records "
        "r ON r.key='deleted/'||c.uuid WHERE c.account_id=?1)",
        account_id);
    if (!pending)
        return std::unexpected(pending.error());
    if (!*pending)
        return std::unexpected(StoreError::conflict("Shared account removal is no longer pending"));
    // Counts as unsent a draft that has no remote id, or a local operation in a state other than
    // 'done'. Removing the account now would lose that work.
    auto unsent = sql::query_row<bool>(
        c,
        "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND draft=1 AND "
        "remote_id IS NULL) OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND "
        "state<>'done')",
        account_id);
    if (!unsent)
        return std::unexpected(unsent.error());
    if (*unsent)
        return std::unexpected(
            StoreError::conflict("An account removed on another computer still has unsynchronized "
                                 "local drafts or unsent changes. Resolve "
                                 "them or remove the account here to finish"));
    return {};
}

StoreResult<void> init_meta(Connection& c) {
    auto device = new_uuid(c);
    if (!device)
        return std::unexpected(device.error());
    // This row has to come first, because each put_record below reads its counter and device.
    if (auto r = sql::execute(c, "INSERT INTO configuration_meta(id,device) VALUES(1,?1)", *device);
        !r)
        return std::unexpected(r.error());
    auto accounts = collect_ids(c, "SELECT id FROM accounts WHERE kind<>'local'");
    if (!accounts)
        return std::unexpected(accounts.error());
    // All uuids must exist before account_uuids runs, since it lists only the accounts that have
    // one.
    for (auto id : *accounts) {
        if (auto r = ensure_account_uuid(c, id); !r)
            return r;
    }
    if (auto r = account_uuids(c); !r)
        return r;

    auto prefs =
        c.query_one<std::string>("SELECT value_json FROM settings WHERE key='ui.preferences'");
    if (!prefs) {
        // Without saved preferences the ledger is complete at this point, so this is a success.
        if (prefs.error().is_no_rows())
            return {};
        return std::unexpected(StoreError::sql(prefs.error()));
    }
    auto value = lib::value_from_text(*prefs);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_object()) {
        return std::unexpected(
            lib::json_error(contracts::json::invalid_type(lib::unexpected_of(*value), "a map")));
    }
    // The pointers refer into the parsed value, which stays alive and unchanged until the loop
    // below is done.
    std::vector<std::pair<std::string, const lib::JsonValue*>> members;
    for (auto it = value->begin(); it != value->end(); ++it)
        members.emplace_back(it.key(), &it.value());
    // Each record takes the next revision, so sorting by name makes the numbering the same for the
    // same set of preferences, whatever order the object yields its members in.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, member] : members) {
        // These two preferences get no record and remain only in the settings table.
        if (name == "appearance.language" || name == "layout.calendar_overview")
            continue;
        if (auto r = put_record(c, "preference/" + name, *member); !r)
            return r;
    }
    return {};
}

}  // namespace quillmere::store::configuration
