#pragma once

// The provider object of an Exchange account. Its open session is built by connect and never
// changed afterwards; operations copy the shared handle under the read side of the state lock
// and keep it for their whole run, so a reconnect never pulls a session from under a request.
// Item writers that look for a marker before they create or update hold `write_lock` across
// both steps. Lock order: `write_lock` may be taken before the state lock, never while a read
// or write guard of the state lock is held.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/extras_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/ews/transport.hpp"
#include "quillmere/net/page_follower.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/rw_lock.hpp"

namespace quillmere::ews::provider {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using cp::ProviderResult;
using cp::ProviderTask;

// The distinguished folders a connect resolves, in the order it asks for them.
inline constexpr std::string_view kDistinguishedFolders[] = {
    "msgfolderroot", "inbox",  "drafts",   "sentitems", "deleteditems",
    "junkemail",     "outbox", "calendar", "contacts",  "tasks"};

// One open session of an account; shared by every operation in flight and never changed.
struct EwsSession {
    transport::EwsTransport transport;
    // The account's address, named by every DistinguishedFolderId.
    std::string mailbox;
    std::string colour;
    // Distinguished name to folder Id, exactly the ten names above.
    std::map<std::string, std::string, std::less<>> folders;
};
using SessionHandle = std::shared_ptr<const EwsSession>;

// The fixed capability set of the kind; needs no session.
cp::CapabilitySet ews_capabilities();

class EwsProvider final : public cp::AccountProvider,
                          public cp::MailProvider,
                          public cp::CalendarProvider,
                          public cp::ContactsProvider,
                          public cp::TasksProvider,
                          public cp::ExtrasProvider {
  public:
    explicit EwsProvider(LocalId account_id, transport::TransportSettings settings = {});

    LocalId account_id() const { return account_id_; }

    // ---- account ----
    contracts::model::AccountKind kind() const override;
    runtime::Task<std::optional<std::string>> server_host() override;
    // Nothing while a connect holds the state lock or without a session; otherwise the bytes
    // this session's transport received, its ten GetFolder answers included.
    std::optional<std::uint64_t> transfer_counter() const override;
    // Keeps the connection; the attempt's refusal of the credentials stops holding the next one.
    runtime::Task<void> end_sessions() override;
    ProviderTask<cp::ConnectionInfo> connect(contracts::support::Credentials credentials,
                                             contracts::support::AccountSettings settings) override;
    runtime::Task<cp::CapabilitySet> capabilities() override;
    cp::MailProvider* as_mail() override { return this; }
    cp::CalendarProvider* as_calendar() override { return this; }
    cp::ContactsProvider* as_contacts() override { return this; }
    cp::TasksProvider* as_tasks() override { return this; }
    cp::ExtrasProvider* as_extras() override { return this; }

    // ---- mail ----
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override;
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    ProviderTask<void> delete_folder_permanently(RemoteRef folder) override;
    ProviderTask<void> empty_trash_recursively(RemoteRef trash) override;
    ProviderTask<cp::MigrationPage> migration_inventory(RemoteRef folder,
                                                        std::optional<std::string> cursor) override;
    // The listing's Size is the store's measure of the item, not of the MIME made from it.
    bool listed_sizes_exact() const override { return false; }
    bool supports_snapshot_reconciliation() const override { return true; }
    ProviderTask<cp::InboxPreview> recent_inbox_preview(cp::InboxPreviewRequest request) override;
    ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                              std::optional<std::string> checkpoint,
                                              contracts::model::SyncWindow window) override;
    ProviderTask<cp::MailDelta> bounded_sync(RemoteRef folder,
                                             std::optional<std::string> checkpoint,
                                             cp::SyncBound bound) override;
    ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part_id) override;
    ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest request) override;
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    cp::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts) override;
    ProviderTask<void> delete_messages_permanently(RemoteRef message) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest request) override;
    ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef message) override;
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

    // ---- extras ----
    ProviderTask<cp::AutomaticReplies> get_automatic_replies() override;
    ProviderTask<void> set_automatic_replies(cp::AutomaticReplies settings) override;
    ProviderTask<std::string> get_rules() override;
    ProviderTask<void> set_rules(std::string script) override;
    ProviderTask<std::string> meeting_link(cp::MeetingLinkRequest meeting) override;

  private:
    friend ProviderTask<SessionHandle> read_state(const EwsProvider& provider);
    friend runtime::Task<runtime::WriteGuard> await_state_write(EwsProvider& provider);
    friend runtime::Task<runtime::MutexGuard> await_mutex_guard(EwsProvider& provider);

    // Swaps the published session under the write side of the state lock.
    runtime::Task<void> publish(SessionHandle session);
    ProviderTask<cp::ConnectionInfo> open(contracts::support::Credentials credentials,
                                          contracts::support::AccountSettings settings);

    LocalId account_id_;
    transport::TransportSettings transport_settings_;
    mutable runtime::RwLock state_;
    SessionHandle session_;  // guarded by state_
    runtime::Mutex write_lock_;
    // A connect that failed on the way (network, throttling) answers for the account until a
    // connect succeeds, so that a passing outage does not read as a request to sign in again.
    mutable std::mutex side_mutex_;
    std::optional<ProviderError> last_connect_error_;  // guarded by side_mutex_
    // The trail of each folder's migration listing, by the sync states it asked for.
    std::map<std::string, net::PageTrail> listings_;  // guarded by side_mutex_
};

// The session, or the reason there is none: "Sign in required", or the network or throttling
// failure of the last connect. The state lock is held only to copy the handle.
ProviderTask<SessionHandle> read_state(const EwsProvider& provider);
// The exclusive guard of the state lock; only connect takes it.
runtime::Task<runtime::WriteGuard> await_state_write(EwsProvider& provider);
// The item writers' turn; dropping the guard ends it.
runtime::Task<runtime::MutexGuard> await_mutex_guard(EwsProvider& provider);

// "Permission denied" unless the reference is of this account and names something.
ProviderResult<void> check_reference(const EwsProvider& provider, const RemoteRef& ref);

}  // namespace quillmere::ews::provider
