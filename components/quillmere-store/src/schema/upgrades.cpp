/*
 * Holds the SQL text of upgrade steps 2 to 26, one constant for each, and hands them out by
 * number. The texts carry no BEGIN or COMMIT, because migrate.cpp runs each one inside a
 * transaction that also stores the new version. Later steps build on earlier ones by name: step
 * 25, for instance, drops indexes made by steps 12, 13 and 21. A change to an early text therefore
 * has to be followed through the later ones, and it does not reach databases already past that
 * step.
 */
#include "schema/scripts.hpp"

namespace quillmere::store::schema {

namespace {

// Existing rows get NULL, which the CHECK lets through because a NULL result does not count as a
// violation. The partial indexes use IS NOT so that these NULL rows are included as well; with <>
// the comparison would give NULL and leave them out.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE messages ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE messages ADD COLUMN os_index_at INTEGER DEFAULT NULL;
ALTER TABLE events ADD COLUMN os_index_state TEXT DEFAULT NULL CHECK (os_index_state IN ('none','indexed','stale'));
ALTER TABLE events ADD COLUMN os_index_at INTEGER DEFAULT NULL;
CREATE INDEX messages_os_pending ON messages(os_index_state) WHERE os_index_state IS NOT 'indexed';
CREATE INDEX events_os_pending ON events(os_index_state) WHERE os_index_state IS NOT 'indexed';
)sql";

// Messages already submitted for sending move into a virtual Outbox of their account.
constexpr std::string_view kStep3 = R"sql(
INSERT INTO folders(account_id, name, full_path, role, is_virtual)
SELECT a.id, 'Outbox', 'Outbox', 'outbox', 1 FROM accounts a
WHERE a.kind<>'local'
  AND EXISTS(SELECT 1 FROM messages m
             WHERE m.account_id=a.id AND json_extract(m.sidecar_json,'$.submission') IS NOT NULL)
  AND NOT EXISTS(SELECT 1 FROM folders f
                 WHERE f.account_id=a.id AND f.role='outbox' AND f.is_virtual=1);
INSERT OR IGNORE INTO message_folders(message_id, folder_id)
SELECT m.id, f.id FROM messages m
JOIN folders f ON f.account_id=m.account_id AND f.role='outbox' AND f.is_virtual=1
WHERE json_extract(m.sidecar_json,'$.submission') IS NOT NULL;
)sql";

// A row holds a counted reference to its image blob. Deleting the row lowers that refcount, and so
// does replacing the hash: changing A to B takes A from 2 to 1 and leaves B alone, so the writer
// has to count B. The invalidate trigger deletes a message's images when its blob changes or its
// body is no longer cached, and those deletes fire the release trigger in turn. Foreign key
// cascades fire it too. The refcount>0 test keeps a count from going below zero.
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE message_images (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    source_hash BLOB NOT NULL CHECK(length(source_hash)=32),
    message_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    image_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    media_type TEXT NOT NULL CHECK(media_type IN ('image/png','image/jpeg','image/gif','image/webp')),
    created_at INTEGER NOT NULL,
    PRIMARY KEY(message_id, source_hash)
);
CREATE INDEX message_images_blob ON message_images(image_blob_hash);
CREATE INDEX message_images_canonical_blob ON message_images(message_blob_hash);
CREATE TRIGGER message_images_release AFTER DELETE ON message_images
BEGIN
    UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0;
END;
CREATE TRIGGER message_images_replace AFTER UPDATE OF image_blob_hash ON message_images
WHEN OLD.image_blob_hash IS NOT NEW.image_blob_hash
BEGIN
    UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.image_blob_hash AND refcount>0;
END;
CREATE TRIGGER message_images_invalidate BEFORE UPDATE OF blob_hash,body_cached ON messages
WHEN OLD.blob_hash IS NOT NEW.blob_hash OR NEW.body_cached=0
BEGIN
    DELETE FROM message_images WHERE message_id=OLD.id;
END;
)sql";

// Deleting an account cascades through task_lists to tasks, and the trigger then releases the blob
// of each task removed. The trigger covers deletes only. A uid is unique within its list, so the
// same uid may appear in two lists. The index puts list and status first, so tasks of one status
// in a list come out ordered by due_sort, with id settling ties.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE task_lists (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    remote_rev TEXT,
    name TEXT NOT NULL,
    colour TEXT NOT NULL DEFAULT '#367ac4',
    can_write INTEGER NOT NULL DEFAULT 0,
    sync_token TEXT,
    UNIQUE(account_id,remote_id)
);
CREATE TABLE tasks (
    id INTEGER PRIMARY KEY,
    list_id INTEGER NOT NULL REFERENCES task_lists(id) ON DELETE CASCADE,
    uid TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    vtodo_blob_hash BLOB NOT NULL REFERENCES blobs(hash),
    title TEXT NOT NULL,
    status TEXT NOT NULL,
    due_sort TEXT,
    data_json TEXT NOT NULL,
    UNIQUE(list_id,uid)
);
CREATE INDEX tasks_view ON tasks(list_id,status,due_sort,id);
CREATE TRIGGER tasks_release_blob AFTER DELETE ON tasks
BEGIN
    UPDATE blobs SET refcount=refcount-1 WHERE hash=OLD.vtodo_blob_hash AND refcount>0;
END;
)sql";

// A table that already exists is kept as it is, rows included. There is one row per key, and
// updated_at has no default, so each insert must supply it.
constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_states (
    key TEXT PRIMARY KEY,
    snoozed_until TEXT,
    dismissed INTEGER NOT NULL DEFAULT 0 CHECK (dismissed IN (0,1)),
    updated_at TEXT NOT NULL
);
)sql";

// A note outlives the message it came from: deleting the message only clears source_message_id.
// Deleting the account removes its notes, and with them their note_versions. creation_token is
// unique when given, while NULL may repeat freely. The key of note_versions admits a given
// revision of a note once.
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE notes (
    id TEXT PRIMARY KEY,
    creation_token TEXT UNIQUE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    labels_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(labels_json)),
    source_message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
    revision INTEGER NOT NULL CHECK(revision >= 1),
    remote_id TEXT,
    remote_rev TEXT,
    sync_state TEXT NOT NULL DEFAULT 'local' CHECK(sync_state IN ('local','pending','synced','conflict')),
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX notes_view ON notes(account_id,deleted_at,updated_at DESC);
CREATE TABLE note_versions (
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    labels_json TEXT NOT NULL CHECK(json_valid(labels_json)),
    changed_at TEXT NOT NULL,
    PRIMARY KEY(note_id,revision)
);
)sql";

// Existing calendars get NULL here, which keeps them distinct from those with a colour stored in
// this column.
constexpr std::string_view kStep8 = R"sql(
ALTER TABLE calendars ADD COLUMN colour_override TEXT DEFAULT NULL;
)sql";

// Runs with foreign keys off: dropping the old table cascades nothing, and the renamed table
// takes over every REFERENCES accounts(id) of the other tables.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE accounts_next (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('tarvexo','ews','imap','caldav','pop3','gmail','local')),
    display_name TEXT NOT NULL,
    email TEXT NOT NULL,
    colour TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_window_days INTEGER,
    settings_json TEXT NOT NULL,
    credential_ref TEXT,
    capabilities_json TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    status_detail TEXT,
    created_at INTEGER NOT NULL
);
INSERT INTO accounts_next(id, kind, display_name, email, colour, sort_order, sync_window_days, settings_json,
                          credential_ref, capabilities_json, status, status_detail, created_at)
SELECT id, kind, display_name, email, colour, sort_order, sync_window_days, settings_json,
       credential_ref, capabilities_json, status, status_detail, created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
)sql";

// The first index is not unique, so two messages of an account may share a remote_id. The second
// holds only rows with body_cached=0, newest first within an account; a query has to state that
// condition for SQLite to use it, and a message leaves the index once its flag changes.
constexpr std::string_view kStep10 = R"sql(
CREATE INDEX IF NOT EXISTS messages_account_remote ON messages(account_id, remote_id);
CREATE INDEX IF NOT EXISTS messages_uncached_date ON messages(account_id, received_at DESC, id DESC) WHERE body_cached=0;
)sql";

// NULL means that no purge is pending. The references have no ON DELETE action, so with foreign
// keys on, a local_ops row cannot be deleted while a folder or message still points to it. The
// index holds just the marked messages and stays small when few are marked.
constexpr std::string_view kStep11 = R"sql(
ALTER TABLE folders ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
ALTER TABLE messages ADD COLUMN pending_purge INTEGER REFERENCES local_ops(id);
CREATE INDEX messages_pending_purge ON messages(pending_purge) WHERE pending_purge IS NOT NULL;
)sql";

// A missing sidecar or a missing member extracts as NULL, which COALESCE turns into 0, so such a
// message counts as not discarded. Queries must repeat this WHERE expression to be served by the
// index. The message_folders index serves lookups that start from the folder.
constexpr std::string_view kStep12 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_folder_date ON messages(folder_id, received_at DESC, id DESC)
    WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
CREATE INDEX IF NOT EXISTS message_folders_folder ON message_folders(folder_id, message_id);
)sql";

// All four columns that per-account counts and sizes need are in the index, so such totals can be
// read from it without visiting the messages rows, whose sidecars may be large.
constexpr std::string_view kStep13 = R"sql(
CREATE INDEX idx_account_message_statistics ON messages(account_id, body_cached, size, seen)
    WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

// Deleting an account sets account_id to NULL but keeps the uuid row; UNIQUE permits many NULLs,
// so two deleted accounts can leave two such rows. The CHECK on id limits configuration_meta to
// one row. Its device column has no default, so this text cannot fill the table by itself, and
// code_part calls configuration::init_meta straight after it.
constexpr std::string_view kStep14 = R"sql(
CREATE TABLE configuration_accounts (
    uuid TEXT PRIMARY KEY,
    account_id INTEGER UNIQUE REFERENCES accounts(id) ON DELETE SET NULL
);
CREATE TABLE configuration_records (
    key TEXT PRIMARY KEY,
    counter INTEGER NOT NULL,
    device TEXT NOT NULL,
    value_json TEXT NOT NULL
);
CREATE TABLE configuration_meta (
    id INTEGER PRIMARY KEY CHECK(id=1),
    device TEXT NOT NULL,
    counter INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    directory TEXT,
    generation INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'off',
    last_exchange_at INTEGER,
    detail TEXT
);
)sql";

// Only a configuration_meta row whose generation is still the default 0 is switched on; one that
// has moved past it keeps its settings. SQLite accepts a new NOT NULL column only with a non-null
// default, and existing configuration_accounts rows take the value -1 from it.
constexpr std::string_view kStep15 = R"sql(
UPDATE configuration_meta SET enabled=1,state='waiting',detail=NULL WHERE generation=0;
ALTER TABLE configuration_accounts ADD COLUMN credential_sync_pending INTEGER NOT NULL DEFAULT -1;
)sql";

// google_accounts has no foreign key, so deleting an account leaves its row in place, whereas the
// google_provider_state rows go with the account.
constexpr std::string_view kStep16 = R"sql(
CREATE TABLE google_accounts (
    account_id INTEGER PRIMARY KEY,
    subject TEXT NOT NULL,
    email TEXT NOT NULL,
    client_id TEXT NOT NULL
);
CREATE TABLE google_provider_state (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value_json TEXT NOT NULL,
    PRIMARY KEY(account_id, key)
);
)sql";

// An insert that gives only the account_id yields 30 days, generation 1 and anchor 0. Other values
// of mail_days than the four listed are rejected, so offering a new period means rebuilding this
// table. mobile_cache_blobs only marks blobs as cached and loses its row when the blob is deleted;
// step 22 keeps a size total over it.
constexpr std::string_view kStep17 = R"sql(
CREATE TABLE mobile_device_policy (
    id INTEGER PRIMARY KEY CHECK (id=1),
    mail_cache_bytes INTEGER NOT NULL CHECK (mail_cache_bytes>0)
);
CREATE TABLE mobile_account_policy (
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    mail_days INTEGER NOT NULL DEFAULT 30 CHECK (mail_days IN (7,30,90,180)),
    generation INTEGER NOT NULL DEFAULT 1 CHECK (generation>0),
    anchor_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE mobile_cache_blobs (
    hash BLOB PRIMARY KEY REFERENCES blobs(hash) ON DELETE CASCADE
);
CREATE TABLE mobile_deferred_bodies (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    required_bytes INTEGER NOT NULL CHECK(required_bytes>0)
);
)sql";

// The first index lists the blobs whose count has reached 0. The others find the rows that still
// use a given hash without scanning their tables, and leave out rows that hold none.
constexpr std::string_view kStep18 = R"sql(
CREATE INDEX IF NOT EXISTS blobs_unreferenced ON blobs(hash) WHERE refcount=0;
CREATE INDEX IF NOT EXISTS messages_blob_reference ON messages(blob_hash) WHERE blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_blob_reference ON events(ical_blob_hash) WHERE ical_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_card_reference ON contacts(vcard_blob_hash) WHERE vcard_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS contacts_photo_reference ON contacts(photo_blob_hash) WHERE photo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS tasks_blob_reference ON tasks(vtodo_blob_hash) WHERE vtodo_blob_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS job_items_blob_reference ON job_items(fingerprint) WHERE fingerprint IS NOT NULL;
)sql";

// The primary key of account_profile_members leads from a profile to its accounts, and the extra
// index leads the other way. Real folders that already have a sync token start with a floor of 0,
// while virtual and tokenless ones get no row here. The UNIQUE message_id allows one notification
// per message, and setting claimed to 1 takes the row out of the pending index.
constexpr std::string_view kStep19 = R"sql(
CREATE TABLE account_profiles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT NOT NULL,
    colour TEXT NOT NULL
);
CREATE TABLE account_profile_members (
    profile_id INTEGER NOT NULL REFERENCES account_profiles(id) ON DELETE CASCADE,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    PRIMARY KEY(profile_id, account_id)
);
CREATE INDEX account_profile_members_account ON account_profile_members(account_id);
CREATE TABLE mail_notification_floors (
    folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
    started_at INTEGER NOT NULL
);
INSERT INTO mail_notification_floors(folder_id, started_at)
SELECT id, 0 FROM folders WHERE sync_token IS NOT NULL AND is_virtual=0;
CREATE TABLE mail_notifications (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL UNIQUE REFERENCES messages(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    claimed INTEGER NOT NULL DEFAULT 0 CHECK(claimed IN (0,1))
);
CREATE INDEX mail_notifications_pending ON mail_notifications(created_at,message_id) WHERE claimed=0;
)sql";

// Needs account_profiles from step 19. As with the accounts in step 14, the uuid row stays when
// its profile is deleted. code_part then runs configuration::migrate_profiles_v20 in the same
// transaction.
constexpr std::string_view kStep20 = R"sql(
CREATE TABLE configuration_profiles (
    uuid TEXT PRIMARY KEY,
    profile_id INTEGER UNIQUE REFERENCES account_profiles(id) ON DELETE SET NULL
);
)sql";

// Orders visible messages across all folders, which the index of step 12 cannot do because it
// starts with folder_id. The id gives messages of equal received_at a fixed order.
constexpr std::string_view kStep21 = R"sql(
CREATE INDEX IF NOT EXISTS messages_visible_date ON messages(received_at DESC,id DESC)
    WHERE pending_purge IS NULL AND COALESCE(json_extract(sidecar_json,'$.discarded'),0)=0;
)sql";

// content_usage keeps the summed stored_size of the cached blobs in row 1, seeded here and then
// maintained by triggers. From 500, admitting a blob of 200 gives 700, shrinking it to 150 gives
// 650, and releasing it gives 500 again. The collect trigger removes the cache row before its blob
// is deleted, while the size can still be read; left to the cascade of step 17, the release would
// find no blob and subtract 0.
constexpr std::string_view kStep22 = R"sql(
CREATE TABLE IF NOT EXISTS desktop_content_policy (
    id INTEGER PRIMARY KEY CHECK(id=1),
    mail_cache_bytes INTEGER NOT NULL CHECK(mail_cache_bytes>0)
);
CREATE TABLE IF NOT EXISTS content_access (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    used_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cache_staging (
    id TEXT PRIMARY KEY,
    hash BLOB NOT NULL REFERENCES blobs(hash),
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS content_usage (
    id INTEGER PRIMARY KEY CHECK(id=1),
    bytes INTEGER NOT NULL CHECK(bytes>=0)
);
CREATE INDEX IF NOT EXISTS content_access_lru ON content_access(used_at,message_id);
INSERT OR IGNORE INTO content_usage(id, bytes)
SELECT 1, coalesce(sum(b.stored_size),0) FROM mobile_cache_blobs c JOIN blobs b ON b.hash=c.hash;
CREATE TRIGGER IF NOT EXISTS content_usage_admit AFTER INSERT ON mobile_cache_blobs
BEGIN
    UPDATE content_usage SET bytes=bytes+(SELECT stored_size FROM blobs WHERE hash=NEW.hash) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_release AFTER DELETE ON mobile_cache_blobs
BEGIN
    UPDATE content_usage SET bytes=bytes-coalesce((SELECT stored_size FROM blobs WHERE hash=OLD.hash),0) WHERE id=1;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_collect BEFORE DELETE ON blobs
BEGIN
    DELETE FROM mobile_cache_blobs WHERE hash=OLD.hash;
END;
CREATE TRIGGER IF NOT EXISTS content_usage_size AFTER UPDATE OF stored_size ON blobs
WHEN EXISTS(SELECT 1 FROM mobile_cache_blobs WHERE hash=NEW.hash)
BEGIN
    UPDATE content_usage SET bytes=bytes+NEW.stored_size-OLD.stored_size WHERE id=1;
END;
)sql";

// The primary key lets one insert per key succeed, so a second claim of the same key conflicts.
// Receipts disappear with their account.
constexpr std::string_view kStep23 = R"sql(
CREATE TABLE IF NOT EXISTS reminder_notification_receipts (
    key TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    generation TEXT NOT NULL,
    action_key TEXT NOT NULL,
    claimed_at TEXT NOT NULL
);
)sql";

// SQLite cannot alter a CHECK in place, so allowing the kind 'graph' takes a full copy of the
// table, as in step 9. The ids are copied unchanged, which keeps the references of other tables
// valid. Dropping the old table also drops its indexes and triggers, and this text creates none
// for the new one. Like step 9 it must go through rebuild_step, since with foreign keys on the
// DROP would cascade into the dependent tables.
constexpr std::string_view kStep24 = R"sql(
CREATE TABLE accounts_next (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('tarvexo','ews','imap','caldav','pop3','gmail','graph','local')),
    display_name TEXT NOT NULL,
    email TEXT NOT NULL,
    colour TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    sync_window_days INTEGER,
    settings_json TEXT NOT NULL,
    credential_ref TEXT,
    capabilities_json TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    status_detail TEXT,
    created_at INTEGER NOT NULL
);
INSERT INTO accounts_next(id, kind, display_name, email, colour, sort_order, sync_window_days, settings_json,
                          credential_ref, capabilities_json, status, status_detail, created_at)
SELECT id, kind, display_name, email, colour, sort_order, sync_window_days, settings_json,
       credential_ref, capabilities_json, status, status_detail, created_at FROM accounts;
DROP TABLE accounts;
ALTER TABLE accounts_next RENAME TO accounts;
CREATE TABLE microsoft_accounts (
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    client_id TEXT NOT NULL
);
)sql";

// The discard mark moves out of the sidecar into its own column: the partial indexes that tested
// it re-parsed the whole search document, body text included, on every write of a row.
constexpr std::string_view kStep25 = R"sql(
DROP INDEX messages_visible_folder_date;
DROP INDEX idx_account_message_statistics;
DROP INDEX messages_visible_date;
ALTER TABLE messages ADD COLUMN discarded INTEGER NOT NULL DEFAULT 0 CHECK (discarded IN (0,1));
UPDATE messages SET discarded=(COALESCE(json_extract(sidecar_json,'$.discarded'),0)<>0),
                    sidecar_json=json_remove(sidecar_json,'$.discarded')
    WHERE json_type(sidecar_json,'$.discarded') IS NOT NULL;
CREATE INDEX messages_visible_folder_date ON messages(folder_id, received_at DESC, id DESC)
    WHERE pending_purge IS NULL AND discarded=0;
CREATE INDEX idx_account_message_statistics ON messages(account_id, body_cached, size, seen)
    WHERE pending_purge IS NULL AND discarded=0;
CREATE INDEX messages_visible_date ON messages(received_at DESC,id DESC)
    WHERE pending_purge IS NULL AND discarded=0;
)sql";

// The kept search document leaves the sidecar for a table of its own (the move is step 26's
// code part): every write of a messages row wrote it again, a whole body's text at times. The
// body, last, holds the UTF-8 text as a blob: it is written in place into its pages.
constexpr std::string_view kStep26 = R"sql(
CREATE TABLE message_search_documents (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    subject TEXT NOT NULL,
    from_text TEXT NOT NULL,
    to_text TEXT NOT NULL,
    attachment_names TEXT NOT NULL,
    body BLOB NOT NULL
);
)sql";

}  // namespace

// The views point at constants with static storage, so they stay valid for the whole run of the
// program.
std::string_view upgrade_text(int step) {
    switch (step) {
        case 2:
            return kStep2;
        // The order inside this text matters: the Outbox folders are created first, then the
        // submitted messages are linked to them. Accounts of kind 'local' get no new folder, and
        // an existing virtual Outbox is reused. The links do not touch the folder counts, which
        // code_part recounts afterwards.
        case 3:
            return kStep3;
        case 4:
            return kStep4;
        case 5:
            return kStep5;
        case 6:
            return kStep6;
        case 7:
            return kStep7;
        case 8:
            return kStep8;
        case 9:
            return kStep9;
        case 10:
            return kStep10;
        case 11:
            return kStep11;
        case 12:
            return kStep12;
        case 13:
            return kStep13;
        case 14:
            return kStep14;
        case 15:
            return kStep15;
        case 16:
            return kStep16;
        case 17:
            return kStep17;
        case 18:
            return kStep18;
        case 19:
            return kStep19;
        case 20:
            return kStep20;
        case 21:
            return kStep21;
        case 22:
            return kStep22;
        case 23:
            return kStep23;
        case 24:
            return kStep24;
        // The drops have no IF EXISTS and rely on the indexes of steps 12, 13 and 21. They come
        // before the UPDATE, which then need not maintain them. A JSON true extracts as 1 and sets
        // the column to 1; a JSON null gives 0, yet its member is still removed, because json_type
        // reports 'null' for it and NULL only when it is absent.
        case 25:
            return kStep25;
        // This text only creates the table; move_search_documents fills it next, in the same
        // transaction.
        case 26:
            return kStep26;
        // Step 1 has no text here, as version 1 comes from version1_script. A new step needs its
        // own case, or it gets an empty text.
        default:
            return {};
    }
}

}  // namespace quillmere::store::schema
