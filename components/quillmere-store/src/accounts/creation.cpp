/*
 * Creates account rows and what belongs to them, from ID allocation to the change events. IDs come
 * from a counter kept in the settings table. The public functions do their writes inside one
 * write_transaction callback, where a failed step returns its error at once, and those that add an
 * account or set a credential reference publish change events only after that call has succeeded.
 * Creating or adding a remote account then answers with the account as list_accounts shows it. The
 * single local account takes a separate path, with its own folders, calendar and address book.
 */
#include <limits>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

namespace {

// The kind alone triggers this message: the checks that return it compare settings.kind and don't
// look for a stored local row. Only ensure_local_account inserts that kind.
constexpr std::string_view kLocalExists = "Local account already exists";
constexpr std::string_view kNotPositive = "ID must be a positive SQLite row ID";

// The committed account as the listing shows it, or else as the transaction read it back: a
// creation that committed is never answered with an error.
Account answer_committed(const Store& store, Account committed) {
    // Opens its own reader through the store, so this belongs after the commit. The listing leaves
    // out accounts being removed and can fail, and either case falls through to the copy passed
    // in.
    auto listed = list_accounts(store);
    if (listed) {
        for (auto& account : *listed)
            if (account.id == committed.id)
                return std::move(account);
    }
    return committed;
}

// Runs on the transaction's own connection, so it sees rows that aren't committed yet. A missing
// row becomes not_found, which leaves callers with a plain Account instead of an optional.
StoreResult<Account> read_back(Connection& c, std::int64_t id) {
    auto account = read_account(c, id);
    if (!account)
        return std::unexpected(account.error());
    if (!*account)
        return std::unexpected(StoreError::not_found());
    return std::move(**account);
}

}  // namespace

// Takes the larger of the highest stored ID and the saved counter, adds one and saves the result.
// The counter keeps the ID of a deleted account from being handed out again: with max(id) 4 and a
// counter of 7, the next ID is 8. Reading and writing must share one write transaction, or two
// callers could get the same number.
StoreResult<std::int64_t> next_account_id(Connection& c) {
    auto max_id = sql::query_row<std::int64_t>(c, "SELECT coalesce(max(id),0) FROM accounts");
    if (!max_id)
        return std::unexpected(max_id.error());
    std::int64_t stored = 0;
    auto text = c.query_one<std::string>(
        "SELECT value_json FROM settings WHERE key='internal.account_sequence'");
    // Without a counter row, stored stays 0 and max(id) decides alone. A counter that can't be
    // parsed stops the allocation, since starting again from 0 could reuse old IDs.
    if (text) {
        auto value = lib::integer_from_json(*text);
        if (!value)
            return std::unexpected(value.error());
        stored = *value;
    } else if (!text.error().is_no_rows()) {
        return std::unexpected(StoreError::sql(std::move(text.error())));
    }
    const std::int64_t base = std::max(*max_id, stored);
    // Checked before the addition, because signed overflow is undefined in C++.
    if (base == std::numeric_limits<std::int64_t>::max())
        return std::unexpected(StoreError::invalid("Account IDs exhausted"));
    const std::int64_t next = base + 1;
    // The plain decimal text is also valid JSON, which integer_from_json reads back on the next
    // call.
    auto put =
        sql::execute(c,
                     "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence',?1)\n"
                     "        ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
                     std::to_string(next));
    if (!put)
        return std::unexpected(put.error());
    // An empty table counts as 0, so this is reached only when both sources are negative: max(id)
    // -3 and a counter of -5 give -2, which is refused.
    if (next <= 0)
        return std::unexpected(StoreError::invalid(kNotPositive));
    return next;
}

// Inserts the row under an ID the caller has already chosen and doesn't touch the counter itself.
// Profile, username and account UUID are left to the callers.
StoreResult<void> insert_account_row(Connection& c, const AccountSettings& settings,
                                     const std::optional<std::string>& credential_ref,
                                     std::int64_t account_id) {
    // add_account has no check of its own and relies on this one to refuse the local kind.
    if (settings.kind == AccountKind::Local)
        return std::unexpected(StoreError::invalid(kLocalExists));
    const std::string_view kind = stored_kind(settings.kind);
    // Stays empty when the sync window has no day count.
    std::optional<std::int64_t> days;
    if (auto d = settings.sync_window.days())
        days = *d;
    const std::string settings_text = settings_to_json(settings);
    // A new account starts with a default-constructed capability set.
    const std::string caps_text = capabilities_to_json(CapabilitySet{});
    // The ID is bound last, as ?9, although its column comes first, so the argument order must
    // follow the placeholder numbers. A new account sorts after all others: the first one gets
    // -1+1 = 0, and after orders 0, 1 and 4 the next is 5.
    auto r = sql::execute(
        c,
        "INSERT INTO accounts(id,kind,display_name,email,colour,sync_window_days,settings_json,"
        "credential_ref,capabilities_json,created_at,sort_order) VALUES(?9,?1,?2,?3,?4,?5,?6,?7,?8,"
        "unixepoch(),(SELECT coalesce(max(sort_order),-1)+1 FROM accounts))",
        kind, settings.display_name, settings.email, settings.colour, days, settings_text,
        credential_ref, caps_text, account_id);
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Allocates and inserts in one step for callers that already hold a write transaction, such as the
// Google and Microsoft bindings. It publishes nothing; that remains the caller's job after the
// commit.
StoreResult<std::int64_t> insert_new_account(Connection& c, const AccountSettings& settings,
                                             const std::optional<std::string>& credential_ref) {
    // Tested before next_account_id so that a refused request doesn't advance the counter.
    if (settings.kind == AccountKind::Local)
        return std::unexpected(StoreError::invalid(kLocalExists));
    auto id = next_account_id(c);
    if (!id)
        return id;
    if (auto r = insert_account_row(c, settings, credential_ref, *id); !r)
        return std::unexpected(r.error());
    return id;
}

StoreResult<Account> create_account(const Store& store, const AccountSettings& settings,
                                    const std::optional<std::string>& credential_ref) {
    // The row must exist before the UUID step, which works on its ID, and the read comes last so
    // that the answer reflects every earlier write.
    auto created = write_transaction(store, [&](Connection& c) -> StoreResult<Account> {
        if (settings.kind == AccountKind::Local)
            return std::unexpected(StoreError::invalid(kLocalExists));
        auto id = next_account_id(c);
        if (!id)
            return std::unexpected(id.error());
        if (auto r = insert_account_row(c, settings, credential_ref, *id); !r)
            return std::unexpected(r.error());
        if (auto r = configuration::ensure_account_uuid(c, *id); !r)
            return std::unexpected(r.error());
        // Only the error matters here; the result itself is dropped.
        if (auto r = configuration::account_uuids(c); !r)
            return std::unexpected(r.error());
        return read_back(c, *id);
    });
    if (!created)
        return created;
    changes::publish_accounts_changed(store, created->id.value());
    return answer_committed(store, std::move(*created));
}

// Can be called repeatedly: an existing local account is returned as it is, and caps are then
// ignored. Later capability changes go through record_local_capabilities.
StoreResult<std::int64_t> ensure_local_account(const Store& store, const CapabilitySet& caps) {
    // Set inside the callback and read after it, so that finding an existing account publishes no
    // event.
    bool inserted = false;
    auto id = write_transaction(store, [&](Connection& c) -> StoreResult<std::int64_t> {
        auto existing = c.query_one<std::int64_t>("SELECT id FROM accounts WHERE kind='local'");
        if (existing) {
            if (*existing <= 0)
                return std::unexpected(StoreError::invalid(kNotPositive));
            return *existing;
        }
        if (!existing.error().is_no_rows())
            return std::unexpected(StoreError::sql(std::move(existing.error())));
        // No ID is given, so SQLite assigns the row ID and the saved counter stays as it was.
        // next_account_id still steps past this row because it also looks at max(id).
        auto r = sql::execute(
            c,
            "INSERT INTO "
            "accounts(kind,display_name,email,colour,settings_json,capabilities_json,status,"
            "created_at) VALUES('local','Local "
            "Folders','','#185b94','{}',?1,'connected',unixepoch())",
            capabilities_to_json(caps));
        if (!r)
            return std::unexpected(r.error());
        const std::int64_t new_id = sql::last_insert_rowid(c);
        if (new_id <= 0)
            return std::unexpected(StoreError::invalid(kNotPositive));
        constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
            {"Inbox", "inbox"}, {"Drafts", "drafts"},   {"Sent", "sent"},
            {"Trash", "trash"}, {"Archive", "archive"}, {"Outbox", "outbox"},
        };
        // Each value is used twice: Inbox becomes both name and full_path, inbox both role and
        // remote_id.
        for (const auto& [name, role] : kFolders) {
            auto f = sql::execute(c,
                                  "INSERT INTO folders(account_id,name,full_path,role,remote_id) "
                                  "VALUES(?1,?2,?2,?3,?3)",
                                  new_id, name, role);
            if (!f)
                return std::unexpected(f.error());
        }
        if (auto r2 =
                sql::execute(c,
                             "INSERT INTO calendars(account_id,name,colour,remote_id,is_default) "
                             "VALUES(?1,'Calendar','#185b94','calendar',1)",
                             new_id);
            !r2)
            return std::unexpected(r2.error());
        if (auto r2 = sql::execute(c,
                                   "INSERT INTO addressbooks(account_id,name,remote_id,is_default) "
                                   "VALUES(?1,'Contacts','contacts',1)",
                                   new_id);
            !r2)
            return std::unexpected(r2.error());
        inserted = true;
        return new_id;
    });
    // Both tests are needed: inserted may already be true when the transaction itself ends in an
    // error.
    if (id && inserted)
        changes::publish_accounts_changed(store, *id);
    return id;
}

StoreResult<void> record_local_capabilities(const Store& store, std::int64_t account_id,
                                            const CapabilitySet& caps) {
    const std::string text = capabilities_to_json(caps);
    return write_transaction(store, [&](Connection& c) -> StoreResult<void> {
        // IS NOT also compares NULL correctly, so a row without capabilities gets updated while an
        // identical text causes no write. Zero changed rows count as success, including for an
        // unknown or non-local ID.
        auto changed = sql::execute(c,
                                    "UPDATE accounts SET capabilities_json=?1 WHERE id=?2 "
                                    "AND kind='local' AND capabilities_json IS NOT ?1",
                                    text, account_id);
        if (!changed)
            return std::unexpected(std::move(changed.error()));
        return {};
    });
}

// Commits the advanced counter before any account row exists, so the caller can use the ID first
// and pass it to add_account later. A reservation that is never used just leaves a gap.
StoreResult<std::int64_t> reserve_account_id(const Store& store) {
    return write_transaction(store, [](Connection& c) { return next_account_id(c); });
}

// Expects an ID obtained beforehand, for example from reserve_account_id, since it allocates none.
// Row, optional username, UUID and profile are written in a single transaction.
StoreResult<Account> add_account(const Store& store, std::int64_t account_id,
                                 const AccountSettings& settings,
                                 const std::optional<std::string>& credential_ref,
                                 const configuration::ProfileChoice& profiles,
                                 const std::optional<std::string>& username) {
    auto added = write_transaction(store, [&](Connection& c) -> StoreResult<Account> {
        if (auto r = insert_account_row(c, settings, credential_ref, account_id); !r)
            return std::unexpected(r.error());
        if (username) {
            if (auto r = write_username(c, account_id, *username); !r)
                return std::unexpected(r.error());
        }
        if (auto r = configuration::ensure_account_uuid(c, account_id); !r)
            return std::unexpected(r.error());
        if (auto r = configuration::create_profile_for_account(c, account_id, profiles); !r)
            return std::unexpected(r.error());
        if (auto r = configuration::account_uuids(c); !r)
            return std::unexpected(r.error());
        return read_back(c, account_id);
    });
    if (!added)
        return added;
    changes::publish_accounts_changed(store, account_id);
    changes::publish_account_setup_change(store);
    return answer_committed(store, std::move(*added));
}

// Sets the reference on an existing remote account, then stores the username if given, applies the
// profile choice and marks the credential for syncing.
StoreResult<void> set_credential_ref(const Store& store, std::int64_t account_id,
                                     std::string_view credential_ref,
                                     const configuration::ProfileChoice& profiles,
                                     const std::optional<std::string>& username) {
    auto done = write_transaction(store, [&](Connection& c) -> StoreResult<void> {
        // Account 12 counts as being removed while a setting named internal.account_removal.12
        // exists. SQLite counts matched rows even if the value stays the same, so storing the same
        // reference again still succeeds.
        auto changed = sql::execute(
            c,
            "UPDATE accounts SET credential_ref=?2 WHERE id=?1 AND kind<>'local' AND NOT "
            "EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)",
            account_id, credential_ref);
        if (!changed)
            return std::unexpected(changed.error());
        // Zero rows covers an unknown ID, the local account and an account under removal, all
        // answered as not_found before anything else is written.
        if (*changed == 0)
            return std::unexpected(StoreError::not_found());
        if (username) {
            if (auto r = write_username(c, account_id, *username); !r)
                return r;
        }
        if (auto r = configuration::create_profile_for_account(c, account_id, profiles); !r)
            return r;
        // Having no matching configuration row is not an error here.
        if (auto r = sql::execute(
                c,
                "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1",
                account_id);
            !r)
            return std::unexpected(r.error());
        return {};
    });
    if (!done)
        return done;
    changes::publish_accounts_changed(store, account_id);
    changes::publish_account_setup_change(store);
    return {};
}

}  // namespace quillmere::store::accounts
