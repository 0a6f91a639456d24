// Stored mail: inserting and importing messages, the full-text index, listing, flags and
// keywords, local moves and the single-statement message lookups.
//
// Operations taking a Store take their own reader or writer turn; operations taking a
// connection run inside their caller's transaction and neither commit nor publish.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store {

using contracts::model::FlagsPatch;
using contracts::model::MessageMeta;
using records::SearchDocument;

// A message handed to an import or insertion; `fingerprint` is the SHA-256 of `mime`,
// computed by whoever built the record.
struct MessageImport {
    MessageMeta meta;
    contracts::support::Bytes mime;
    blobs::BlobRef fingerprint{};
};

struct MessagePage {
    std::vector<Message> messages;
    std::uint32_t total = 0;
};

}  // namespace quillmere::store

namespace quillmere::store::search {

// Search texts are bounded so one query cannot grow without limit.
inline constexpr std::size_t kMaxSearchWords = 32;
inline constexpr std::size_t kMaxSearchWordBytes = 256;

// The FTS5 query of a search text: every word quoted, joined with " AND "; no value for a
// text of white space only; Invalid beyond 32 words or a word over 256 bytes.
StoreResult<std::optional<std::string>> search_expression(std::string_view text);

StoreResult<void> add_document(sqlite::Connection& c, std::int64_t message_id,
                               const SearchDocument& document);
// `document` must be the one indexed: other values leave stale terms behind.
StoreResult<void> remove_document(sqlite::Connection& c, std::int64_t message_id,
                                  const SearchDocument& document);

// The document a message's terms were indexed with. The index is contentless, so its terms
// can only leave with the texts they came from. Those are kept in a table of their own, deleted
// with the message, so that the message row (written again by every change of it) never
// carries a whole body's text. keep_document replaces the one kept.
StoreResult<void> keep_document(sqlite::Connection& c, std::int64_t message_id,
                                const SearchDocument& document);
StoreResult<std::optional<SearchDocument>> kept_document(sqlite::Connection& c,
                                                         std::int64_t message_id);
// A new document of a message: indexed and kept.
StoreResult<void> add_and_keep_document(sqlite::Connection& c, std::int64_t message_id,
                                        const SearchDocument& document);

// How a message left the index.
enum class IndexRemoval : std::uint8_t {
    NotIndexed,  // nothing to remove
    Removed,     // with the document kept beside it
    Rebuilt,     // older row without a kept document: rebuilt from its stored MIME
    MapDropped,  // neither: only the map row went; the terms stay under an id never reused
};

// Takes a message out of the index before its row goes, whatever the row holds.
StoreResult<IndexRemoval> forget_document(const Store& store, sqlite::Connection& c,
                                          std::int64_t message_id);

}  // namespace quillmere::store::search

namespace quillmere::store::threads {

StoreResult<std::optional<std::int64_t>> id_by_remote_thread(sqlite::Connection& c,
                                                             std::int64_t account_id,
                                                             std::string_view remote_thread_id);

}  // namespace quillmere::store::threads

namespace quillmere::store::lib {

// Full Unicode lower case (thread subjects).
std::string unicode_lower(std::string_view text);

}  // namespace quillmere::store::lib

namespace quillmere::store::messages {

inline constexpr std::string_view kSelectBetween = "Select between 1 and 256 messages";
inline constexpr std::size_t kMaxBatch = 256;

// The folder a message is shown in: the account's virtual Outbox while it has a membership
// there, else its home folder. Four lines, as the listing selects it.
extern const std::string kDisplayFolderColumn;
// The select list of message summaries (body caching, body batches): the view's columns, the
// sidecar's precise received time and the account's kind; `messages` unaliased.
extern const std::string kViewColumns;

// Inserts a message whose MIME the caller already stored as a blob (the row takes over the
// caller's reference). The id comes from the `messages` sequence, so ids are never reused.
// The document (as large as the body text) is kept in the row; moved in, it is not copied.
StoreResult<LocalId> insert_message(sqlite::Connection& c, std::int64_t folder_id,
                                    std::int64_t account_id, const MessageImport& message,
                                    const mime::MessageSummary& parsed, SearchDocument document,
                                    std::optional<std::string> remote_id);
// The same for a body the caller holds elsewhere: `size` octets stored under
// `message.fingerprint`; `message.mime` is not read.
StoreResult<LocalId> insert_message(sqlite::Connection& c, std::int64_t folder_id,
                                    std::int64_t account_id, const MessageImport& message,
                                    std::uint64_t size, const mime::MessageSummary& parsed,
                                    SearchDocument document, std::optional<std::string> remote_id);

// Imports MIME into a local folder: (already present, the message's reference).
StoreResult<std::pair<bool, RemoteRef>> import_message(const Store& store, std::int64_t folder_id,
                                                       const MessageImport& message,
                                                       const mime::MessageSummary& parsed,
                                                       SearchDocument document);

// The count and the page statement of the listing: ?1 folder or NULL, ?2 search expression
// or NULL, ?3 page size, ?4 offset.
struct ListingStatements {
    std::string count;
    std::string page;
};
const ListingStatements& listing_statements();

StoreResult<MessagePage> list_messages_page(const Store& store,
                                            std::optional<std::int64_t> folder_id,
                                            std::optional<std::string_view> search,
                                            std::uint32_t offset, std::uint32_t page_size);
// The same page on the caller's connection, so that several pages can be read inside one read
// transaction and show one state of the folder.
StoreResult<MessagePage> list_messages_page(sqlite::Connection& c,
                                            std::optional<std::int64_t> folder_id,
                                            std::optional<std::string_view> search,
                                            std::uint32_t offset, std::uint32_t page_size);
StoreResult<Message> query_messages(const Store& store, std::int64_t message_id);
// The summary of one message shown in its display folder; NotFound when the row is missing or
// its account is being removed.
StoreResult<MessageView> get_message(const Store& store, std::int64_t message_id);
StoreResult<Message> get_by_remote_id(const Store& store, const RemoteRef& remote);

// Returns the accounts whose messages changed, ascending.
StoreResult<std::vector<std::int64_t>> set_flags(const Store& store,
                                                 std::span<const std::int64_t> message_ids,
                                                 const FlagsPatch& patch);
StoreResult<void> set_keywords(const Store& store, std::int64_t message_id,
                               std::span<const std::string> add,
                               std::span<const std::string> remove);

StoreResult<void> move_local_messages(const Store& store, std::span<const std::int64_t> message_ids,
                                      std::int64_t target_folder_id);

// Final content of a submitted message.
struct ReplacedContent {
    blobs::BlobRef digest{};
    std::uint64_t size = 0;
    std::int64_t received_at = 0;  // Unix seconds
};
// NotFound when the message has no row.
StoreResult<void> replace_content(sqlite::Connection& c, std::int64_t message_id,
                                  const ReplacedContent& content,
                                  const contracts::provider::MessageHeader& parsed);

// Deletes a message row with its index document (the one its sidecar keeps, else Conflict
// `missing_terms`), its body reference and the thread it leaves empty; the id is never reused.
StoreResult<void> delete_indexed_message(sqlite::Connection& c, std::int64_t message_id,
                                         std::string_view missing_terms);

// Lookups on the caller's connection.
StoreResult<blobs::BlobRef> blob_hash_of(sqlite::Connection& c, std::int64_t message_id);
StoreResult<std::pair<std::int64_t, blobs::BlobRef>> account_and_blob_of(sqlite::Connection& c,
                                                                         std::int64_t message_id);
struct SubmissionLookup {
    std::int64_t id = 0;
    std::int64_t folder_id = 0;
    bool has_submission = false;
};
StoreResult<std::optional<SubmissionLookup>> find_by_remote_id_with_submission(
    sqlite::Connection& c, std::int64_t account_id, std::string_view remote_id);
StoreResult<bool> is_discarded(sqlite::Connection& c, std::int64_t message_id);
StoreResult<std::optional<std::int64_t>> id_by_remote_id(sqlite::Connection& c,
                                                         std::int64_t account_id,
                                                         std::string_view remote_id);
// `statement` has exactly one parameter, bound to the message id.
StoreResult<MessageView> query_message(sqlite::Connection& c, std::string_view statement,
                                       std::int64_t message_id);
StoreResult<Message> query_message_record(sqlite::Connection& c, std::string_view statement,
                                          std::int64_t message_id);
// Whether the message is in the folder (home or membership): ?1 message, ?2 folder.
const std::string& in_folder_statement();
StoreResult<bool> is_in_folder(sqlite::Connection& c, std::int64_t message_id,
                               std::int64_t folder_id);
StoreResult<bool> is_pinned_by_local_work(sqlite::Connection& c, std::int64_t message_id);
StoreResult<std::optional<std::string>> remote_id_of(sqlite::Connection& c,
                                                     std::int64_t message_id);
StoreResult<std::pair<std::optional<std::string>, std::optional<std::string>>> remote_ref_of(
    sqlite::Connection& c, std::int64_t message_id);
StoreResult<std::pair<std::optional<blobs::BlobRef>, std::int64_t>> blob_and_thread_of(
    sqlite::Connection& c, std::int64_t message_id);
StoreResult<bool> remote_id_taken(sqlite::Connection& c, std::int64_t account_id,
                                  std::string_view remote_id, std::int64_t message_id);

}  // namespace quillmere::store::messages
