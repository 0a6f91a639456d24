#pragma once

// The provider of the one account of kind Local ("Local Folders"). The account has no server:
// its folders, messages, calendars and contacts live only in the store, and every operation
// reads or writes the store's tables on the blocking pool. The object holds no lock, cache or
// connection of its own, so any number of tasks may use it at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::runtime {
class BlockingPool;
}

namespace quillmere::local {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::CapabilitySet;
using contracts::provider::ProviderError;
using contracts::provider::ProviderTask;

inline constexpr std::string_view kWorkerStopped = "Local worker stopped";
inline constexpr std::string_view kWatchRefused = "Local changes use store events";
inline constexpr std::string_view kSendRefused = "Local Folders has no mail transport";
inline constexpr std::string_view kSearchRefused = "Use offline store search";

// The fixed capability set of Local Folders: mail with import, arbitrary keywords and a folder
// tree, calendars as iCalendar, contacts; no limits declared.
CapabilitySet local_capabilities();

class LocalProvider final : public contracts::provider::AccountProvider,
                            public contracts::provider::MailProvider,
                            public contracts::provider::CalendarProvider,
                            public contracts::provider::ContactsProvider {
  public:
    // `account_id` must be the Local account's row id (see open). `pool` runs every store step
    // and must outlive the provider and every task it returned.
    LocalProvider(store::Store store, LocalId account_id, runtime::BlockingPool& pool);

    // Makes sure the store holds the Local account, with its six folders, calendar and address
    // book and the fixed capability set, and answers the provider for it. Blocking: call it on
    // a blocking worker. A second open of the same store answers the same account and creates
    // nothing.
    static contracts::provider::ProviderResult<std::shared_ptr<LocalProvider>> open(
        store::Store store, runtime::BlockingPool& pool);

    const store::Store& store() const { return store_; }
    LocalId account_id() const { return account_id_; }
    runtime::BlockingPool& pool() const { return *pool_; }

    // ---- account ----
    contracts::model::AccountKind kind() const override;
    std::optional<std::uint64_t> transfer_counter() const override;
    // Completes at once with the fixed set and no identities; touches nothing.
    ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    runtime::Task<CapabilitySet> capabilities() override;
    contracts::provider::MailProvider* as_mail() override { return this; }
    contracts::provider::CalendarProvider* as_calendar() override { return this; }
    contracts::provider::ContactsProvider* as_contacts() override { return this; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- mail: folders ----
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override;
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    bool supports_snapshot_reconciliation() const override { return true; }

    // ---- mail: listing and reads ----
    // Every message the folder shows, whatever `window` says, with the change list against the
    // snapshot `checkpoint` names (Conflict when none is stored under it).
    ProviderTask<contracts::provider::MailDelta> sync_messages(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window) override;
    // A header per given message that lies in `folder`, in the given order; a message that is
    // gone or in another folder yields none. `folder` is copied into each header as given.
    ProviderTask<std::vector<contracts::provider::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part_id) override;
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags(RemoteRef message) override;

    // ---- mail: changes ----
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    contracts::provider::KeywordChanges changes) override;
    // All or nothing; answers nothing more than success, the references stay valid.
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    // The interface's deletion removes for good: the interface's discard and permanent
    // deletion defaults, and a transfer's source removal, all come through here.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    // Without `permanent`, moves the messages to the account's Trash folder.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages, bool permanent);

    // ---- mail: import, drafts, refusals ----
    ProviderTask<contracts::provider::ImportReceipt> import_message(
        RemoteRef folder, contracts::provider::ImportRequest request) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<std::unique_ptr<contracts::provider::PushSubscription>> watch(
        contracts::provider::WatchRequest request) override;
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(
        contracts::provider::SearchRequest request) override;

    // ---- calendars ----
    ProviderTask<std::vector<contracts::provider::RemoteCalendar>> list_calendars() override;
    // Every event of the window and every recurring event of the calendar, with the change
    // list against the snapshot `checkpoint` names for this calendar and window (whole
    // seconds). NotFound while the account is being removed.
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint,
        contracts::provider::TimeRange range) override;
    // The stored text byte for byte, as export_event.
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<std::string> export_event(RemoteRef event) override;
    // Scheduling messages are refused before anything else is looked at. The revision of
    // `existing` is not compared: the text's UID and recurrence id must name that event.
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing,
                                       bool send_scheduling_messages) override;
    ProviderTask<void> delete_event(RemoteRef event, bool send_scheduling_messages) override;
    ProviderTask<contracts::provider::ImportReceipt> import_event(RemoteRef calendar,
                                                                  std::string ical,
                                                                  std::string uid) override;
    // Both refuse at once: Local Folders has no one to send to or ask.
    ProviderTask<void> reply_to_invitation(RemoteRef event,
                                           contracts::provider::ParticipationStatus response,
                                           std::optional<std::string> comment) override;
    ProviderTask<std::vector<contracts::provider::FreeBusy>> free_busy(
        std::vector<std::string> participants, contracts::provider::TimeRange range) override;
    // save_event and import_event: one event row per UID and recurrence id of the calendar;
    // with `expected_uid` an event already there is answered Existing, unchanged.
    ProviderTask<contracts::provider::ImportReceipt> upsert_event(
        RemoteRef calendar, std::string ical, std::optional<RemoteRef> existing,
        std::optional<std::string> expected_uid);

    // ---- contacts ----
    ProviderTask<std::vector<contracts::provider::RemoteAddressBook>> list_address_books() override;
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteContact>>
    list_contacts(RemoteRef address_book, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> get_contact(RemoteRef contact) override;
    ProviderTask<std::string> export_contact(RemoteRef contact) override;
    // The card is stored as the vCard writer writes it, never as given.
    ProviderTask<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_contact(RemoteRef contact) override;
    ProviderTask<std::vector<contracts::provider::DirectoryEntry>> search_directory(
        std::string query, std::uint32_t limit) override;
    ProviderTask<contracts::provider::ImportReceipt> import_contact(RemoteRef address_book,
                                                                    std::string vcard,
                                                                    std::string uid) override;
    // save_contact and import_contact: one contact row per UID of the address book, only in
    // a writable personal one; with `expected_uid` a contact already there is answered
    // Existing, unchanged.
    ProviderTask<contracts::provider::ImportReceipt> upsert_contact(
        RemoteRef address_book, std::string vcard, std::optional<RemoteRef> existing,
        std::optional<std::string> expected_uid);

  private:
    // Permission denied for a reference of another account.
    std::optional<ProviderError> check(const RemoteRef& ref) const;
    std::optional<ProviderError> check(const std::vector<RemoteRef>& refs) const;

    store::Store store_;
    LocalId account_id_;
    runtime::BlockingPool* pool_;
};

}  // namespace quillmere::local
