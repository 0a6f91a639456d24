/*
 * Changes flags, keywords and the folder of messages that are already stored. Each operation
 * validates and writes inside one write transaction and publishes its change only after that
 * transaction has succeeded. Messages tied to a draft or a submission get extra checks, since
 * other operations manage their state. Folder counters are adjusted in the same transaction as the
 * rows they count, and batches are refused when empty or larger than kMaxBatch.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/send_replay.hpp"

namespace quillmere::store::messages {

namespace {

// One message as set_flags needs it: the owning account, the current flags, and whether its
// sidecar has a draft entry.
struct FlagRow {
    std::int64_t account_id = 0;
    Flags flags;
    bool managed = false;
};

sqlite::Result<FlagRow> flag_row(const sqlite::Statement& row) {
    sql::Row r(row);
    FlagRow out;
    out.account_id = r.id("account_id");
    // Flags are parsed only if the columns so far were read without error; finish then turns the
    // row reader's state into the result.
    if (r.ok())
        out.flags = r.take(lib::flags_from_row(row));
    out.managed = r.get<bool>("managed");
    return r.finish(out);
}

// Works on a copy, so the caller can compare old and new. A flag the patch leaves unset keeps its
// value: seen=false, flagged=true patched with seen=true gives both true.
Flags patched(Flags f, const FlagsPatch& p) {
    auto apply = [](bool& flag, const std::optional<bool>& value) {
        if (value)
            flag = *value;
    };
    apply(f.seen, p.seen);
    apply(f.flagged, p.flagged);
    apply(f.answered, p.answered);
    apply(f.forwarded, p.forwarded);
    apply(f.draft, p.draft);
    apply(f.deleted, p.deleted);
    apply(f.junk, p.junk);
    return f;
}

}  // namespace

StoreResult<std::vector<std::int64_t>> set_flags(const Store& store,
                                                 std::span<const std::int64_t> message_ids,
                                                 const FlagsPatch& patch) {
    if (message_ids.empty() || message_ids.size() > kMaxBatch)
        return std::unexpected(StoreError::invalid(kSelectBetween));
    // Applies ?2 to the unread count of every folder holding message ?1, be it the home folder or
    // a further membership, within account ?3. MAX keeps a count of 0 at 0 when the delta is -1.
    // The EXISTS part skips messages that are not visible, wait for purging or are discarded. The
    // text is built once and reused.
    static const std::string unread_text = fmt::format(
        "UPDATE folders SET unread_count=MAX(0,unread_count+?2) WHERE account_id=?3 AND id IN "
        "(SELECT folder_id FROM messages WHERE id=?1 UNION SELECT folder_id FROM message_folders "
        "WHERE message_id=?1) AND EXISTS(SELECT 1 FROM messages WHERE id=?1 AND {} AND "
        "pending_purge IS NULL AND discarded=0)",
        folders::folder_visibility_predicate("folders.id"));
    // Duplicates collapse and ids are visited in ascending order: 7, 3, 7 becomes 3, 7.
    const std::set<std::int64_t> ids(message_ids.begin(), message_ids.end());
    // Filled inside the transaction but read only after it has succeeded, so a failed batch
    // publishes nothing.
    std::map<std::int64_t, std::vector<std::int64_t>> changed;
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // json_type returns the text 'null' for a JSON null, so the mere presence of the draft key
        // makes a message managed.
        auto read = sql::prepare(
            c,
            "SELECT m.account_id,m.remote_id,m.remote_rev,m.seen,m.flagged,m.answered,m.forwarded,"
            "m.draft,m.deleted,m.junk,a.kind,json_type(m.sidecar_json,'$.draft') IS NOT NULL AS "
            "managed FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1");
        if (!read)
            return std::unexpected(read.error());
        auto write = sql::prepare(c,
                                  "UPDATE messages SET seen=?1,flagged=?2,answered=?3,forwarded=?4,"
                                  "draft=?5,deleted=?6,junk=?7 WHERE id=?8");
        if (!write)
            return std::unexpected(write.error());
        auto unread = sql::prepare(c, unread_text);
        if (!unread)
            return std::unexpected(unread.error());
        for (auto id : ids) {
            if (auto b = sql::bind(*read, id); !b)
                return b;
            auto row = sql::optional_row(*read, flag_row);
            if (!row)
                return std::unexpected(row.error());
            // One unknown id fails the entire batch; ids are not skipped silently.
            if (!*row)
                return std::unexpected(StoreError::not_found());
            const FlagRow current = **row;
            // A managed draft may be in the middle of being sent, so the replay code gets to
            // refuse the edit first.
            if (current.managed) {
                if (auto r = send_replay::ensure_draft_editable(c, id); !r)
                    return r;
            }
            const Flags next = patched(current.flags, patch);
            // Tests the resulting flags, not the patch. Marking a managed draft as seen is fine
            // because draft stays true, but a patch with draft=false or deleted=true is a
            // conflict.
            if (current.managed && (!next.draft || next.deleted))
                return std::unexpected(
                    StoreError::conflict("Use the draft send or discard operation"));
            // An unchanged message causes no write, no counter change and no entry in the
            // published list.
            if (next == current.flags)
                continue;
            if (auto b = sql::bind(*write, next.seen, next.flagged, next.answered, next.forwarded,
                                   next.draft, next.deleted, next.junk, id);
                !b)
                return b;
            if (auto r = sql::step_execute(*write); !r)
                return std::unexpected(r.error());
            // Counters move only when seen really flips: becoming read gives -1, becoming unread
            // gives +1. Applying the same patch twice therefore counts once.
            if (next.seen != current.flags.seen) {
                const std::int64_t delta = next.seen ? -1 : 1;
                if (auto b = sql::bind(*unread, id, delta, current.account_id); !b)
                    return b;
                if (auto r = sql::step_execute(*unread); !r)
                    return std::unexpected(r.error());
            }
            changed[current.account_id].push_back(id);
        }
        return {};
    });
    if (!done)
        return std::unexpected(done.error());
    // One change is published per account. The returned accounts are in ascending order and
    // include only those where a message changed, so the list is empty when the patch had no
    // effect.
    std::vector<std::int64_t> accounts;
    for (auto& [account, list] : changed) {
        changes::publish(store, StoreChange{std::nullopt, list, account, ChangeAction::Changed,
                                            ChangeEntity::Message});
        accounts.push_back(account);
    }
    return accounts;
}

// Additions come before removals, so a keyword named in both lists ends up absent: adding "a" and
// "b" while removing "b" leaves only "a" of the two.
StoreResult<void> set_keywords(const Store& store, std::int64_t message_id,
                               std::span<const std::string> add,
                               std::span<const std::string> remove) {
    static const std::string text =
        "SELECT " + lib::message_columns() + " FROM messages WHERE id=?1";
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Message> {
        auto m = sql::query_found(c, text, lib::message_from_row, message_id);
        if (!m)
            return std::unexpected(m.error());
        auto keywords = m->keywords;
        keywords.insert(add.begin(), add.end());
        for (const auto& k : remove)
            keywords.erase(k);
        const std::vector<std::string> list(keywords.begin(), keywords.end());
        if (auto r = sql::execute(c, "UPDATE messages SET keywords_json=?1 WHERE id=?2",
                                  mime::string_list_to_json(list), message_id);
            !r)
            return std::unexpected(r.error());
        // This is the row as read before the update, with its old keywords. The code after the
        // transaction takes only the folder and account ids from it.
        return std::move(*m);
    });
    if (!done)
        return std::unexpected(done.error());
    changes::publish(store, StoreChange{done->folder_id.value(),
                                        {message_id},
                                        done->account_id.value(),
                                        ChangeAction::Changed,
                                        ChangeEntity::Message});
    return {};
}

// Moves messages between folders of one local account, where no server has to agree to the move.
// The target is checked first, then each message, and any failure stops the whole batch.
StoreResult<void> move_local_messages(const Store& store, std::span<const std::int64_t> message_ids,
                                      std::int64_t target_folder_id) {
    if (message_ids.empty() || message_ids.size() > kMaxBatch)
        return std::unexpected(StoreError::invalid(kSelectBetween));
    const std::set<std::int64_t> ids(message_ids.begin(), message_ids.end());
    std::vector<std::int64_t> moved;
    std::int64_t account = 0;
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto target = sql::query_optional(
            c,
            "SELECT f.account_id,a.kind,f.is_virtual,f.role FROM folders f JOIN accounts a ON "
            "a.id=f.account_id WHERE f.id=?1",
            sql::columns<std::int64_t, std::string, bool, std::optional<std::string>>,
            target_folder_id);
        if (!target)
            return std::unexpected(target.error());
        if (!*target)
            return std::unexpected(StoreError::not_found());
        const auto& [target_account, kind, is_virtual, role] = **target;
        if (kind != "local")
            return std::unexpected(
                StoreError::unsupported("Remote moves require durable synchronization"));
        // A virtual folder is no message's home, and the outbox is closed to ordinary moves even
        // on a local account.
        if (is_virtual || role == "outbox")
            return std::unexpected(StoreError::invalid("Choose an ordinary mail folder"));
        const std::vector<std::int64_t> asked(ids.begin(), ids.end());
        // Has to run before the loop, which overwrites the folder_id values that show where the
        // messages were.
        auto before = folders::folder_shares(c, target_account, asked);
        if (!before)
            return std::unexpected(before.error());
        auto read = sql::prepare(
            c,
            "SELECT account_id,folder_id,json_type(sidecar_json,'$.draft') IS NOT NULL OR "
            "json_type(sidecar_json,'$.submission') IS NOT NULL,in_flight_job_id IS NOT NULL FROM "
            "messages WHERE id=?1");
        if (!read)
            return std::unexpected(read.error());
        for (auto id : ids) {
            if (auto b = sql::bind(*read, id); !b)
                return b;
            auto row =
                sql::optional_row(*read, sql::columns<std::int64_t, std::int64_t, bool, bool>);
            if (!row)
                return std::unexpected(row.error());
            if (!*row)
                return std::unexpected(StoreError::not_found());
            // Here busy means that the sidecar has a draft or submission entry, and held means
            // that a job currently has the message in flight. Either one blocks the move.
            const auto [message_account, folder, busy, held] = **row;
            if (message_account != target_account)
                return std::unexpected(StoreError::forbidden());
            if (busy || held)
                return std::unexpected(
                    StoreError::conflict("This message has an active draft or transfer operation"));
            // A message already in the target is accepted but not listed as moved, so it does not
            // appear in the published change.
            if (folder == target_folder_id)
                continue;
            // Only rows with a cached body are marked for indexing again; the others keep their
            // index state.
            if (auto r = sql::execute(c,
                                      "UPDATE messages SET folder_id=?1,os_index_state=CASE WHEN "
                                      "body_cached=1 THEN 'stale' ELSE os_index_state END WHERE "
                                      "id=?2",
                                      target_folder_id, id);
                !r)
                return std::unexpected(r.error());
            moved.push_back(id);
        }
        if (target_account < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        account = target_account;
        if (!moved.empty()) {
            auto after = folders::folder_shares(c, target_account, moved);
            if (!after)
                return std::unexpected(after.error());
            if (auto r = folders::apply_share_change(c, *before, *after); !r)
                return r;
        }
        return {};
    });
    if (!done)
        return done;
    // A batch whose messages were all in the target already succeeds without announcing anything.
    if (!moved.empty())
        changes::publish(store, StoreChange{std::nullopt, moved, account, ChangeAction::Changed,
                                            ChangeEntity::Message});
    return {};
}

}  // namespace quillmere::store::messages
