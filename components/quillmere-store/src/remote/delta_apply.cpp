/*
 * Applies batches of per-folder mail deltas to the store in one writer transaction, and reads back
 * the references of stored server messages. An apply checks each item against its folder row
 * before it touches a message, then runs all additions, then the removals with their checkpoints,
 * and settles the folder counters last. The Applied record carries the touched ids from these
 * steps to the change events, which go out after the commit. A staged slice leaves the folders it
 * owes a recount in a settings row of the account, which a later slice that is not staged reads
 * and deletes. The reference queries share one statement builder and one row reader, and differ in
 * how they narrow the rows.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "lib/unicode.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::remote {

namespace {

using contracts::provider::MailDelta;
using contracts::provider::MessageHeader;

// Floors rather than truncates, so a time before 1970 also rounds to the earlier second: half a
// second before the epoch becomes -1, not 0. The stored whole second is therefore never later than
// the precise time.
std::int64_t unix_seconds(contracts::model::Timestamp t) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Removals arrive as bare ids, without the reference that envelopes and updates carry, so their
// form is checked here. The byte length is tested first, so an oversized id is refused before it
// is decoded; text that is not valid UTF-8 or holds a control character is refused as well.
bool valid_removal(std::string_view id) {
    if (id.empty() || id.size() > kMaxRemoteIdBytes)
        return false;
    auto cps = lib::decode_utf8(id);
    if (!cps)
        return false;
    return std::ranges::none_of(
        *cps, [](const lib::CodePoint& cp) { return contracts::support::is_control(cp.value); });
}

// The settings key of one account's recount marker; account 7 gets "internal.sync_staging.7". With
// a key per account, slices staged for two accounts never mix their owed folders.
std::string staging_key(std::int64_t account_id) {
    return fmt::format("internal.sync_staging.{}", account_id);
}

// The checks of one item that depend only on the item and its folder row. Answers the
// folder's stored token.
StoreResult<std::optional<std::string>> check_item(sqlite::Connection& c, std::int64_t account_id,
                                                   const FolderDeltaItem& item) {
    // The error goes on unchanged, because refused_delta_items sorts failures by their kind and
    // treats NotFound differently from Invalid.
    auto folder = folders::server_folder_state(c, item.folder_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (folder->account_id != account_id)
        return std::unexpected(StoreError::invalid("Folder sync crosses an account boundary"));
    const MailDelta& delta = item.delta.get();
    // One set serves all three lists, so an id may appear once in the whole delta: the same id
    // among both the envelopes and the removals is refused. It holds views into the delta's own
    // strings, which outlive this call.
    std::set<std::string_view> seen;
    const auto named = [&](const RemoteRef& ref) -> StoreResult<void> {
        // Despite its name, invalid_remote_reference answers success for a reference that passes;
        // a false result carries the refusal.
        if (auto r = invalid_remote_reference(account_id, ref); !r)
            return r;
        if (!seen.insert(ref.remote_id).second)
            return std::unexpected(StoreError::invalid("Duplicate message in server delta"));
        return {};
    };
    for (const auto& e : delta.envelopes)
        if (auto r = named(e.remote); !r)
            return std::unexpected(r.error());
    for (const auto& u : delta.updates)
        if (auto r = named(u.remote); !r)
            return std::unexpected(r.error());
    for (const auto& id : delta.removals)
        if (!valid_removal(id) || !seen.insert(id).second)
            return std::unexpected(StoreError::invalid("Invalid or overlapping server removal"));
    for (const auto& e : delta.envelopes) {
        // The size is unsigned here but is stored in a signed 64-bit column. A value above the
        // signed maximum would turn negative in the cast that new_message makes, so it is refused
        // before that.
        const bool sized =
            e.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!invalid_remote_reference(account_id, e.folder) ||
            e.folder.remote_id != folder->remote_id || !sized)
            return std::unexpected(
                StoreError::invalid("Envelope belongs to another folder or has invalid size"));
    }
    // The token is handed back, not compared: apply_server_delta turns a mismatch into a Conflict,
    // while refused_delta_items pays it no attention.
    return std::move(folder->sync_token);
}

// What one batch has done so far, filled by additions and removals inside the transaction. Sets
// are used where the same message or folder can come up for several items, so each id is counted
// and published once.
struct Applied {
    std::set<std::int64_t> changed;
    std::vector<std::int64_t> deleted;
    // Whose counters the batch may change: the items' folders and every folder a changed
    // message counted in before.
    std::set<std::int64_t> folders;
    // Set in the transaction once the counters are settled, and read after the commit to decide
    // whether a folder event is due.
    bool recounted = false;
};

// Notes the folders a stored message counts in before it changes.
StoreResult<void> note_folders_of(sqlite::Connection& c, std::int64_t message_id,
                                  Applied& applied) {
    // Reads the home folder and the memberships together. It has to run before the change: once a
    // removal has dropped a membership, that folder is no longer in these rows, and its counter
    // would miss the recount.
    auto rows = sql::query_all(c,
                               "SELECT folder_id FROM messages WHERE id=?1 UNION SELECT folder_id "
                               "FROM message_folders WHERE message_id=?1",
                               sql::columns<std::int64_t>, message_id);
    if (!rows)
        return std::unexpected(rows.error());
    applied.folders.insert(rows->begin(), rows->end());
    return {};
}

// The folders whose recount an earlier staged slice left owed: none without the marker, all of
// the account (nullopt) for a marker that names none.
StoreResult<std::optional<std::set<std::int64_t>>> owed_folders(sqlite::Connection& c,
                                                                const std::string& marker,
                                                                bool& marked) {
    // Two layers of optional are told apart here: the outer one is empty when there is no marker
    // row, the inner one when json_type answers SQL NULL. Only the first means that nothing is
    // owed. Anything but an array falls back to the whole account, so "[3,8]" gives folders 3 and
    // 8 while "true" gives nullopt.
    auto kind = sql::query_optional(c, "SELECT json_type(value_json) FROM settings WHERE key=?1",
                                    sql::columns<std::optional<std::string>>, marker);
    if (!kind)
        return std::unexpected(kind.error());
    marked = kind->has_value();
    if (!marked)
        return std::optional<std::set<std::int64_t>>{std::set<std::int64_t>{}};
    if (**kind != std::optional<std::string>{"array"})
        return std::optional<std::set<std::int64_t>>{};
    // Elements that are not integers are passed over, so they do not make the read fail.
    auto ids = sql::query_all(c,
                              "SELECT j.value FROM settings s, json_each(s.value_json) j WHERE "
                              "s.key=?1 AND j.type='integer'",
                              sql::columns<std::int64_t>, marker);
    if (!ids)
        return std::unexpected(ids.error());
    return std::optional<std::set<std::int64_t>>{std::set<std::int64_t>(ids->begin(), ids->end())};
}

// Writes the array form that owed_folders reads back: folders 3 and 8 give "[3,8]", and an empty
// set gives "[]". A length above 1 means an id already follows the bracket, so a comma is due.
std::string folder_list_json(const std::set<std::int64_t>& ids) {
    std::string text = "[";
    for (auto id : ids) {
        if (text.size() > 1)
            text += ',';
        text += std::to_string(id);
    }
    return text + "]";
}

// Writes a message row with folder_id as its home folder, along with its search document and,
// where needed, a thread. The thread row comes first because the message refers to it. If a later
// step fails, that row is undone only by the rollback of the caller's transaction, so this must
// not run outside one.
StoreResult<std::int64_t> new_message(sqlite::Connection& c, std::int64_t account_id,
                                      std::int64_t folder_id, const MessageHeader& e) {
    const std::int64_t received = unix_seconds(e.received_at);
    std::optional<std::int64_t> thread;
    if (!e.thread_id.empty()) {
        auto found = threads::id_by_remote_thread(c, account_id, e.thread_id);
        if (!found)
            return std::unexpected(found.error());
        thread = *found;
    }
    if (!thread) {
        // Stays NULL when the server names no thread. The lookup above is skipped in that case
        // too, so each such message gets a thread row of its own instead of sharing one.
        std::optional<std::string> remote_thread;
        if (!e.thread_id.empty())
            remote_thread = e.thread_id;
        if (auto r =
                sql::execute(c,
                             "INSERT INTO threads(account_id,remote_thread_id,subject_norm,"
                             "newest_at) VALUES(?1,?2,?3,?4)",
                             account_id, remote_thread, lib::unicode_lower(e.subject), received);
            !r)
            return std::unexpected(r.error());
        thread = sql::last_insert_rowid(c);
    }
    const auto document = records::SearchDocument::build(e, "");
    auto attachments = lib::attachments_to_json(e.attachments);
    if (!attachments)
        return std::unexpected(attachments.error());
    // The received_at column keeps whole seconds only; the sidecar keeps the precise time, which
    // the reference queries later read from its JSON.
    records::MessageSidecar sidecar;
    sidecar.received_at = e.received_at;
    auto sidecar_text = sidecar.to_json();
    if (!sidecar_text)
        return std::unexpected(sidecar_text.error());
    // From the sequence, as every message id: a deleted id is never handed out again.
    auto id = ids::next_id(ids::IdSequence::Messages, c);
    if (!id)
        return std::unexpected(id.error());
    if (!contracts::identity::LocalId::from_row_id(*id))
        return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
    std::optional<std::int64_t> sent_at;
    if (e.sent_at)
        sent_at = unix_seconds(*e.sent_at);
    // The providers report mime::Importance: Low, Normal, High.
    const std::int64_t importance = e.importance == 0 ? -1 : e.importance == 2 ? 1 : 0;
    // Values are bound by position, so the column list and the arguments must keep the same order;
    // the id stands at ?21, after the sidecar. Importance 0, 1 and 2 are stored as -1, 0 and 1,
    // and any other value as 0.
    if (auto r = sql::execute(
            c,
            "INSERT INTO messages(account_id,folder_id,remote_id,remote_rev,message_id,thread_id,"
            "size,received_at,sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,"
            "snippet,importance,has_attachments,attachments_json,sidecar_json,id,seen,flagged,"
            "answered,forwarded,draft,deleted,junk,keywords_json) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,"
            "?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,?27,?28,?29)",
            account_id, folder_id, e.remote.remote_id, e.remote.remote_rev, e.message_id, *thread,
            static_cast<std::int64_t>(e.size), received, sent_at, mime::addresses_to_json(e.from),
            mime::addresses_to_json(e.to), mime::addresses_to_json(e.cc),
            mime::addresses_to_json(e.bcc), mime::addresses_to_json(e.reply_to), e.subject,
            e.snippet, importance, e.has_attachments, *attachments, *sidecar_text, *id,
            e.flags.seen, e.flags.flagged, e.flags.answered, e.flags.forwarded, e.flags.draft,
            e.flags.deleted, e.flags.junk,
            mime::string_list_to_json(
                std::vector<std::string>(e.keywords.begin(), e.keywords.end())));
        !r)
        return std::unexpected(r.error());
    if (auto r = search::add_and_keep_document(c, *id, document); !r)
        return std::unexpected(r.error());
    // The maximum keeps an older message from moving a thread back: with newest_at at 500, a
    // message received at 300 leaves 500. For a thread created above, the value is already equal.
    if (auto r = sql::execute(c, "UPDATE threads SET newest_at=max(newest_at,?2) WHERE id=?1",
                              *thread, received);
        !r)
        return std::unexpected(r.error());
    return *id;
}

// Brings a stored row to the server's revision, flags and keywords. An absent revision overwrites
// the stored one with NULL; the old one is not kept.
StoreResult<void> server_state(sqlite::Connection& c, std::int64_t message_id,
                               const std::optional<std::string>& remote_rev,
                               const contracts::model::Flags& flags,
                               std::span<const std::string> keywords) {
    if (auto r = sql::execute(c, "UPDATE messages SET remote_rev=?2 WHERE id=?1", message_id,
                              remote_rev);
        !r)
        return std::unexpected(r.error());
    return apply_server_flags(c, message_id, flags, keywords);
}

// Creates or refreshes a message for each envelope, then applies the flag updates. Running it
// again with the same item adds no second row or membership, since messages are found by remote id
// first.
StoreResult<void> additions(sqlite::Connection& c, std::int64_t account_id,
                            const FolderDeltaItem& item, bool notify, Applied& applied) {
    const MailDelta& delta = item.delta.get();
    for (const auto& e : delta.envelopes) {
        auto found = messages::find_by_remote_id_with_submission(c, account_id, e.remote.remote_id);
        if (!found)
            return std::unexpected(found.error());
        // A message with a submission is left as it is: this envelope gives it no membership, no
        // flags and no change event.
        if (*found && (*found)->has_submission)
            continue;
        std::int64_t id = 0;
        bool created = false;
        // Named here because note_folders_of reads only stored rows, and the membership in this
        // folder may not exist yet.
        applied.folders.insert(item.folder_id);
        if (*found) {
            id = (*found)->id;
            if (auto r = note_folders_of(c, id, applied); !r)
                return r;
            // The message keeps its home folder and gains a membership row for this one. A message
            // at home in folder 3 that is also listed in folder 8 gets the pair (id, 8); OR IGNORE
            // lets a later delta list it there again.
            if ((*found)->folder_id != item.folder_id) {
                if (auto r = sql::execute(c,
                                          "INSERT OR IGNORE INTO message_folders(message_id,"
                                          "folder_id) VALUES(?1,?2)",
                                          id, item.folder_id);
                    !r)
                    return std::unexpected(r.error());
            }
        } else {
            auto inserted = new_message(c, account_id, item.folder_id, e);
            if (!inserted)
                return std::unexpected(inserted.error());
            id = *inserted;
            created = true;
        }
        if (!created) {
            // A new row was written with the server's state already.
            const std::vector<std::string> keywords(e.keywords.begin(), e.keywords.end());
            if (auto r = server_state(c, id, e.remote.remote_rev, e.flags, keywords); !r)
                return r;
        }
        // Only a newly written row counts as an arrival. A known message that turns up in another
        // folder records none.
        if (created && notify) {
            if (auto r = notifications::record_arrival(c, item.folder_id, id,
                                                       unix_seconds(e.received_at));
                !r)
                return r;
        }
        applied.changed.insert(id);
    }
    for (const auto& u : delta.updates) {
        auto found = messages::id_by_remote_id(c, account_id, u.remote.remote_id);
        if (!found)
            return std::unexpected(found.error());
        // An update never creates a row. If the message is not stored, or is stored but not in
        // this folder, the update is skipped and the batch goes on.
        if (!*found)
            continue;
        auto here = messages::is_in_folder(c, **found, item.folder_id);
        if (!here)
            return std::unexpected(here.error());
        if (!*here)
            continue;
        if (auto r = note_folders_of(c, **found, applied); !r)
            return r;
        if (auto r = server_state(c, **found, u.remote.remote_rev, u.flags, u.keywords); !r)
            return r;
        applied.changed.insert(**found);
    }
    return {};
}

// Takes messages out of this one folder, which deletes a message only when
// remove_server_membership says so. Ids that are unknown or no longer in the folder are skipped,
// so a repeated removal changes nothing.
StoreResult<void> removals(sqlite::Connection& c, std::int64_t account_id,
                           const FolderDeltaItem& item, Applied& applied) {
    for (const auto& remote_id : item.delta.get().removals) {
        auto found = messages::id_by_remote_id(c, account_id, remote_id);
        if (!found)
            return std::unexpected(found.error());
        if (!*found)
            continue;
        auto here = messages::is_in_folder(c, **found, item.folder_id);
        if (!here)
            return std::unexpected(here.error());
        if (!*here)
            continue;
        if (auto r = note_folders_of(c, **found, applied); !r)
            return r;
        auto deleted = remove_server_membership(c, item.folder_id, **found);
        if (!deleted)
            return std::unexpected(deleted.error());
        // An addition earlier in the batch may have listed this id as changed. Erasing it keeps
        // the two lists disjoint, so a deleted message is published as removed and not as changed
        // too.
        if (*deleted) {
            applied.deleted.push_back(**found);
            applied.changed.erase(**found);
        } else {
            applied.changed.insert(**found);
        }
    }
    return {};
}

}  // namespace

// The two flags choose the mode. With commit_checkpoint the items' new tokens are stored; with
// staging the recount is put off to the marker; with neither, the account must still be empty of
// mail. An error in any step ends the call before an event is published.
StoreResult<void> apply_server_delta(const Store& store, std::int64_t account_id,
                                     std::span<const FolderDeltaItem> items, bool commit_checkpoint,
                                     const std::optional<content_cache::MobilePlan>& plan,
                                     bool staging) {
    if (items.empty())
        return {};
    auto settings = accounts::account_settings(store, account_id);
    if (!settings)
        return std::unexpected(settings.error());
    // Checked before the writer transaction is opened, so an oversized batch never takes it. One
    // checkpoint over the limit refuses all items.
    const std::size_t limit = settings->kind == contracts::model::AccountKind::Imap
                                  ? kMaxImapCheckpointBytes
                                  : kMaxCheckpointBytes;
    if (items.size() > kMaxDeltaItems ||
        std::ranges::any_of(items, [&](const FolderDeltaItem& item) {
            return item.delta.get().checkpoint.size() > limit;
        }))
        return std::unexpected(StoreError::invalid("Server delta exceeds its size limit"));

    // Lives outside the lambda because the events that are built from it go out after the commit.
    Applied applied;
    const std::string marker = staging_key(account_id);
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        if (auto r = ensure_server_account(c, account_id); !r)
            return r;
        if (plan) {
            if (plan->account_id.value() != account_id)
                return std::unexpected(StoreError::invalid("Mobile plan account mismatch"));
            if (auto r = content_cache::check_mail_period(c, *plan); !r)
                return r;
        }
        // This is the mode store_inbox_preview uses. The test runs inside the transaction, so mail
        // that a sync committed just before makes the preview fail with a Conflict instead of
        // being mixed with it.
        if (!commit_checkpoint && !staging) {
            auto empty = accounts::is_mail_empty(c, account_id);
            if (!empty)
                return std::unexpected(empty.error());
            if (!*empty)
                return std::unexpected(
                    StoreError::conflict("Inbox preview no longer targets an empty account"));
        }
        // Read inside the writer transaction, so outbound work queued just before it began still
        // stops the whole batch, ahead of any server flags being written.
        auto pending = has_pending_outbound(c, account_id);
        if (!pending)
            return std::unexpected(pending.error());
        if (*pending)
            return std::unexpected(
                StoreError::conflict("Outbound work appeared before inbound sync committed"));

        // Two items for one folder would both match the same stored token, and the second
        // checkpoint would overwrite the first. All items pass this loop before the first message
        // is written.
        std::set<std::int64_t> folders_seen;
        for (const auto& item : items) {
            if (!folders_seen.insert(item.folder_id).second)
                return std::unexpected(StoreError::invalid("Duplicate folder in sync batch"));
            auto stored = check_item(c, account_id, item);
            if (!stored)
                return std::unexpected(stored.error());
            // The delta holds only against the token it was fetched from. If the folder stores
            // "t5" and the item expects "t4", another sync has come between and the batch ends in
            // a Conflict. Two absent tokens are equal, which is the case of a folder's first sync.
            if (*stored != item.expected_token)
                return std::unexpected(StoreError::conflict("Folder sync token changed"));
        }

        if (commit_checkpoint) {
            // A folder without an earlier token gets the current time as its floor, replacing an
            // older one; a folder with a token gets 0, and only if it has no floor yet. This
            // precedes the additions so that the floors are in place when record_arrival is
            // called.
            for (const auto& item : items) {
                auto r = item.expected_token
                             ? sql::execute(c,
                                            "INSERT OR IGNORE INTO mail_notification_floors("
                                            "folder_id,started_at) VALUES(?1,0)",
                                            item.folder_id)
                             : sql::execute(c,
                                            "INSERT INTO mail_notification_floors(folder_id,"
                                            "started_at) VALUES(?1,?2) ON CONFLICT(folder_id) DO "
                                            "UPDATE SET started_at=excluded.started_at",
                                            item.folder_id,
                                            unix_seconds(std::chrono::system_clock::now()));
                if (!r)
                    return std::unexpected(r.error());
            }
        }
        for (const auto& item : items) {
            // A folder's first sync, a preview and a slice that does not commit its checkpoint all
            // record no arrivals, so filling a folder with its existing mail does not announce
            // each message.
            const bool notify = commit_checkpoint && item.expected_token.has_value();
            if (auto r = additions(c, account_id, item, notify, applied); !r)
                return r;
        }
        // Every addition of the batch comes first, so a message moved between two folders of
        // the batch keeps its row and its cached content.
        for (const auto& item : items) {
            if (auto r = removals(c, account_id, item, applied); !r)
                return r;
            if (commit_checkpoint) {
                // The token is stored in the same transaction as the rows it stands for. After a
                // rollback the old token remains, and the same delta can be fetched and applied
                // again.
                if (auto r = sql::execute(
                        c, "UPDATE folders SET sync_token=?2,last_sync_at=unixepoch() WHERE id=?1",
                        item.folder_id, item.delta.get().checkpoint);
                    !r)
                    return std::unexpected(r.error());
            }
        }

        bool marked = false;
        auto owed = owed_folders(c, marker, marked);
        if (!owed)
            return std::unexpected(owed.error());
        const bool touched = !applied.changed.empty() || !applied.deleted.empty();
        // Only the folders a change touched are recounted; staged slices leave theirs named in
        // the marker for the slice that commits.
        if (*owed)
            (*owed)->insert(applied.folders.begin(), applied.folders.end());
        // The marker gathers folders across slices: with "[3]" stored, a slice that touches folder
        // 8 writes "[3,8]". A marker that stands for the whole account stays "true", and a slice
        // that changed nothing leaves the marker alone.
        if (staging) {
            if (touched) {
                const std::string owing = *owed ? folder_list_json(**owed) : "true";
                if (auto r = sql::execute(
                        c, "INSERT OR REPLACE INTO settings(key,value_json) VALUES(?1,?2)", marker,
                        owing);
                    !r)
                    return std::unexpected(r.error());
            }
        } else if (touched || marked) {
            // A marker alone is enough to get here, so a last slice without changes of its own
            // still settles what the staged ones owed. The marker is deleted in the same
            // transaction as the recount, so neither can take effect without the other.
            if (*owed) {
                const std::vector<std::int64_t> chosen((*owed)->begin(), (*owed)->end());
                if (auto r = folders::recount_folders(c, account_id, chosen); !r)
                    return r;
            } else if (auto r = folders::recount_account_folders(c, account_id); !r) {
                return r;
            }
            if (auto r = sql::execute(c, "DELETE FROM settings WHERE key=?1", marker); !r)
                return std::unexpected(r.error());
            applied.recounted = true;
        }
        return {};
    });
    if (!done)
        return done;

    // Published only after the transaction has succeeded, so a listener that reads the store at
    // once finds the new rows. The folder is left unset because the ids may come from several
    // folders.
    if (!applied.changed.empty())
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = {applied.changed.begin(), applied.changed.end()},
                                            .account_id = account_id,
                                            .action = ChangeAction::Changed,
                                            .entity = ChangeEntity::Message});
    if (!applied.deleted.empty())
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = std::move(applied.deleted),
                                            .account_id = account_id,
                                            .action = ChangeAction::Removed,
                                            .entity = ChangeEntity::Message});
    if (applied.recounted) {
        std::set<std::int64_t> folder_ids;
        for (const auto& item : items)
            folder_ids.insert(item.folder_id);
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = {folder_ids.begin(), folder_ids.end()},
                                            .account_id = account_id,
                                            .action = ChangeAction::Changed,
                                            .entity = ChangeEntity::Folder});
    }
    return {};
}

// Answers one entry per item, at the item's index: with three items of which the second is
// invalid, only the second entry holds an error. A missing folder leaves its entry empty, and any
// other failure ends the call. An empty entry does not promise that the item will apply, since
// tokens, sizes and folders named twice are not looked at here.
StoreResult<std::vector<std::optional<StoreError>>> refused_delta_items(
    const Store& store, std::int64_t account_id, std::span<const FolderDeltaItem> items) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    std::vector<std::optional<StoreError>> refusals;
    refusals.reserve(items.size());
    for (const auto& item : items) {
        auto checked = check_item(reader->connection(), account_id, item);
        if (!checked && checked.error().is(StoreErrorKind::Invalid))
            refusals.emplace_back(std::move(checked.error()));
        else if (!checked && !checked.error().is(StoreErrorKind::NotFound))
            return std::unexpected(std::move(checked.error()));
        else
            refusals.emplace_back();
    }
    return refusals;
}

// Shows the first messages of an inbox before any sync has run, by wrapping them in a delta of
// envelopes alone. Only a real inbox folder is accepted, not a virtual one, and no checkpoint is
// stored.
StoreResult<void> store_inbox_preview(const Store& store, std::int64_t inbox_folder_id,
                                      std::vector<contracts::provider::MessageHeader> envelopes) {
    if (envelopes.size() > kMaxInboxPreview)
        return std::unexpected(StoreError::invalid("Inbox preview exceeds 50 messages"));
    auto folder = folders::get_folder(store, inbox_folder_id);
    if (!folder)
        return std::unexpected(folder.error());
    if (folder->role != contracts::model::FolderRole::Inbox || folder->is_virtual)
        return std::unexpected(StoreError::forbidden());
    const MailDelta delta{.envelopes = std::move(envelopes)};
    // The item refers to the local delta, which must stay alive until the apply returns. With no
    // expected token, a folder that already has one makes the apply end in a Conflict.
    const FolderDeltaItem item{.delta = delta, .folder_id = inbox_folder_id, .expected_token = {}};
    return apply_server_delta(store, folder->account_id.value(), std::span(&item, 1), false,
                              std::nullopt, false);
}

// Answers the search document already kept in the message's sidecar and builds none itself. A
// sidecar without one is a Conflict, which the caller must settle before it deletes the message.
StoreResult<records::SearchDocument> reconcile_search_terms(const Store& store,
                                                            std::int64_t message_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Deferred);
    if (!transaction)
        return std::unexpected(StoreError::sql(transaction.error()));
    // Nothing is written: the guard rolls the read transaction back.
    auto sidecar = records::MessageSidecar::load(c, message_id);
    if (!sidecar)
        return std::unexpected(sidecar.error());
    if (!sidecar->index)
        return std::unexpected(
            StoreError::conflict("Cached search terms need reconciliation before deletion"));
    return std::move(*sidecar->index);
}

}  // namespace quillmere::store::remote

namespace quillmere::store::messages {

namespace {

// The refs statement of `filter`: (folder, remote id, revision, whole seconds, precise time)
// rows, ?1 the account.
std::string refs_text(RefsFilter filter) {
    // Joins two halves: messages by their home folder, and messages by their memberships. A
    // message at home in folder 3 and also in folder 8 gives two rows. UNION ALL drops no
    // duplicates, which fits additions, as it writes no membership row for the home folder.
    std::string home_from = "messages m";
    std::string member_from = "message_folders mf JOIN messages m ON m.id=mf.message_id";
    std::string home;
    std::string member;
    switch (filter) {
        case RefsFilter::Account:
            break;
        case RefsFilter::Folder:
            home = " AND m.folder_id=?2";
            // The folder's memberships lead: reached from the messages, every message of the
            // account with a remote id would be read for each folder.
            member_from = "message_folders mf CROSS JOIN messages m ON m.id=mf.message_id";
            // SQLite keeps the written table order of a CROSS JOIN, so replacing it with a plain
            // JOIN would let the planner start from the messages again.
            member = " AND mf.folder_id=?2";
            break;
        case RefsFilter::RemoteIds: {
            // The asked ids lead, each found by its key; left to the planner, an IN over them
            // reads every message of the account.
            const std::string asked =
                "(SELECT DISTINCT value AS remote_id FROM json_each(?2)) asked CROSS JOIN "
                "messages m ON m.account_id=?1 AND m.remote_id=asked.remote_id";
            // Both halves start from the asked ids, bound at ?2 as the text of a JSON array.
            // DISTINCT makes an id that is asked twice within one statement yield its rows once.
            home_from = asked;
            member_from = asked + " CROSS JOIN message_folders mf ON mf.message_id=m.id";
            break;
        }
    }
    // Both halves must select the same five columns in the order in which query_refs unpacks them.
    // The precise time is NULL for a sidecar that has none.
    return "SELECT m.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract(m.sidecar_json,"
           "'$.received_at') FROM " +
           home_from +
           " JOIN folders f ON f.id=m.folder_id WHERE m.account_id=?1 AND m.remote_id IS NOT NULL "
           "AND f.is_virtual=0" +
           home +
           "\nUNION ALL SELECT mf.folder_id,m.remote_id,m.remote_rev,m.received_at,json_extract("
           "m.sidecar_json,'$.received_at') FROM " +
           member_from +
           " JOIN folders f ON f.id=mf.folder_id WHERE m.account_id=?1 AND "
           "m.remote_id IS NOT NULL AND f.is_virtual=0" +
           member;
}

// Runs the statement of one filter and turns its rows into references. The extra parameters are
// bound after the account, from ?2 on, so they must match the filter: none for Account, one for
// each of the others.
template <class... Params>
StoreResult<std::vector<ServerMessageRef>> query_refs(const Store& store, std::int64_t account_id,
                                                      RefsFilter filter, const Params&... params) {
    auto account = contracts::identity::LocalId::from_row_id(account_id);
    if (!account)
        return std::unexpected(StoreError::invalid(account.error()));
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    const std::string& statement = refs_statement(filter);
    auto rows = sql::query_all(reader->connection(), statement,
                               sql::columns<std::int64_t, std::string, std::optional<std::string>,
                                            std::int64_t, std::optional<std::string>>,
                               account_id, params...);
    if (!rows)
        return std::unexpected(rows.error());
    std::vector<ServerMessageRef> refs;
    refs.reserve(rows->size());
    for (auto& [folder_id, remote_id, remote_rev, seconds, precise] : *rows) {
        if (folder_id < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        contracts::model::Timestamp received{};
        // The precise time wins, and the whole seconds serve only where the sidecar has none. A
        // precise time that cannot be parsed is an error; it does not fall back to the seconds.
        if (precise) {
            auto parsed = contracts::json::parse_rfc3339(*precise);
            if (!parsed)
                return std::unexpected(
                    StoreError::json(fmt::format("Invalid stored received time {}", *precise)));
            received = *parsed;
        } else {
            auto whole = lib::datetime_from_unix(seconds);
            if (!whole)
                return std::unexpected(whole.error());
            received = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(*whole);
        }
        refs.push_back(ServerMessageRef{.remote = {.account_id = *account,
                                                   .remote_id = std::move(remote_id),
                                                   .remote_rev = std::move(remote_rev)},
                                        .folder_id = folder_id,
                                        .received_at = received});
    }
    return refs;
}

}  // namespace

// The texts are built once, on the first call, and the reference stays valid afterwards. The
// filter's value is the index, so the array must keep the order of the enum's values.
const std::string& refs_statement(RefsFilter filter) {
    static const std::string texts[] = {refs_text(RefsFilter::Account),
                                        refs_text(RefsFilter::Folder),
                                        refs_text(RefsFilter::RemoteIds)};
    return texts[static_cast<std::size_t>(filter)];
}

StoreResult<std::vector<ServerMessageRef>> server_message_refs(const Store& store,
                                                               std::int64_t account_id) {
    return query_refs(store, account_id, RefsFilter::Account);
}

StoreResult<std::vector<ServerMessageRef>> server_message_refs_in_folder(const Store& store,
                                                                         std::int64_t account_id,
                                                                         std::int64_t folder_id) {
    return query_refs(store, account_id, RefsFilter::Folder, folder_id);
}

// Takes 500 ids at a time: 1200 ids run as 500, 500 and 200. Each statement uses its own reader,
// so the answer as a whole is not one snapshot, and an id repeated in two chunks gives its rows
// twice. An empty list answers an empty result without a query.
StoreResult<std::vector<ServerMessageRef>> server_message_refs_of(
    const Store& store, std::int64_t account_id, std::span<const std::string> remote_ids) {
    std::vector<ServerMessageRef> refs;
    // Looked up by key, a bounded number of ids per statement.
    constexpr std::size_t kChunk = 500;
    for (std::size_t at = 0; at < remote_ids.size(); at += kChunk) {
        const auto end = std::min(remote_ids.size(), at + kChunk);
        const std::string ids = contracts::json::to_text(contracts::json::Value(
            std::vector<std::string>(remote_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                     remote_ids.begin() + static_cast<std::ptrdiff_t>(end))));
        auto found = query_refs(store, account_id, RefsFilter::RemoteIds, ids);
        if (!found)
            return found;
        refs.insert(refs.end(), std::make_move_iterator(found->begin()),
                    std::make_move_iterator(found->end()));
    }
    return refs;
}

}  // namespace quillmere::store::messages
