#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"

namespace quillmere::contracts::provider {

// Feature texts of the refusing defaults ("Not supported: " + text).
namespace unsupported {
inline constexpr std::string_view kPreparedFolderRename = "Prepared folder rename";
inline constexpr std::string_view kPermanentFolderDeletion = "Permanent folder deletion";
inline constexpr std::string_view kRecursiveTrashEmptying = "Recursive trash emptying";
inline constexpr std::string_view kMailMigrationInventory = "Mail migration inventory";
inline constexpr std::string_view kRecentInboxPreview = "Recent Inbox preview";
inline constexpr std::string_view kBoundedMailSync = "Bounded mail synchronization";
inline constexpr std::string_view kFolderAmendment = "Folder amendment";
}  // namespace unsupported

// Told just before a request that may store some of a batch's imports goes out, with their
// indexes in the batch. An error stops that request: those imports fail with it, unsent.
using BeforeImportSend =
    std::function<runtime::Task<std::optional<ProviderError>>(std::vector<std::size_t>)>;

// The mail of a remote account, reached through AccountProvider::as_mail. Every operation but
// supports_snapshot_reconciliation is asynchronous. Every reference a provider hands out carries
// its own account's LocalId; the default bodies compare references by account and remote id
// only and pass revisions through unchanged.
//
// Default bodies that compose other operations call them on this same object, so a provider's
// own body of the inner operation is the one used.
class MailProvider {
  public:
    virtual ~MailProvider() = default;

    // ---- folders, inventory, synchronisation ----

    // A stable text naming the remote mailbox, independent of the local account record.
    // Default: no identity.
    virtual ProviderTask<std::optional<std::string>> mailbox_identity();
    // How many folders one message may be in at once here; absent: as many as it likes.
    // Default: no limit.
    virtual runtime::Task<std::optional<std::size_t>> folders_per_message();
    virtual ProviderTask<std::vector<support::RemoteFolder>> list_folders() = 0;
    virtual ProviderTask<support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                              std::string name) = 0;
    virtual ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) = 0;
    virtual ProviderTask<void> delete_folder(RemoteRef folder) = 0;
    // The reference to hand to delete_folder. Default: a copy of `folder`, revision included.
    virtual ProviderTask<RemoteRef> prepare_folder_deletion(RemoteRef folder);
    // The reference to hand to rename_folder. Default: refuses "Prepared folder rename".
    virtual ProviderTask<RemoteRef> prepare_folder_rename(RemoteRef folder, std::string new_name);
    // Where the folders moved by a prepared change now are. Default: no receipt (nothing was
    // relocated; callers keep their folder records).
    virtual ProviderTask<std::optional<FolderRelocationReceipt>> folder_relocation_receipt(
        RemoteRef prepared, std::vector<support::RemoteFolder> folders);
    // Default: refuses "Permanent folder deletion".
    virtual ProviderTask<void> delete_folder_permanently(RemoteRef folder);
    // Default: refuses "Recursive trash emptying".
    virtual ProviderTask<void> empty_trash_recursively(RemoteRef trash);
    // One page of the folder's inventory; no cursor starts the folder, a page's `next` goes on,
    // and a last page's `changes` lists what arrived since (MigrationPage). Default: refuses
    // "Mail migration inventory".
    virtual ProviderTask<MigrationPage> migration_inventory(RemoteRef folder,
                                                            std::optional<std::string> cursor);
    // Constant per provider type; never waits.
    virtual bool supports_snapshot_reconciliation() const = 0;
    // Default: refuses "Recent Inbox preview".
    virtual ProviderTask<InboxPreview> recent_inbox_preview(InboxPreviewRequest request);
    virtual ProviderTask<MailDelta> sync_messages(RemoteRef folder,
                                                  std::optional<std::string> checkpoint,
                                                  model::SyncWindow window) = 0;
    // Default: refuses "Bounded mail synchronization".
    virtual ProviderTask<MailDelta> bounded_sync(RemoteRef folder,
                                                 std::optional<std::string> checkpoint,
                                                 SyncBound bound);
    // sync_messages as pages of at most kSyncPageEntries entries, so that the caller applies
    // each page before asking for the next. Every page of one step gets the same folder,
    // checkpoint and window; no cursor starts the step, the previous page's `next` continues
    // it, and asking with the same cursor again answers the same page (a caller that stopped
    // goes on from the last cursor it kept). A cursor the provider no longer accepts fails with
    // Conflict (the caller starts the step again). Default: no cursor awaits sync_messages and
    // answers its delta as the only page; a cursor fails with Conflict.
    virtual ProviderTask<MailDeltaPage> sync_messages_page(RemoteRef folder,
                                                           std::optional<std::string> checkpoint,
                                                           model::SyncWindow window,
                                                           std::optional<std::string> cursor);
    // A header for each given message present in `folder`, at most one per message, in the
    // provider's order; a message not (or no longer) in the folder yields nothing and no error.
    virtual ProviderTask<std::vector<MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) = 0;
    // What names each of `messages` to the user (its subject, sender and arrival), in their
    // order; nothing for one the source cannot describe. Asked for a failed message its listing
    // did not name, so a provider reads no more than naming it takes, or nothing where a read
    // moments ago told it. Default: nothing for each.
    virtual ProviderTask<std::vector<std::optional<ListedMessage>>> describe_messages(
        std::vector<RemoteRef> messages);
    // Default: no answer (the provider cannot reconcile these messages).
    virtual ProviderTask<std::optional<ReconcileAnswer>> reconcile_messages(
        ReconcileRequest request);

    // ---- message operations ----

    // The complete message, byte for byte as the server stores it.
    virtual ProviderTask<support::Bytes> fetch_raw(RemoteRef message) = 0;
    virtual ProviderTask<support::Bytes> fetch_partial(RemoteRef message, std::string part_id) = 0;
    virtual ProviderTask<std::unique_ptr<PushSubscription>> watch(WatchRequest request) = 0;
    virtual ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                         model::FlagsPatch patch) = 0;
    virtual ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                            KeywordChanges changes) = 0;
    virtual ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) = 0;
    // Default: awaits this provider's move_messages with the messages and the target; `source`
    // is not passed on.
    virtual ProviderTask<void> move_messages_from(std::vector<RemoteRef> messages, RemoteRef source,
                                                  RemoteRef target);
    // Takes the messages out of `changes.leave` and files them in `changes.enter` (a folder in
    // both is entered), leaving every other folder that holds them as it is; nothing to enter
    // and nothing to leave writes nothing. Default, for a provider whose message sits in one
    // folder at a time: with a folder to leave, awaits move_messages_from from the first of
    // them to the first to enter; copy_messages then files the messages in each other folder
    // to enter, and set_keywords the keywords that go with them. A folder to leave with none to
    // enter is refused "Folder amendment".
    virtual ProviderTask<void> amend_folders(std::vector<RemoteRef> messages,
                                             FolderChanges changes);
    // The copies in the target folder.
    virtual ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                               RemoteRef target) = 0;
    virtual ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) = 0;
    // Default: awaits this provider's delete_messages with the same list.
    virtual ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts);
    // Default: awaits this provider's delete_messages with a list of exactly `message`.
    virtual ProviderTask<void> delete_messages_permanently(RemoteRef message);
    // Stores a draft in `folder`, replacing `replaces` when given.
    virtual ProviderTask<RemoteRef> save_draft(RemoteRef folder, support::Bytes draft,
                                               std::optional<RemoteRef> replaces) = 0;
    // save_draft after an earlier attempt whose outcome is not known (a stopped process, an
    // answer lost): a provider whose server would keep a second copy of the same bytes looks
    // for the first one before storing them. Default: awaits save_draft.
    virtual ProviderTask<RemoteRef> save_draft_maybe_stored(RemoteRef folder, support::Bytes draft,
                                                            std::optional<RemoteRef> replaces);
    // Submits `message` to `envelope`; `keep_copy` keeps a copy in Sent. A provider that cannot
    // tell whether a submission went through fails rather than report success.
    virtual ProviderTask<model::SendReceipt> send(support::Bytes message,
                                                  model::SmtpEnvelope envelope, bool keep_copy) = 0;
    virtual ProviderTask<std::vector<RemoteRef>> search(SearchRequest request) = 0;
    // The full read of one message for copying: its bytes (this provider's fetch_raw) with its
    // received time, flags and keywords. Fails when either part cannot be read.
    virtual ProviderTask<FetchedMessage> fetch_flags(RemoteRef message) = 0;
    // Whether fetch_flags_within learns a message's size before its bytes, where its listing
    // tells none. Constant per provider type; default: false.
    virtual bool sizes_before_bytes() const { return false; }
    // fetch_flags for a destination that takes messages of at most `limit` bytes: a provider
    // that learns a message's size before its bytes refuses a larger one with TooLarge (`limit`
    // and the size) without reading them. Default: awaits fetch_flags.
    virtual ProviderTask<FetchedMessage> fetch_flags_within(RemoteRef message, std::uint64_t limit);
    // Whether the size a migration listing gives a message (ListedMessage::size) is the byte
    // count fetch_flags reads; false where it is the source's own measure of the stored item,
    // which the bytes it makes of that item may pass either way. Constant per provider type;
    // default: true.
    virtual bool listed_sizes_exact() const { return true; }
    // The message and those of `candidates` that hold it. Default: awaits fetch_flags, then for
    // each candidate in order refuses a folder of another account with Auth PermissionDenied and
    // awaits fetch_headers(candidate, {message}), keeping the candidate (as passed) when a header
    // names this message in this folder. One call at a time; any failure discards everything.
    virtual ProviderTask<FetchedWithFolders> fetch_flags_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates);
    // What fetch_flags_and_headers answers, with the bytes' size and SHA-256 in place of the
    // bytes, for verifying a copy without holding it. Default: awaits fetch_flags_and_headers
    // and digests its bytes. A provider that can hash the bytes as they arrive does so.
    virtual ProviderTask<DigestWithFolders> fetch_digest_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates);
    // Stores `request.raw` in `folder` with its meta. The provider refuses a fingerprint that is
    // not the SHA-256 of the bytes before storing anything; the receipt names a message of this
    // provider's own account.
    virtual ProviderTask<ImportReceipt> import_message(RemoteRef folder, ImportRequest request) = 0;
    // import_message, handing back the copy its check read (see ImportReadBack) so that the
    // caller verifies it without downloading it again. `candidates` are checked as
    // fetch_digest_and_headers checks them. Default: awaits import_message; no copy.
    virtual ProviderTask<ImportReadBack> import_and_read_back(RemoteRef folder,
                                                              ImportRequest request,
                                                              std::vector<RemoteRef> candidates);
    // Several imports at once, answered in their order, each as import_and_read_back answers
    // it alone: one import's failure is that import's only. A provider may carry several in one
    // request. `before_send`, when set, is awaited just before each request that may store some
    // of them goes out (after their uploads), with their indexes in `imports`; an import whose
    // request it stopped fails with its error and was not sent. A request whose content is a
    // reader has it read in pieces, its digest checked, so that it is never held whole. Default:
    // awaits import_and_read_back for each in turn, each told alone before, with such content
    // read whole and checked first.
    virtual runtime::Task<std::vector<ProviderResult<ImportReadBack>>> import_batch(
        std::vector<PreparedImport> imports, BeforeImportSend before_send = {});
    // Looks for the copies of imports sent without a known answer, all at once: for each probe,
    // in their order, the message of its folder holding exactly its bytes, none when the folder
    // holds none. No number of candidates fails the search, and none is downloaded twice in one
    // call, however many probes it may match. Default: lists each probed folder once
    // (migration_inventory, fetch_headers) and reads only messages of a probed size.
    virtual ProviderTask<std::vector<std::optional<FoundImport>>> find_imports(
        std::vector<ImportProbe> probes);

  protected:
    MailProvider() = default;
    MailProvider(const MailProvider&) = delete;
    MailProvider& operator=(const MailProvider&) = delete;
};

}  // namespace quillmere::contracts::provider
