// The configuration ledger (device identity, switch and generation, revision counter, account
// identifiers and keyed records) and the account profiles kept in it.
//
// Operations taking a connection run inside the caller's write transaction and neither commit
// nor roll back; those taking the store check out their own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/store/json_value.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store {
class Store;
}

namespace quillmere::store::configuration {

using sqlite::Connection;

struct ConfigurationMeta {
    std::string device;
    bool enabled = false;
    std::optional<std::string> directory;
    std::int64_t generation = 0;
    std::string state;
    std::optional<std::int64_t> last_exchange_at;
    std::optional<std::string> detail;
};

inline constexpr std::int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1

// Single-statement lookups. record_value fails with the no-rows condition when absent.
StoreResult<std::string> record_value(Connection& c, std::string_view key);
StoreResult<bool> record_exists(Connection& c, std::string_view key);
StoreResult<bool> account_uuid_bound(Connection& c, std::string_view uuid);
StoreResult<bool> profile_exists(Connection& c, std::int64_t profile_id);

// A random version-4 UUID text from SQLite's randomblob(16).
StoreResult<std::string> new_uuid(Connection& c);
// The only writer of configuration_records and of the revision counter: an equal stored value
// is left untouched; otherwise the record takes the next revision.
StoreResult<void> put_record(Connection& c, std::string_view key, const lib::JsonValue& value);
// Same as put_record, from JSON text.
StoreResult<void> write_record(Connection& c, std::string_view key, std::string_view value_json);

StoreResult<void> init_meta(Connection& c);
StoreResult<void> ensure_account_uuid(Connection& c, std::int64_t account_id);
StoreResult<void> account_uuids(Connection& c);
StoreResult<void> account_uuid(Connection& c, std::int64_t account_id);
StoreResult<void> check_generation(Connection& c, std::int64_t generation);
StoreResult<void> check_shared_removal(Connection& c, std::int64_t account_id,
                                       std::int64_t generation);

StoreResult<ConfigurationMeta> read_meta(const Store& store);
StoreResult<void> set_enabled(const Store& store, bool enabled,
                              std::optional<std::string> directory);
StoreResult<std::vector<std::int64_t>> accounts_removed_elsewhere(const Store& store);

// ---- account profiles ----

struct NewAccountProfile {
    std::string request_id;
    std::string name;
    std::string icon;
    std::string colour;
    friend bool operator==(const NewAccountProfile&, const NewAccountProfile&) = default;
};

struct ProfileChoice {
    std::vector<std::int64_t> profiles;
    std::optional<NewAccountProfile> new_profile;
};

struct Receipt {
    std::int64_t account = 0;
    std::int64_t profile = 0;
    NewAccountProfile intent;
    std::string to_json() const;
    static StoreResult<Receipt> from_json(std::string_view text);
};

struct PortableProfile {
    std::string name;
    std::string icon;
    std::string colour;
    std::vector<std::string> accounts;
    // Strict reader and validator of a shared profile value.
    static StoreResult<PortableProfile> from_value(const lib::JsonValue& value);
};

lib::JsonValue profile_to_value(const PortableProfile& profile);

// A value that must be an array of strings ("a sequence" of "a string").
std::expected<std::vector<std::string>, contracts::json::Error> value_to_list(
    const lib::JsonValue& value);

extern const std::vector<std::string_view> kIconCatalog;
extern const std::vector<std::string_view> kColourCatalog;

StoreResult<void> validate_profile_request(Connection& c, const ProfileChoice& choice);
StoreResult<void> create_profile_for_account(Connection& c, std::int64_t account_id,
                                             const ProfileChoice& choice);
StoreResult<void> publish_profile_record(Connection& c, std::int64_t profile_id);
StoreResult<void> migrate_profiles_v20(Connection& c);

// A lower-case version-4 UUID text: 36 bytes, hyphens at 8, 13, 18, 23, '4' at 14, 8/9/a/b at 19.
bool is_uuid(std::string_view text);

}  // namespace quillmere::store::configuration
