/*
 * Converts accounts and identities between their database columns and the typed records, and
 * account settings to and from JSON text. Row readers look up columns by name and stop at the
 * first failing lookup, read or range check, so a caller gets a whole record or an error. The
 * username has no column read here: settings_to_json places it inside the settings text, and
 * username_from_json and account_from_row take it out again through StoredUsername. Kind and
 * status are stored as fixed lowercase words, so the writing and reading functions have to agree
 * on them. The functions keep no state between calls.
 */
#include "quillmere/store/accounts/account_rows.hpp"

#include <limits>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/provider/capability_codecs.hpp"
#include "quillmere/contracts/support/settings_codecs.hpp"
#include "quillmere/store/json_members.hpp"

namespace quillmere::store::accounts {

namespace {

struct KindText {
    AccountKind kind;
    std::string_view text;
};

// Both directions search this one table. A kind without a row here is written as an empty text,
// which kind_from_stored then cannot read back. Changing a text makes existing rows that hold the
// old one fail in account_from_row.
constexpr KindText kKindTexts[] = {
    {AccountKind::Tarvexo, "tarvexo"},      {AccountKind::ExchangeEws, "ews"},
    {AccountKind::MicrosoftGraph, "graph"}, {AccountKind::Imap, "imap"},
    {AccountKind::CalDav, "caldav"},        {AccountKind::Pop3, "pop3"},
    {AccountKind::Gmail, "gmail"},          {AccountKind::Local, "local"},
};

sqlite::Result<int> named(const sqlite::Statement& row, std::string_view name) {
    return row.column_index(name);
}

// Finds the column, then reads it as T; a failure of either step is passed on unchanged. Nullable
// columns are read with an optional T, which keeps NULL apart from an empty text.
template <class T>
sqlite::Result<T> read_named(const sqlite::Statement& row, std::string_view name) {
    auto index = named(row, name);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return row.template column<T>(*index);
}

// The one member of a settings text that is the account's and not its settings'.
struct StoredUsername {
    std::optional<std::string> username;
};

}  // namespace

}  // namespace quillmere::store::accounts

// The specialization stands outside the accounts namespace because it has to be declared in a
// namespace enclosing Codec, and it precedes the first from_json call that needs it. The settings
// text also carries kind, email and other members, so this record names just the one it wants.
template <>
struct quillmere::contracts::json::Codec<quillmere::store::accounts::StoredUsername> {
    using T = quillmere::store::accounts::StoredUsername;
    static constexpr auto record =
        json::record<T>("StoredUsername", json::member("username", &T::username));
};

namespace quillmere::store::accounts {

std::string_view stored_kind(AccountKind kind) {
    for (const auto& k : kKindTexts)
        if (k.kind == kind)
            return k.text;
    return {};
}

// The comparison is exact: "imap" is found, "IMAP" gives nullopt.
std::optional<AccountKind> kind_from_stored(std::string_view text) {
    for (const auto& k : kKindTexts)
        if (k.text == text)
            return k.kind;
    return std::nullopt;
}

// Only the error status has a detail to store; the others pair their word with nullopt. The words
// must match those compared in account_from_row.
StoredStatus stored_status(const AccountStatus& status) {
    switch (status.kind()) {
        case AccountStatus::Kind::Connected:
            return {"connected", std::nullopt};
        case AccountStatus::Kind::Offline:
            return {"offline", std::nullopt};
        case AccountStatus::Kind::AuthRequired:
            return {"auth_required", std::nullopt};
        case AccountStatus::Kind::Error:
            return {"error", status.reason()};
    }
    // Reached only if the kind holds a value outside the four cases; such a status is stored as
    // offline.
    return {"offline", std::nullopt};
}

// The kind member is written with account_kind_name, not with the text stored_kind gives for the
// kind column. The username member is left out entirely when there is none.
std::string settings_to_json(const AccountSettings& settings,
                             const std::optional<std::string>& username) {
    lib::ObjectWriter w;
    w.begin();
    lib::write_string_field(w, "kind", contracts::model::account_kind_name(settings.kind));
    lib::write_string_field(w, "email", settings.email);
    lib::write_string_field(w, "display_name", settings.display_name);
    lib::write_string_field(w, "colour", settings.colour);
    lib::write_map_key(w, "sync_window");
    // The window is appended raw, directly after its key: 30 days gives {"Days":30}, no limit
    // gives the quoted word "All". Neither form holds characters that need escaping.
    if (auto days = settings.sync_window.days())
        w.buffer() += "{\"Days\":" + std::to_string(*days) + "}";
    else
        w.buffer() += "\"All\"";
    lib::write_endpoints_field(w, settings.endpoints);
    if (username)
        lib::write_string_field(w, "username", *username);
    w.end();
    return w.take();
}

StoreResult<AccountSettings> settings_from_json(std::string_view text) {
    auto settings = contracts::json::from_json<AccountSettings>(text);
    if (!settings)
        return std::unexpected(StoreError::json(settings.error().to_string()));
    return std::move(*settings);
}

// Reads the same text as settings_from_json but takes only the username. A text that does not
// parse is a Json error, distinct from an account without a username, which is nullopt.
StoreResult<std::optional<std::string>> username_from_json(std::string_view text) {
    auto stored = contracts::json::from_json<StoredUsername>(text);
    if (!stored)
        return std::unexpected(StoreError::json(stored.error().to_string()));
    return std::move(stored->username);
}

std::string capabilities_to_json(const CapabilitySet& caps) {
    return contracts::json::to_json(caps);
}

// The column number plays no part in the parsing; it only tells the conversion error which column
// to name.
sqlite::Result<CapabilitySet> capabilities_from_json(std::string_view text, int column) {
    auto caps = contracts::json::from_json<CapabilitySet>(text);
    if (!caps)
        return std::unexpected(sqlite::Error::conversion(column, caps.error().to_string()));
    return *caps;
}

// Email, display name, colour and sync window come from their own columns, even though the
// settings text holds them too. Identities and oauth are not read from the row and are left empty.
sqlite::Result<Account> account_from_row(const sqlite::Statement& row) {
    auto kind_text = read_named<std::string>(row, "kind");
    if (!kind_text)
        return std::unexpected(std::move(kind_text.error()));
    auto status_text = read_named<std::string>(row, "status");
    if (!status_text)
        return std::unexpected(std::move(status_text.error()));
    auto id = read_named<std::int64_t>(row, "id");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto local_id = contracts::identity::LocalId::from_row_id(*id);
    if (!local_id)
        return std::unexpected(sqlite::Error::out_of_range(0, *id));
    auto kind = kind_from_stored(*kind_text);
    if (!kind)
        return std::unexpected(sqlite::Error::invalid_query());

    auto display_name = read_named<std::string>(row, "display_name");
    if (!display_name)
        return std::unexpected(std::move(display_name.error()));
    auto email = read_named<std::string>(row, "email");
    if (!email)
        return std::unexpected(std::move(email.error()));
    auto colour = read_named<std::string>(row, "colour");
    if (!colour)
        return std::unexpected(std::move(colour.error()));

    auto order_index = named(row, "sort_order");
    if (!order_index)
        return std::unexpected(std::move(order_index.error()));
    auto order = row.column_int64(*order_index);
    if (!order)
        return std::unexpected(std::move(order.error()));
    // Checked before the narrowing cast below: 3000000000 would otherwise turn into -1294967296
    // and silently change the sort position.
    if (*order < std::numeric_limits<std::int32_t>::min() ||
        *order > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(sqlite::Error::out_of_range(*order_index, *order));

    auto days_index = named(row, "sync_window_days");
    if (!days_index)
        return std::unexpected(std::move(days_index.error()));
    auto days = row.column_optional_int64(*days_index);
    if (!days)
        return std::unexpected(std::move(days.error()));
    auto window = contracts::model::SyncWindow::all();
    // The outer result is the read, the inner optional is NULL or a number. NULL keeps the
    // unlimited window, while 0 is a real value and gives last_days(0). The bounds are those of
    // uint16: 70000 would wrap to 4464 in the cast.
    if (*days) {
        if (**days < 0 || **days > 65535)
            return std::unexpected(sqlite::Error::out_of_range(*days_index, **days));
        window = contracts::model::SyncWindow::last_days(static_cast<std::uint16_t>(**days));
    }

    auto caps_index = named(row, "capabilities_json");
    if (!caps_index)
        return std::unexpected(std::move(caps_index.error()));
    auto caps_text = row.column_optional_text(*caps_index);
    if (!caps_text)
        return std::unexpected(std::move(caps_text.error()));
    CapabilitySet caps;
    // NULL leaves the default capability set, but a text that is present and does not parse fails
    // the whole row.
    if (*caps_text) {
        auto parsed = capabilities_from_json(**caps_text);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        caps = *parsed;
    }

    auto credential_ref = read_named<std::optional<std::string>>(row, "credential_ref");
    if (!credential_ref)
        return std::unexpected(std::move(credential_ref.error()));

    auto settings_index = named(row, "settings_json");
    if (!settings_index)
        return std::unexpected(std::move(settings_index.error()));
    auto settings_text = row.column<std::string>(*settings_index);
    if (!settings_text)
        return std::unexpected(std::move(settings_text.error()));
    auto username = contracts::json::from_json<StoredUsername>(*settings_text);
    if (!username)
        return std::unexpected(
            sqlite::Error::conversion(*settings_index, username.error().to_string()));

    // Starts as offline, so the chain below needs a branch for that word only to tell it from an
    // unknown one, which is an error.
    AccountStatus status = AccountStatus::offline();
    if (*status_text == "connected") {
        status = AccountStatus::connected();
    } else if (*status_text == "auth_required") {
        status = AccountStatus::auth_required();
    } else if (*status_text == "error") {
        // The detail column is looked up for the error status alone. A NULL detail becomes an
        // empty reason.
        auto detail = read_named<std::optional<std::string>>(row, "status_detail");
        if (!detail)
            return std::unexpected(std::move(detail.error()));
        status = AccountStatus::error(detail->value_or(""));
    } else if (*status_text != "offline") {
        return std::unexpected(sqlite::Error::invalid_query());
    }

    return Account{
        .id = *local_id,
        .kind = *kind,
        .display_name = std::move(*display_name),
        .email = std::move(*email),
        .username = std::move(username->username),
        .colour = std::move(*colour),
        .order = static_cast<std::int32_t>(*order),
        .sync_window = window,
        .capabilities = caps,
        .identities = {},
        .credential_ref = std::move(*credential_ref),
        .oauth = std::nullopt,
        .status = std::move(status),
    };
}

// The account id is returned beside the identity because the record built here does not carry it.
sqlite::Result<std::pair<std::int64_t, Identity>> identity_from_row(const sqlite::Statement& row) {
    auto account_index = named(row, "account_id");
    if (!account_index)
        return std::unexpected(std::move(account_index.error()));
    auto account_id = row.column_int64(*account_index);
    if (!account_id)
        return std::unexpected(std::move(account_id.error()));
    // Row ids of accounts are positive, so zero and negative values are refused.
    if (*account_id <= 0)
        return std::unexpected(sqlite::Error::out_of_range(0, *account_id));
    auto name = read_named<std::optional<std::string>>(row, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto email = read_named<std::string>(row, "email");
    if (!email)
        return std::unexpected(std::move(email.error()));
    auto reply_to = read_named<std::optional<std::string>>(row, "reply_to");
    if (!reply_to)
        return std::unexpected(std::move(reply_to.error()));
    auto html = read_named<std::optional<std::string>>(row, "signature_html");
    if (!html)
        return std::unexpected(std::move(html.error()));
    auto text = read_named<std::optional<std::string>>(row, "signature_text");
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto is_default = read_named<std::int64_t>(row, "is_default");
    if (!is_default)
        return std::unexpected(std::move(is_default.error()));
    // A NULL name becomes an empty text, while NULL signatures and reply address stay nullopt. Any
    // nonzero is_default counts as true.
    return std::pair<std::int64_t, Identity>{*account_id,
                                             Identity{.name = name->value_or(""),
                                                      .email = std::move(*email),
                                                      .signature_html = std::move(*html),
                                                      .signature_text = std::move(*text),
                                                      .reply_to = std::move(*reply_to),
                                                      .is_default = *is_default != 0}};
}

}  // namespace quillmere::store::accounts
