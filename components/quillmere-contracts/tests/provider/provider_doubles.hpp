/*
 * Lets tests watch provider calls without a server. A test builds one of the doubles, sets its
 * public fields, drives a task with run() and then reads calls() or the returned error. All the
 * interfaces meet in one base object, so calls through different views share one log and one
 * session counter. The derived doubles differ in the kind they report, the views they hand out and
 * the operations they override with own(). Fields that steer an answer must be set before the task
 * reaches them, because they are read while it runs.
 */
#pragma once

// Test doubles of the eight provider types. Each type overrides exactly the operations that
// the real provider implements itself; everything else runs the interface's default body.
// Own bodies of the default-able operations log "own:<operation>" and fail with Protocol
// "own <operation>", so a test can tell which body ran. The operations every provider
// implements log their calls and answer from the double's small state.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/extras_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"

namespace quillmere::contracts::provider::testing {

// Wraps the result so that run() has an empty value to start from and to receive when the task
// throws; T itself then needs no default constructor. T cannot be void here, but a provider task
// without a value still yields an expected object, which works.
template <class T>
runtime::Task<std::optional<T>> into_optional(runtime::Task<T> task) {
    T value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

// Runs one task to completion on a private io_context.
template <class T>
T run(runtime::Task<T> task) {
    boost::asio::io_context context;
    // Both locals are captured by reference in the completion handler. That holds because
    // context.run() below blocks in this same function until the handler has been called.
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, into_optional(std::move(task)),
                          [&](std::exception_ptr e, std::optional<T> value) {
                              failure = e;
                              result = std::move(value);
                          });
    context.run();
    // The exception must be looked at first: after a throw the optional is empty and must not be
    // dereferenced. A ProviderError does not take this path, since it comes back as an ordinary
    // value inside T.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// The value must be one that from_row_id accepts, since its result is dereferenced straight away.
inline identity::LocalId id(std::int64_t value) {
    return *identity::LocalId::from_row_id(value);
}

// Builds a reference in one call. Leaving out rev gives a reference with no revision, so ref(1,
// "inbox") and ref(1, "inbox", "r1") name the same item but differ in remote_rev.
inline RemoteRef ref(std::int64_t account, std::string remote,
                     std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{id(account), std::move(remote), std::move(rev)};
}

// Answer of the operations a test is not expected to rely on. It fails as unsupported, while own()
// fails as a protocol error, so the two can be told apart by kind. It writes no log entry, so such
// a call is visible only through its error.
std::unexpected<ProviderError> stub();

// Base of all the doubles, holding the log, the arranged state and the bodies they have in common.
// It inherits every interface, so the C++ type says nothing about what an account offers; only the
// as_ accessors do. Operations that have a default in their interface are deliberately absent
// here: adding one would hide that default from all the derived doubles at once.
class DoubleBase : public AccountProvider,
                   public MailProvider,
                   public CalendarProvider,
                   public ContactsProvider,
                   public TasksProvider,
                   public ExtrasProvider {
  public:
    // ---- state the tests arrange and inspect ----
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Empties the log only. Arranged errors, the holding set and session_uses keep their values,
    // so a test that clears between two phases must allow for counts from the first.
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Entries stand in the order in which the bodies reach this call, not the order in which the
    // tasks were created. It takes the lock itself, so it must not be called with mutex_ held.
    void log(std::string entry) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
    }
    // Folders (by remote id) that hold every message.
    std::set<std::string> holding;
    // When set, connect logs its call and then fails with a copy of this error. The field is not
    // used up, so each later connect fails too until the test resets it.
    std::optional<ProviderError> connect_error;
    // Works the same way for fetch_flags, and also stays in force until reset.
    std::optional<ProviderError> fetch_flags_error;
    // fetch_headers fails for this folder.
    std::optional<std::string> failing_folder;
    // fetch_raw waits this long before answering (to test abandoning a waiting task).
    std::chrono::milliseconds raw_delay{0};
    // Uses of the one session, whichever view they came through.
    int session_uses = 0;

    // Marks that a double's own override ran. The log entry and the error carry the same operation
    // name: own("bounded_sync") logs "own:bounded_sync" and its error mentions "own bounded_sync".
    // The returned std::unexpected fits whatever result type the caller's coroutine has. A test
    // that sees neither sign knows that another body answered.
    std::unexpected<ProviderError> own(std::string operation) {
        log("own:" + operation);
        return std::unexpected(ProviderError::protocol("own " + operation));
    }

    // ---- AccountProvider ----
    ProviderTask<ConnectionInfo> connect(support::Credentials credentials,
                                         support::AccountSettings settings) override;
    // Returns a default-built set and logs nothing, whatever kind the derived double reports.
    runtime::Task<CapabilitySet> capabilities() override;
    // No view is offered until a derived double overrides the accessor. A double that should offer
    // one more view must therefore say so itself, even though it already inherits the interface.
    MailProvider* as_mail() override { return nullptr; }
    CalendarProvider* as_calendar() override { return nullptr; }
    ContactsProvider* as_contacts() override { return nullptr; }
    TasksProvider* as_tasks() override { return nullptr; }
    ExtrasProvider* as_extras() override { return nullptr; }

    // ---- MailProvider: operations without a default ----
    ProviderTask<std::vector<support::RemoteFolder>> list_folders() override { co_return stub(); }
    ProviderTask<support::RemoteFolder> create_folder(std::optional<RemoteRef>,
                                                      std::string) override {
        co_return stub();
    }
    ProviderTask<void> rename_folder(RemoteRef, std::string) override { co_return stub(); }
    ProviderTask<void> delete_folder(RemoteRef) override { co_return stub(); }
    // The common answer; the POP3 and Gmail doubles override it with false.
    bool supports_snapshot_reconciliation() const override { return true; }
    ProviderTask<MailDelta> sync_messages(RemoteRef, std::optional<std::string>,
                                          model::SyncWindow) override {
        co_return stub();
    }
    // Has three outcomes. It fails with a network error if the folder is failing_folder, even when
    // the folder is also in holding. It returns two headers per message if the folder is in
    // holding, so messages a and b give four headers in the order a, a, b, b. Otherwise it returns
    // an empty list.
    ProviderTask<std::vector<MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override;
    // Returns the same single byte for whatever message is asked for, after waiting raw_delay if
    // that is above zero. Each started call counts once in session_uses.
    ProviderTask<support::Bytes> fetch_raw(RemoteRef message) override;
    ProviderTask<support::Bytes> fetch_partial(RemoteRef, std::string) override {
        co_return stub();
    }
    ProviderTask<std::unique_ptr<PushSubscription>> watch(WatchRequest) override {
        co_return stub();
    }
    ProviderTask<void> set_flags(std::vector<RemoteRef>, model::FlagsPatch) override {
        co_return stub();
    }
    ProviderTask<void> set_keywords(std::vector<RemoteRef>, KeywordChanges) override {
        co_return stub();
    }
    // Succeeds for every list, even an empty one, and leaves holding untouched: the move exists
    // only as a log entry such as "move_messages:a,b->archive".
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override;
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef>, RemoteRef) override {
        co_return stub();
    }
    // Unlike move_messages, an empty list fails with not_found. The call is logged before that
    // check, so the entry "delete_messages:" with no ids marks such a call.
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override;
    ProviderTask<RemoteRef> save_draft(RemoteRef, support::Bytes,
                                       std::optional<RemoteRef>) override {
        co_return stub();
    }
    ProviderTask<model::SendReceipt> send(support::Bytes, model::SmtpEnvelope, bool) override {
        co_return stub();
    }
    ProviderTask<std::vector<RemoteRef>> search(SearchRequest) override { co_return stub(); }
    // Without an arranged error it reports the message as seen, with the same one-byte body that
    // fetch_raw gives.
    ProviderTask<FetchedMessage> fetch_flags(RemoteRef message) override;
    ProviderTask<ImportReceipt> import_message(RemoteRef, ImportRequest) override {
        co_return stub();
    }

    // ---- CalendarProvider ----
    ProviderTask<std::vector<RemoteCalendar>> list_calendars() override { co_return stub(); }
    ProviderTask<ItemChanges<RemoteEvent>> list_events(RemoteRef, std::optional<std::string>,
                                                       TimeRange) override {
        co_return stub();
    }
    // Calendar counterpart of fetch_raw for the shared session: one call to each, through their
    // separate views, leaves session_uses at 2. The text returned does not depend on the event.
    ProviderTask<std::string> get_event(RemoteRef event) override;
    ProviderTask<RemoteRef> save_event(RemoteRef, std::string, std::optional<RemoteRef>,
                                       bool) override {
        co_return stub();
    }
    ProviderTask<void> delete_event(RemoteRef, bool) override { co_return stub(); }
    ProviderTask<void> reply_to_invitation(RemoteRef, ParticipationStatus,
                                           std::optional<std::string>) override {
        co_return stub();
    }
    ProviderTask<std::vector<FreeBusy>> free_busy(std::vector<std::string>, TimeRange) override {
        co_return stub();
    }
    ProviderTask<std::string> export_event(RemoteRef) override { co_return stub(); }
    ProviderTask<ImportReceipt> import_event(RemoteRef, std::string, std::string) override {
        co_return stub();
    }

    // ---- ContactsProvider ----
    ProviderTask<std::vector<RemoteAddressBook>> list_address_books() override { co_return stub(); }
    ProviderTask<ItemChanges<RemoteContact>> list_contacts(RemoteRef,
                                                           std::optional<std::string>) override {
        co_return stub();
    }
    ProviderTask<std::string> get_contact(RemoteRef) override { co_return stub(); }
    ProviderTask<RemoteRef> save_contact(RemoteRef, std::string,
                                         std::optional<RemoteRef>) override {
        co_return stub();
    }
    ProviderTask<void> delete_contact(RemoteRef) override { co_return stub(); }
    ProviderTask<std::vector<DirectoryEntry>> search_directory(std::string,
                                                               std::uint32_t) override {
        co_return stub();
    }
    ProviderTask<std::string> export_contact(RemoteRef) override { co_return stub(); }
    ProviderTask<ImportReceipt> import_contact(RemoteRef, std::string, std::string) override {
        co_return stub();
    }

    // ---- TasksProvider ----
    ProviderTask<std::vector<RemoteTaskList>> list_task_lists() override { co_return stub(); }
    ProviderTask<ItemChanges<RemoteTask>> list_tasks(RemoteRef,
                                                     std::optional<std::string>) override {
        co_return stub();
    }
    ProviderTask<std::string> export_task(RemoteRef) override { co_return stub(); }
    ProviderTask<ImportReceipt> import_task(RemoteRef, std::string) override { co_return stub(); }
    ProviderTask<RemoteRef> save_task(RemoteRef, std::string, std::optional<RemoteRef>) override {
        co_return stub();
    }
    ProviderTask<void> delete_task(RemoteRef) override { co_return stub(); }

    // ---- ExtrasProvider ----
    ProviderTask<AutomaticReplies> get_automatic_replies() override { co_return stub(); }
    ProviderTask<void> set_automatic_replies(AutomaticReplies) override { co_return stub(); }
    ProviderTask<std::string> get_rules() override { co_return stub(); }
    ProviderTask<void> set_rules(std::string) override { co_return stub(); }
    ProviderTask<std::string> meeting_link(MeetingLinkRequest) override { co_return stub(); }

  private:
    // Mutable so that the const calls() can lock it. It guards calls_ alone: the public fields and
    // session_uses are used without it, so they must not be changed while a task on another thread
    // may read them. Holding a mutex also makes the doubles non-copyable.
    mutable std::mutex mutex_;
    // Oldest entry first. Overrides that go through own() carry the "own:" prefix, while the
    // shared operations log their bare name and arguments.
    std::vector<std::string> calls_;
};

// Offers mail only, and has its own bodies for the prepared, permanent and relocation steps on
// folders. It does not override mailbox_identity or reconcile_messages, so those run the
// interface's body.
class ImapDouble final : public DoubleBase {
  public:
    model::AccountKind kind() const override { return model::AccountKind::Imap; }
    // Converts to the MailProvider part of this same object. The view shares the log and state,
    // and must not be used after the double is gone.
    MailProvider* as_mail() override { return this; }
    // Fails on purpose even for good settings: the "own" error is the sign that this override was
    // reached.
    ProviderTask<support::AccountSettings> validate_settings(support::Credentials,
                                                             support::AccountSettings) override {
        co_return own("validate_settings");
    }
    ProviderTask<RemoteRef> prepare_folder_deletion(RemoteRef) override {
        co_return own("prepare_folder_deletion");
    }
    ProviderTask<RemoteRef> prepare_folder_rename(RemoteRef, std::string) override {
        co_return own("prepare_folder_rename");
    }
    ProviderTask<std::optional<FolderRelocationReceipt>> folder_relocation_receipt(
        RemoteRef, std::vector<support::RemoteFolder>) override {
        co_return own("folder_relocation_receipt");
    }
    ProviderTask<void> delete_folder_permanently(RemoteRef) override {
        co_return own("delete_folder_permanently");
    }
    ProviderTask<void> empty_trash_recursively(RemoteRef) override {
        co_return own("empty_trash_recursively");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<MailDelta> bounded_sync(RemoteRef, std::optional<std::string>,
                                         SyncBound) override {
        co_return own("bounded_sync");
    }
};

// Mail only, like the IMAP double, but it identifies its mailbox itself and has no folder
// overrides.
class Pop3Double final : public DoubleBase {
  public:
    model::AccountKind kind() const override { return model::AccountKind::Pop3; }
    MailProvider* as_mail() override { return this; }
    bool supports_snapshot_reconciliation() const override { return false; }
    ProviderTask<support::AccountSettings> validate_settings(support::Credentials,
                                                             support::AccountSettings) override {
        co_return own("validate_settings");
    }
    ProviderTask<std::optional<std::string>> mailbox_identity() override {
        co_return own("mailbox_identity");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<MailDelta> bounded_sync(RemoteRef, std::optional<std::string>,
                                         SyncBound) override {
        co_return own("bounded_sync");
    }
};

// Offers all views except extras. It is the only double here that overrides move_messages_from, so
// on it that call ends in the own error rather than in the interface's body.
class GmailDouble final : public DoubleBase {
  public:
    // Set by the test and handed out by transfer_counter. The counter is present even at 0, unlike
    // on the EWS double, where it can be missing.
    std::uint64_t bytes_received = 0;

    model::AccountKind kind() const override { return model::AccountKind::Gmail; }
    std::optional<std::uint64_t> transfer_counter() const override { return bytes_received; }
    MailProvider* as_mail() override { return this; }
    CalendarProvider* as_calendar() override { return this; }
    ContactsProvider* as_contacts() override { return this; }
    TasksProvider* as_tasks() override { return this; }
    bool supports_snapshot_reconciliation() const override { return false; }
    ProviderTask<void> empty_trash_recursively(RemoteRef) override {
        co_return own("empty_trash_recursively");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<InboxPreview> recent_inbox_preview(InboxPreviewRequest) override {
        co_return own("recent_inbox_preview");
    }
    ProviderTask<MailDelta> bounded_sync(RemoteRef, std::optional<std::string>,
                                         SyncBound) override {
        co_return own("bounded_sync");
    }
    ProviderTask<std::optional<ReconcileAnswer>> reconcile_messages(ReconcileRequest) override {
        co_return own("reconcile_messages");
    }
    ProviderTask<void> move_messages_from(std::vector<RemoteRef>, RemoteRef, RemoteRef) override {
        co_return own("move_messages_from");
    }
    ProviderTask<void> discard_drafts(std::vector<RemoteRef>) override {
        co_return own("discard_drafts");
    }
    ProviderTask<void> delete_messages_permanently(RemoteRef) override {
        co_return own("delete_messages_permanently");
    }
};

// Overrides nothing but its kind and views, so every default-able operation runs the interface's
// body and none of them logs an "own:" entry.
class LocalDouble final : public DoubleBase {
  public:
    model::AccountKind kind() const override { return model::AccountKind::Local; }
    MailProvider* as_mail() override { return this; }
    CalendarProvider* as_calendar() override { return this; }
    ContactsProvider* as_contacts() override { return this; }
};

// The only double that offers the extras view, and with it every view.
class EwsDouble final : public DoubleBase {
  public:
    // Empty means that transfer_counter reports no counter at all, which differs from a counter
    // standing at 0.
    std::optional<std::uint64_t> session_bytes;

    model::AccountKind kind() const override { return model::AccountKind::ExchangeEws; }
    // The result type has no room for a ProviderError, so this cannot end in own(). It writes the
    // same style of log entry by hand and returns a fixed host instead.
    runtime::Task<std::optional<std::string>> server_host() override {
        log("own:server_host");
        co_return std::optional<std::string>("ews.example");
    }
    std::optional<std::uint64_t> transfer_counter() const override { return session_bytes; }
    MailProvider* as_mail() override { return this; }
    CalendarProvider* as_calendar() override { return this; }
    ContactsProvider* as_contacts() override { return this; }
    TasksProvider* as_tasks() override { return this; }
    ExtrasProvider* as_extras() override { return this; }
    ProviderTask<void> delete_folder_permanently(RemoteRef) override {
        co_return own("delete_folder_permanently");
    }
    ProviderTask<void> empty_trash_recursively(RemoteRef) override {
        co_return own("empty_trash_recursively");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<InboxPreview> recent_inbox_preview(InboxPreviewRequest) override {
        co_return own("recent_inbox_preview");
    }
    ProviderTask<MailDelta> bounded_sync(RemoteRef, std::optional<std::string>,
                                         SyncBound) override {
        co_return own("bounded_sync");
    }
};

// Its calendar view depends on the mode given at construction, while mail is offered in both
// modes. It has no bounded_sync of its own, unlike the other doubles that override
// migration_inventory.
class GraphDouble final : public DoubleBase {
  public:
    // The mode is fixed when the object is built.
    explicit GraphDouble(bool read_write) : read_write_(read_write) {}

    model::AccountKind kind() const override { return model::AccountKind::MicrosoftGraph; }
    MailProvider* as_mail() override { return this; }
    // GraphDouble(false) gives null here and GraphDouble(true) gives the view. Only the accessor
    // is gated; the calendar bodies do not look at the mode.
    CalendarProvider* as_calendar() override { return read_write_ ? this : nullptr; }
    ProviderTask<std::optional<std::string>> mailbox_identity() override {
        co_return own("mailbox_identity");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<std::optional<ReconcileAnswer>> reconcile_messages(ReconcileRequest) override {
        co_return own("reconcile_messages");
    }
    ProviderTask<void> discard_drafts(std::vector<RemoteRef>) override {
        co_return own("discard_drafts");
    }
    ProviderTask<void> delete_messages_permanently(RemoteRef) override {
        co_return own("delete_messages_permanently");
    }

  private:
    // Const, so as_calendar() gives the same answer for the object's whole life.
    const bool read_write_;
};

// Offers all views except extras. It alone overrides fetch_flags_and_headers and
// update_event_checked, so a test can see whether the combined operation or its separate parts
// were used.
class JmapDouble final : public DoubleBase {
  public:
    model::AccountKind kind() const override { return model::AccountKind::Tarvexo; }
    // Logs by hand and succeeds, for the same reason as on the EWS double: the result cannot carry
    // a provider error.
    runtime::Task<std::optional<std::string>> server_host() override {
        log("own:server_host");
        co_return std::optional<std::string>("jmap.example");
    }
    MailProvider* as_mail() override { return this; }
    CalendarProvider* as_calendar() override { return this; }
    ContactsProvider* as_contacts() override { return this; }
    TasksProvider* as_tasks() override { return this; }
    ProviderTask<std::optional<std::string>> mailbox_identity() override {
        co_return own("mailbox_identity");
    }
    ProviderTask<MigrationPage> migration_inventory(RemoteRef,
                                                    std::optional<std::string>) override {
        co_return own("migration_inventory");
    }
    ProviderTask<MailDelta> bounded_sync(RemoteRef, std::optional<std::string>,
                                         SyncBound) override {
        co_return own("bounded_sync");
    }
    ProviderTask<FetchedWithFolders> fetch_flags_and_headers(RemoteRef,
                                                             std::vector<RemoteRef>) override {
        co_return own("fetch_flags_and_headers");
    }
    ProviderTask<std::optional<RemoteRef>> update_event_checked(RemoteRef, RemoteRef,
                                                                std::string) override {
        co_return own("update_event_checked");
    }
};

// Calendar only. as_mail() stays null although the object inherits MailProvider, and no operation
// is overridden with own().
class CalDavDouble final : public DoubleBase {
  public:
    model::AccountKind kind() const override { return model::AccountKind::CalDav; }
    CalendarProvider* as_calendar() override { return this; }
};

}  // namespace quillmere::contracts::provider::testing
