// The stored message records and their row mappers. Columns are found by name, so any query
// that selects them can be mapped; `display_folder_id` (the folder a message is shown in),
// `precise_received_at` and `account_kind` are optional computed columns.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store {

using contracts::json::UtcTime;
using contracts::model::Flags;
using records::Importance;

// One `messages` row. A NULL `remote_id` reads as the row id in decimal only for a message of
// the Local account (the statement says so through `account_kind`); a server account's
// message that never reached its server has no remote reference. `blob_hash` is absent while
// the body is not stored; `thread_id` may be absent on server rows; a NULL size reads as 0 and
// NULL texts and lists as empty.
struct Message {
    LocalId id;
    LocalId account_id;
    std::optional<blobs::BlobRef> blob_hash;
    LocalId folder_id;
    std::optional<RemoteRef> remote;
    std::optional<std::string> message_id;
    std::optional<LocalId> thread_id;
    std::uint64_t size = 0;
    UtcTime received_at{};
    std::optional<UtcTime> sent_at;
    std::vector<contracts::model::Address> from;
    std::vector<contracts::model::Address> to;
    std::vector<contracts::model::Address> cc;
    std::vector<contracts::model::Address> bcc;
    std::vector<contracts::model::Address> reply_to;
    std::string subject;
    std::string snippet;
    Flags flags;
    std::set<std::string> keywords;
    Importance importance = Importance::Normal;
    bool has_attachments = false;
    std::vector<contracts::model::AttachmentMeta> attachments;
    bool body_cached = false;
    std::optional<lib::OsIndexState> os_index_state;
    std::optional<std::chrono::sys_seconds> os_index_at;

    // The content digest doubles as the fingerprint.
    const std::optional<blobs::BlobRef>& fingerprint() const { return blob_hash; }

    friend bool operator==(const Message&, const Message&) = default;
};
using StoredMessage = Message;

// The lighter summary of body caching and message lists. Strict: only `remote_id`,
// `remote_rev`, `message_id` and `sent_at` may be NULL.
struct MessageView {
    LocalId account_id;
    LocalId id;
    LocalId folder_id;       // the display folder
    LocalId home_folder_id;  // `folder_id`
    std::optional<RemoteRef> remote;
    std::optional<std::string> message_id;
    LocalId thread_id;
    std::uint64_t size = 0;
    UtcTime received_at{};
    std::optional<UtcTime> sent_at;
    std::vector<contracts::model::Address> from;
    std::vector<contracts::model::Address> to;
    std::vector<contracts::model::Address> cc;
    std::string subject;
    std::string snippet;
    Flags flags;
    std::set<std::string> keywords;
    Importance importance = Importance::Normal;
    bool has_attachments = false;
    bool body_cached = false;

    friend bool operator==(const MessageView&, const MessageView&) = default;
};

}  // namespace quillmere::store

namespace quillmere::store::lib {

// The select list of message reads: every column and the account's kind, which decides how
// a NULL remote id reads. `table` is the name or alias of `messages` in the statement.
std::string message_columns(std::string_view table = "messages");

sqlite::Result<Flags> flags_from_row(const sqlite::Statement& row);
// `precise_received_at` when the row has that column (NULL: the integer column), else the
// sidecar's `received_at` when present, else the integer `received_at` column.
sqlite::Result<UtcTime> precise_received_at_column(const sqlite::Statement& row);
// `display_folder_id` when the row has that column, else `folder_id`; a positive id.
sqlite::Result<LocalId> display_folder_column(const sqlite::Statement& row);

sqlite::Result<Message> message_from_row(const sqlite::Statement& row);
sqlite::Result<MessageView> message_view_from_row(const sqlite::Statement& row);

// Importance as stored: -1 low, 1 high, anything else normal.
Importance importance_from_column(std::int64_t value);
std::int64_t importance_to_column(Importance importance);

}  // namespace quillmere::store::lib
