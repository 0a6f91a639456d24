/*
 * Plays a mail account as one object that is both the account and its mail view. A logged
 * operation first goes through `log`, which runs `before_call` and then appends to `calls`; next
 * it records its arguments where a typed log exists, and last it takes its answer from a field, a
 * queue, a map or a callback. Because the answer is looked up last, `before_call` can still script
 * the reply to the call in progress. An operation left unscripted gives an empty success or an
 * error, depending on the operation.
 */
#pragma once

// A mail provider whose answers the test scripts: folder listings, per-folder deltas, the
// account-wide and per-folder reconciliation answers and message reads. Every call is logged;
// `before_call` runs first, so a test can change the store or read the status mid-run.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::sync::testing {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::support::Bytes;
using contracts::support::RemoteFolder;

// Inheriting both interfaces lets `as_mail` hand out this same object, so the account and its mail
// view share one script and one log. The returned pointer owns nothing; the provider has to
// outlive whoever holds it.
class ScriptedMail final : public cp::AccountProvider, public cp::MailProvider {
  public:
    struct SyncCall {
        std::string folder;
        // Absent when the caller passed no checkpoint, which is distinct from an empty string.
        std::optional<std::string> token;
        contracts::model::SyncWindow window;
    };
    struct PageCall {
        std::string folder;
        // The checkpoint argument, kept here because the text in `calls` shows only the folder and
        // the cursor.
        std::optional<std::string> token;
        std::optional<std::string> cursor;
    };
    // Answers one page of a folder's delta; unset, the interface's default pages sync_messages.
    using Pager = std::function<cp::ProviderResult<cp::MailDeltaPage>(const PageCall&)>;

    explicit ScriptedMail(LocalId account, contracts::model::AccountKind kind)
        : account_(account), kind_(kind) {}

    // Builds a reference within this account and without a revision, which is enough for the
    // lookups here: they go by `remote_id` alone.
    RemoteRef ref(std::string id) const { return RemoteRef{account_, std::move(id), {}}; }

    // ---- script ----
    cp::CapabilitySet caps{};
    // Awaited inside every capabilities call, when set.
    std::function<runtime::Task<void>()> capabilities_gate;
    // Unset, `transfer_counter` reports no value rather than zero. Reading it leaves no log entry
    // and does not run `before_call`.
    std::function<std::optional<std::uint64_t>()> counter;
    // Answers watch; refused as not scripted when unset.
    std::function<cp::ProviderResult<std::unique_ptr<cp::PushSubscription>>()> watcher;
    std::vector<RemoteFolder> folders;
    // Answers per folder remote id, one per call; an empty queue answers an empty delta.
    std::map<std::string, std::deque<cp::ProviderResult<cp::MailDelta>>> deltas;
    // Setting it bypasses `deltas` and `sync_calls` for paged reads: the pages are answered from
    // here and recorded in `page_calls`.
    Pager pager;
    bool snapshot = true;
    std::function<cp::ProviderResult<cp::InboxPreview>()> preview;
    // Three outcomes can be scripted: an error, a success without an answer and a success with
    // one. Unset, the result is a success without an answer, not a refusal.
    std::function<cp::ProviderResult<std::optional<cp::ReconcileAnswer>>(
        const cp::ReconcileRequest&)>
        reconcile;
    // Returns a plain vector, so it decides which headers come back but cannot return a provider
    // error. Unset, the fetch succeeds with no headers.
    std::function<std::vector<cp::MessageHeader>(const RemoteRef&, const std::vector<RemoteRef>&)>
        headers;
    // Message reads: absent ids are NotFound.
    std::map<std::string, cp::ProviderResult<Bytes>> raw;
    // Receives the full log text, for example `fetch_raw 42`, not just the operation name, so
    // match by prefix where an operation logs an id.
    std::function<void(std::string_view operation)> before_call;
    // Outbound answers; unset ones refuse as not scripted.
    std::function<cp::ProviderResult<void>(const std::vector<RemoteRef>&,
                                           const contracts::model::FlagsPatch&)>
        on_set_flags;
    // Serves both `delete_messages_permanently` and `discard_drafts`; the log text tells which one
    // ran.
    std::function<cp::ProviderResult<void>(const RemoteRef&)> on_delete_permanently;
    // Shared by renaming, both folder deletions and emptying the trash. It gets only the folder,
    // so a test that must tell these apart has to look at the log text.
    std::function<cp::ProviderResult<void>(const RemoteRef&)> on_folder_action;
    std::function<cp::ProviderResult<RemoteRef>(const RemoteRef&, const Bytes&,
                                                const std::optional<RemoteRef>&)>
        on_save_draft;
    std::function<cp::ProviderResult<contracts::model::SendReceipt>(
        const Bytes&, const contracts::model::SmtpEnvelope&, bool)>
        on_send;

    // ---- log ----
    std::vector<std::string> calls;
    // Filled by `sync_messages`, so also when the interface's default paging calls it;
    // `page_calls` stays empty in that case.
    std::vector<SyncCall> sync_calls;
    std::vector<PageCall> page_calls;
    std::vector<cp::ReconcileRequest> reconcile_calls;
    std::vector<std::pair<std::string, std::vector<std::string>>> header_calls;
    std::vector<std::uint32_t> preview_limits;

    // Matches by prefix, so `sync_messages` also counts `sync_messages_page` entries, and
    // `delete_folder` also counts `delete_folder_permanently`. End the prefix with a space, as in
    // `sync_messages `, to count one of them alone. An empty prefix counts the whole log.
    std::size_t call_count_of(std::string_view prefix) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            calls, [&](const std::string& c) { return c.starts_with(prefix); }));
    }

    // ---- AccountProvider ----
    contracts::model::AccountKind kind() const override { return kind_; }
    // Succeeds whatever credentials and settings it gets, and leaves no log entry.
    cp::ProviderTask<cp::ConnectionInfo> connect(contracts::support::Credentials,
                                                 contracts::support::AccountSettings) override {
        co_return cp::ConnectionInfo{};
    }
    runtime::Task<cp::CapabilitySet> capabilities() override {
        log("capabilities");
        // The call is already logged while the gate holds it. `caps` is read only after the gate
        // opens, so a change made in the meantime is what the caller gets.
        if (capabilities_gate)
            co_await capabilities_gate();
        co_return caps;
    }
    std::optional<std::uint64_t> transfer_counter() const override {
        return counter ? counter() : std::nullopt;
    }
    // Clearing `mail_view` turns this into an account without mail, while the script and the log
    // stay as they are.
    cp::MailProvider* as_mail() override { return mail_view ? this : nullptr; }
    cp::CalendarProvider* as_calendar() override { return nullptr; }
    cp::ContactsProvider* as_contacts() override { return nullptr; }
    cp::TasksProvider* as_tasks() override { return nullptr; }
    cp::ExtrasProvider* as_extras() override { return nullptr; }
    bool mail_view = true;

    // ---- MailProvider ----
    cp::ProviderTask<std::vector<RemoteFolder>> list_folders() override {
        log("list_folders");
        co_return folders;
    }
    bool supports_snapshot_reconciliation() const override { return snapshot; }
    cp::ProviderTask<cp::InboxPreview> recent_inbox_preview(
        cp::InboxPreviewRequest request) override {
        log("recent_inbox_preview");
        // Recorded before the check below, so the requested limit can be verified even when the
        // preview is refused.
        preview_limits.push_back(request.limit);
        if (!preview)
            co_return std::unexpected(cp::ProviderError::unsupported("Recent Inbox preview"));
        co_return preview();
    }
    cp::ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                                  std::optional<std::string> checkpoint,
                                                  contracts::model::SyncWindow window) override {
        log("sync_messages " + folder.remote_id);
        // `checkpoint` is copied rather than moved, as the answer for an empty queue still needs
        // it.
        sync_calls.push_back({folder.remote_id, checkpoint, window});
        // Indexing the map creates an empty queue for a folder the test did not mention, so
        // unscripted folders need no separate branch.
        auto& queue = deltas[folder.remote_id];
        // Echoes the caller's position: with token "7" the empty delta carries checkpoint "7", and
        // without a token it carries "0".
        if (queue.empty())
            co_return cp::MailDelta{.checkpoint = checkpoint.value_or("0")};
        // Move the answer out before `pop_front` destroys the element. It serves this one call,
        // and a queued error becomes the failure of the call.
        auto answer = std::move(queue.front());
        queue.pop_front();
        co_return answer;
    }
    cp::ProviderTask<cp::MailDeltaPage> sync_messages_page(
        RemoteRef folder, std::optional<std::string> checkpoint,
        contracts::model::SyncWindow window, std::optional<std::string> cursor) override {
        if (!pager) {
            // The qualified name picks the interface's own version; an unqualified call would land
            // here again and recurse without end. This level logs nothing itself.
            auto page = co_await MailProvider::sync_messages_page(
                std::move(folder), std::move(checkpoint), window, std::move(cursor));
            co_return page;
        }
        // A missing cursor is written as `-`: folder `inbox` logs `sync_messages_page inbox -`
        // without a cursor and `sync_messages_page inbox c1` with cursor "c1".
        log("sync_messages_page " + folder.remote_id + " " + cursor.value_or("-"));
        PageCall call{.folder = folder.remote_id, .token = checkpoint, .cursor = cursor};
        // Recorded before the pager runs, so in a single run the pager can read
        // `page_calls.size()` as the number of the current call, starting at 1.
        page_calls.push_back(call);
        co_return pager(call);
    }
    cp::ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override {
        log("fetch_headers " + folder.remote_id);
        std::vector<std::string> ids;
        for (const auto& m : messages)
            ids.push_back(m.remote_id);
        // Keeps the ids in the order they were asked for, also when `headers` is unset.
        header_calls.emplace_back(folder.remote_id, ids);
        if (!headers)
            co_return std::vector<cp::MessageHeader>{};
        co_return headers(folder, messages);
    }
    cp::ProviderTask<std::optional<cp::ReconcileAnswer>> reconcile_messages(
        cp::ReconcileRequest request) override {
        log("reconcile_messages");
        reconcile_calls.push_back(request);
        if (!reconcile)
            co_return std::optional<cp::ReconcileAnswer>{};
        co_return reconcile(request);
    }
    cp::ProviderTask<Bytes> fetch_raw(RemoteRef message) override {
        log("fetch_raw " + message.remote_id);
        // The entry is copied and stays in the map, so reading a message again gives the same
        // answer, unlike the queues in `deltas`. An entry may also hold an error.
        auto found = raw.find(message.remote_id);
        if (found == raw.end())
            co_return std::unexpected(cp::ProviderError::not_found());
        co_return found->second;
    }

    // Not used by synchronization.
    cp::ProviderTask<RemoteFolder> create_folder(std::optional<RemoteRef>, std::string) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> rename_folder(RemoteRef folder, std::string name) override {
        // The new name shows up only in the log; `on_folder_action` does not receive it.
        log("rename_folder " + folder.remote_id + " " + name);
        if (on_folder_action)
            co_return on_folder_action(folder);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> delete_folder(RemoteRef folder) override {
        log("delete_folder " + folder.remote_id);
        if (on_folder_action)
            co_return on_folder_action(folder);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> delete_folder_permanently(RemoteRef folder) override {
        log("delete_folder_permanently " + folder.remote_id);
        if (on_folder_action)
            co_return on_folder_action(folder);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> empty_trash_recursively(RemoteRef folder) override {
        log("empty_trash_recursively " + folder.remote_id);
        if (on_folder_action)
            co_return on_folder_action(folder);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> delete_messages_permanently(RemoteRef message) override {
        log("delete_messages_permanently " + message.remote_id);
        if (on_delete_permanently)
            co_return on_delete_permanently(message);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> discard_drafts(std::vector<RemoteRef> drafts) override {
        log("discard_drafts");
        // The callback runs once per call and gets the first draft only, however many are passed,
        // so the list must hold at least one.
        if (on_delete_permanently)
            co_return on_delete_permanently(drafts.front());
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<Bytes> fetch_partial(RemoteRef, std::string) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest) override {
        log("watch");
        if (!watcher)
            co_return std::unexpected(unused());
        // Ownership passes to the caller through the `unique_ptr`, so the callback has to supply a
        // separate subscription for each watch.
        co_return watcher();
    }
    cp::ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                     contracts::model::FlagsPatch patch) override {
        log("set_flags");
        if (on_set_flags)
            co_return on_set_flags(messages, patch);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> set_keywords(std::vector<RemoteRef>, cp::KeywordChanges) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> move_messages(std::vector<RemoteRef>, RemoteRef) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef>,
                                                           RemoteRef) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<void> delete_messages(std::vector<RemoteRef>) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<RemoteRef> save_draft(RemoteRef folder, Bytes draft,
                                           std::optional<RemoteRef> replaces) override {
        log("save_draft");
        if (on_save_draft)
            co_return on_save_draft(folder, draft, replaces);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<RemoteRef> save_draft_maybe_stored(
        RemoteRef folder, Bytes draft, std::optional<RemoteRef> replaces) override {
        // Differs from `save_draft` in its log text alone, so `on_save_draft` cannot tell the two
        // apart. Counting the prefix `save_draft` takes in both.
        log("save_draft_maybe_stored");
        if (on_save_draft)
            co_return on_save_draft(folder, draft, replaces);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<contracts::model::SendReceipt> send(Bytes message,
                                                         contracts::model::SmtpEnvelope envelope,
                                                         bool keep_copy) override {
        log("send");
        if (on_send)
            co_return on_send(message, envelope, keep_copy);
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef) override {
        co_return std::unexpected(unused());
    }
    cp::ProviderTask<cp::ImportReceipt> import_message(RemoteRef, cp::ImportRequest) override {
        co_return std::unexpected(unused());
    }

  private:
    // Refusal for an operation without a script. Operations that return it without calling `log`,
    // such as `move_messages`, leave no trace in `calls` and do not run `before_call`.
    static cp::ProviderError unused() { return cp::ProviderError::unsupported("Not scripted"); }
    void log(std::string call) {
        // Has to stay outside the lock: a callback that makes another logged call on this provider
        // would otherwise lock `log_mutex_` twice on one thread. Running first also means the
        // callback does not find its own call in `calls` yet.
        if (before_call)
            before_call(call);
        // Cycles of several accounts may share one provider and log from pool threads.
        std::lock_guard guard(log_mutex_);
        calls.push_back(std::move(call));
    }

    // Guards the append to `calls`. Holding a mutex also makes the class neither copyable nor
    // movable, so tests share it by reference or pointer.
    std::mutex log_mutex_;
    LocalId account_;
    contracts::model::AccountKind kind_;
};

}  // namespace quillmere::sync::testing
