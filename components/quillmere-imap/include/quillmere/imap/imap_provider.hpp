#pragma once

// The provider of an IMAP account: source and destination of mail over IMAP, sending through
// SMTP. Each operation takes a signed-in session of its own, an idle one the provider kept from
// an earlier operation or a new one from the settings the last successful connect stored, and
// hands it back before it returns; a session that failed is closed, never kept. Messages are
// written only through the fingerprint-checked import, so a repeated import never stores a
// second copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/imap/checkpoint.hpp"
#include "quillmere/imap/folder_actions.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/imap/smtp_session.hpp"
#include "quillmere/imap/smtp_submission.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/rw_lock.hpp"

namespace quillmere::imap {

namespace mail {
struct ListingProgress;

// The UIDs one whole search of a migration listing found, for the pages that follow it.
struct InventoryProgress {
    std::string folder;
    std::uint32_t validity = 0;
    std::vector<std::uint32_t> uids;  // ascending
    bool from_start = false;          // the search began at the folder's first UID
};
}  // namespace mail

inline constexpr std::size_t kInventoryPageSize = 200;
inline constexpr std::size_t kImportLimit = 52'428'800;
inline constexpr std::size_t kMessageReadLimit = 104'857'600;  // one whole message read
inline constexpr std::size_t kFingerprintCandidates = 1'000;
inline constexpr std::size_t kSizeQueryUids = 100;
// The most bytes of one message's identity fields (Message-ID, Subject, From) a migration
// listing page reads, and of one message's header a sync listing or a header read takes: a
// page's answer stays within its messages times these, whatever the server sends.
inline constexpr std::size_t kListingFieldsLimit = 64 * 1024;
inline constexpr std::size_t kHeaderReadLimit = 256 * 1024;

struct ImapProviderOptions {
    // A migration source needs no outgoing server (see AccountUse).
    AccountUse use = AccountUse::Desktop;
    ImapOptions imap{};
    SmtpOptions smtp{};
    SubmissionTimeouts submission{};
    std::chrono::milliseconds capability{8'000};
    std::chrono::milliseconds logout{2'000};
    std::chrono::milliseconds validation_attempt{8'000};
};

// What the settings slot holds: the sessions' settings and the address the account sends as.
struct ImapAccountState {
    ImapConnectionSettings connection{};
    std::string email{};
};

class ImapProvider final : public contracts::provider::AccountProvider,
                           public contracts::provider::MailProvider {
  public:
    template <class T>
    using ProviderTask = contracts::provider::ProviderTask<T>;
    using RemoteRef = contracts::identity::RemoteRef;

    explicit ImapProvider(contracts::identity::LocalId account_id,
                          ImapProviderOptions options = {});

    contracts::identity::LocalId account_id() const { return account_id_; }
    const ImapProviderOptions& options() const { return options_; }
    // A copy of the stored state; empty before the first successful connect.
    runtime::Task<std::optional<ImapAccountState>> read_state() const;
    // The idle signed-in sessions the operations share.
    ImapSessionPool& sessions() const { return sessions_; }
    // A LOGIN the server refused for its secret: no later session of this object offers the
    // password again until the next connect stores the account's sign-in anew; each is given
    // this refusal instead. A new attempt of the user's is a new provider object.
    std::optional<ProviderError> login_refusal() const;
    void refuse_login(ProviderError refusal) const;
    // The source reads (listing pages, messages) take turns, so that a reader that asks for
    // several at once is served over one session rather than one each.
    runtime::Task<runtime::MutexGuard> read_turn() const;

    // ---- account ----
    contracts::model::AccountKind kind() const override;
    std::optional<std::uint64_t> transfer_counter() const override { return std::nullopt; }
    // The IMAP host of the stored settings, as the user entered it.
    runtime::Task<std::optional<std::string>> server_host() override;
    // LOGOUT for every idle session.
    runtime::Task<void> end_sessions() override;
    ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    ProviderTask<contracts::support::AccountSettings> validate_settings(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override;
    contracts::provider::MailProvider* as_mail() override { return this; }
    contracts::provider::CalendarProvider* as_calendar() override { return nullptr; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- folders ----
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override;
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    ProviderTask<RemoteRef> prepare_folder_deletion(RemoteRef folder) override;
    ProviderTask<RemoteRef> prepare_folder_rename(RemoteRef folder, std::string new_name) override;
    ProviderTask<std::optional<contracts::provider::FolderRelocationReceipt>>
    folder_relocation_receipt(RemoteRef prepared,
                              std::vector<contracts::support::RemoteFolder> folders) override;
    ProviderTask<void> delete_folder_permanently(RemoteRef folder) override;
    ProviderTask<void> empty_trash_recursively(RemoteRef trash) override;

    // ---- reading ----
    ProviderTask<contracts::provider::MigrationPage> migration_inventory(
        RemoteRef folder, std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return true; }
    ProviderTask<contracts::provider::MailDelta> sync_messages(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window) override;
    ProviderTask<contracts::provider::MailDeltaPage> sync_messages_page(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window, std::optional<std::string> cursor) override;
    ProviderTask<contracts::provider::MailDelta> bounded_sync(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::provider::SyncBound bound) override;
    ProviderTask<std::vector<contracts::provider::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part_id) override;
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags(RemoteRef message) override;
    ProviderTask<std::unique_ptr<contracts::provider::PushSubscription>> watch(
        contracts::provider::WatchRequest request) override;
    ProviderTask<std::vector<RemoteRef>> search(
        contracts::provider::SearchRequest request) override;

    // ---- writing ----
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    contracts::provider::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    // Into Trash; messages already there stay.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts) override;
    ProviderTask<void> delete_messages_permanently(RemoteRef message) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override;
    ProviderTask<contracts::provider::ImportReceipt> import_message(
        RemoteRef folder, contracts::provider::ImportRequest request) override;

    // Marks each message \Deleted and expunges exactly its UID, a session per message.
    runtime::Task<Result<void>> remove_permanently(std::vector<RemoteRef> messages);

    // The paged listing this provider answered a page of last, kept for the page that goes on
    // with `cursor`; a page costs its own messages then, not the folder's. Taking leaves none.
    std::shared_ptr<mail::ListingProgress> take_listing(std::string_view cursor) const;
    void keep_listing(std::shared_ptr<mail::ListingProgress> listing) const;
    // The same for the migration listing: the search its last page was taken from, kept for the
    // page that goes on with `cursor`.
    std::shared_ptr<const mail::InventoryProgress> take_inventory(std::string_view cursor) const;
    void keep_inventory(std::string cursor,
                        std::shared_ptr<const mail::InventoryProgress> inventory) const;

  private:
    class Folders;

    contracts::identity::LocalId account_id_;
    ImapProviderOptions options_;
    mutable runtime::RwLock settings_lock_;
    std::optional<ImapAccountState> state_;
    mutable ImapSessionPool sessions_;
    mutable std::mutex refusal_mutex_;
    mutable std::optional<ProviderError> login_refusal_;
    runtime::Mutex import_lock_;
    mutable runtime::Mutex read_lock_;
    std::unique_ptr<folder_actions::FolderHost> folders_;
    mutable std::mutex listing_mutex_;
    mutable std::shared_ptr<mail::ListingProgress> listing_;
    mutable std::string inventory_cursor_;
    mutable std::shared_ptr<const mail::InventoryProgress> inventory_;
};

}  // namespace quillmere::imap

namespace quillmere::imap::lib {

// A signed-in session: an idle one of the provider's, else a new one from its stored settings;
// Auth "Sign in required" without any connection when the provider never connected.
runtime::Task<Result<ImapSession>> open_session(const ImapProvider& provider);

}  // namespace quillmere::imap::lib

namespace quillmere::imap::mail {

struct SelectedFolder {
    ImapSession session;
    std::uint32_t uidvalidity = 0;
};

// Fresh: SELECT is sent even when the session has the folder selected, so that messages other
// sessions added since are seen (searches, listings). Reuse: a selection the session kept is
// taken as it is (reading or changing messages by UID).
enum class Selection : std::uint8_t { Fresh, Reuse };

// A session with `folder` (raw name) selected.
runtime::Task<Result<SelectedFolder>> select_folder(const ImapProvider& provider,
                                                    std::string folder,
                                                    Selection selection = Selection::Fresh);

// One message read whole, and the word on it when its bytes are not the size the server lists.
struct ReadMessage {
    FetchRecord record;  // its body present
    std::optional<std::string> note;
};

// The record of `uid` in the selected `folder` (raw name) by `items`, which ask for UID,
// RFC822.SIZE and BODY.PEEK[]; TooLarge beyond kMessageReadLimit, refused before the bytes
// are read. NotFound where the message is gone; a protocol error naming it where the server
// leaves it out of every answer while its searches still name it. A body whose length is not
// the size the same answer lists is read once more; a note names both when it differs again.
runtime::Task<Result<ReadMessage>> read_message(ImapSession& session, std::string_view folder,
                                                std::uint32_t uid, std::string_view items);

// The whole message of `uid` in the selected `folder`, bytes as received (read_message).
runtime::Task<Result<contracts::support::Bytes>> fetch_body(ImapSession& session,
                                                            std::string_view folder,
                                                            std::uint32_t uid);

// The seven flags and the keywords of one FETCH record's FLAGS.
std::pair<contracts::model::Flags, std::vector<std::string>> flags_to_message_state(
    const FetchRecord& record);

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as UTC; nothing when it does not read.
std::optional<contracts::model::Timestamp> parse_internal_date(std::string_view text);
// The APPEND form, whole seconds in UTC: "07-Mar-2024 09:05:00 +0000".
std::string format_internal_date(contracts::model::Timestamp time);

// 1 to 64 bytes of ASCII letters, digits, "$", "_" and "-".
bool valid_keyword(std::string_view keyword);
// The APPEND flag list, system flags first, then the keywords; "Invalid IMAP keyword".
Result<std::vector<std::string>> append_flags(const contracts::model::MessageMeta& meta);

enum class FingerprintSearch : std::uint8_t { Found, None, TooMany };
struct FingerprintOutcome {
    FingerprintSearch result = FingerprintSearch::None;
    std::string reference{};        // the message reference text when found
    std::uint32_t uidvalidity = 0;  // the folder's, as the search selected it
};

// Looks for a message of `size` bytes whose SHA-256 is `fingerprint` in `folder`.
runtime::Task<Result<FingerprintOutcome>> find_by_fingerprint(
    const ImapProvider& provider, std::string folder, std::uint64_t size,
    contracts::support::Digest fingerprint);

// The folder's role from its LIST attributes, else from its decoded path's last piece.
std::optional<contracts::model::FolderRole> folder_role(const ListEntry& entry,
                                                        std::string_view full_path);

// Where a listing starts: messages received before `cutoff` are not reported; `days` is kept in
// the checkpoint and must match on the next call.
struct ListingBound {
    std::optional<contracts::model::Timestamp> cutoff{};
    std::uint16_t days = 0;
};

// The listing behind sync_messages and bounded_sync: new messages' headers, known messages'
// flags, removed references and the next checkpoint.
runtime::Task<Result<contracts::provider::MailDelta>> list_messages(
    const ImapProvider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, ListingBound bound);

// The same listing a page at a time: the first page (no cursor) takes the folder's UIDs once,
// and the cursor carries them with the count reported so far, so every page works on that one
// snapshot (a message expunged meanwhile is left out of its page; the next listing removes it).
// At most `page_entries` new and known messages per page, new ones first; the removals
// and the next checkpoint come with the last page. A cursor of another folder, of another bound,
// or of a folder whose UIDVALIDITY changed fails with Conflict.
runtime::Task<Result<contracts::provider::MailDeltaPage>> list_messages_page(
    const ImapProvider& provider, contracts::identity::RemoteRef folder,
    std::optional<std::string> checkpoint, ListingBound bound, std::optional<std::string> cursor,
    std::size_t page_entries);

// The folder records of a LIST answer: selectable entries only, each with its nearest
// selectable ancestor as parent. A name that does not decode is listed under its raw name.
Result<std::vector<contracts::support::RemoteFolder>> folders_from_list(
    contracts::identity::LocalId account, const std::vector<ListEntry>& entries);

}  // namespace quillmere::imap::mail
