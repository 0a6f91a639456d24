#pragma once

// The provider of a Google account: one object answers the account, mail, calendar, contacts
// and tasks interfaces over Gmail, Calendar, People and Tasks, all through one transport. It
// keeps no connection state: it is usable as soon as it is made and every operation sends its
// own requests. Owned by the core through ProviderHandle; every task using the account shares
// it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/gmail/metadata_memo.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/runtime/rw_lock.hpp"

namespace quillmere::gmail {

namespace model = contracts::model;
namespace support = contracts::support;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

inline constexpr std::string_view kLabelsUnavailable = "Gmail labels unavailable";
// The byte limit of a message this provider accepts (35 MiB).
inline constexpr std::uint64_t kMaxMessageSize = 36'700'160;
// The largest message read out of Gmail (100 MiB, the most a migration stages), above what this
// provider takes in: a mailbox may hold messages larger than that. Its raw answer is that many
// bytes in base64url, a third more, inside the message resource: the answer's bound follows.
inline constexpr std::uint64_t kMaxReadMessageSize = 104'857'600;
inline constexpr std::uint64_t kRawAnswerLimit = (kMaxReadMessageSize + 2) / 3 * 4 + 1'048'576;
// How long the counts of a label read for a folder listing answer the next listings: a check
// that the account still answers lists the labels, not every label's counts again.
inline constexpr std::chrono::seconds kLabelCountLifetime{600};
inline constexpr std::size_t kLabelCountEntries = 10'000;

// The account's label ids and names, replaced whole by each label load. A writer that ends
// without committing (an exception or a cancellation while it held the lock) poisons the
// table: every later reader and writer fails with kLabelsUnavailable.
class LabelTable {
  public:
    using Map = std::map<std::string, std::string>;

    class Reader {
      public:
        const Map& labels() const { return *labels_; }

      private:
        friend class LabelTable;
        Reader(runtime::ReadGuard guard, const Map* labels)
            : guard_(std::move(guard)), labels_(labels) {}
        runtime::ReadGuard guard_;
        const Map* labels_;
    };

    class Writer {
      public:
        Writer(Writer&& other) noexcept;
        Writer& operator=(Writer&&) = delete;
        ~Writer();
        // Replaces the table and releases the lock.
        void commit(Map labels);

      private:
        friend class LabelTable;
        Writer(runtime::WriteGuard guard, LabelTable* table)
            : guard_(std::move(guard)), table_(table) {}
        runtime::WriteGuard guard_;
        LabelTable* table_;
        bool done_ = false;
    };

    runtime::Task<ProviderResult<Reader>> read();
    runtime::Task<ProviderResult<Writer>> write();
    bool poisoned() const { return poisoned_.load(); }
    // Replaced at least once.
    bool loaded() const { return loaded_.load(); }

  private:
    runtime::RwLock lock_;
    Map labels_;
    std::atomic<bool> poisoned_{false};
    std::atomic<bool> loaded_{false};
};

struct GmailOptions {
    transport::GoogleOrigins origins{};
    std::shared_ptr<PacerClock> clock = steady_pacer_clock();
};

// The fixed capability set; `tasks` is the provider's tasks switch.
cp::CapabilitySet gmail_capabilities(bool tasks);

class GmailProvider final : public cp::AccountProvider,
                            public cp::MailProvider,
                            public cp::CalendarProvider,
                            public cp::ContactsProvider,
                            public cp::TasksProvider {
  public:
    // The provider of one account. Sends nothing; the only failure is the client's
    // (Protocol "Could not initialize Google HTTPS").
    static ProviderResult<std::shared_ptr<GmailProvider>> create(
        boost::asio::any_io_executor executor, LocalId account_id,
        std::shared_ptr<TokenSource> token_source, std::shared_ptr<StateStore> state_store,
        GmailOptions options = {});

    GmailProvider(std::unique_ptr<transport::GoogleTransport> transport,
                  std::shared_ptr<StateStore> state_store, LocalId account_id);

    // ---- members the operations use ----
    transport::GoogleTransport& transport() const { return *transport_; }
    StateStore& state_store() const { return *state_store_; }
    LocalId account_id() const { return account_id_; }
    // One permit: the write operations hold it for their whole run.
    runtime::Semaphore& write_lock() const { return write_lock_; }
    LabelTable& label_table() const { return labels_; }
    // What the migration's lookups of a message read of it moments ago.
    const MetadataMemo& metadata_memo() const { return metadata_memo_; }
    // One permit: a look at the history for what the memo knows serves every read waiting.
    runtime::Semaphore& history_look() const { return history_look_; }
    // A message whose raw answer passed kRawAnswerLimit: it is not downloaded again.
    void refuse_raw(const std::string& message_id) const;
    bool raw_refused(const std::string& message_id) const;
    bool tasks_enabled() const { return tasks_enabled_; }

    // ---- account ----
    model::AccountKind kind() const override { return model::AccountKind::Gmail; }
    // Present from the start, never absent.
    std::optional<std::uint64_t> transfer_counter() const override;
    // The attempt is over: a sign-in refused during it no longer holds the requests.
    runtime::Task<void> end_sessions() override;
    // The profile must name the settings' mailbox (ASCII letter case aside); one identity, as
    // the settings write the address.
    ProviderTask<cp::ConnectionInfo> connect(support::Credentials credentials,
                                             support::AccountSettings settings) override;
    runtime::Task<cp::CapabilitySet> capabilities() override;
    cp::MailProvider* as_mail() override { return this; }
    cp::CalendarProvider* as_calendar() override { return this; }
    cp::ContactsProvider* as_contacts() override { return this; }
    cp::TasksProvider* as_tasks() override { return this; }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- mail ----
    ProviderTask<std::vector<support::RemoteFolder>> list_folders() override;
    ProviderTask<support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                      std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    // Everything in Trash deleted for good, within a bounded number of listing passes.
    ProviderTask<void> empty_trash_recursively(RemoteRef trash) override;
    ProviderTask<cp::MigrationPage> migration_inventory(RemoteRef folder,
                                                        std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return false; }
    // The newest Inbox messages, at most 100, whatever their age.
    ProviderTask<cp::InboxPreview> recent_inbox_preview(cp::InboxPreviewRequest request) override;
    ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                              std::optional<std::string> checkpoint,
                                              model::SyncWindow window) override;
    // Days above 65,535 are read as 65,535.
    ProviderTask<cp::MailDelta> bounded_sync(RemoteRef folder,
                                             std::optional<std::string> checkpoint,
                                             cp::SyncBound bound) override;
    ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    // Each message named by mail::describe_message, in turn.
    ProviderTask<std::vector<std::optional<cp::ListedMessage>>> describe_messages(
        std::vector<RemoteRef> messages) override;
    // Always an answer; at most 200 distinct messages, each of this account.
    ProviderTask<std::optional<cp::ReconcileAnswer>> reconcile_messages(
        cp::ReconcileRequest request) override;
    // The message's raw form, base64url-decoded, byte for byte. A message larger than
    // kMaxReadMessageSize (by its size estimate, when a read moments ago gave it, or by its
    // answer) is TooLarge without a download, and downloaded at most once.
    ProviderTask<support::Bytes> fetch_raw(RemoteRef message) override;
    // One part cut out of the whole message (which is always fetched whole).
    ProviderTask<support::Bytes> fetch_partial(RemoteRef message, std::string part_id) override;
    ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest request) override;
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages, model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    cp::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<void> move_messages_from(std::vector<RemoteRef> messages, RemoteRef source,
                                          RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    // To Trash; any number of messages, 1,000 a request.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts) override;
    // To Trash as well (see its definition).
    ProviderTask<void> delete_messages_permanently(RemoteRef message) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    // Gmail keeps the sent copy itself: `keep_copy` is not read. The envelope's sender must be
    // the account's address.
    ProviderTask<model::SendReceipt> send(support::Bytes message, model::SmtpEnvelope envelope,
                                          bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest request) override;
    ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef message) override;
    // By the size estimate of its metadata read, before its bytes.
    bool sizes_before_bytes() const override { return true; }
    ProviderTask<cp::FetchedMessage> fetch_flags_within(RemoteRef message,
                                                        std::uint64_t limit) override;
    ProviderTask<cp::ImportReceipt> import_message(RemoteRef folder,
                                                   cp::ImportRequest request) override;

    // ---- calendar ----
    ProviderTask<std::vector<cp::RemoteCalendar>> list_calendars() override;
    ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) override;
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing,
                                       bool send_scheduling_messages) override;
    ProviderTask<void> delete_event(RemoteRef event, bool send_scheduling_messages) override;
    ProviderTask<void> reply_to_invitation(RemoteRef event, cp::ParticipationStatus response,
                                           std::optional<std::string> comment) override;
    ProviderTask<std::vector<cp::FreeBusy>> free_busy(std::vector<std::string> participants,
                                                      cp::TimeRange range) override;
    ProviderTask<std::string> export_event(RemoteRef event) override;
    ProviderTask<cp::ImportReceipt> import_event(RemoteRef calendar, std::string ical,
                                                 std::string uid) override;

    // ---- contacts ----
    ProviderTask<std::vector<cp::RemoteAddressBook>> list_address_books() override;
    ProviderTask<cp::ItemChanges<cp::RemoteContact>> list_contacts(
        RemoteRef address_book, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> get_contact(RemoteRef contact) override;
    ProviderTask<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_contact(RemoteRef contact) override;
    ProviderTask<std::vector<cp::DirectoryEntry>> search_directory(std::string query,
                                                                   std::uint32_t limit) override;
    ProviderTask<std::string> export_contact(RemoteRef contact) override;
    ProviderTask<cp::ImportReceipt> import_contact(RemoteRef address_book, std::string vcard,
                                                   std::string uid) override;

    // ---- tasks ----
    ProviderTask<std::vector<cp::RemoteTaskList>> list_task_lists() override;
    ProviderTask<cp::ItemChanges<cp::RemoteTask>> list_tasks(
        RemoteRef task_list, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> export_task(RemoteRef task) override;
    ProviderTask<cp::ImportReceipt> import_task(RemoteRef task_list, std::string ical) override;
    ProviderTask<RemoteRef> save_task(RemoteRef task_list, std::string ical,
                                      std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_task(RemoteRef task) override;

    // The mailbox's address: the one connect confirmed, else the profile's (read once).
    ProviderTask<std::string> account_address() const;

  private:
    void remember_address(std::string address) const;

    std::unique_ptr<transport::GoogleTransport> transport_;
    std::shared_ptr<StateStore> state_store_;
    LocalId account_id_;
    mutable runtime::Semaphore write_lock_{1};
    mutable LabelTable labels_;
    MetadataMemo metadata_memo_;
    mutable runtime::Semaphore history_look_{1};
    // Each label's resource as the last folder listing read it (with its counts); a write of
    // this provider since then forgets them all.
    MetadataMemo label_memo_{kLabelCountEntries, kLabelCountLifetime};
    // The transport's writes when the label memo was last checked.
    std::atomic<std::uint64_t> label_writes_{0};
    mutable std::mutex refused_mutex_;
    mutable std::set<std::string> refused_raw_;
    bool tasks_enabled_ = true;
    mutable std::mutex address_mutex_;
    mutable std::optional<std::string> address_;
};

}  // namespace quillmere::gmail
