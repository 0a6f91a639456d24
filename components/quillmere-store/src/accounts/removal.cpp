/*
 * Deletes an account and everything stored under it, in steps that can be repeated after an
 * interruption. A settings row under removal_key is the receipt of a queued removal:
 * remove_account demands it, the final transaction writes or enriches it, and
 * finish_account_removal drops it last. Messages go first in batches of 128, one batch per call;
 * once none are left, delete_account_rows gives up the remaining blob references, settings and
 * jobs, then the account row. References to a blob have to be released while the rows naming it
 * still exist, which dictates most of the order here. Both deleting paths hold the account's
 * outbound lock around their write transaction.
 */
#include <fmt/format.h>

#include <limits>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

namespace {

// Matches a job when the account is on either side, so a transfer from account 3 to account 5
// counts for both. The CAST lets an id stored as JSON text compare equal to the integer, and a
// missing account_id gives NULL, which matches nothing. Because it contains a bare OR, it must be
// put in parentheses wherever another condition is joined with AND.
constexpr std::string_view kJobNamesAccount =
    "CAST(json_extract(source_json,'$.account_id') AS INTEGER)=?1 OR "
    "CAST(json_extract(target_json,'$.account_id') AS INTEGER)=?1";
// Compared word for word with local_ops.last_error in release_queued_blobs, so the text must stay
// identical to what is stored there.
constexpr std::string_view kSendCancelled = "Send cancelled before submission";

StoreResult<std::vector<std::int64_t>> collect_ids(Connection& c, std::string_view text,
                                                   std::int64_t id) {
    return sql::query_all(c, text, sql::columns<std::int64_t>, id);
}

// Row reader for a single blob column. The length is checked before copying because std::copy does
// no bounds check on its destination; a value of 31 or 33 bytes is an error, not a truncated
// digest.
sqlite::Result<blobs::BlobRef> digest_column(const sqlite::Statement& row) {
    auto v = row.column_blob(0);
    if (!v)
        return std::unexpected(std::move(v.error()));
    if (v->size() != 32)
        return std::unexpected(sqlite::Error::invalid_query());
    blobs::BlobRef ref;
    std::copy(v->begin(), v->end(), ref.begin());
    return ref;
}

// Returns one digest per row, duplicates included. Two messages sharing a blob yield its digest
// twice, and the caller then gives up two references, one for each row. Adding DISTINCT to a query
// passed here would leave references behind.
StoreResult<std::vector<blobs::BlobRef>> collect_digests(Connection& c, std::string_view text,
                                                         std::int64_t id) {
    return sql::query_all(c, text, digest_column, id);
}

// The blob digest a queued payload of `kind` holds, read with the payload's own record.
template <class Payload, class Field>
StoreResult<blobs::BlobRef> payload_digest(std::string_view payload, Field field) {
    // A payload that does not parse is reported as a JSON error, which stops the removal instead
    // of skipping a reference that could not be read.
    auto read = Payload::from_json(payload);
    if (!read)
        return std::unexpected(lib::json_error(read.error()));
    return (*read).*field;
}

struct QueuedChange {
    outbox::LocalChangeKind kind;
    std::string payload;
    std::optional<std::string> last_error;
};

// Gives up the blob reference of each queued change that is not done. The rows are read in full
// first and then handled one by one; the kind decides which payload record holds the digest and
// under which field. The first unreadable kind, unreadable payload or missing reference ends the
// whole removal with an error.
StoreResult<void> release_queued_blobs(Connection& c, std::int64_t account_id) {
    auto rows = sql::query_all(
        c,
        "SELECT kind,payload_json,last_error FROM local_ops WHERE account_id=?1 AND state<>'done'",
        [](const sqlite::Statement& row) -> StoreResult<QueuedChange> {
            // Two error types meet in this reader: column errors are wrapped as SQL errors, while
            // an unknown kind already arrives as a store error and is passed on as it is.
            auto read = sql::columns<std::string, std::string, std::optional<std::string>>(row);
            if (!read)
                return std::unexpected(StoreError::sql(std::move(read.error())));
            auto kind = outbox::op_kind_from_json(std::get<0>(*read));
            if (!kind)
                return std::unexpected(kind.error());
            return QueuedChange{*kind, std::move(std::get<1>(*read)),
                                std::move(std::get<2>(*read))};
        },
        account_id);
    if (!rows)
        return std::unexpected(rows.error());
    using K = outbox::LocalChangeKind;
    for (const auto& row : *rows) {
        // Only a placeholder so that the switch can assign to it. Every path that reaches the
        // release below has replaced it, since the other paths leave through continue.
        StoreResult<blobs::BlobRef> digest = blobs::BlobRef{};
        switch (row.kind) {
            case K::CreateDraft:
            case K::UpdateDraft:
                digest = payload_digest<records::DraftPayload>(row.payload,
                                                               &records::DraftPayload::blob_ref);
                break;
            case K::Send:
                // A send cancelled before submission is treated as holding no reference any more.
                // Releasing for it here would take away a reference that belongs to something
                // else, or fail the count check in release_account_blob_ref.
                if (row.last_error && *row.last_error == kSendCancelled)
                    continue;
                digest = payload_digest<records::SendPayload>(row.payload,
                                                              &records::SendPayload::blob_ref);
                break;
            case K::UpsertEvent:
            case K::DeleteEvent:
            case K::UpsertContact:
            case K::DeleteContact:
            case K::UpsertTask:
            case K::DeleteTask:
                digest = payload_digest<records::CollaborationOperation>(
                    row.payload, &records::CollaborationOperation::blob);
                break;
            // Kinds not listed above are taken to hold no blob. A new kind whose payload carries a
            // digest needs its own case, or its reference stays counted after the account is gone.
            default:
                continue;
        }
        if (!digest)
            return std::unexpected(digest.error());
        if (auto r = release_account_blob_ref(c, *digest); !r)
            return r;
    }
    return {};
}

// Removes settings tied to the account only through their key or value, with no account column to
// select on. It has to run while the account's calendars, address books and task lists still
// exist, because the last group of keys is found through their ids.
StoreResult<void> delete_account_settings(Connection& c, std::int64_t account_id) {
    const std::string id = std::to_string(account_id);
    if (auto r = sql::execute(c, "DELETE FROM settings WHERE key IN(?1,?2,?3)",
                              "internal.mail_download.v1." + id, "internal.all_headers.v1." + id,
                              "internal.sync_page." + id);
        !r)
        return std::unexpected(r.error());
    // An exact, case-sensitive prefix (?2): LIKE would read the '_' as a wildcard and fold case.
    constexpr std::string_view kReminderOwner = "internal.reminder_owner.";
    // The reminder key is the part of the settings key after the prefix: with a prefix of 24
    // characters, substr starts at 25 and turns "internal.reminder_owner.abc" into "abc". These
    // states must go before the owner rows deleted next, which are the sole link from a reminder
    // to its account here.
    if (auto r =
            sql::execute(c,
                         "DELETE FROM reminder_states WHERE key IN(SELECT substr(key,length(?2)+1) "
                         "FROM settings WHERE substr(key,1,length(?2))=?2 AND "
                         "CAST(value_json AS INTEGER)=?1)",
                         account_id, kReminderOwner);
        !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(c,
                              "DELETE FROM settings WHERE substr(key,1,length(?2))=?2 AND "
                              "CAST(value_json AS INTEGER)=?1",
                              account_id, kReminderOwner);
        !r)
        return std::unexpected(r.error());
    // Table, key prefix and the separator that follows the id. The separator keeps ids apart: for
    // calendar 1 the pattern is "internal.event_creation.1.", which does not match a key of
    // calendar 12.
    constexpr std::array<std::array<std::string_view, 3>, 3> kCreationKeys = {{
        {"calendars", "internal.event_creation.", "."},
        {"addressbooks", "internal.contact_creation.", ":"},
        {"task_lists", "internal.task_creation.", ":"},
    }};
    // A table name cannot be a bound parameter in SQLite, so it is formatted into the text from
    // the constant list above; the account id, prefix and separator are bound.
    for (const auto& [table, prefix, separator] : kCreationKeys) {
        const std::string text = fmt::format(
            "DELETE FROM settings WHERE EXISTS(SELECT 1 FROM {} c WHERE c.account_id=?1 AND "
            "substr(settings.key,1,length(?2||c.id||?3))=?2||c.id||?3)",
            table);
        if (auto r = sql::execute(c, text, account_id, prefix, separator); !r)
            return std::unexpected(r.error());
    }
    return {};
}

// Step 2 onwards of the final transaction; false when the account was already removed.
StoreResult<bool> delete_rows(const Store& store, Connection& c, std::int64_t account_id,
                              std::optional<std::int64_t> generation) {
    // A missing account row is no error by itself. With a receipt present, an earlier run already
    // got this far and the answer is false; without one, the id was never a removable account and
    // the result is not found.
    auto kind = c.query_one<std::string>("SELECT kind FROM accounts WHERE id=?1", account_id);
    if (!kind) {
        if (!kind.error().is_no_rows())
            return std::unexpected(StoreError::sql(std::move(kind.error())));
        auto receipt = settings::key_exists(c, removal_key(account_id));
        if (!receipt)
            return std::unexpected(receipt.error());
        if (*receipt)
            return false;
        return std::unexpected(StoreError::not_found());
    }
    if (*kind == "local")
        return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
    // The generation is checked only for a removal that comes with one; a removal started by
    // remove_account passes none and skips this.
    if (generation) {
        if (auto r = configuration::check_shared_removal(c, account_id, *generation); !r)
            return std::unexpected(r.error());
    }
    // Checked inside this transaction as well, since delete_account_rows can be called without
    // going through remove_account. The unconditional job delete further down relies on it: after
    // this check only done or cancelled jobs are left.
    if (auto r = ensure_no_account_transfers(c, account_id); !r)
        return std::unexpected(r.error());
    if (auto r = release_queued_blobs(c, account_id); !r)
        return std::unexpected(r.error());

    // After the batches of remove_account this list is normally empty. A direct call to
    // delete_account_rows may still find messages, and these are all handled in one transaction.
    auto messages = collect_ids(c, "SELECT id FROM messages WHERE account_id=?1", account_id);
    if (!messages)
        return std::unexpected(messages.error());
    for (auto id : *messages) {
        if (auto r = search::forget_document(store, c, id); !r)
            return std::unexpected(r.error());
    }

    // Each query names one column that holds a blob reference. A contact with both a vCard and a
    // photo therefore gives up two references. NULL is filtered out because digest_column accepts
    // nothing but 32 bytes.
    constexpr std::string_view kReferences[] = {
        "SELECT blob_hash FROM messages WHERE account_id=?1 AND blob_hash IS NOT NULL",
        "SELECT ical_blob_hash FROM events JOIN calendars c ON c.id=events.calendar_id WHERE "
        "c.account_id=?1 AND "
        "ical_blob_hash IS NOT NULL",
        "SELECT vcard_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id "
        "WHERE "
        "b.account_id=?1 AND vcard_blob_hash IS NOT NULL",
        "SELECT photo_blob_hash FROM contacts JOIN addressbooks b ON b.id=contacts.addressbook_id "
        "WHERE "
        "b.account_id=?1 AND photo_blob_hash IS NOT NULL",
    };
    // All four queries must run before the account row is deleted, as they reach events and
    // contacts by joining through the account's calendars and address books.
    for (auto text : kReferences) {
        auto digests = collect_digests(c, text, account_id);
        if (!digests)
            return std::unexpected(digests.error());
        for (const auto& d : *digests) {
            if (auto r = release_account_blob_ref(c, d); !r)
                return std::unexpected(r.error());
        }
    }

    if (auto r = delete_account_settings(c, account_id); !r)
        return std::unexpected(r.error());

    using ids::IdSequence;
    // Done for each of these id sequences before the rows go, with a count of zero, just as
    // remove_account does for messages before it deletes a batch.
    for (auto seq : {IdSequence::Messages, IdSequence::LocalOps, IdSequence::Events,
                     IdSequence::Calendars, IdSequence::Contacts, IdSequence::Addressbooks,
                     IdSequence::Tasks, IdSequence::TaskLists}) {
        if (auto r = ids::reserve_ids(seq, c, 0); !r)
            return std::unexpected(r.error());
    }

    // Must precede the delete below: it finds the finished jobs, and through them their items, by
    // selecting from the jobs table.
    if (auto r = release_finished_account_jobs(c, account_id); !r)
        return std::unexpected(r.error());
    if (auto r =
            sql::execute(c, fmt::format("DELETE FROM jobs WHERE {}", kJobNamesAccount), account_id);
        !r)
        return std::unexpected(r.error());
    // The Microsoft identity row goes with the account row, and the grant's keychain entry is named
    // after it: the receipt keeps the identity for the credential clean-up that follows.
    if (auto r = sql::execute(
            c,
            "INSERT INTO settings(key,value_json) SELECT ?1,json_object('microsoft',json_object("
            "'user_id',user_id,'client_id',client_id)) FROM microsoft_accounts WHERE account_id=?2 "
            "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
            removal_key(account_id), account_id);
        !r)
        return std::unexpected(r.error());
    // Covers accounts without a Microsoft row, for which the statement above inserts nothing. If a
    // receipt exists already, whether queued earlier or just filled with the identity, IGNORE
    // leaves its value alone.
    if (auto r = sql::execute(c, "INSERT OR IGNORE INTO settings(key,value_json) VALUES(?1,'true')",
                              removal_key(account_id));
        !r)
        return std::unexpected(r.error());
    if (auto r = configuration::account_uuid(c, account_id); !r)
        return std::unexpected(r.error());
    // Comes last because the steps above find their rows through the account id. The receipt is
    // written in the same transaction, so a removed account and its receipt appear together.
    if (auto r = sql::execute(c, "DELETE FROM accounts WHERE id=?1", account_id); !r)
        return std::unexpected(r.error());
    return true;
}

// True for one or more ASCII digits. The empty string is refused, so a receipt key that consists
// of the prefix alone is rejected by pending_account_removals.
bool digits_only(std::string_view s) {
    if (s.empty())
        return false;
    for (char ch : s)
        if (ch < '0' || ch > '9')
            return false;
    return true;
}

}  // namespace

// Settings key of the receipt: the prefix followed by the decimal id. pending_account_removals
// parses the same form back into an id.
std::string removal_key(std::int64_t account_id) {
    return std::string(kRemovalPrefix) + std::to_string(account_id);
}

// Refuses with a conflict while a job naming the account is in any state other than done or
// cancelled. The parentheses around the job condition matter, because AND binds tighter than OR.
StoreResult<void> ensure_no_account_transfers(Connection& c, std::int64_t account_id) {
    auto live = sql::query_row<bool>(c,
                                     fmt::format("SELECT EXISTS(SELECT 1 FROM jobs WHERE ({}) "
                                                 "AND\n        state NOT IN('done','cancelled'))",
                                                 kJobNamesAccount),
                                     account_id);
    if (!live)
        return std::unexpected(live.error());
    if (*live)
        return std::unexpected(
            StoreError::conflict("Finish or cancel this account's transfers before removing it"));
    return {};
}

// Detaches finished jobs from the blobs and messages they refer to, so that the job rows can be
// deleted. The order of the three updates is fixed: the counts are lowered while the fingerprints
// can still be read, and the fingerprints are cleared afterwards so that a second run finds none
// and lowers nothing again.
StoreResult<void> release_finished_account_jobs(Connection& c, std::int64_t account_id) {
    const std::string finished = fmt::format(
        "SELECT id FROM jobs WHERE ({}) AND state IN('done','cancelled')", kJobNamesAccount);
    // The refcount>0 condition keeps a count from going below zero.
    if (auto r = sql::execute(
            c,
            fmt::format(
                "UPDATE blobs SET refcount=refcount-1 WHERE refcount>0 AND hash IN(SELECT "
                "fingerprint FROM job_items WHERE fingerprint IS NOT NULL AND job_id IN({}))",
                finished),
            account_id);
        !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(
            c,
            fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id IN({})",
                        finished),
            account_id);
        !r)
        return std::unexpected(r.error());
    if (auto r = sql::execute(c,
                              fmt::format("UPDATE job_items SET fingerprint=NULL WHERE fingerprint "
                                          "IS NOT NULL AND job_id IN({})",
                                          finished),
                              account_id);
        !r)
        return std::unexpected(r.error());
    return {};
}

// Gives up exactly one reference and insists that one was there. A count other than 1 means that
// rows and reference counts disagree, and the removal stops with a conflict instead of carrying on
// with wrong counts.
StoreResult<void> release_account_blob_ref(Connection& c, const blobs::BlobRef& digest) {
    auto n = blobs::release_blob_ref(c, digest);
    if (!n)
        return std::unexpected(n.error());
    if (*n != 1)
        return std::unexpected(StoreError::conflict("Account cache reference is missing"));
    return {};
}

// An empty optional means the message has a NULL hash, so there is nothing to release; a hash that
// is not 32 bytes long is an error.
StoreResult<std::optional<blobs::BlobRef>> message_blob_hash(Connection& c,
                                                             std::int64_t message_id) {
    auto hash = sql::query_row<std::optional<sqlite::Bytes>>(
        c, "SELECT blob_hash FROM messages WHERE id=?1", message_id);
    if (!hash)
        return std::unexpected(hash.error());
    if (!*hash)
        return std::optional<blobs::BlobRef>{};
    if ((*hash)->size() != 32)
        return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
    blobs::BlobRef ref;
    std::copy((*hash)->begin(), (*hash)->end(), ref.begin());
    return std::optional<blobs::BlobRef>{ref};
}

// Runs the final transaction under the outbound lock, which is taken before the transaction begins
// and held until return.
StoreResult<void> delete_account_rows(const Store& store, std::int64_t account_id,
                                      std::optional<std::int64_t> shared_generation) {
    auto lock = outbox::lock_outbound(store, account_id);
    if (!lock)
        return std::unexpected(lock.error());
    auto removed = write_transaction(
        store, [&](Connection& c) { return delete_rows(store, c, account_id, shared_generation); });
    if (!removed)
        return std::unexpected(removed.error());
    // Published only after the transaction has succeeded, and only if this call removed the row.
    // Repeating the call for an account that is already gone succeeds without a second event.
    if (*removed)
        changes::publish(store, StoreChange{std::nullopt,
                                            {account_id},
                                            account_id,
                                            ChangeAction::Removed,
                                            ChangeEntity::Account});
    return {};
}

// Does one step of a queued removal: false means a batch was deleted and the caller must call
// again, true means the account is gone. With 300 messages, three calls delete 128, 128 and 44 and
// return false, and the fourth finds none left and returns true. A call after that returns true
// again as long as the receipt exists.
StoreResult<bool> remove_account(const Store& store, std::int64_t account_id) {
    bool batch_done = false;
    {
        // Limited to this block so that the lock is released before delete_account_rows takes the
        // one for the same account.
        auto lock = outbox::lock_outbound(store, account_id);
        if (!lock)
            return std::unexpected(lock.error());
        auto step = write_transaction(store, [&](Connection& c) -> StoreResult<bool> {
            auto receipt = settings::key_exists(c, removal_key(account_id));
            if (!receipt)
                return std::unexpected(receipt.error());
            if (!*receipt)
                return std::unexpected(StoreError::conflict("Account removal was not queued"));
            // Refused before any batch: the final step would refuse it after its messages were
            // gone.
            auto kind =
                c.query_one<std::string>("SELECT kind FROM accounts WHERE id=?1", account_id);
            // A missing account row is let through: no messages are then found, and delete_rows
            // settles the case by the receipt.
            if (!kind && !kind.error().is_no_rows())
                return std::unexpected(StoreError::sql(std::move(kind.error())));
            if (kind && *kind == "local")
                return std::unexpected(StoreError::conflict("Local Folders cannot be removed"));
            if (auto r = ensure_no_account_transfers(c, account_id); !r)
                return std::unexpected(r.error());
            // The limit bounds how long one call keeps the write transaction and the lock. Deleted
            // rows drop out of the query, so the next call continues without a stored position.
            auto batch = collect_ids(
                c, "SELECT id FROM messages WHERE account_id=?1 ORDER BY id LIMIT 128", account_id);
            if (!batch)
                return std::unexpected(batch.error());
            if (batch->empty())
                return false;
            if (auto r = ids::reserve_ids(ids::IdSequence::Messages, c, 0); !r)
                return std::unexpected(r.error());
            for (auto id : *batch) {
                if (auto r = search::forget_document(store, c, id); !r)
                    return std::unexpected(r.error());
                // Read before the delete below, since the hash disappears with the message row.
                auto hash = message_blob_hash(c, id);
                if (!hash)
                    return std::unexpected(hash.error());
                if (*hash) {
                    if (auto r = release_account_blob_ref(c, **hash); !r)
                        return std::unexpected(r.error());
                }
                if (auto r = sql::execute(c, "DELETE FROM messages WHERE id=?1", id); !r)
                    return std::unexpected(r.error());
            }
            return true;
        });
        if (!step)
            return std::unexpected(step.error());
        batch_done = *step;
    }
    if (batch_done)
        return false;
    if (auto r = delete_account_rows(store, account_id); !r)
        return std::unexpected(r.error());
    return true;
}

// Lists the accounts whose removal has a receipt, so that interrupted removals can be resumed. One
// malformed key fails the whole call; it is not skipped.
StoreResult<std::vector<std::int64_t>> pending_account_removals(const Store& store) {
    StoreResult<std::vector<std::string>> keys;
    {
        auto reader = store.reader();
        if (!reader)
            return std::unexpected(reader.error());
        // An exact, case-sensitive prefix: LIKE would treat '_' as a wildcard and ignore case.
        keys = sql::query_all(reader->connection(),
                              "SELECT key FROM settings WHERE substr(key,1,25)=?1",
                              sql::columns<std::string>, kRemovalPrefix);
    }
    if (!keys)
        return std::unexpected(keys.error());
    std::vector<std::int64_t> out;
    for (const auto& key : *keys) {
        // The query guarantees that the key starts with the prefix, so this cut is always within
        // the string.
        std::string_view rest = std::string_view(key).substr(kRemovalPrefix.size());
        if (!rest.empty() && rest.front() == '+')
            rest.remove_prefix(1);
        if (!digits_only(rest))
            return std::unexpected(StoreError::invalid("Invalid account removal receipt"));
        std::int64_t value = 0;
        for (char ch : rest) {
            const int d = ch - '0';
            // Checks for overflow before multiplying. At 922337203685477580 a further digit 7
            // gives exactly the largest 64-bit value and passes; for an 8 the bound falls to
            // 922337203685477579, so the key is refused.
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                return std::unexpected(StoreError::invalid("Invalid account removal receipt"));
            value = value * 10 + d;
        }
        // Zero consists of digits only and gets past the checks above, but account ids start at 1
        // here.
        if (value < 1)
            return std::unexpected(StoreError::invalid("Invalid account removal receipt"));
        out.push_back(value);
    }
    return out;
}

// Last step, after remove_account has returned true. Garbage collection comes first and the
// receipt is dropped only once it succeeds, so that after a failure pending_account_removals still
// lists the account and the step can be repeated.
StoreResult<void> finish_account_removal(const Store& store, std::int64_t account_id) {
    if (auto r = blobs::collect_garbage(store); !r)
        return std::unexpected(r.error());
    auto w = store.writer();
    if (!w)
        return std::unexpected(w.error());
    if (auto r = sql::execute(w->connection(), "DELETE FROM settings WHERE key=?1",
                              removal_key(account_id));
        !r)
        return std::unexpected(r.error());
    return {};
}

}  // namespace quillmere::store::accounts
