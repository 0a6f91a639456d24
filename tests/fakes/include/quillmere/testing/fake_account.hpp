// An in-memory account for engine, catalog and service tests (the migration engine's and the
// mail transfer engine's): one object that serves mail,
// calendars, contacts and tasks from state the test arranges, logs every call, answers scripted
// failures, recognises items it already holds and counts the items it creates.
//
// Every operation may run on any thread; the state sits behind one mutex, never held across a
// wait. Operations the migration does not use answer Unsupported with the operation's name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/migration/data_kind.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/folder.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"

namespace quillmere::testing {

using contracts::identity::LocalId;

// Where a test stops the fake accounts' writes: each write done is counted, and once the point
// has stopped every operation fails before touching any state.
class WriteStop {
  public:
    virtual ~WriteStop() = default;
    virtual bool stopped() const = 0;
    // A write at an account, done and about to be answered.
    virtual void side_effect() = 0;
};
using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;
template <class T>
using ProviderTask = contracts::provider::ProviderTask<T>;

// A LocalId from a positive literal (tests only).
LocalId local_id(std::int64_t value);

// One message as the account holds it.
struct StoredMessage {
    std::string id{};
    std::string raw{};
    contracts::model::MessageMeta meta{};
    // Remote ids of the folders holding it, in the order it joined them.
    std::vector<std::string> folders{};
    // The revision its reads report (fetch_headers, fetch_flags); none, as for a server whose
    // messages never change under their ids, unless a test sets one.
    std::optional<std::string> revision{};
};

// An event, contact or task as the account holds it; `revision` grows with every write.
struct StoredItem {
    std::string id{};
    std::string uid{};
    std::string text{};
    int revision = 1;
    // Listed as an item the source could not read, with this reason.
    std::optional<std::string> unreadable{};
    // Listed with this note on what the source left out of it.
    std::optional<std::string> note{};
};

// Which of the four views the account offers.
struct FakeViews {
    bool mail = true;
    bool calendar = true;
    bool contacts = true;
    bool tasks = true;
};

class FakeAccount final : public contracts::provider::AccountProvider,
                          public contracts::provider::MailProvider,
                          public contracts::provider::CalendarProvider,
                          public contracts::provider::ContactsProvider,
                          public contracts::provider::TasksProvider {
  public:
    explicit FakeAccount(LocalId account, contracts::model::AccountKind kind =
                                              contracts::model::AccountKind::Tarvexo);

    // ---- arranging ----
    LocalId account() const { return account_; }
    RemoteRef ref(std::string remote_id) const;
    void set_views(FakeViews views);
    void set_capabilities(contracts::provider::CapabilitySet capabilities);
    void set_server_host(std::optional<std::string> host);
    void set_mailbox_identity(std::optional<std::string> identity);
    // Holds a message in at most `limit` folders: folders_per_message answers it, and
    // copy_messages refuses to add a message to one folder more (Protocol "Too many folders").
    void set_folders_per_message(std::optional<std::size_t> limit);
    // References per migration_inventory page (default 200).
    void set_page_size(std::size_t size);
    // Every operation waits this long before it answers (default none).
    void set_latency(std::chrono::milliseconds latency);

    // Answers the next calls of `operation` (the interface's name, "import_message") with
    // these errors, one per call, before touching any state.
    void fail_next(std::string operation, std::vector<ProviderError> errors);
    void fail_next(std::string operation, ProviderError error, int times = 1);
    // Answers every `n`th call from now on, of any operation, with `error` before touching any
    // state, as a server that refuses a share of its requests (0: none).
    void refuse_every(std::size_t n, ProviderError error);
    // Every read of the message `id` (fetch_flags) answers `error` (none: it reads again).
    void fail_reads_of(const std::string& id, std::optional<ProviderError> error);
    // The next `times` calls of a write (import_message, import_event, import_contact,
    // import_task, copy_messages, amend_folders, create_folder, update_event_checked) do the
    // write and then answer Network "Connection lost", as when the answer is lost on the way
    // back.
    void lose_answer(std::string operation, int times = 1);
    // false: imports never answer Existing; every import stores a new copy, as a destination
    // that does not recognise what it already holds.
    void set_recognises_copies(bool recognises);
    // true: identical bytes are one message, wherever they are filed: an import of bytes held
    // in any folder answers Existing with that message and files it nowhere new (a further
    // folder takes it by copy_messages or amend_folders), as a server that names a message by
    // its bytes.
    void set_one_copy_per_bytes(bool one);
    // Counts this account's writes on `point`; once it has stopped, every operation answers
    // Network "Process stopped" before touching any state.
    void set_crash_point(std::shared_ptr<WriteStop> point);
    // After every write, before it answers, the whole state goes to `path` (replaced in one
    // rename), so that a process killed at any point leaves the account as it then was.
    void persist_to(std::filesystem::path path);
    // Replaces the folders, messages, collections and counters with those saved at `path`.
    void restore_from(const std::filesystem::path& path);
    // Applied to the text of everything an import stores (mail bytes, event, contact and task
    // texts), to make read-back differ from what was sent.
    void set_import_transform(std::function<std::string(std::string)> transform);
    // Applied to the answers of fetch_headers and to the bytes fetch_flags answers, as a server
    // that reports other headers or serves other octets than it stores.
    void set_header_transform(
        std::function<void(std::vector<contracts::provider::MessageHeader>&)> transform);
    void set_fetch_transform(std::function<void(contracts::support::Bytes&)> transform);
    // Called after each migration_inventory page is formed, outside the account's lock, with
    // the folder's remote id and the offset the page ends at: the place of a change made
    // between two pages.
    void set_inventory_hook(std::function<void(const std::string&, std::size_t)> hook);
    // The migration listing names each message as a source whose moves give messages new ids
    // does: its Message-ID, arrival and size, subject and sender (listed_message.hpp).
    void set_lists_identities(bool lists);
    // Whether the sizes the listing gives are the bytes' count rather than the source's own
    // measure of a message (MailProvider::listed_sizes_exact); by default they are.
    void set_listed_sizes_exact(bool exact) { listed_sizes_exact_ = exact; }
    // fetch_flags_within learns each message's size before its bytes
    // (MailProvider::sizes_before_bytes): one larger than the limit is refused unread.
    void set_sizes_before_bytes(bool tells) { sizes_before_bytes_ = tells; }
    // describe_messages names each message it still holds by its subject, sender and arrival
    // (else it answers nothing for each, as the default does).
    void set_describes_messages(bool describes);
    // The listing's last page carries a changes cursor (MigrationPage::changes) taken as its
    // first page was read; from it the listing answers, in one page, the messages that joined
    // the folder since, with the next such cursor.
    void set_lists_changes(bool lists);
    // With set_lists_changes: each page after a listing's first names how many messages left
    // the folder since the page before (MigrationPage::departures), as a change feed does; the
    // changes cursor then names departures from the listing's last page on only.
    void set_lists_departures(bool lists);
    // Messages tell no arrival time: each read dates them an hour after the read before, as a
    // source that dates a message by its reading does.
    void set_dated_by_reading(bool dated);
    // reconcile_messages answers where each message is now among the folders asked, as a
    // source that locates a message by its id does; without, it gives no answer.
    void set_locates_messages(bool locates);

    // A folder with remote id `id`; `parent` is a folder's remote id.
    RemoteRef add_folder(std::string id, std::string name,
                         std::optional<std::string> parent = std::nullopt,
                         std::optional<contracts::model::FolderRole> role = std::nullopt);
    void remove_folder(const std::string& id);
    // Removes a folder, calendar, address book or task list with all it holds.
    void remove_collection(const std::string& id);
    // An empty collection of `kind` (a folder for mail) under `id` again, named after it.
    void add_collection_back(contracts::migration::DataKind kind, const std::string& id);
    // A message filed in the folders named (remote ids); its id is answered.
    std::string add_message(std::vector<std::string> folders, std::string raw,
                            contracts::model::MessageMeta meta = {});
    void remove_message(const std::string& id);
    // The message `id` now lies in these folders (remote ids) under the same id, as moved
    // at the server by a service whose ids survive a move.
    void refile_message(const std::string& id, std::vector<std::string> folders);
    // The message `id` now carries these keywords, as one relabelled at the server.
    void set_message_keywords(const std::string& id, std::vector<std::string> keywords);
    // The message `id` now has these bytes and this revision, as one edited at the server.
    void change_message(const std::string& id, std::string raw,
                        std::optional<std::string> revision);
    RemoteRef add_calendar(std::string id, std::string name, bool can_write = true);
    // A calendar the account names on another server: left out of list_calendars, answered by
    // calendars_elsewhere.
    void add_calendar_elsewhere(std::string id, std::string name);
    RemoteRef add_address_book(std::string id, std::string name, bool can_write = true);
    RemoteRef add_task_list(std::string id, std::string name, bool can_write = true);
    // What the account names on another server, answered by address_books_elsewhere and
    // task_lists_elsewhere.
    void set_address_books_elsewhere(
        contracts::provider::CollectionsElsewhere<contracts::provider::RemoteAddressBook> books);
    void set_task_lists_elsewhere(
        contracts::provider::CollectionsElsewhere<contracts::provider::RemoteTaskList> lists);
    // An event, contact (with their UIDs) or task (UID inside its text) in a collection.
    std::string add_event(const std::string& calendar, std::string uid, std::string ical);
    std::string add_contact(const std::string& address_book, std::string uid, std::string vcard);
    std::string add_task(const std::string& task_list, std::string ical);
    // An event, contact or task in the calendar, address book or task list `collection` that
    // the listing gives as unreadable, with `reason`.
    std::string add_unreadable(const std::string& collection, std::string reason);
    // The listing of the item's collection carries `note` for it.
    void note_listed(const std::string& id, std::string note);

    // ---- inspecting ----
    std::vector<std::string> calls() const;
    std::size_t call_count(std::string_view operation) const;
    void clear_calls();
    // The reads that named the message `id` (fetch_flags, fetch_raw, fetch_headers), answered
    // or not.
    std::size_t reads_of(const std::string& id) const;
    // Those of them that asked for its headers only (fetch_headers), not its content.
    std::size_t header_reads_of(const std::string& id) const;
    // Messages, events, contacts and tasks created by imports (not those the test added). An
    // import recognised as already held creates nothing.
    std::size_t copies() const;
    std::vector<StoredMessage> messages() const;
    std::vector<StoredMessage> messages_in(const std::string& folder) const;
    std::vector<contracts::support::RemoteFolder> folders() const;
    // The remote id of the folder at this full path ("Inbox/Work"), if any.
    std::optional<std::string> folder_at(std::string_view full_path) const;
    std::vector<StoredItem> items_in(const std::string& collection) const;

    // ---- AccountProvider ----
    contracts::model::AccountKind kind() const override { return kind_; }
    runtime::Task<std::optional<std::string>> server_host() override;
    ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override;
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override;
    contracts::provider::MailProvider* as_mail() override;
    contracts::provider::CalendarProvider* as_calendar() override;
    contracts::provider::ContactsProvider* as_contacts() override;
    contracts::provider::TasksProvider* as_tasks() override;
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- MailProvider ----
    ProviderTask<std::optional<std::string>> mailbox_identity() override;
    runtime::Task<std::optional<std::size_t>> folders_per_message() override;
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override;
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override;
    ProviderTask<void> rename_folder(RemoteRef folder, std::string new_name) override;
    ProviderTask<void> delete_folder(RemoteRef folder) override;
    ProviderTask<contracts::provider::MigrationPage> migration_inventory(
        RemoteRef folder, std::optional<std::string> cursor) override;
    bool supports_snapshot_reconciliation() const override { return false; }
    bool listed_sizes_exact() const override { return listed_sizes_exact_; }
    ProviderTask<contracts::provider::MailDelta> sync_messages(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window) override;
    ProviderTask<std::vector<contracts::provider::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    ProviderTask<std::vector<std::optional<contracts::provider::ListedMessage>>> describe_messages(
        std::vector<RemoteRef> messages) override;
    ProviderTask<std::optional<contracts::provider::ReconcileAnswer>> reconcile_messages(
        contracts::provider::ReconcileRequest request) override;
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part_id) override;
    ProviderTask<std::unique_ptr<contracts::provider::PushSubscription>> watch(
        contracts::provider::WatchRequest request) override;
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override;
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    contracts::provider::KeywordChanges changes) override;
    // Files each message in `target` alone; the messages keep their ids.
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    // Adds `target` to each message's folders (one message, several folders) and answers the
    // messages' references.
    // Unknown folders to enter are NotFound, as is a list of which none is held; leaving
    // every folder is refused (Protocol "A message stays in one folder at least").
    ProviderTask<void> amend_folders(std::vector<RemoteRef> messages,
                                     contracts::provider::FolderChanges changes) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override;
    // Removes the messages from every folder; NotFound when none of them is held.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override;
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override;
    ProviderTask<std::vector<RemoteRef>> search(
        contracts::provider::SearchRequest request) override;
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags(RemoteRef message) override;
    bool sizes_before_bytes() const override { return sizes_before_bytes_; }
    ProviderTask<contracts::provider::FetchedMessage> fetch_flags_within(
        RemoteRef message, std::uint64_t limit) override;
    ProviderTask<contracts::provider::FetchedWithFolders> fetch_flags_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates) override;
    // Refuses a fingerprint that is not the bytes' SHA-256 (Protocol); answers Existing for a
    // message of the same bytes already in the folder.
    ProviderTask<contracts::provider::ImportReceipt> import_message(
        RemoteRef folder, contracts::provider::ImportRequest request) override;

    // ---- CalendarProvider ----
    ProviderTask<std::vector<contracts::provider::RemoteCalendar>> list_calendars() override;
    std::vector<contracts::provider::RemoteCalendar> calendars_elsewhere() const override;
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint,
        contracts::provider::TimeRange range) override;
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing,
                                       bool send_scheduling_messages) override;
    ProviderTask<void> delete_event(RemoteRef event, bool send_scheduling_messages) override;
    ProviderTask<void> reply_to_invitation(RemoteRef event,
                                           contracts::provider::ParticipationStatus response,
                                           std::optional<std::string> comment) override;
    ProviderTask<std::vector<contracts::provider::FreeBusy>> free_busy(
        std::vector<std::string> participants, contracts::provider::TimeRange range) override;
    ProviderTask<std::string> export_event(RemoteRef event) override;
    ProviderTask<contracts::provider::ImportReceipt> import_event(RemoteRef calendar,
                                                                  std::string ical,
                                                                  std::string uid) override;
    // Conflict unless `event`'s revision is the stored one; answers the new revision.
    ProviderTask<std::optional<RemoteRef>> update_event_checked(RemoteRef calendar, RemoteRef event,
                                                                std::string ical) override;

    // ---- ContactsProvider ----
    ProviderTask<std::vector<contracts::provider::RemoteAddressBook>> list_address_books() override;
    contracts::provider::CollectionsElsewhere<contracts::provider::RemoteAddressBook>
    address_books_elsewhere() const override;
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteContact>>
    list_contacts(RemoteRef address_book, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> get_contact(RemoteRef contact) override;
    ProviderTask<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                         std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_contact(RemoteRef contact) override;
    ProviderTask<std::vector<contracts::provider::DirectoryEntry>> search_directory(
        std::string query, std::uint32_t limit) override;
    ProviderTask<std::string> export_contact(RemoteRef contact) override;
    ProviderTask<contracts::provider::ImportReceipt> import_contact(RemoteRef address_book,
                                                                    std::string vcard,
                                                                    std::string uid) override;

    // ---- TasksProvider ----
    ProviderTask<std::vector<contracts::provider::RemoteTaskList>> list_task_lists() override;
    contracts::provider::CollectionsElsewhere<contracts::provider::RemoteTaskList>
    task_lists_elsewhere() const override;
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteTask>> list_tasks(
        RemoteRef task_list, std::optional<std::string> checkpoint) override;
    ProviderTask<std::string> export_task(RemoteRef task) override;
    ProviderTask<contracts::provider::ImportReceipt> import_task(RemoteRef task_list,
                                                                 std::string ical) override;
    ProviderTask<RemoteRef> save_task(RemoteRef task_list, std::string ical,
                                      std::optional<RemoteRef> existing) override;
    ProviderTask<void> delete_task(RemoteRef task) override;

  private:
    struct Folder {
        std::string id;
        std::string name;
        std::optional<std::string> parent;
        std::optional<contracts::model::FolderRole> role;
    };
    // A calendar, address book or task list.
    struct Collection {
        std::string name;
        bool can_write = true;
        std::vector<StoredItem> items;
    };
    enum class ItemKind { Event, Contact, Task };

    // Waits the latency, then (under the lock) logs the call and pops a scripted failure.
    runtime::Task<std::optional<ProviderError>> enter(std::string operation);
    // Whether the answer of this write is to be lost; under the lock.
    bool answer_lost(const std::string& operation);
    std::string next_id(char prefix);
    // The state as text and back; under the lock.
    std::string dump() const;
    void load(std::string_view text);
    std::string stored_text(std::string text) const;
    const StoredMessage* find_message(const std::string& id) const;
    // Appends a message and indexes it; reindex() after any removal.
    void store_message(StoredMessage message);
    void reindex();
    // Numbers each message's arrival in each folder it is in now, once, in the order they are
    // first seen, and each departure from a folder it was numbered in. Answers the last number
    // given. Under the lock.
    std::uint64_t number_arrivals();
    std::string full_path(const Folder& folder) const;
    contracts::support::RemoteFolder remote_folder(const Folder& folder) const;
    contracts::provider::MessageHeader header(const StoredMessage& message,
                                              const RemoteRef& folder) const;
    bool owns(const RemoteRef& ref) const;
    // The item's reference with its current revision.
    RemoteRef revised(const StoredItem& item) const;
    ProviderTask<contracts::provider::ImportReceipt> import_item(std::string operation,
                                                                 RemoteRef collection,
                                                                 std::string text,
                                                                 std::optional<std::string> uid);
    ProviderTask<std::string> export_item(std::string operation, RemoteRef item);
    std::pair<const Collection*, const StoredItem*> find_item(const std::string& id) const;

    const LocalId account_;
    const contracts::model::AccountKind kind_;
    mutable std::mutex mutex_;
    FakeViews views_{};
    contracts::provider::CapabilitySet capabilities_{};
    std::optional<std::string> server_host_{};
    std::optional<std::string> mailbox_identity_{};
    std::optional<std::size_t> folders_per_message_{};
    std::size_t page_size_ = 200;
    std::chrono::milliseconds latency_{0};
    std::map<std::string, std::deque<ProviderError>, std::less<>> failures_;
    std::size_t refuse_every_ = 0;
    std::size_t refuse_count_ = 0;
    std::optional<ProviderError> refusal_{};
    std::map<std::string, ProviderError, std::less<>> failing_reads_;
    std::map<std::string, int, std::less<>> lost_answers_;
    std::function<std::string(std::string)> import_transform_;
    std::function<void(std::vector<contracts::provider::MessageHeader>&)> header_transform_;
    std::function<void(contracts::support::Bytes&)> fetch_transform_;
    std::function<void(const std::string&, std::size_t)> inventory_hook_;
    bool lists_identities_ = false;
    std::atomic<bool> listed_sizes_exact_ = true;
    std::atomic<bool> sizes_before_bytes_ = false;
    bool describes_messages_ = false;
    bool lists_changes_ = false;
    bool lists_departures_ = false;
    std::uint64_t arrivals_ = 0;
    std::map<std::pair<std::string, std::string>, std::uint64_t> arrived_at_;
    // Folder and number of each departure number_arrivals saw.
    std::vector<std::pair<std::string, std::uint64_t>> departed_;
    bool dated_by_reading_ = false;
    bool locates_messages_ = false;
    mutable std::int64_t readings_ = 0;
    bool recognises_copies_ = true;
    bool one_copy_per_bytes_ = false;
    std::optional<std::filesystem::path> persist_path_;
    std::shared_ptr<WriteStop> crash_point_;
    std::vector<std::string> calls_;
    std::map<std::string, std::size_t, std::less<>> reads_;
    std::map<std::string, std::size_t, std::less<>> header_reads_;
    std::size_t copies_ = 0;
    std::uint64_t next_id_ = 1;
    std::vector<Folder> folders_;
    std::vector<StoredMessage> messages_;
    // Positions in messages_ by id and by bytes, so that large accounts stay quick.
    std::unordered_map<std::string, std::size_t> by_id_;
    std::unordered_multimap<std::string, std::size_t> by_raw_;
    std::map<std::string, Collection, std::less<>> calendars_;
    std::vector<contracts::provider::RemoteCalendar> elsewhere_;
    contracts::provider::CollectionsElsewhere<contracts::provider::RemoteAddressBook>
        books_elsewhere_;
    contracts::provider::CollectionsElsewhere<contracts::provider::RemoteTaskList>
        task_lists_elsewhere_;
    std::map<std::string, Collection, std::less<>> address_books_;
    std::map<std::string, Collection, std::less<>> task_lists_;
};

// The UID of the first "UID:" line of an iCalendar or vCard text.
std::optional<std::string> read_uid(std::string_view text);

}  // namespace quillmere::testing
