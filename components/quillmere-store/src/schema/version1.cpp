/*
 * Supplies the whole first table layout as one SQL text for the caller to run. Mail, calendar and
 * contact data hang from an accounts row through ON DELETE CASCADE, directly or by way of folders,
 * calendars and address books, so with foreign keys enforced one account delete clears them.
 * Blobs, categories, jobs and settings carry no account key and stay. The script defines no
 * triggers, so derived values such as folders.unread_count and blobs.refcount are plain columns
 * that the writing code must keep in step with the rows they sum up.
 */
#include "schema/scripts.hpp"

namespace quillmere::store::schema {

// Run once, as one batch inside "BEGIN IMMEDIATE", on a fresh file only.
std::string_view version1_script() {
    // CREATE has no IF NOT EXISTS, so a second run stops at schema_version, a table the script
    // leaves empty. SQLite counts NULLs as distinct in UNIQUE, so one account may hold many
    // folders without a remote_id; a NULL role passes its CHECK too. Thread and blob references do
    // not cascade: deleting a row still referenced fails. photo_blob_hash and in_flight_job_id
    // have no REFERENCES, so nothing checks them. messages_fts keeps no text (content=''), and
    // deleting a message cascades to its messages_fts_map row, not to the index entry. SQLite
    // cannot alter a CHECK in place, so a new state value needs a table rebuild.
    return R"sql(-- Quillmere store, schema version 1
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE schema_version (
    version INTEGER NOT NULL
);

CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('tarvexo','ews','imap','pop3','gmail','local')),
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

CREATE TABLE identities (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT,
    email TEXT NOT NULL,
    reply_to TEXT,
    signature_html TEXT,
    signature_text TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    remote_id TEXT
);

CREATE TABLE folders (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    full_path TEXT NOT NULL,
    role TEXT CHECK (role IN ('inbox','drafts','sent','trash','junk','archive','outbox','all','flagged','important')),
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    uidvalidity INTEGER,
    total_count INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    is_subscribed INTEGER NOT NULL DEFAULT 1,
    is_virtual INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    last_sync_at INTEGER,
    UNIQUE (account_id, remote_id)
);
CREATE INDEX folders_account ON folders(account_id, parent_id);

CREATE TABLE blobs (
    hash BLOB PRIMARY KEY,
    size INTEGER NOT NULL,
    stored_size INTEGER NOT NULL,
    compressed INTEGER NOT NULL DEFAULT 0,
    refcount INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE threads (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_thread_id TEXT,
    subject_norm TEXT,
    newest_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX threads_remote ON threads(account_id, remote_thread_id);

CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    fingerprint BLOB,
    message_id TEXT,
    thread_id INTEGER REFERENCES threads(id),
    blob_hash BLOB REFERENCES blobs(hash),
    size INTEGER,
    received_at INTEGER NOT NULL,
    sent_at INTEGER,
    from_json TEXT NOT NULL,
    to_json TEXT,
    cc_json TEXT,
    bcc_json TEXT,
    reply_to_json TEXT,
    subject TEXT,
    snippet TEXT,
    seen INTEGER NOT NULL DEFAULT 0,
    flagged INTEGER NOT NULL DEFAULT 0,
    answered INTEGER NOT NULL DEFAULT 0,
    forwarded INTEGER NOT NULL DEFAULT 0,
    draft INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    junk INTEGER NOT NULL DEFAULT 0,
    importance INTEGER NOT NULL DEFAULT 0,
    keywords_json TEXT NOT NULL DEFAULT '[]',
    sidecar_json TEXT,
    followup_due INTEGER,
    followup_done INTEGER,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    attachments_json TEXT,
    body_cached INTEGER NOT NULL DEFAULT 0,
    in_flight_job_id INTEGER,
    UNIQUE (account_id, folder_id, remote_id)
);
CREATE INDEX messages_folder_date ON messages(folder_id, received_at DESC);
CREATE INDEX messages_fingerprint ON messages(fingerprint);
CREATE INDEX messages_message_id ON messages(account_id, message_id);
CREATE INDEX messages_thread ON messages(thread_id);
CREATE INDEX messages_flagged ON messages(flagged) WHERE flagged = 1;

CREATE TABLE message_folders (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    PRIMARY KEY (message_id, folder_id)
);

CREATE TABLE categories (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    colour TEXT NOT NULL,
    shortcut TEXT,
    keyword_mappings_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE message_categories (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    PRIMARY KEY (message_id, category_id)
);

CREATE VIRTUAL TABLE messages_fts USING fts5(
    subject,
    from_text,
    to_text,
    body,
    attachment_names,
    content='',
    tokenize='unicode61 remove_diacritics 2'
);

CREATE TABLE messages_fts_map (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    fts_rowid INTEGER NOT NULL
);

CREATE TABLE calendars (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    colour TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    can_write INTEGER NOT NULL DEFAULT 1,
    is_shared INTEGER NOT NULL DEFAULT 0,
    owner TEXT,
    is_visible INTEGER NOT NULL DEFAULT 1,
    UNIQUE (account_id, remote_id)
);

CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    calendar_id INTEGER NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    uid TEXT NOT NULL,
    recurrence_id TEXT,
    master_id INTEGER REFERENCES events(id),
    ical_blob_hash BLOB REFERENCES blobs(hash),
    title TEXT,
    description TEXT,
    location TEXT,
    start_utc INTEGER NOT NULL,
    end_utc INTEGER NOT NULL,
    all_day INTEGER NOT NULL DEFAULT 0,
    tz TEXT,
    rrule TEXT,
    rdates_json TEXT,
    exdates_json TEXT,
    organizer_json TEXT,
    attendees_json TEXT,
    my_partstat TEXT,
    status TEXT,
    transparency TEXT,
    reminders_json TEXT,
    meet_json TEXT,
    attachments_json TEXT,
    UNIQUE (calendar_id, uid, recurrence_id)
);
CREATE INDEX events_range ON events(calendar_id, start_utc, end_utc);

CREATE TABLE addressbooks (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    remote_id TEXT,
    remote_rev TEXT,
    sync_token TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    can_write INTEGER NOT NULL DEFAULT 1,
    kind TEXT NOT NULL DEFAULT 'personal' CHECK (kind IN ('personal','directory')),
    UNIQUE (account_id, remote_id)
);

CREATE TABLE contacts (
    id INTEGER PRIMARY KEY,
    addressbook_id INTEGER NOT NULL REFERENCES addressbooks(id) ON DELETE CASCADE,
    remote_id TEXT,
    remote_rev TEXT,
    uid TEXT NOT NULL,
    vcard_blob_hash BLOB REFERENCES blobs(hash),
    display_name TEXT,
    given TEXT,
    family TEXT,
    org TEXT,
    title TEXT,
    emails_json TEXT,
    phones_json TEXT,
    addresses_json TEXT,
    photo_blob_hash BLOB,
    notes TEXT,
    UNIQUE (addressbook_id, uid)
);
CREATE INDEX contacts_name ON contacts(display_name);

CREATE TABLE recent_recipients (
    email TEXT PRIMARY KEY,
    name TEXT,
    last_used INTEGER NOT NULL,
    uses INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE local_ops (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','inflight','done','failed')),
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX local_ops_pending ON local_ops(account_id, state, id);

CREATE TABLE jobs (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    source_json TEXT NOT NULL,
    target_json TEXT NOT NULL,
    options_json TEXT NOT NULL DEFAULT '{}',
    state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued','running','paused','failed','done','cancelled')),
    total INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    skipped INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE job_items (
    job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    local_id INTEGER NOT NULL,
    fingerprint BLOB,
    source_folder_id INTEGER,
    target_folder_id INTEGER,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending','staged','imported','verified','source_deleted','done','failed','skipped')),
    target_remote_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    reason TEXT,
    PRIMARY KEY (job_id, seq)
);
CREATE INDEX job_items_state ON job_items(job_id, state);

CREATE TABLE rules (
    id INTEGER PRIMARY KEY,
    account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    conditions_json TEXT NOT NULL,
    actions_json TEXT NOT NULL,
    stop_processing INTEGER NOT NULL DEFAULT 0,
    server_side INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE quick_steps (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    icon TEXT,
    shortcut TEXT,
    actions_json TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE trusted_certs (
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    fingerprint_sha256 TEXT NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (host, port)
);

CREATE TABLE remote_content_allow (
    sender_email TEXT PRIMARY KEY,
    added_at INTEGER NOT NULL
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL
);
)sql";
}

}  // namespace quillmere::store::schema
