#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::contracts::provider {

using identity::RemoteRef;

// What a provider reports about one message without its body.
struct MessageHeader {
    RemoteRef remote;
    // The folder the message was found in; the same object as the folder the caller asked about.
    RemoteRef folder;
    std::optional<std::string> message_id{};
    // The provider's thread identifier; the local account gives its thread number in decimal.
    std::string thread_id{};
    std::uint64_t size = 0;
    model::Timestamp received_at{};
    // The Date header, when present and valid.
    std::optional<model::Timestamp> sent_at{};
    std::vector<model::Address> from{};
    std::vector<model::Address> to{};
    std::vector<model::Address> cc{};
    std::vector<model::Address> bcc{};
    std::vector<model::Address> reply_to{};
    std::string subject{};
    std::string snippet{};
    model::Flags flags{};
    std::set<std::string> keywords{};
    std::uint8_t importance = 0;
    bool has_attachments = false;
    std::vector<model::AttachmentMeta> attachments{};
    // False where the message tells no arrival time and `received_at` is the time of reading
    // (a POP3 message without Received or Date).
    bool arrival_known = true;

    friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// One page of a folder's migration inventory.
struct MigrationPage {
    // Each accepted again by fetch_flags and fetch_raw.
    std::vector<RemoteRef> items{};
    // The provider's own cursor for the next call, stored verbatim by the caller; absent when the
    // folder's inventory is complete.
    std::optional<std::string> next{};
    // For each of `items`, in the same order, the listed_identity of the message
    // (listed_message.hpp): what names it and, where a move gives a message a new remote id,
    // what the move keeps. Empty where the listing tells neither.
    std::vector<std::string> identities{};
    // On the last page only (no `next`), where the source keeps a change log: a cursor from
    // which migration_inventory lists only what arrived in the folder since this listing read
    // it, its own last page carrying the next such cursor. Absent: the folder has to be listed
    // again from its first page to see what changed.
    std::optional<std::string> changes{};
    // On a page listed from a changes cursor: how many messages the source reports as gone
    // from the folder since (moved away or deleted; they are not in `items`).
    std::size_t departures = 0;

    friend bool operator==(const MigrationPage&, const MigrationPage&) = default;
};

// A message already known whose state changed, with its new revision in `remote`.
struct MessageStateUpdate {
    RemoteRef remote;
    std::vector<std::string> keywords{};
    model::Flags flags{};

    friend bool operator==(const MessageStateUpdate&, const MessageStateUpdate&) = default;
};

// One step of a folder's synchronisation. A message is named at most once across `envelopes`,
// `updates` and `removals`; `removals` holds remote ids of 1 to 4096 bytes without control
// characters. The store refuses a delta that breaks these rules.
struct MailDelta {
    std::vector<MessageHeader> envelopes{};
    std::vector<MessageStateUpdate> updates{};
    std::vector<std::string> removals{};
    // Opaque; handed back unchanged on the next step for this folder.
    std::string checkpoint{};

    friend bool operator==(const MailDelta&, const MailDelta&) = default;
};

// The most envelopes, updates and removals together that one page of a paged synchronisation
// step carries.
inline constexpr std::size_t kSyncPageEntries = 2'000;

// One page of a folder's synchronisation step (MailProvider::sync_messages_page). The pages of
// one step together name what the step's MailDelta would: each message at most once across all
// of them, removals on any page. Pages read from a change log while the folder changes may name
// a message again on a later page; the later page tells where it stands.
struct MailDeltaPage {
    // The page's changes. Its checkpoint is the folder's next one on the last page only, and
    // empty on every other page.
    MailDelta delta{};
    // The provider's own cursor for the next page of the same step, stored verbatim by the
    // caller; absent on the last page.
    std::optional<std::string> next{};

    friend bool operator==(const MailDeltaPage&, const MailDeltaPage&) = default;
};

// An explicit bound for bounded_sync: `days` (positive) back from the fixed instant `cutoff`.
struct SyncBound {
    std::uint32_t days = 0;
    model::Timestamp cutoff{};

    friend bool operator==(const SyncBound&, const SyncBound&) = default;
};

// What a relocation moved: a folder's reference before and after the change.
struct FolderRelocation {
    RemoteRef from;
    RemoteRef to;

    friend bool operator==(const FolderRelocation&, const FolderRelocation&) = default;
};

// Where the folders moved by a prepared rename or deletion now are.
struct FolderRelocationReceipt {
    std::vector<FolderRelocation> moved{};

    friend bool operator==(const FolderRelocationReceipt&,
                           const FolderRelocationReceipt&) = default;
};

struct InboxPreviewRequest {
    // The most messages wanted, newest first.
    std::uint32_t limit = 0;

    friend bool operator==(const InboxPreviewRequest&, const InboxPreviewRequest&) = default;
};

struct InboxPreview {
    std::vector<MessageHeader> messages{};

    friend bool operator==(const InboxPreview&, const InboxPreview&) = default;
};

// A message whose place the synchronisation wants to check.
struct MessageIdentity {
    RemoteRef remote;
    std::optional<std::string> message_id{};

    friend bool operator==(const MessageIdentity&, const MessageIdentity&) = default;
};

struct ReconcileRequest {
    // The folders the caller knows.
    std::vector<RemoteRef> folders{};
    std::vector<MessageIdentity> messages{};

    friend bool operator==(const ReconcileRequest&, const ReconcileRequest&) = default;
};

// Where one message of a reconcile request now is: the folders holding it (the message's
// current reference in each), empty when it is gone from the account.
struct MessageLocation {
    RemoteRef message;
    std::vector<RemoteRef> now_in{};

    friend bool operator==(const MessageLocation&, const MessageLocation&) = default;
};

struct ReconcileAnswer {
    std::vector<MessageLocation> messages{};

    friend bool operator==(const ReconcileAnswer&, const ReconcileAnswer&) = default;
};

struct WatchRequest {
    // The folders to watch; empty means the whole account.
    std::vector<RemoteRef> folders{};

    friend bool operator==(const WatchRequest&, const WatchRequest&) = default;
};

// One change notice of a push subscription: the folders that changed, empty when the server
// only said that something in the account changed.
struct PushNotice {
    std::vector<RemoteRef> folders{};

    friend bool operator==(const PushNotice&, const PushNotice&) = default;
};

// A running push subscription; dropping it ends the subscription.
class PushSubscription {
  public:
    virtual ~PushSubscription() = default;
    // Completes with the next change notice, or with the failure that ended the subscription.
    virtual ProviderTask<PushNotice> next() = 0;
};

struct KeywordChanges {
    std::vector<std::string> add{};
    std::vector<std::string> remove{};

    friend bool operator==(const KeywordChanges&, const KeywordChanges&) = default;
};

// Folders some messages leave and join; every other folder that holds them stays as it is.
// `keywords`: those that go with the folders (a label's), taken and dropped in the same write.
struct FolderChanges {
    std::vector<RemoteRef> leave{};
    std::vector<RemoteRef> enter{};
    KeywordChanges keywords{};

    friend bool operator==(const FolderChanges&, const FolderChanges&) = default;
};

struct SearchRequest {
    RemoteRef folder;
    std::string text{};

    friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

// The most messages a migration reads (fetch_flags) ahead of the one it copies: a provider that
// keeps what a read saw for the lookups at the message's own turn keeps at least that many.
inline constexpr std::size_t kMigrationReadAhead = 50;

// The answer of fetch_flags: one message as the server holds it now.
struct FetchedMessage {
    // Exactly what fetch_raw of the same provider answers.
    support::Bytes raw{};
    model::Timestamp received_at{};
    model::Flags flags{};
    // Without the system flags.
    std::vector<std::string> keywords{};
    // The message's revision as this read found it, in the form fetch_headers reports it in
    // MessageHeader::remote; absent where a message's bytes never change under its id.
    std::optional<std::string> revision{};
    // As in MessageHeader.
    bool arrival_known = true;
    // What the source found amiss in the message it still gives (bytes of another size than it
    // lists), one sentence each that names the message, for the run's report.
    std::vector<std::string> notes{};

    friend bool operator==(const FetchedMessage&, const FetchedMessage&) = default;
};

// The answer of fetch_flags_and_headers: the message and those of the candidate folders that
// hold it, each exactly as the caller passed it.
struct FetchedWithFolders {
    FetchedMessage message{};
    std::vector<RemoteRef> folders{};

    friend bool operator==(const FetchedWithFolders&, const FetchedWithFolders&) = default;
};

// The answer of fetch_digest_and_headers: a message's state and the candidate folders that hold
// it, with the size and SHA-256 of its bytes instead of the bytes.
struct DigestWithFolders {
    // As fetch_flags answers it, `raw` left empty.
    FetchedMessage message{};
    std::uint64_t size = 0;
    support::Digest digest{};
    std::vector<RemoteRef> folders{};

    friend bool operator==(const DigestWithFolders&, const DigestWithFolders&) = default;
};

// The message argument of import_message, owned by the provider from the call on.
struct ImportRequest {
    support::Bytes raw{};
    // SHA-256 of `raw`; the provider refuses before storing anything when it does not match.
    support::Digest fingerprint{};
    model::MessageMeta meta{};
    // An earlier import of these bytes into this folder may have been stored although its answer
    // never reached the caller's records (the caller's journal holds it as sent, not as done):
    // the provider looks for that copy by the fingerprint before it stores anything.
    bool may_be_stored = false;
    // When set, the message is read from here in pieces instead of `raw`, which stays empty; the
    // provider checks its digest as it reads and stores nothing when it does not match.
    support::SharedContentReader content{};

    friend bool operator==(const ImportRequest&, const ImportRequest&) = default;
};

// The answer of import_and_read_back: the receipt and, when the provider's own check of the
// import read the copy back, what fetch_digest_and_headers(receipt, candidates) would have
// answered at that moment. No copy when the provider did not read one (an existing message, a
// copy found by its fingerprint, a provider without such a check).
struct ImportReadBack {
    ImportReceipt receipt;
    std::optional<DigestWithFolders> copy{};

    friend bool operator==(const ImportReadBack&, const ImportReadBack&) = default;
};

// One import of import_batch: import_and_read_back's arguments.
struct PreparedImport {
    RemoteRef folder;
    ImportRequest request;
    std::vector<RemoteRef> candidates{};
};

// An import that was sent without its answer reaching the caller's records: where it went, the
// size and SHA-256 of its bytes and the arrival time it set, for find_imports.
struct ImportProbe {
    RemoteRef folder;
    std::uint64_t size = 0;
    support::Digest digest{};
    model::Timestamp received_at{};
    // As for import_and_read_back.
    std::vector<RemoteRef> candidates{};

    friend bool operator==(const ImportProbe&, const ImportProbe&) = default;
};

// A copy find_imports found: the message and, when the search read it whole, what
// fetch_digest_and_headers(message, candidates) would have answered then.
struct FoundImport {
    RemoteRef message;
    std::optional<DigestWithFolders> copy{};

    friend bool operator==(const FoundImport&, const FoundImport&) = default;
};

}  // namespace quillmere::contracts::provider
