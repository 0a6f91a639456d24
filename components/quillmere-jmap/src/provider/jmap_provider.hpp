#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "collaboration/dav_connection.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/net/page_follower.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/rw_lock.hpp"
#include "transport/client.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::provider {

namespace cp = contracts::provider;
namespace davlib = ::quillmere::dav::lib;
namespace model = contracts::model;
namespace support = contracts::support;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using cp::ProviderResult;
using cp::ProviderTask;
using transport::Json;
using transport::SessionHandle;

// A copy of an import whose answer was lost, as JmapProvider::search_copies looks for it.
struct CopyProbe {
    RemoteRef folder;
    std::uint64_t size = 0;
    support::Digest digest{};
    // The arrival time its import set; none where the earlier attempt may have set another
    // (a draft's is the moment it was saved).
    std::optional<model::Timestamp> received_at;
    std::vector<RemoteRef> candidates;
};

// The arrival time an import sets for `received_at`: whole seconds.
model::Timestamp import_arrival(model::Timestamp received_at);

class JmapProvider final : public cp::AccountProvider,
                           public cp::MailProvider,
                           public cp::CalendarProvider,
                           public cp::ContactsProvider,
                           public cp::TasksProvider {
  public:
    JmapProvider(LocalId account_id, std::shared_ptr<const support::AccountSettings> settings,
                 JmapProviderOptions options);

    // ---- account ----
    model::AccountKind kind() const override { return model::AccountKind::Tarvexo; }
    runtime::Task<std::optional<std::string>> server_host() override;
    std::optional<std::uint64_t> transfer_counter() const override;
    // Keeps the session; the attempt's refused sign-in stops holding the next one.
    runtime::Task<void> end_sessions() override;
    ProviderTask<cp::ConnectionInfo> connect(support::Credentials credentials,
                                             support::AccountSettings settings) override;
    runtime::Task<cp::CapabilitySet> capabilities() override;
    cp::MailProvider* as_mail() override { return this; }
    cp::CalendarProvider* as_calendar() override { return this; }
    cp::ContactsProvider* as_contacts() override { return this; }
    cp::TasksProvider* as_tasks() override { return this; }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- mail: folders and inventory ----
    ProviderTask<std::optional<std::string>> mailbox_identity() override;
    // The session's maxMailboxesPerEmail.
    runtime::Task<std::optional<std::size_t>> folders_per_message() override;
    ProviderTask<std::vector<support::RemoteFolder>> list_folders() override;
    ProviderTask<support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                      std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    ProviderTask<cp::MigrationPage> migration_inventory(RemoteRef folder,
                                                        std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return true; }
    ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                              std::optional<std::string> checkpoint,
                                              model::SyncWindow window) override;
    ProviderTask<cp::MailDelta> bounded_sync(RemoteRef folder,
                                             std::optional<std::string> checkpoint,
                                             cp::SyncBound bound) override;
    ProviderTask<cp::MailDeltaPage> sync_messages_page(RemoteRef folder,
                                                       std::optional<std::string> checkpoint,
                                                       model::SyncWindow window,
                                                       std::optional<std::string> cursor) override;
    ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    ProviderTask<std::vector<std::optional<cp::ListedMessage>>> describe_messages(
        std::vector<RemoteRef> messages) override;

    // ---- mail: messages ----
    ProviderTask<support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<support::Bytes> fetch_partial(RemoteRef message, std::string part_id) override;
    ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest request) override;
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages, model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    cp::KeywordChanges changes) override;
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<void> amend_folders(std::vector<RemoteRef> messages,
                                     cp::FolderChanges changes) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<void> delete_messages_permanently(RemoteRef message) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<RemoteRef> save_draft_maybe_stored(RemoteRef folder, support::Bytes draft,
                                                    std::optional<RemoteRef> replaces) override;
    ProviderTask<model::SendReceipt> send(support::Bytes message, model::SmtpEnvelope envelope,
                                          bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest request) override;
    ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef message) override;
    ProviderTask<cp::FetchedWithFolders> fetch_flags_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates) override;
    ProviderTask<cp::DigestWithFolders> fetch_digest_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates) override;
    ProviderTask<cp::ImportReceipt> import_message(RemoteRef folder,
                                                   cp::ImportRequest request) override;
    ProviderTask<cp::ImportReadBack> import_and_read_back(
        RemoteRef folder, cp::ImportRequest request, std::vector<RemoteRef> candidates) override;
    runtime::Task<std::vector<ProviderResult<cp::ImportReadBack>>> import_batch(
        std::vector<cp::PreparedImport> imports, cp::BeforeImportSend before_send = {}) override;
    ProviderTask<std::vector<std::optional<cp::FoundImport>>> find_imports(
        std::vector<cp::ImportProbe> probes) override;

    // ---- calendars (JMAP for Calendars) ----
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
    ProviderTask<std::optional<RemoteRef>> update_event_checked(RemoteRef calendar, RemoteRef event,
                                                                std::string ical) override;

    // ---- contacts (CardDAV) ----
    ProviderTask<std::vector<cp::RemoteAddressBook>> list_address_books() override;
    cp::CollectionsElsewhere<cp::RemoteAddressBook> address_books_elsewhere() const override;
    ProviderTask<cp::ItemChanges<cp::RemoteContact>> list_contacts(
        RemoteRef address_book, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> get_contact(RemoteRef contact) override;
    ProviderTask<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_contact(RemoteRef contact) override;
    ProviderTask<std::vector<cp::DirectoryEntry>> search_directory(std::string query,
                                                                   std::uint32_t limit) override;
    ProviderTask<std::string> export_contact(RemoteRef contact) override;
    ProviderTask<std::string> read_back_contact(RemoteRef contact, std::string written) override;
    ProviderTask<cp::ImportReceipt> import_contact(RemoteRef address_book, std::string vcard,
                                                   std::string uid) override;

    // ---- tasks (CalDAV) ----
    ProviderTask<std::vector<cp::RemoteTaskList>> list_task_lists() override;
    cp::CollectionsElsewhere<cp::RemoteTaskList> task_lists_elsewhere() const override;
    ProviderTask<cp::ItemChanges<cp::RemoteTask>> list_tasks(
        RemoteRef task_list, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> export_task(RemoteRef task) override;
    ProviderTask<cp::ImportReceipt> import_task(RemoteRef task_list, std::string ical) override;
    ProviderTask<RemoteRef> save_task(RemoteRef task_list, std::string ical,
                                      std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_task(RemoteRef task) override;

    // A session made by the caller for an origin that serves only the DAV side: its collections
    // are discovered and the session is kept; no JMAP resource is read.
    ProviderTask<void> use_dav_session(SessionHandle session);

    // ---- state (see the lock rules in the .cpp) ----
    ProviderTask<SessionHandle> session();
    ProviderTask<SessionHandle> writable_session();
    runtime::Task<runtime::MutexGuard> lock_writes();
    runtime::Task<runtime::WriteGuard> write_state();

    LocalId account_id() const { return account_id_; }

  private:
    struct StoredMessage;
    struct SyncScope;
    ProviderTask<cp::MailDelta> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                            SyncScope scope);
    ProviderTask<cp::MailDelta> list_folder(SessionHandle session, RemoteRef folder,
                                            SyncScope scope);
    ProviderTask<cp::MailDeltaPage> list_folder_page(SessionHandle session, RemoteRef folder,
                                                     SyncScope scope,
                                                     std::optional<sync::PageCursor> cursor);
    ProviderTask<cp::MailDeltaPage> changes_page(SessionHandle session, RemoteRef folder,
                                                 SyncScope scope, sync::Token token,
                                                 std::optional<sync::PageCursor> cursor);
    // Entries one page of a paged synchronisation asks for.
    std::uint64_t page_entries() const {
        return std::clamp<std::uint64_t>(options_.sync_page, 1, cp::kSyncPageEntries);
    }
    ProviderTask<cp::MailDelta> changed_emails(SessionHandle session, RemoteRef folder,
                                               SyncScope scope, std::set<std::string> changed,
                                               std::set<std::string> destroyed);
    // The messages of `ids` with `properties` (all a listing shows when none are named),
    // failing once their answers pass `byte_budget` bytes.
    ProviderTask<std::vector<wire::WireEmail>> get_emails(
        SessionHandle session, std::vector<std::string> ids, std::uint64_t byte_budget,
        std::optional<Json> properties = std::nullopt);
    // With content, a message the server records as larger than `content_limit` is TooLarge
    // with that limit, before any of its bytes is downloaded.
    ProviderTask<StoredMessage> read_message(
        SessionHandle session, RemoteRef message, bool with_content,
        std::uint64_t content_limit = std::numeric_limits<std::uint64_t>::max());
    // find_imports within a session: for each probe, in their order, its copy (with what
    // fetch_digest_and_headers would answer of it) or none.
    ProviderTask<std::vector<std::optional<cp::FoundImport>>> search_copies(
        SessionHandle session, std::vector<CopyProbe> probes);
    ProviderTask<std::optional<std::vector<wire::WireEmail>>> query_records(
        SessionHandle session, std::vector<Json> filters);
    // The copy it answers is the one its own check read back, with those of `candidates` that
    // hold it.
    ProviderTask<cp::ImportReadBack> import_blob(SessionHandle session, RemoteRef folder,
                                                 Json keywords, model::Timestamp received_at,
                                                 std::shared_ptr<const support::Bytes> raw,
                                                 support::Digest digest, bool may_be_stored = false,
                                                 std::vector<RemoteRef> candidates = {});
    ProviderTask<RemoteRef> store_draft(RemoteRef folder, support::Bytes draft,
                                        std::optional<RemoteRef> replaces, bool may_be_stored);
    struct BatchedImport;
    // Told before a request carrying some of a batch's imports goes out; an error stops it.
    using BeforeBatchSend = std::function<runtime::Task<std::optional<ProviderError>>(
        const std::vector<BatchedImport*>&)>;
    // The imports of `batch` sent in as few requests as the session's limits allow, then read
    // back together; every import's answer lands in its own `answer`. `tell` is awaited before
    // each send, the one after a lost answer included, with what that send carries.
    runtime::Task<void> import_uploaded(SessionHandle session, std::vector<BatchedImport*> batch,
                                        const BeforeBatchSend& tell);
    // `known`: records of the created messages already read (the request's own Email/get).
    runtime::Task<void> read_back_created(SessionHandle session,
                                          std::vector<BatchedImport*> created,
                                          std::vector<wire::WireEmail> known);
    ProviderTask<void> update_emails(SessionHandle session, std::vector<RemoteRef> messages,
                                     Json patch);
    runtime::BlockingPool& blocking();
    // The DAV collections found for this session; discovered again when `fresh` or when the
    // session changed.
    ProviderTask<std::vector<davlib::DavCollection>> dav_collections(SessionHandle session,
                                                                     bool fresh);
    void keep_dav_collections(const SessionHandle& session,
                              const std::vector<davlib::DavCollection>& collections,
                              collaboration::DavElsewhere elsewhere);
    ProviderResult<void> check_dav_ref(const RemoteRef& ref) const;
    // The resource writes and reads shared by contacts and tasks, with references already
    // checked by the caller (export_dav and list_dav check their own).
    ProviderTask<RemoteRef> save_dav(davlib::ResourceKind kind, RemoteRef collection,
                                     std::string uid, std::string text,
                                     std::optional<RemoteRef> existing);
    ProviderTask<void> delete_dav(davlib::ResourceKind kind, RemoteRef item);
    ProviderTask<cp::ImportReceipt> import_dav(davlib::ResourceKind kind, RemoteRef collection,
                                               std::string uid, std::string text,
                                               davlib::UidReader read_uid);
    ProviderTask<std::string> export_dav(RemoteRef item, davlib::UidReader read_uid,
                                         std::string card_version = "4.0");
    ProviderTask<davlib::DavListing> list_dav(davlib::ResourceKind kind, RemoteRef collection,
                                              std::optional<std::string> checkpoint);

    const LocalId account_id_;
    std::shared_ptr<const support::AccountSettings> settings_;
    const JmapProviderOptions options_;

    runtime::RwLock state_lock_;
    SessionHandle session_;  // guarded by state_lock_
    runtime::Mutex write_lock_;
    std::atomic<bool> address_books_found_{false};
    std::atomic<bool> task_lists_found_{false};
    // The server answered a read of a batch's records along its imports (a reference to the
    // import's answer) with an error: the records are read apart from then on.
    std::atomic<bool> reads_along_refused_{false};
    // The server refused the narrow filter of a search for copies (size and arrival time):
    // searches list the folders from then on.
    std::atomic<bool> narrow_search_refused_{false};

    mutable std::mutex side_mutex_;
    // Why the last connection failed, while it failed for a passing reason (network,
    // throttling): the calls in between answer it rather than "Sign in required".
    std::optional<ProviderError> last_connect_error_;
    std::shared_ptr<net::HttpClient> http_;
    std::map<std::string, std::uint32_t> inventory_restarts_;
    // The trail of each folder's migration inventory, by the cursors it was asked with.
    std::map<std::string, net::PageTrail> inventory_trails_;
    // The ids one Email/query of a paged listing answered beyond the page it served, for the
    // pages after it (the query costs the server the whole folder, whatever its limit).
    struct ListedAhead {
        std::string folder;
        std::string email;
        std::string anchor;
        std::optional<model::Timestamp> after;
        std::vector<std::string> ids;
        std::uint64_t at = 0;
        std::uint64_t total = 0;
        std::string query_state;
    };
    std::optional<ListedAhead> listed_ahead_;  // guarded by side_mutex_
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes_;
    // guarded by side_mutex_
    std::weak_ptr<const transport::JmapSession> dav_session_;
    std::vector<davlib::DavCollection> dav_collections_;
    // What the last discovery found on another server.
    collaboration::DavElsewhere dav_elsewhere_;
};

}  // namespace quillmere::jmap::provider
