/*
 * Validates account profiles, creates them for an account, and mirrors them as portable records
 * that name accounts by uuid instead of by local row id. A request flows from
 * validate_profile_request through create_profile_for_account, which stores a receipt so that a
 * retry finds the same profile, to publish_profile_record, which rebuilds the shared record from
 * the local tables. PortableProfile::from_value checks shared data on the way in and again just
 * before it is written. These functions work on the caller's connection and open no transaction,
 * so the writes made before an error are undone only if the caller runs them inside one.
 */
#include <algorithm>
#include <set>

#include "lib/unicode.hpp"
#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::configuration {

namespace cj = contracts::json;

// Matching is exact. Removing an entry makes stored profiles that use it fail
// PortableProfile::from_value, so they can no longer be read or published.
const std::vector<std::string_view> kIconCatalog = {
    "briefcase", "building",    "building-2", "house",        "users",    "user",
    "heart",     "star",        "globe",      "mail",         "inbox",    "folder",
    "archive",   "calendar",    "clock",      "coffee",       "book",     "graduation-cap",
    "school",    "landmark",    "store",      "shopping-bag", "wallet",   "credit-card",
    "chart",     "rocket",      "lightbulb",  "code",         "terminal", "monitor",
    "laptop",    "smartphone",  "headphones", "camera",       "palette",  "music",
    "film",      "plane",       "car",        "bike",         "train",    "ship",
    "compass",   "map",         "mountain",   "tree",         "leaf",     "flower",
    "sun",       "moon",        "shield",     "key",          "lock",     "wrench",
    "hammer",    "stethoscope", "paw",        "gift",         "trophy",   "flag",
    "gem",       "crown",       "smile",      "sparkles",
};

// Compared as text with upper-case digits, so "#e1190e" is refused although it names the same
// colour as the first entry.
const std::vector<std::string_view> kColourCatalog = {
    "#E1190E", "#E1710E", "#E1B70E", "#0EE120", "#0EE1DA", "#0E78E1", "#660EE1", "#E10EAD",
    "#B9160E", "#B95E0E", "#B9970E", "#0EB91C", "#0EB9B3", "#0E63B9", "#550EB9", "#B90E8E",
    "#F12D22", "#F18322", "#F1C822", "#22F134", "#22F1EA", "#228AF1", "#7822F1", "#F122BD",
    "#CF2017", "#CF6D17", "#CFAA17", "#17CF26", "#17CFC8", "#1773CF", "#6317CF", "#CF17A1",
    "#A11912", "#A15412", "#A18412", "#12A11E", "#12A19C", "#1259A1", "#4D12A1", "#A1127D",
    "#F04B42", "#F09342", "#F0CD42", "#42F051", "#42F0EA", "#4299F0", "#8B42F0", "#F042C4",
    "#E72C23", "#E77E23", "#E7BF23", "#23E733", "#23E7E0", "#2385E7", "#7423E7", "#E723B6",
    "#881711", "#884911", "#887011", "#11881B", "#118884", "#114D88", "#431188", "#88116A",
};

namespace {

// The error texts for the profile and member limits spell out 64 and 256, so they have to change
// together with these constants.
constexpr std::size_t kMaxProfiles = 64;
constexpr std::size_t kMaxMembers = 256;
// Limits how many existing profiles one request may name; it is separate from the limit on how
// many profiles may exist.
constexpr std::size_t kMaxListed = 64;

bool in_catalog(const std::vector<std::string_view>& catalog, std::string_view v) {
    return std::find(catalog.begin(), catalog.end(), v) != catalog.end();
}

using contracts::support::is_control;

// Trims Unicode white space at both ends; nullopt for text that is not UTF-8.
std::optional<std::string> trim_name(std::string_view name) {
    auto cps = lib::decode_utf8(name);
    if (!cps)
        return std::nullopt;
    // The range [b, e) counts code points, while offset and length are in bytes, so the cut falls
    // between whole characters. For " Work " b becomes 1 and e becomes 5; from is 1, to is 4 + 1 =
    // 5, and substr(1, 4) gives "Work".
    std::size_t b = 0, e = cps->size();
    while (b < e && lib::is_white_space((*cps)[b].value))
        ++b;
    while (e > b && lib::is_white_space((*cps)[e - 1].value))
        --e;
    // Empty or all-blank text gives an empty string, not nullopt. Returning here also keeps the
    // indexing below in range, since e - 1 would wrap around for empty input.
    if (b == e)
        return std::string();
    const auto from = (*cps)[b].offset;
    const auto to = (*cps)[e - 1].offset + (*cps)[e - 1].length;
    return std::string(name.substr(from, to - from));
}

// 1 to 128 scalar values, none a control character.
bool valid_trimmed_name(std::string_view trimmed) {
    auto cps = lib::decode_utf8(trimmed);
    // The length is counted in code points, not bytes: 128 two-byte letters take 256 bytes and
    // still pass.
    if (!cps || cps->empty() || cps->size() > 128)
        return false;
    return std::none_of(cps->begin(), cps->end(),
                        [](const lib::CodePoint& c) { return is_control(c.value); });
}

// The id becomes the tail of a settings key, so it is limited to 8 to 80 ASCII letters, digits,
// hyphens and underscores. The explicit ranges keep the test independent of the locale.
bool valid_request_id(std::string_view id) {
    if (id.size() < 8 || id.size() > 80)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

StoreError json_fail(const cj::Error& e) {
    return lib::json_error(e);
}

}  // namespace

}  // namespace quillmere::store::configuration

namespace quillmere::contracts::json {

// A row id kept in a stored text as a LocalId string.
struct RowIdText {
    // Reading goes through LocalId, so a value that LocalId refuses fails the whole read instead
    // of reaching a query as a row id.
    static std::expected<std::int64_t, Error> read(Reader& reader) {
        auto id = json::read<identity::LocalId>(reader);
        if (!id)
            return std::unexpected(std::move(id.error()));
        return id->value();
    }
    // Row 42 is written as the string "42", not as a JSON number.
    static void write(Writer& writer, std::int64_t id) { writer.string(std::to_string(id)); }
};

// These specializations must stand before the functions that convert the types, because an
// explicit specialization has to be declared before a use that would instantiate the template.
// That is why the store namespace is closed above and opened again below.
template <>
struct Codec<store::configuration::NewAccountProfile> {
    using T = store::configuration::NewAccountProfile;
    static constexpr auto record =
        json::record<T>("NewAccountProfile", json::member("request_id", &T::request_id),
                        json::member("name", &T::name), json::member("icon", &T::icon),
                        json::member("colour", &T::colour));
};

template <>
struct Codec<store::configuration::Receipt> {
    using T = store::configuration::Receipt;
    // Both ids go through RowIdText, while the intent is stored as the full request so that a
    // retry can be compared with it field by field.
    static constexpr auto record = json::record<T>(
        "Receipt", json::member<RowIdText>("account", &T::account),
        json::member<RowIdText>("profile", &T::profile), json::member("intent", &T::intent));
};

template <>
struct Codec<store::configuration::PortableProfile> {
    using T = store::configuration::PortableProfile;
    static constexpr auto record = json::strict_record<T>(
        "PortableProfile", json::member("name", &T::name), json::member("icon", &T::icon),
        json::member("colour", &T::colour), json::member("accounts", &T::accounts));
};

}  // namespace quillmere::contracts::json

namespace quillmere::store::configuration {

std::string Receipt::to_json() const {
    return cj::to_json(*this);
}

// A stored receipt that cannot be decoded is returned as a store error, so the caller does not
// mistake it for a missing one.
StoreResult<Receipt> Receipt::from_json(std::string_view text) {
    auto receipt = cj::from_json<Receipt>(text);
    if (!receipt)
        return std::unexpected(json_fail(receipt.error()));
    return std::move(*receipt);
}

std::expected<std::vector<std::string>, cj::Error> value_to_list(const lib::JsonValue& value) {
    return cj::from_value<std::vector<std::string>>(value);
}

// The keys must match the member names in the PortableProfile codec, since publish_profile_record
// passes this value straight back through from_value.
lib::JsonValue profile_to_value(const PortableProfile& profile) {
    lib::JsonValue v = lib::JsonValue::object();
    v["name"] = profile.name;
    v["icon"] = profile.icon;
    v["colour"] = profile.colour;
    v["accounts"] = lib::strings_to_value(profile.accounts);
    return v;
}

StoreResult<PortableProfile> PortableProfile::from_value(const lib::JsonValue& value) {
    auto read = cj::from_value<PortableProfile>(value);
    if (!read)
        return std::unexpected(json_fail(read.error()));
    const PortableProfile& p = *read;

    const auto invalid = [] {
        return std::unexpected(StoreError::invalid("Invalid shared profile"));
    };
    // A shared name must already be trimmed. " Work" is refused here, whereas a local request with
    // the same name is accepted and trimmed before it is stored.
    auto trimmed = trim_name(p.name);
    if (!trimmed || *trimmed != p.name || !valid_trimmed_name(p.name))
        return invalid();
    if (!in_catalog(kIconCatalog, p.icon) || !in_catalog(kColourCatalog, p.colour))
        return invalid();
    if (p.accounts.size() > kMaxMembers)
        return invalid();
    std::set<std::string> unique;
    // insert reports false for a uuid already seen, so a repeated account makes the whole profile
    // invalid instead of being merged.
    for (const auto& a : p.accounts) {
        if (!is_uuid(a) || !unique.insert(a).second)
            return invalid();
    }
    // p refers to the object inside read, so the move has to come after the last check that uses
    // p.
    return std::move(*read);
}

// Checks a choice without writing anything. An empty profile list with no new profile is valid and
// passes.
StoreResult<void> validate_profile_request(Connection& c, const ProfileChoice& choice) {
    std::set<std::int64_t> listed(choice.profiles.begin(), choice.profiles.end());
    // The set drops repeats, so {3, 3} shrinks to one entry against two listed and is refused.
    if (listed.size() < choice.profiles.size() || listed.size() > kMaxListed)
        return std::unexpected(StoreError::invalid("Choose different profiles"));
    for (auto id : choice.profiles) {
        // The outer FROM yields no row for an unknown profile, which is how a missing id is told
        // apart from a profile with no members. The inner count alone would return 0 for both.
        auto count = c.query_one<std::int64_t>(
            "SELECT (SELECT count(*) FROM account_profile_members WHERE profile_id=?1) FROM "
            "account_profiles WHERE id=?1",
            id);
        if (!count) {
            if (count.error().is_no_rows())
                return std::unexpected(StoreError::not_found());
            return std::unexpected(StoreError::sql(count.error()));
        }
    }
    if (!choice.new_profile)
        return {};
    const auto& np = *choice.new_profile;
    // The trimmed name is what gets measured, so blanks at the ends do not count towards the 128
    // characters, and a name made only of blanks fails as empty.
    auto trimmed = trim_name(np.name);
    if (!trimmed || !valid_trimmed_name(*trimmed))
        return std::unexpected(StoreError::invalid("Choose a profile name of 1 to 128 characters"));
    if (!in_catalog(kIconCatalog, np.icon) || !in_catalog(kColourCatalog, np.colour))
        return std::unexpected(
            StoreError::invalid("Choose an icon and colour from the profile catalog"));
    if (!valid_request_id(np.request_id))
        return std::unexpected(StoreError::invalid("Invalid profile creation request"));
    return {};
}

// Adds the account to each chosen profile and to the new one if requested. Repeating a call with
// the same request id and the same content creates no second profile.
StoreResult<void> create_profile_for_account(Connection& c, std::int64_t account_id,
                                             const ProfileChoice& choice) {
    if (auto v = validate_profile_request(c, choice); !v)
        return v;
    // Worked on as a copy, because the new or recovered profile id is appended before the
    // membership loop.
    std::vector<std::int64_t> targets = choice.profiles;
    if (choice.new_profile) {
        const auto& np = *choice.new_profile;
        const std::string key = "internal.account_profile.setup." + np.request_id;
        auto stored = c.query_one<std::string>("SELECT value_json FROM settings WHERE key=?1", key);
        if (stored) {
            auto receipt = Receipt::from_json(*stored);
            if (!receipt)
                return std::unexpected(receipt.error());
            // A request id may only be replayed for the same account with an identical request.
            // The comparison uses the name as sent, so even a change in surrounding blanks counts
            // as a conflict.
            if (receipt->account != account_id || !(receipt->intent == np))
                return std::unexpected(StoreError::conflict(
                    "Profile creation request changed. Try adding the account again."));
            // The receipt can outlive its profile. In that case the retry reports not found and
            // does not create the profile again.
            auto exists = profile_exists(c, receipt->profile);
            if (!exists)
                return std::unexpected(exists.error());
            if (!*exists)
                return std::unexpected(StoreError::not_found());
            targets.push_back(receipt->profile);
        } else if (stored.error().is_no_rows()) {
            auto count = sql::query_row<std::int64_t>(c, "SELECT count(*) FROM account_profiles");
            if (!count)
                return std::unexpected(count.error());
            // Tested before the insert: with 63 profiles the new one becomes the 64th, and with 64
            // it is refused. A replay with a receipt does not come through here, so it still works
            // when the limit is reached.
            if (*count >= static_cast<std::int64_t>(kMaxProfiles))
                return std::unexpected(StoreError::invalid("You can create up to 64 profiles"));
            auto id = ids::next_id(ids::IdSequence::AccountProfiles, c);
            if (!id)
                return std::unexpected(id.error());
            // The optional holds a value because the validation at the top already accepted this
            // name.
            const std::string name = *trim_name(np.name);
            if (auto r = sql::execute(
                    c, "INSERT INTO account_profiles(id,name,icon,colour) VALUES(?1,?2,?3,?4)", *id,
                    name, np.icon, np.colour);
                !r)
                return std::unexpected(r.error());
            // The receipt keeps the untrimmed request, since a retry is compared with what the
            // caller sent and not with the stored name.
            const Receipt receipt{account_id, *id, np};
            if (auto r = sql::execute(c, "INSERT INTO settings(key,value_json) VALUES(?1,?2)", key,
                                      receipt.to_json());
                !r)
                return std::unexpected(r.error());
            targets.push_back(*id);
        } else {
            return std::unexpected(StoreError::sql(stored.error()));
        }
    }
    for (auto profile : targets) {
        auto row = sql::query_single(
            c,
            "SELECT (SELECT count(*) FROM account_profile_members WHERE "
            "profile_id=?1),EXISTS(SELECT "
            "1 FROM account_profile_members WHERE profile_id=?1 AND account_id=?2)",
            sql::columns<std::int64_t, bool>, profile, account_id);
        if (!row)
            return std::unexpected(row.error());
        const auto [members, member] = *row;
        // A full profile still accepts an account that is already in it, so a retry does not fail
        // at 256 members.
        if (members >= static_cast<std::int64_t>(kMaxMembers) && !member)
            return std::unexpected(StoreError::invalid("Choose up to 256 different accounts"));
        // OR IGNORE makes an existing membership a no-op. This also covers a replay whose
        // recovered profile id is listed among the chosen profiles as well.
        if (auto r = sql::execute(c,
                                  "INSERT OR IGNORE INTO "
                                  "account_profile_members(profile_id,account_id) VALUES(?1,?2)",
                                  profile, account_id);
            !r)
            return std::unexpected(r.error());
        // Published after the insert so that the record, which is rebuilt from the member table,
        // includes the new account.
        if (auto r = publish_profile_record(c, profile); !r)
            return r;
    }
    return {};
}

// Writes the shared record of one profile, giving the profile a uuid the first time. Name, icon
// and colour come from the local row; the account list merges local members with accounts in the
// current record that are not known here.
StoreResult<void> publish_profile_record(Connection& c, std::int64_t profile_id) {
    std::string uuid;
    auto existing = c.query_one<std::string>(
        "SELECT uuid FROM configuration_profiles WHERE profile_id=?1", profile_id);
    if (existing) {
        uuid = std::move(*existing);
    } else if (existing.error().is_no_rows()) {
        auto made = new_uuid(c);
        if (!made)
            return std::unexpected(made.error());
        uuid = std::move(*made);
        if (auto r =
                sql::execute(c, "INSERT INTO configuration_profiles(uuid,profile_id) VALUES(?1,?2)",
                             uuid, profile_id);
            !r)
            return std::unexpected(r.error());
    } else {
        return std::unexpected(StoreError::sql(existing.error()));
    }

    auto names = sql::query_single(c, "SELECT name,icon,colour FROM account_profiles WHERE id=?1",
                                   sql::columns<std::string, std::string, std::string>, profile_id);
    if (!names)
        return std::unexpected(names.error());
    PortableProfile profile;
    std::tie(profile.name, profile.icon, profile.colour) = std::move(*names);

    // The inner join leaves out members that have no row in configuration_accounts, since they
    // have no uuid to publish.
    auto members = sql::query_all(
        c,
        "SELECT c.uuid FROM account_profile_members m JOIN configuration_accounts c ON "
        "c.account_id=m.account_id WHERE m.profile_id=?1 ORDER BY c.uuid",
        sql::columns<std::string>, profile_id);
    if (!members)
        return std::unexpected(members.error());
    // The set removes duplicates, which from_value would refuse, and keeps the uuids sorted, so
    // the same members give the same list.
    std::set<std::string> accounts(std::make_move_iterator(members->begin()),
                                   std::make_move_iterator(members->end()));

    const std::string key = "profile/" + uuid;
    auto current = record_value(c, key);
    if (current) {
        auto value = lib::value_from_text(*current);
        if (!value)
            return std::unexpected(value.error());
        auto stored = PortableProfile::from_value(*value);
        if (!stored)
            return std::unexpected(stored.error());
        // For bound accounts the local member table decides; unbound ones are kept unless a
        // deletion is recorded. With local members {A} and a stored list {A, B, C, D}, where B is
        // bound, C is unbound and D is unbound with a "deleted/D" record, the result is {A, C}.
        // Without this merge, publishing would drop C.
        for (const auto& a : stored->accounts) {
            auto bound = account_uuid_bound(c, a);
            if (!bound)
                return std::unexpected(bound.error());
            if (*bound)
                continue;
            auto deleted = record_exists(c, "deleted/" + a);
            if (!deleted)
                return std::unexpected(deleted.error());
            if (!*deleted)
                accounts.insert(a);
        }
    } else if (!(current.error().is(StoreErrorKind::Sql) &&
                 current.error().sql_error().is_no_rows())) {
        return std::unexpected(current.error());
    }

    profile.accounts.assign(accounts.begin(), accounts.end());
    const auto value = profile_to_value(profile);
    // The merge can exceed what the membership check allowed: 200 local members plus 57 kept ones
    // make 257, which is refused here before anything is put in the record.
    if (auto check = PortableProfile::from_value(value); !check)
        return std::unexpected(check.error());
    return put_record(c, key, value);
}

// Publishes a record for each existing profile in id order and stops at the first failure. A
// profile that already has a uuid keeps it.
StoreResult<void> migrate_profiles_v20(Connection& c) {
    auto profiles = sql::query_all(c, "SELECT id FROM account_profiles ORDER BY id",
                                   sql::columns<std::int64_t>);
    if (!profiles)
        return std::unexpected(profiles.error());
    for (auto id : *profiles) {
        if (auto r = publish_profile_record(c, id); !r)
            return r;
    }
    return {};
}

}  // namespace quillmere::store::configuration
