/*
 * Updates what is stored about an account's connection: its status, capabilities, identities and
 * credential reference, and reads back the state used for syncing its configuration. Changes that
 * touch more than one row run in a write transaction, so a failure part way leaves no half-updated
 * account. The two status functions announce the change after their write is finished; the
 * credential functions announce nothing. The credential_sync_pending flag links the last three: a
 * local replacement sets it, a synced one clears it, and account_sync_state reports it.
 */
#include <limits>
#include <map>
#include <utility>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

// Writes and announces a status only if it differs from the stored one, so repeating the same
// status causes no event.
StoreResult<void> set_status(const Store& store, std::int64_t account_id,
                             const AccountStatus& status) {
    const StoredStatus stored = stored_status(status);
    bool changed = false;
    {
        auto w = store.writer();
        if (!w)
            return std::unexpected(w.error());
        auto& c = w->connection();
        // IS NOT compares NULL as a value. With <>, a change between NULL and a text would give
        // NULL and be missed; with IS NOT, NULL against NULL counts as equal and updates nothing.
        auto n = sql::execute(c,
                              "UPDATE accounts SET status=?2,status_detail=?3 WHERE id=?1\n"
                              "            AND (status IS NOT ?2 OR status_detail IS NOT ?3)",
                              account_id, stored.status, stored.detail);
        if (!n)
            return std::unexpected(n.error());
        if (*n > 0) {
            changed = true;
        } else {
            // Zero updated rows can mean an unchanged status or an unknown account, and this query
            // tells the two apart.
            auto exists = sql::query_row<bool>(
                c, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id);
            if (!exists)
                return std::unexpected(exists.error());
            if (!*exists)
                return std::unexpected(StoreError::not_found());
        }
    }
    // Runs outside the block above, so the writer has already been given back when the change is
    // announced.
    if (changed)
        changes::publish_accounts_changed(store, account_id);
    return {};
}

// Records a successful connection and replaces the account's identities with those the server
// reported. Unlike set_status it does not compare with the old values, so each success is
// announced. The local account is excluded by the condition and ends as not found.
StoreResult<void> mark_connected(const Store& store, std::int64_t account_id,
                                 const ConnectionInfo& info) {
    auto done = write_transaction(store, [&](Connection& c) -> StoreResult<void> {
        const std::string caps = capabilities_to_json(info.capabilities);
        auto n = sql::execute(
            c,
            "UPDATE accounts SET capabilities_json=?2,status='connected',status_detail=NULL\n"
            "            WHERE id=?1 AND kind<>'local'",
            account_id, caps);
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::not_found());

        using Signatures = std::pair<std::optional<std::string>, std::optional<std::string>>;
        // Signatures have to be read before the delete below, because the identities are rebuilt
        // from scratch and stored signatures must survive that.
        auto rows = sql::query_all(
            c, "SELECT email,signature_html,signature_text FROM identities WHERE account_id=?1",
            sql::columns<std::string, std::optional<std::string>, std::optional<std::string>>,
            account_id);
        if (!rows)
            return std::unexpected(rows.error());
        std::map<std::string, Signatures> stored;
        // Keyed by the exact address, case included. If an address occurs in several rows, the
        // last one read wins.
        for (auto& [email, html, text] : *rows)
            stored[std::move(email)] = {std::move(html), std::move(text)};
        // An identity the server no longer reports is not inserted again, and its signatures are
        // lost with it. An empty list leaves the account with no identities.
        if (auto r = sql::execute(c, "DELETE FROM identities WHERE account_id=?1", account_id); !r)
            return std::unexpected(r.error());
        for (const auto& identity : info.identities) {
            std::optional<std::string> html = identity.signature_html;
            std::optional<std::string> text = identity.signature_text;
            // A stored signature takes precedence over the reported one, separately for HTML and
            // text. With HTML A and no text stored, and HTML B and text T reported, the new row
            // gets A and T.
            if (auto it = stored.find(identity.email); it != stored.end()) {
                if (it->second.first)
                    html = it->second.first;
                if (it->second.second)
                    text = it->second.second;
            }
            auto r = sql::execute(
                c,
                "INSERT INTO "
                "identities(account_id,name,email,reply_to,signature_html,signature_text,"
                "is_default)\n                VALUES(?1,?2,?3,?4,?5,?6,?7)",
                account_id, identity.name, identity.email, identity.reply_to, html, text,
                std::int64_t{identity.is_default ? 1 : 0});
            if (!r)
                return std::unexpected(r.error());
        }
        return {};
    });
    if (!done)
        return done;
    changes::publish_accounts_changed(store, account_id);
    return {};
}

// Changes the user name inside the settings JSON by reading, parsing and writing it whole. It
// needs the caller's transaction so that nothing changes the settings between the read and the
// write. Settings that do not parse give an error and are not overwritten.
StoreResult<void> write_username(Connection& c, std::int64_t account_id,
                                 std::string_view username) {
    auto text = sql::query_found(c, "SELECT settings_json FROM accounts WHERE id=?1",
                                 sql::columns<std::string>, account_id);
    if (!text)
        return std::unexpected(text.error());
    auto settings = settings_from_json(*text);
    if (!settings)
        return std::unexpected(settings.error());
    auto n = sql::execute(c, "UPDATE accounts SET settings_json=?2 WHERE id=?1", account_id,
                          settings_to_json(*settings, std::string(username)));
    if (!n)
        return std::unexpected(n.error());
    return {};
}

// Stores a credential reference that was changed locally, with the user name if one is given.
// Without a name the settings JSON is left untouched.
StoreResult<void> replace_credential_ref(const Store& store, std::int64_t account_id,
                                         std::string_view credential_ref,
                                         const std::optional<std::string>& username) {
    return write_transaction(store, [&](Connection& c) -> StoreResult<void> {
        auto n = sql::execute(c, "UPDATE accounts SET credential_ref=?1 WHERE id=?2",
                              credential_ref, account_id);
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::not_found());
        if (username) {
            if (auto kept = write_username(c, account_id, *username); !kept)
                return kept;
        }
        // Marks the credential as still to be synced. An account without a row in
        // configuration_accounts updates nothing here, which is not an error.
        if (auto r = sql::execute(
                c,
                "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1",
                account_id);
            !r)
            return std::unexpected(r.error());
        return {};
    });
}

// Counterpart of replace_credential_ref for a reference that arrived through syncing. It clears
// the pending flag instead of setting it, so the received value is not marked for syncing again,
// and it leaves the user name alone.
StoreResult<void> apply_synced_credential_ref(const Store& store, std::int64_t account_id,
                                              std::string_view credential_ref,
                                              std::int64_t generation) {
    return write_transaction(store, [&](Connection& c) -> StoreResult<void> {
        // Checked first and in the same transaction, so a failed generation check means neither
        // the reference nor the flag is written.
        if (auto g = configuration::check_generation(c, generation); !g)
            return g;
        auto n = sql::execute(c, "UPDATE accounts SET credential_ref=?2 WHERE id=?1", account_id,
                              credential_ref);
        if (!n)
            return std::unexpected(n.error());
        if (*n != 1)
            return std::unexpected(StoreError::not_found());
        if (auto r = sql::execute(
                c,
                "UPDATE configuration_accounts SET credential_sync_pending=0 WHERE account_id=?1",
                account_id);
            !r)
            return std::unexpected(r.error());
        return {};
    });
}

// Empty when the account has no configuration row, or when a record "deleted/" plus its uuid
// exists, meaning a deletion is already recorded for it. Settings that do not parse are an error,
// not an empty result.
StoreResult<std::optional<AccountSyncState>> account_sync_state(const Store& store,
                                                                std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto row = sql::query_optional(
        reader->connection(),
        "SELECT c.uuid,a.settings_json,c.credential_sync_pending FROM "
        "configuration_accounts c JOIN "
        "accounts a ON a.id=c.account_id WHERE a.id=?1 AND NOT EXISTS(SELECT 1 FROM "
        "configuration_records r WHERE r.key='deleted/'||c.uuid)",
        [](const sqlite::Statement& r)
            -> sqlite::Result<std::tuple<std::string, std::string, std::int32_t>> {
            auto read = sql::columns<std::string, std::string, std::int64_t>(r);
            if (!read)
                return std::unexpected(std::move(read.error()));
            auto& [uuid, text, pending] = *read;
            // SQLite integers have 64 bits while the flag is returned in 32. The range is checked
            // before the cast, so 4294967296 is reported as out of range for column 2 instead of
            // turning into 0.
            if (pending < std::numeric_limits<std::int32_t>::min() ||
                pending > std::numeric_limits<std::int32_t>::max())
                return std::unexpected(sqlite::Error::out_of_range(2, pending));
            return std::tuple{std::move(uuid), std::move(text), static_cast<std::int32_t>(pending)};
        },
        account_id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<AccountSyncState>{};
    // Binds references into the row, which lets the uuid be moved out below; the text is parsed
    // before that, and the row is not used again.
    auto& [uuid, text, pending] = **row;
    auto settings = settings_from_json(text);
    if (!settings)
        return std::unexpected(settings.error());
    return std::optional<AccountSyncState>{
        AccountSyncState{std::move(uuid), std::move(*settings), pending}};
}

}  // namespace quillmere::store::accounts
