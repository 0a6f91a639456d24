/*
 * Ties accounts to Google and Microsoft sign-in identities and keeps a small key-value state per
 * Google account. Each bind function either adds an account or signs in again to an existing one,
 * chosen by the optional existing ID. Checks, account row and identity row share one write
 * transaction, and events and the final listing follow only after it succeeds. Google accounts are
 * matched by email address, Microsoft accounts by user ID and client ID.
 */
#include "quillmere/store/accounts/provider_identities.hpp"

#include "quillmere/store/accounts/account_rows.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

namespace {

// Must run after the commit, as it reads through the store. If the listing fails or lacks the
// account, the copy read inside the transaction is returned, so a successful bind is still
// answered with an account.
Account answer_bound(const Store& store, Account committed) {
    auto listed = list_accounts(store);
    if (listed) {
        for (auto& account : *listed)
            if (account.id == committed.id)
                return std::move(account);
    }
    return committed;
}

// Reads on the transaction's connection, where the new account and identity rows are already
// visible before the commit.
StoreResult<Account> bound_account(Connection& c, std::int64_t id) {
    auto account = read_account(c, id);
    if (!account)
        return std::unexpected(account.error());
    if (!*account)
        return std::unexpected(StoreError::not_found());
    return std::move(**account);
}

}  // namespace

StoreResult<bool> gmail_email_exists(Connection& c, std::string_view email) {
    return sql::query_row<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM accounts WHERE kind='gmail' AND lower(email)=lower(?1))",
        email);
}

// The same comparison limited to one ID. It is also false when that account is gone or isn't a
// Gmail account, which bind_google_account reports as a conflict.
StoreResult<bool> gmail_account_has_email(Connection& c, std::int64_t account_id,
                                          std::string_view email) {
    return sql::query_row<bool>(c,
                                "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind='gmail' "
                                "AND lower(email)=lower(?2))",
                                account_id, email);
}

// An account with no Google row gives an empty optional, so callers can tell "not bound" from a
// failed read.
StoreResult<std::optional<GoogleIdentity>> google_identity(const Store& store,
                                                           std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto row = sql::query_optional(
        reader->connection(),
        "SELECT subject,email,client_id FROM google_accounts WHERE account_id=?1",
        sql::columns<std::string, std::string, std::string>, account_id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<GoogleIdentity>{};
    // The bindings refer into the row, so the moves below empty it without copying. Their order
    // must match the column order of the SELECT.
    auto& [subject, email, client_id] = **row;
    return std::optional<GoogleIdentity>{
        GoogleIdentity{std::move(subject), std::move(email), std::move(client_id)}};
}

// With an existing ID, only the identity row and UUID data are touched; the accounts row is
// compared by email but not rewritten. Without one, a new account is inserted first, with no
// credential reference.
StoreResult<Account> bind_google_account(
    const Store& store, const AccountSettings& settings, std::string_view subject,
    std::string_view client_id, std::optional<std::int64_t> existing,
    const std::optional<configuration::ProfileChoice>& profiles) {
    // A profile choice makes sense only for a new account, so the combination is refused before a
    // transaction starts.
    if (existing && profiles)
        return std::unexpected(
            StoreError::invalid("Profile selection is only available when adding an account"));
    // The subject must have 1 to 256 bytes. The client ID may be empty here, unlike for Microsoft,
    // but not exceed 1024 bytes.
    if (settings.kind != AccountKind::Gmail || subject.empty() || subject.size() > 256 ||
        client_id.size() > 1024)
        return std::unexpected(StoreError::invalid("Invalid Google account identity"));
    auto bound = write_transaction(store, [&](Connection& c) -> StoreResult<Account> {
        std::int64_t id = 0;
        if (existing) {
            // Checked inside the transaction, so the account can't change between this test and
            // the write below.
            auto same = gmail_account_has_email(c, *existing, settings.email);
            if (!same)
                return std::unexpected(same.error());
            if (!*same)
                return std::unexpected(
                    StoreError::conflict("Google account was changed or removed"));
            id = *existing;
        } else {
            // Looks at all Gmail accounts, including those being removed, since the query has no
            // removal filter.
            auto dup = gmail_email_exists(c, settings.email);
            if (!dup)
                return std::unexpected(dup.error());
            if (*dup)
                return std::unexpected(StoreError::conflict(
                    "This Google account is already added. Sign in to the existing account."));
            auto made = insert_new_account(c, settings, std::nullopt);
            if (!made)
                return std::unexpected(made.error());
            id = *made;
        }
        // One statement serves both paths: a new account gets its identity row, and a repeated
        // sign-in overwrites subject, email and client ID. It needs the account ID settled above.
        if (auto r = sql::execute(
                c,
                "INSERT INTO google_accounts(account_id,subject,email,client_id) "
                "VALUES(?1,?2,?3,?4) ON "
                "CONFLICT(account_id) DO UPDATE SET subject=excluded.subject,email=excluded.email,"
                "client_id=excluded.client_id",
                id, subject, settings.email, client_id);
            !r)
            return std::unexpected(r.error());
        if (auto r = configuration::ensure_account_uuid(c, id); !r)
            return std::unexpected(r.error());
        if (profiles) {
            if (auto r = configuration::create_profile_for_account(c, id, *profiles); !r)
                return std::unexpected(r.error());
        }
        if (auto r = configuration::account_uuids(c); !r)
            return std::unexpected(r.error());
        return bound_account(c, id);
    });
    if (!bound)
        return bound;
    changes::publish_accounts_changed(store, bound->id.value());
    // The setup event accompanies only a profile choice, so signing in again publishes just the
    // account change.
    if (profiles)
        changes::publish_account_setup_change(store);
    return answer_bound(store, std::move(*bound));
}

// Deletes the identity row alone; the accounts row and the stored Google state are not touched by
// this statement. Having no row to delete is a success, and no event is published.
StoreResult<void> forget_google_identity(const Store& store, std::int64_t account_id) {
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    if (auto r = sql::execute(w->connection(), "DELETE FROM google_accounts WHERE account_id=?1",
                              account_id);
        !r)
        return std::unexpected(r.error());
    return {};
}

// A missing key gives an empty optional, while stored text that can't be parsed gives an error.
StoreResult<std::optional<lib::JsonValue>> google_state_value(const Store& store,
                                                              std::int64_t account_id,
                                                              std::string_view key) {
    // Declared outside the inner block so that the reader is released before the JSON is parsed.
    std::optional<std::string> text;
    {
        auto reader = store.reader();
        if (!reader)
            return std::unexpected(reader.error());
        auto v = reader->connection().query_one<std::string>(
            "SELECT value_json FROM google_provider_state WHERE account_id=?1 AND key=?2",
            account_id, key);
        if (v) {
            text = std::move(*v);
        } else if (!v.error().is_no_rows()) {
            return std::unexpected(StoreError::sql(std::move(v.error())));
        }
    }
    if (!text)
        return std::optional<lib::JsonValue>{};
    auto value = lib::value_from_text(*text);
    if (!value)
        return std::unexpected(value.error());
    return std::optional<lib::JsonValue>{std::move(*value)};
}

// Returns whether the value was written. With keep_existing, the first write of a key gives true
// and a second gives false, leaving the first value in place. Without it, the second write
// replaces the value and gives true again.
StoreResult<bool> put_google_state(const Store& store, std::int64_t account_id,
                                   std::string_view key, const lib::JsonValue& value,
                                   bool keep_existing) {
    const std::string text = lib::value_to_json_text(value);
    // Sizes are counted in bytes on the serialised text, and a value exactly at the limit still
    // passes. Testing before the writer is requested means oversized input never occupies it.
    if (key.size() > kMaxStateKeyBytes || text.size() > kMaxStateValueBytes)
        return std::unexpected(StoreError::invalid("Google state exceeds storage limits"));
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    const std::string_view statement =
        keep_existing
            ? "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) ON "
              "CONFLICT(account_id,key) DO NOTHING"
            : "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) ON "
              "CONFLICT(account_id,key) DO UPDATE SET value_json=excluded.value_json";
    auto n = sql::execute(w->connection(), statement, account_id, key, text);
    if (!n)
        return std::unexpected(n.error());
    // DO NOTHING reports zero changed rows on a conflict, while an insert or an update reports
    // one.
    return *n == 1;
}

// Removing an absent key also succeeds, so callers needn't check first.
StoreResult<void> remove_google_state(const Store& store, std::int64_t account_id,
                                      std::string_view key) {
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    auto n = sql::execute(w->connection(),
                          "DELETE FROM google_provider_state WHERE account_id=?1 AND key=?2",
                          account_id, key);
    if (!n)
        return std::unexpected(n.error());
    return {};
}

StoreResult<std::optional<MicrosoftIdentity>> microsoft_identity(const Store& store,
                                                                 std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto row =
        sql::query_optional(reader->connection(),
                            "SELECT user_id,client_id FROM microsoft_accounts WHERE account_id=?1",
                            sql::columns<std::string, std::string>, account_id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<MicrosoftIdentity>{};
    auto& [user, client] = **row;
    return std::optional<MicrosoftIdentity>{MicrosoftIdentity{std::move(user), std::move(client)}};
}

// The credential reference is used only when an account is added; signing in again to an existing
// one leaves the stored reference alone.
StoreResult<Account> bind_microsoft_account(const Store& store, const AccountSettings& settings,
                                            std::string_view user_id, std::string_view client_id,
                                            const std::optional<std::string>& credential_ref,
                                            std::optional<std::int64_t> existing) {
    // Both IDs must have 1 to 128 bytes.
    if (settings.kind != AccountKind::MicrosoftGraph || user_id.empty() || user_id.size() > 128 ||
        client_id.empty() || client_id.size() > 128)
        return std::unexpected(StoreError::invalid("Invalid Microsoft identity"));
    auto bound = write_transaction(store, [&](Connection& c) -> StoreResult<Account> {
        std::int64_t id = 0;
        if (existing) {
            // All three values must match the stored row, so a different user or another client ID
            // can't take over an existing account.
            auto same = sql::query_row<bool>(
                c,
                "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE account_id=?1 AND "
                "user_id=?2 AND client_id=?3)",
                *existing, user_id, client_id);
            if (!same)
                return std::unexpected(same.error());
            if (!*same)
                return std::unexpected(StoreError::conflict("Microsoft account identity changed"));
            // The update below fires only when the address differs. With an unchanged address,
            // other differences in settings are not stored either.
            id = *existing;
            // The same user signs in again: an address changed at Microsoft is kept, or the
            // account could not be opened again (its connection check compares addresses).
            if (auto r = sql::execute(
                    c, "UPDATE accounts SET email=?2, settings_json=?3 WHERE id=?1 AND email<>?2",
                    id, settings.email, settings_to_json(settings));
                !r)
                return std::unexpected(r.error());
        } else {
            // The pair decides, not the user alone: with u1 and c1 stored, u1 with c2 counts as a
            // new account.
            auto dup = sql::query_row<bool>(
                c,
                "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE user_id=?1 AND client_id=?2)",
                user_id, client_id);
            if (!dup)
                return std::unexpected(dup.error());
            if (*dup)
                return std::unexpected(StoreError::conflict(
                    "This Microsoft account is already added. Reconnect the saved account."));
            auto made = insert_new_account(c, settings, credential_ref);
            if (!made)
                return std::unexpected(made.error());
            id = *made;
        }
        // On the existing path the matching row was verified above, so the conflict simply leaves
        // it as it is; only a newly added account gets a row here.
        if (auto r = sql::execute(
                c,
                "INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES(?1,?2,?3) ON "
                "CONFLICT(account_id) DO NOTHING",
                id, user_id, client_id);
            !r)
            return std::unexpected(r.error());
        if (auto r = configuration::ensure_account_uuid(c, id); !r)
            return std::unexpected(r.error());
        if (auto r = configuration::account_uuids(c); !r)
            return std::unexpected(r.error());
        return bound_account(c, id);
    });
    if (!bound)
        return bound;
    changes::publish_accounts_changed(store, bound->id.value());
    return answer_bound(store, std::move(*bound));
}

}  // namespace quillmere::store::accounts
