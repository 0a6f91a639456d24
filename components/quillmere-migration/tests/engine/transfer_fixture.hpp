// A run on a real journal file between two fake accounts (source account 1, destination
// account 2), with the destination reached through an interposer that lets a test bend a few
// of its answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "quillmere/migration/engine/transfer.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/migration/testing/fake_formats.hpp"
#include "quillmere/migration/testing/manual_clock.hpp"

namespace quillmere::migration::testing {

namespace cp = contracts::provider;

// Forwards everything to a FakeAccount, except the answers a test overrides. Contacts and tasks
// are the fake's own views.
class Interposer final : public cp::AccountProvider,
                         public cp::MailProvider,
                         public cp::CalendarProvider {
  public:
    explicit Interposer(std::shared_ptr<FakeAccount> inner) : inner_(std::move(inner)) {}

    // Runs as an import (of any kind) is called, before it reaches the fake.
    std::function<void()> on_import;
    // Runs as several mail imports are handed over at once, with their number.
    std::function<void(std::size_t)> on_batch;
    // Given the answers of the fake to such imports (which stored what they answer), before the
    // caller sees them.
    std::function<void(std::vector<cp::ProviderResult<cp::ImportReadBack>>&)> batch_answers;
    // When set, a mail import answers this receipt without storing anything.
    std::optional<RemoteRef> mail_import_receipt;
    // When set, a mail import answers that the destination already holds this copy.
    std::optional<RemoteRef> mail_import_existing;
    // A server that accepts a copy but files nothing.
    bool copy_files_nothing = false;
    // When set, a mail import reads its copy back as a provider's import check does (against
    // the candidates it was given, kept in `read_back_candidates`), passes that reading through
    // this and hands it to the caller.
    std::function<void(cp::DigestWithFolders&)> copy_at_import;
    std::vector<RemoteRef> read_back_candidates;
    // When set, the checked event update answers this instead of updating.
    std::optional<cp::ProviderResult<std::optional<RemoteRef>>> update_answer;
    // Checked updates answered here instead of by the fake.
    int intercepted_updates = 0;
    // Calls of find_imports, with their probes; runs as each begins.
    std::vector<std::vector<cp::ImportProbe>> searches;
    std::function<void()> on_search;
    // The search hands over each copy it found as it read it, as a provider that reads the
    // candidates whole does; the copies found, by remote id.
    bool search_reads_copies = false;
    std::vector<std::string> found;
    // Whole reads of each message (fetch_flags, fetch_flags_and_headers) by remote id, and
    // those of them made by find_imports; runs at each such read.
    std::map<std::string, int> downloads;
    std::map<std::string, int> search_downloads;
    std::function<void()> on_download;

    // Back to plain forwarding.
    void reset() {
        on_import = nullptr;
        on_batch = nullptr;
        batch_answers = nullptr;
        mail_import_receipt.reset();
        mail_import_existing.reset();
        copy_files_nothing = false;
        copy_at_import = nullptr;
        read_back_candidates.clear();
        update_answer.reset();
        intercepted_updates = 0;
        searches.clear();
        on_search = nullptr;
        search_reads_copies = false;
        found.clear();
        downloads.clear();
        search_downloads.clear();
        on_download = nullptr;
    }

    // ---- AccountProvider ----
    contracts::model::AccountKind kind() const override { return inner_->kind(); }
    ProviderTask<cp::ConnectionInfo> connect(
        contracts::support::Credentials credentials,
        contracts::support::AccountSettings settings) override {
        return inner_->connect(std::move(credentials), std::move(settings));
    }
    runtime::Task<cp::CapabilitySet> capabilities() override { return inner_->capabilities(); }
    cp::MailProvider* as_mail() override { return inner_->as_mail() ? this : nullptr; }
    cp::CalendarProvider* as_calendar() override { return inner_->as_calendar() ? this : nullptr; }
    cp::ContactsProvider* as_contacts() override { return inner_->as_contacts(); }
    cp::TasksProvider* as_tasks() override { return inner_->as_tasks(); }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

    // ---- MailProvider ----
    ProviderTask<std::vector<contracts::support::RemoteFolder>> list_folders() override {
        return inner_->list_folders();
    }
    ProviderTask<contracts::support::RemoteFolder> create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) override {
        return inner_->create_folder(std::move(parent), std::move(name));
    }
    ProviderTask<void> rename_folder(RemoteRef folder, std::string name) override {
        return inner_->rename_folder(std::move(folder), std::move(name));
    }
    ProviderTask<void> delete_folder(RemoteRef folder) override {
        return inner_->delete_folder(std::move(folder));
    }
    bool supports_snapshot_reconciliation() const override { return false; }
    ProviderTask<cp::MailDelta> sync_messages(RemoteRef folder,
                                              std::optional<std::string> checkpoint,
                                              contracts::model::SyncWindow window) override {
        return inner_->sync_messages(std::move(folder), std::move(checkpoint), window);
    }
    ProviderTask<cp::MigrationPage> migration_inventory(
        RemoteRef folder, std::optional<std::string> cursor) override {
        return inner_->migration_inventory(std::move(folder), std::move(cursor));
    }
    ProviderTask<std::vector<cp::MessageHeader>> fetch_headers(
        RemoteRef folder, std::vector<RemoteRef> messages) override {
        return inner_->fetch_headers(std::move(folder), std::move(messages));
    }
    ProviderTask<contracts::support::Bytes> fetch_raw(RemoteRef message) override {
        return inner_->fetch_raw(std::move(message));
    }
    ProviderTask<contracts::support::Bytes> fetch_partial(RemoteRef message,
                                                          std::string part) override {
        return inner_->fetch_partial(std::move(message), std::move(part));
    }
    ProviderTask<std::unique_ptr<cp::PushSubscription>> watch(cp::WatchRequest request) override {
        return inner_->watch(std::move(request));
    }
    ProviderTask<void> set_flags(std::vector<RemoteRef> messages,
                                 contracts::model::FlagsPatch patch) override {
        return inner_->set_flags(std::move(messages), patch);
    }
    ProviderTask<void> set_keywords(std::vector<RemoteRef> messages,
                                    cp::KeywordChanges changes) override {
        return inner_->set_keywords(std::move(messages), std::move(changes));
    }
    ProviderTask<void> move_messages(std::vector<RemoteRef> messages, RemoteRef target) override {
        return inner_->move_messages(std::move(messages), std::move(target));
    }
    ProviderTask<void> amend_folders(std::vector<RemoteRef> messages,
                                     cp::FolderChanges changes) override {
        return inner_->amend_folders(std::move(messages), std::move(changes));
    }
    ProviderTask<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                       RemoteRef target) override {
        if (copy_files_nothing)
            return answer<std::vector<RemoteRef>>(std::move(messages));
        return inner_->copy_messages(std::move(messages), std::move(target));
    }
    ProviderTask<void> delete_messages(std::vector<RemoteRef> messages) override {
        return inner_->delete_messages(std::move(messages));
    }
    ProviderTask<RemoteRef> save_draft(RemoteRef folder, contracts::support::Bytes draft,
                                       std::optional<RemoteRef> replaces) override {
        return inner_->save_draft(std::move(folder), std::move(draft), std::move(replaces));
    }
    ProviderTask<contracts::model::SendReceipt> send(contracts::support::Bytes message,
                                                     contracts::model::SmtpEnvelope envelope,
                                                     bool keep_copy) override {
        return inner_->send(std::move(message), std::move(envelope), keep_copy);
    }
    ProviderTask<std::vector<RemoteRef>> search(cp::SearchRequest request) override {
        return inner_->search(std::move(request));
    }
    ProviderTask<cp::FetchedMessage> fetch_flags(RemoteRef message) override {
        downloaded(message);
        return inner_->fetch_flags(std::move(message));
    }
    ProviderTask<cp::FetchedWithFolders> fetch_flags_and_headers(
        RemoteRef message, std::vector<RemoteRef> candidates) override {
        downloaded(message);
        return inner_->fetch_flags_and_headers(std::move(message), std::move(candidates));
    }
    ProviderTask<cp::ImportReceipt> import_message(RemoteRef folder,
                                                   cp::ImportRequest request) override {
        if (on_import)
            on_import();
        if (mail_import_receipt)
            return answer<cp::ImportReceipt>(cp::ImportReceipt::created(*mail_import_receipt));
        if (mail_import_existing)
            return answer<cp::ImportReceipt>(cp::ImportReceipt::existing(*mail_import_existing));
        return inner_->import_message(std::move(folder), std::move(request));
    }
    ProviderTask<cp::ImportReadBack> import_and_read_back(
        RemoteRef folder, cp::ImportRequest request, std::vector<RemoteRef> candidates) override {
        if (!copy_at_import)
            return cp::MailProvider::import_and_read_back(std::move(folder), std::move(request),
                                                          std::move(candidates));
        return import_reading_back(std::move(folder), std::move(request), std::move(candidates));
    }
    // The whole batch goes as one request, as a provider that carries several imports in one:
    // told once before it is sent.
    runtime::Task<std::vector<cp::ProviderResult<cp::ImportReadBack>>> import_batch(
        std::vector<cp::PreparedImport> imports, cp::BeforeImportSend before_send = {}) override {
        if (on_batch)
            on_batch(imports.size());
        if (before_send) {
            std::vector<std::size_t> all(imports.size());
            std::iota(all.begin(), all.end(), std::size_t{0});
            if (auto stopped = co_await before_send(std::move(all))) {
                std::vector<cp::ProviderResult<cp::ImportReadBack>> refused(
                    imports.size(), std::unexpected(*stopped));
                co_return refused;
            }
        }
        auto answers = co_await cp::MailProvider::import_batch(std::move(imports));
        if (batch_answers)
            batch_answers(answers);
        co_return answers;
    }
    // The default search, through this interposer's reads.
    ProviderTask<std::vector<std::optional<cp::FoundImport>>> find_imports(
        std::vector<cp::ImportProbe> probes) override {
        searches.push_back(probes);
        if (on_search)
            on_search();
        searching_ = true;
        auto answers = co_await cp::MailProvider::find_imports(probes);
        searching_ = false;
        for (std::size_t i = 0; answers && i < answers->size(); ++i) {
            auto& one = (*answers)[i];
            if (!one)
                continue;
            found.push_back(one->message.remote_id);
            if (!search_reads_copies)
                continue;
            // The reading the search made, not another one.
            auto copy =
                co_await inner_->fetch_digest_and_headers(one->message, probes[i].candidates);
            if (!copy)
                co_return std::unexpected(copy.error());
            one->copy = std::move(*copy);
        }
        co_return answers;
    }

    // ---- CalendarProvider ----
    ProviderTask<std::vector<cp::RemoteCalendar>> list_calendars() override {
        return inner_->list_calendars();
    }
    ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_events(
        RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) override {
        return inner_->list_events(std::move(calendar), std::move(checkpoint), range);
    }
    ProviderTask<std::string> get_event(RemoteRef event) override {
        return inner_->get_event(std::move(event));
    }
    ProviderTask<RemoteRef> save_event(RemoteRef calendar, std::string ical,
                                       std::optional<RemoteRef> existing, bool notify) override {
        return inner_->save_event(std::move(calendar), std::move(ical), std::move(existing),
                                  notify);
    }
    ProviderTask<void> delete_event(RemoteRef event, bool notify) override {
        return inner_->delete_event(std::move(event), notify);
    }
    ProviderTask<void> reply_to_invitation(RemoteRef event, cp::ParticipationStatus response,
                                           std::optional<std::string> comment) override {
        return inner_->reply_to_invitation(std::move(event), response, std::move(comment));
    }
    ProviderTask<std::vector<cp::FreeBusy>> free_busy(std::vector<std::string> participants,
                                                      cp::TimeRange range) override {
        return inner_->free_busy(std::move(participants), range);
    }
    ProviderTask<std::string> export_event(RemoteRef event) override {
        return inner_->export_event(std::move(event));
    }
    ProviderTask<cp::ImportReceipt> import_event(RemoteRef calendar, std::string ical,
                                                 std::string uid) override {
        if (on_import)
            on_import();
        return inner_->import_event(std::move(calendar), std::move(ical), std::move(uid));
    }
    ProviderTask<std::optional<RemoteRef>> update_event_checked(RemoteRef calendar, RemoteRef event,
                                                                std::string ical) override {
        if (update_answer) {
            ++intercepted_updates;
            return answer<std::optional<RemoteRef>>(*update_answer);
        }
        return inner_->update_event_checked(std::move(calendar), std::move(event), std::move(ical));
    }

  private:
    void downloaded(const RemoteRef& message) {
        ++downloads[message.remote_id];
        if (searching_)
            ++search_downloads[message.remote_id];
        if (on_download)
            on_download();
    }

    template <class T>
    static ProviderTask<T> answer(cp::ProviderResult<T> result) {
        co_return result;
    }

    ProviderTask<cp::ImportReadBack> import_reading_back(RemoteRef folder,
                                                         cp::ImportRequest request,
                                                         std::vector<RemoteRef> candidates) {
        read_back_candidates = candidates;
        auto receipt = co_await import_message(std::move(folder), std::move(request));
        if (!receipt)
            co_return std::unexpected(receipt.error());
        auto copy =
            co_await inner_->fetch_digest_and_headers(receipt->remote(), std::move(candidates));
        if (!copy)
            co_return std::unexpected(copy.error());
        copy_at_import(*copy);
        co_return cp::ImportReadBack{std::move(*receipt), std::move(*copy)};
    }

    std::shared_ptr<FakeAccount> inner_;
    bool searching_ = false;
};

inline contracts::model::MessageMeta message_meta(std::vector<std::string> keywords = {"$Work"}) {
    using namespace std::chrono;
    contracts::model::MessageMeta meta;
    meta.received_at = sys_seconds(seconds(1'700'000'000)) + milliseconds(250);
    meta.flags.seen = true;
    meta.keywords = std::move(keywords);
    return meta;
}

inline constexpr std::string_view kMime =
    "Subject: Quarterly report\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
    "--b\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nAAAA\r\n"
    "--b\r\nContent-Disposition: attachment; filename=b.pdf\r\n\r\nBBBB\r\n--b--\r\n";

inline std::string event_text(std::string_view uid, std::string_view summary = "Planning") {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:{}\r\nEND:VEVENT\r\nEND:"
        "VCALENDAR\r\n",
        uid, summary);
}
inline std::string card_text(std::string_view uid, std::string_view tel = "+31 20 555 0101") {
    return fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:Ada\r\nTEL:{}\r\nEND:VCARD\r\n",
                       uid, tel);
}
inline std::string task_text(std::string_view uid) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:{}\r\nSUMMARY:File "
        "taxes\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        uid);
}

class TransferTest : public JournalTest {
  protected:
    using DataKind = model::DataKind;

    void SetUp() override {
        JournalTest::SetUp();
        context_.emplace(engine::EngineContext{journal(), source_, interposer_,
                                               std::make_shared<FakeFormats>(), clock_});
    }

    TransferTest() {
        source_->add_folder("INBOX", "Inbox");
        source_->add_folder("Work", "Work");
        dest_->add_folder("dst-inbox", "Inbox");
        dest_->add_folder("dst-work", "Work");
        dest_->add_calendar("dst-cal", "Calendar");
        dest_->add_address_book("dst-book", "Contacts");
        dest_->add_task_list("dst-tasks", "Tasks");
    }

    // Mail collections for the source folders INBOX and Work, and one calendar, address book and
    // task list collection, each with the destination named here.
    static model::Collection inbox() { return mail("INBOX", ref(2, "dst-inbox")); }
    static model::Collection work() { return mail("Work", ref(2, "dst-work")); }
    static model::Collection of_kind(DataKind kind, std::optional<model::RemoteRef> target = {}) {
        switch (kind) {
            case DataKind::Calendar:
                return collection(kind, "cal", "Calendar", target.value_or(ref(2, "dst-cal")));
            case DataKind::Contacts:
                return collection(kind, "book", "Contacts", target.value_or(ref(2, "dst-book")));
            case DataKind::Tasks:
                return collection(kind, "list", "Tasks", target.value_or(ref(2, "dst-tasks")));
            case DataKind::Mail:
                break;
        }
        return target ? mail("INBOX", *target) : inbox();
    }

    // The listing stored by the test, and the rounds after it ended: only the copy is left.
    void listing_done() {
        ok(journal().complete_inventory(run_));
        journal::RoundsRecord ended;
        ended.ended = true;
        ok(journal().store_rounds(run_, ended));
    }

    // A running run with these collections.
    void start(std::vector<model::Collection> collections) {
        plan_ = plan(std::move(collections));
        run_ = create(*plan_);
    }
    // Stores one inventory entry in `collection`.
    void list(const model::Collection& c, journal::InventoryItem item) {
        ok(journal().store_inventory_page(run_, c.key, c.name, {std::move(item)}, std::nullopt));
    }
    // A message in the source folders named, listed in the first collection given (the others
    // hold it too); answers its item key.
    std::string list_message(std::vector<model::Collection> collections,
                             std::string raw = std::string(kMime),
                             contracts::model::MessageMeta meta = message_meta()) {
        std::vector<std::string> folders;
        for (const auto& c : collections)
            folders.push_back(c.remote.remote_id);
        auto id = source_->add_message(folders, std::move(raw), std::move(meta));
        for (const auto& c : collections)
            list(c, entry(DataKind::Mail, id));
        return "mail:" + id;
    }
    // An event, contact or task entry with its staged text, in the run's collection of its kind.
    std::string list_resource(const model::Collection& c, std::string remote_id, std::string text,
                              std::optional<std::string> uid) {
        list(c, entry(c.kind, remote_id, std::move(text), std::move(uid)));
        return c.key + "::" + std::string(model::data_kind_text(c.kind)) + ":" + remote_id;
    }

    ItemRecord pending() {
        auto item = ok(journal().next_pending_item(run_));
        if (!item)
            throw std::runtime_error("no pending item");
        return std::move(*item);
    }
    std::expected<void, JournalError> transfer(ItemRecord item) {
        return await(engine::transfer_item(*context_, run_, *plan_, std::move(item)));
    }
    std::expected<void, JournalError> transfer_next() { return transfer(pending()); }
    // Transfers every pending item once; each must succeed.
    void transfer_all() {
        while (auto item = ok(journal().next_pending_item(run_))) {
            auto key = item->key;
            auto result = transfer(std::move(*item));
            ASSERT_TRUE(result.has_value()) << key << ": " << result.error().fmt();
        }
    }
    // The display text of the next attempt's failure, or "<succeeded>".
    std::string attempt() {
        auto result = transfer_next();
        return result ? "<succeeded>" : result.error().fmt();
    }

    // A column of the run's item row, as SQLite's quote() text.
    std::string column(const std::string& key, const std::string& name) const {
        return quoted("SELECT " + name + " FROM items WHERE run=" + run_ + " AND key='" + key +
                      "'");
    }
    std::string state(const std::string& key) const { return column(key, "state"); }
    std::string target(const std::string& key) const { return column(key, "target"); }
    static std::string receipt_json(std::string_view remote_id,
                                    std::optional<std::string> rev = {}) {
        return fmt::format(R"('{{"account_id":"2","remote_id":"{}","remote_rev":{}}}')", remote_id,
                           rev ? "\"" + *rev + "\"" : "null");
    }
    void set_run_state(std::string_view state) {
        exec(fmt::format("UPDATE runs SET state='{}' WHERE id={}", state, run_));
    }

    std::shared_ptr<FakeAccount> source_ = std::make_shared<FakeAccount>(local_id(1));
    std::shared_ptr<FakeAccount> dest_ = std::make_shared<FakeAccount>(local_id(2));
    std::shared_ptr<Interposer> interposer_ = std::make_shared<Interposer>(dest_);
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::optional<engine::EngineContext> context_;
    std::optional<model::Plan> plan_;
    std::string run_;
};

}  // namespace quillmere::migration::testing
