/*
 * Runs single transfer steps against a temporary store while the calendars, the clock and sudden
 * stops are scripted by the test. A test writes events with add_event, groups them into a job with
 * add_job and calls step, which reads the job row and builds a context afresh each time, so a
 * repeated step meets what the earlier one stored. The destination fake is handed to the step
 * directly and is also what the context's session lookup answers while it counts as connected.
 * Afterwards the fakes' resources and call lists can be compared with the plan and job state in
 * the store.
 */
#pragma once

// A store with Local Folders, a source and a destination account, calendar transfer jobs
// written as the store keeps them, scripted calendar providers and a clock that never waits.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/core/calendar_transfers/transfer.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/event_transfers.hpp"
#include "quillmere/store/events.hpp"
#include "quillmere/store/sql.hpp"
#include "tasks/temp_store.hpp"

namespace quillmere::core::testing {

namespace ct = calendar_transfers;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::provider::ImportReceipt;
using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using contracts::provider::ProviderTask;

// value() throws when from_row_id refuses the number, so pass real row ids only.
inline LocalId lid(std::int64_t v) {
    return LocalId::from_row_id(v).value();
}

// One calendar's resources by remote id, with the faults a scenario scripts.
class FakeCalendar final : public contracts::provider::AccountProvider,
                           public contracts::provider::CalendarProvider {
  public:
    // The account id goes into every reference built by ref(), so it has to be the account's row
    // id in the store. The prefix starts the remote id of each imported resource.
    FakeCalendar(AccountKind kind, std::int64_t account_id, std::string prefix)
        : kind_(kind), account_id_(account_id), prefix_(std::move(prefix)) {}

    struct Resource {
        std::string text;
        int revision = 1;
    };

    // Scripting; set before the run.
    // Rewrites the text on import (a destination that loses something).
    std::function<std::string(std::string)> on_import;
    // Rewrites a save (a repair that is lost again).
    std::function<std::string(std::string)> on_save;
    // Rewrites every export (a server that serialises afresh).
    std::function<std::string(std::string)> on_export;
    // Called after each export of a resource, with the number of exports so far.
    std::function<void(FakeCalendar&, const std::string&, int)> after_export;
    // Answered by the next import instead of the new resource's reference.
    std::optional<RemoteRef> import_answer;
    // Failures of the next calls, by operation name ("import", "export", "save", "delete").
    std::map<std::string, std::deque<ProviderError>> failures;
    // Receipts carry no revision.
    bool without_revisions = false;

    // Open to tests without the lock, so read it directly only while no provider call is running.
    std::map<std::string, Resource> resources;
    // Names in order of arrival. A call is entered before its scripted failure is looked up, so
    // failed calls are listed too.
    std::vector<std::string> calls;
    // Counts only exports that found their resource; a failed one appears in `calls` but not here.
    int exports = 0;

    // Replaces a resource of the same id and sets its revision back to 1. It takes the mutex, so
    // after_export may call it, but on_import and on_save may not: they run with the mutex held.
    void put(const std::string& id, std::string text) {
        std::lock_guard guard(mutex_);
        resources[id] = Resource{std::move(text), 1};
    }
    std::size_t count(std::string_view call) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }

    AccountKind kind() const override { return kind_; }
    ProviderTask<contracts::provider::ConnectionInfo> connect(
        contracts::support::Credentials, contracts::support::AccountSettings) override {
        co_return contracts::provider::ConnectionInfo{};
    }
    runtime::Task<contracts::provider::CapabilitySet> capabilities() override {
        co_return contracts::provider::CapabilitySet{};
    }
    contracts::provider::MailProvider* as_mail() override { return nullptr; }
    contracts::provider::CalendarProvider* as_calendar() override { return this; }
    contracts::provider::ContactsProvider* as_contacts() override { return nullptr; }
    contracts::provider::TasksProvider* as_tasks() override { return nullptr; }
    contracts::provider::ExtrasProvider* as_extras() override { return nullptr; }

    ProviderTask<std::vector<contracts::provider::RemoteCalendar>> list_calendars() override {
        co_return std::unexpected(ProviderError::unsupported("listing"));
    }
    ProviderTask<contracts::provider::ItemChanges<contracts::provider::RemoteEvent>> list_events(
        RemoteRef, std::optional<std::string>, contracts::provider::TimeRange) override {
        co_return std::unexpected(ProviderError::unsupported("listing"));
    }
    // Goes through export_event, so it is recorded as "export", uses up "export" failures and runs
    // the same hooks.
    ProviderTask<std::string> get_event(RemoteRef event) override {
        co_return co_await export_event(std::move(event));
    }
    ProviderTask<void> reply_to_invitation(RemoteRef, contracts::provider::ParticipationStatus,
                                           std::optional<std::string>) override {
        co_return std::unexpected(ProviderError::unsupported("replies"));
    }
    ProviderTask<std::vector<contracts::provider::FreeBusy>> free_busy(
        std::vector<std::string>, contracts::provider::TimeRange) override {
        co_return std::unexpected(ProviderError::unsupported("free/busy"));
    }

    ProviderTask<std::string> export_event(RemoteRef event) override {
        // A unique_lock, because the lock has to be given up before the hooks run.
        std::unique_lock guard(mutex_);
        calls.push_back("export");
        if (auto f = fail("export"))
            co_return std::unexpected(*f);
        auto found = resources.find(event.remote_id);
        if (found == resources.end())
            co_return std::unexpected(ProviderError::not_found());
        std::string text = found->second.text;
        // Numbered under the lock and across the whole calendar, not per resource: exporting a and
        // then b gives 1 and 2.
        const int n = ++exports;
        // The hooks run unlocked. An after_export that calls put() would otherwise wait for ever
        // on a mutex its own thread holds.
        guard.unlock();
        if (on_export)
            text = on_export(text);
        // The answer was copied above, so a change made here at n = 1 is missing from this export
        // and first shows in export 2.
        if (after_export)
            after_export(*this, event.remote_id, n);
        co_return text;
    }

    // The order decides the answer: a scripted failure first, then import_answer, then an event
    // with the same UID, and only then a new resource. The calendar reference is ignored because
    // the fake stands for a single calendar.
    ProviderTask<ImportReceipt> import_event(RemoteRef, std::string ical,
                                             std::string uid) override {
        std::lock_guard guard(mutex_);
        calls.push_back("import");
        if (auto f = fail("import"))
            co_return std::unexpected(*f);
        // The exchange empties the field, so it serves one import. Nothing is added to
        // `resources`, and the reference may therefore name an event that this calendar does not
        // hold.
        if (import_answer)
            co_return ImportReceipt::created(*std::exchange(import_answer, std::nullopt));
        // The calendar already holds an event of that UID: it is answered, nothing written.
        for (const auto& [id, resource] : resources)
            if (resource.text.find("UID:" + uid + "\r\n") != std::string::npos)
                co_return ImportReceipt::existing(ref(id, resource.revision));
        // With the prefix "/dest/cal/" and one resource held, the new id is "/dest/cal/2.ics".
        const std::string id = fmt::format("{}{}.ics", prefix_, resources.size() + 1);
        // The receipt looks the same whether or not on_import changed the text, so a loss can only
        // be noticed by exporting the event again.
        resources[id] = Resource{on_import ? on_import(std::move(ical)) : std::move(ical), 1};
        co_return ImportReceipt::created(ref(id, 1));
    }

    // Only replaces: without a reference, or with an id that is not held, it answers not_found and
    // creates nothing. The revision inside `existing` is not compared, so an outdated one is
    // accepted as well.
    ProviderTask<RemoteRef> save_event(RemoteRef, std::string ical,
                                       std::optional<RemoteRef> existing, bool) override {
        std::lock_guard guard(mutex_);
        calls.push_back("save");
        if (auto f = fail("save"))
            co_return std::unexpected(*f);
        if (!existing || !resources.contains(existing->remote_id))
            co_return std::unexpected(ProviderError::not_found());
        auto& resource = resources[existing->remote_id];
        resource.text = on_save ? on_save(std::move(ical)) : std::move(ical);
        // The first save after an import moves the reference from "e1" to "e2", which lets a
        // caller tell the two texts apart.
        ++resource.revision;
        co_return ref(existing->remote_id, resource.revision);
    }

    ProviderTask<void> delete_event(RemoteRef event, bool) override {
        std::lock_guard guard(mutex_);
        calls.push_back("delete");
        if (auto f = fail("delete"))
            co_return std::unexpected(*f);
        // Deleting the same event a second time ends in not_found, not in success.
        if (resources.erase(event.remote_id) == 0)
            co_return std::unexpected(ProviderError::not_found());
        co_return ProviderResult<void>{};
    }

  private:
    // Call with mutex_ held. Errors are used up in the order they were queued: two under "save"
    // fail the next two saves and let the third through. Indexing the map adds an empty queue for
    // a name not scripted, which counts as no failure.
    std::optional<ProviderError> fail(const std::string& operation) {
        auto& queue = failures[operation];
        if (queue.empty())
            return std::nullopt;
        auto error = queue.front();
        queue.pop_front();
        return error;
    }
    // Under without_revisions the revision stays absent, which differs from an empty string.
    RemoteRef ref(const std::string& id, int revision) const {
        std::optional<std::string> rev;
        if (!without_revisions)
            rev = fmt::format("e{}", revision);
        return RemoteRef{lid(account_id_), id, rev};
    }

    AccountKind kind_;
    std::int64_t account_id_;
    std::string prefix_;
    mutable std::mutex mutex_;
};

// A clock whose waits end at once, moving its time to their deadline; `on_wait` sees each.
class InstantClock final : public oauth::MonotonicClock {
  public:
    oauth::TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    // Never suspends, so code that waits between attempts runs straight through while its waits
    // can still be checked in waited().
    runtime::Task<void> wait_until(oauth::TimePoint deadline) override {
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            // At 1000 h, a deadline 250 ms ahead records 250 ms and moves the clock there. A
            // deadline already past records 0 and leaves the clock alone, so time never runs
            // backwards.
            waited_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline, now_) - now_));
            now_ = std::max(deadline, now_);
            // Copied under the lock and called after it is released, so the hook may itself call
            // now() or waited().
            hook = on_wait;
        }
        if (hook)
            hook();
        co_return;
    }
    std::vector<std::chrono::milliseconds> waited() const {
        std::lock_guard guard(mutex_);
        return waited_;
    }
    std::function<void()> on_wait;

  private:
    mutable std::mutex mutex_;
    // Starts well above zero, so taking up to 1000 hours from now() does not give a negative time.
    oauth::TimePoint now_ = oauth::TimePoint{} + std::chrono::hours(1000);
    std::vector<std::chrono::milliseconds> waited_;
};

// Stops the step at the n-th write it is told of (an external write or a store write),
// as if the process ended there.
struct Killed {};
// Both kinds of write share one count, starting at 1. With `at` 0 it never throws, and seen() then
// tells how many stopping points a step has, so a test can try each in turn.
class KillProbe final : public ct::TransferProbe {
  public:
    explicit KillProbe(int at) : at_(at) {}
    void wrote() override { tick(); }
    void side_effect() override { tick(); }
    int seen() const { return seen_; }

  private:
    void tick() {
        // The count has passed at_ once this throws, so a probe fires a single time. Killed does
        // not derive from std::exception, so a handler for that type does not swallow it.
        if (++seen_ == at_)
            throw Killed{};
    }
    int at_;
    int seen_ = 0;
};

// `extra` goes in just before END:VEVENT and must consist of whole lines, each ending in \r\n. The
// UID line has exactly the form that import_event searches for.
inline std::string ics(std::string_view uid, std::string_view summary,
                       std::string_view extra = "") {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//EN\r\nBEGIN:VEVENT\r\n"
        "UID:{}\r\nDTSTAMP:20240401T080000Z\r\nDTSTART:20240610T090000Z\r\n"
        "DTEND:20240610T100000Z\r\nSUMMARY:{}\r\n{}END:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, summary, extra);
}

class CalendarTransferFixture : public ::testing::Test {
  public:
    void SetUp() override {
        // Comes first because store() dereferences the optional; a failed ASSERT leaves SetUp
        // here.
        ASSERT_TRUE(temp_.store.has_value());
        auto local = store::accounts::ensure_local_account(store(), {});
        ASSERT_TRUE(local.has_value());
        local_ = *local;
        local_calendar_ = number(fmt::format(
            "SELECT id FROM calendars WHERE account_id={} ORDER BY id LIMIT 1", local_));
        // The accounts come before their calendars and fakes, since both need the new row id.
        source_account_ = account(AccountKind::CalDav, "source@example.org");
        source_calendar_ = calendar(source_account_, "/src/cal/");
        destination_ = account(AccountKind::CalDav, "me@example.org");
        destination_calendar_ = calendar(destination_, "/dest/cal/");
        source_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::CalDav, source_account_, "/src/cal/");
        destination_fake_ =
            std::make_shared<FakeCalendar>(AccountKind::CalDav, destination_, "/dest/cal/");
    }

    const store::Store& store() const { return *temp_.store; }

    // A failed ASSERT returns from this helper only; the test is marked as failed but carries on.
    // The writer is given back on return.
    void sql(std::string_view text) {
        auto w = store().writer();
        ASSERT_TRUE(w.has_value());
        auto r = w->connection().exec(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    }
    template <class T>
    T value(std::string_view text) {
        // A query without a result fails the test but yields an empty T, so the caller keeps
        // running with 0 or "".
        auto r = store().reader();
        auto v = r->connection().query_one<T>(text);
        EXPECT_TRUE(v.has_value()) << text;
        return v ? std::move(*v) : T{};
    }
    std::int64_t number(std::string_view text) { return value<std::int64_t>(text); }

    std::int64_t account(AccountKind kind, std::string email) {
        store::accounts::AccountSettings s;
        s.kind = kind;
        s.email = std::move(email);
        s.display_name = "Account";
        s.colour = "#336699";
        auto a = store::accounts::create_account(store(), s, std::nullopt);
        EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().debug_text());
        return a ? a->id.value() : 0;
    }
    std::int64_t calendar(std::int64_t account_id, std::string_view remote_id) {
        // The values are pasted into the SQL text, so remote_id must not contain a single quote.
        sql(
            fmt::format("INSERT INTO calendars(account_id,name,colour,remote_id,can_write) "
                        "VALUES({},'Werk','#123456','{}',1)",
                        account_id, remote_id));
        return number("SELECT max(id) FROM calendars");
    }

    // A stored appointment of `calendar_id` holding `text` as its body.
    std::int64_t add_event(std::int64_t calendar_id, std::string_view uid, const std::string& text,
                           std::optional<std::string> remote_id = std::nullopt) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto blob = store::blobs::write_blob(store(), {bytes, text.size()});
        EXPECT_TRUE(blob.has_value());
        // Ids are handed out here and not by the database: the first event of a test is 1, the
        // second 2.
        const std::int64_t id = ++last_event_;
        // The hash is written as an SQL blob literal, two digits a byte, so the bytes 0a ff become
        // x'0aff'.
        std::string hex;
        for (auto b : *blob)
            hex += fmt::format("{:02x}", b);
        // Without a remote_id the row's own id is used as text, so event 3 gets '3'.
        sql(
            fmt::format("INSERT INTO events(id,calendar_id,uid,remote_id,ical_blob_hash,start_utc,"
                        "end_utc) VALUES({},{},'{}','{}',x'{}',0,60)",
                        id, calendar_id, uid, remote_id.value_or(std::to_string(id)), hex));
        return id;
    }

    // A job of `kind` over the stored events, all staged, from `source` to the destination.
    std::int64_t add_job(std::string_view kind, std::int64_t source, std::vector<std::int64_t> ids,
                         std::int64_t target_account = 0, std::int64_t target_calendar = 0) {
        // Account 0 stands for the fixture's destination, and target_calendar is then overwritten
        // whatever was passed.
        if (target_account == 0) {
            target_account = destination_;
            target_calendar = destination_calendar_;
        }
        auto calendars = store::calendars::list_calendars(store(), target_account);
        EXPECT_TRUE(calendars.has_value());
        std::optional<store::records::Calendar> target;
        for (auto& c : *calendars)
            if (c.id.value() == target_calendar)
                target = c;
        EXPECT_TRUE(target.has_value());
        store::records::EventTransferPlan plan{.version = 1, .target = *target, .sources = {}};
        // The plan takes a copy of each event as it is now; later changes to the events table do
        // not reach it. The order of `ids` gives both the place in the plan and the item's seq,
        // which is the index passed to step().
        for (auto id : ids) {
            auto event = store::events::get_event(store(), id);
            EXPECT_TRUE(event.has_value());
            plan.sources.push_back(
                store::records::EventTransferItem{.source = *event, .target = {}, .error = {}});
        }
        std::string options;
        plan.to_json(options);
        const std::int64_t job = ++last_job_;
        // The doubled braces are format escapes. The account id is written as a JSON string, not a
        // number.
        const auto scope = [](std::int64_t account_id) {
            return fmt::format(R"({{"account_id":"{}","folder_ids":[],"calendar_ids":[],)"
                               R"("addressbook_ids":[],"recursive":false}})",
                               account_id);
        };
        {
            // The block ends this writer before sql() below asks for one of its own. The kind is
            // stored as JSON, hence the quotes around it.
            auto w = store().writer();
            auto r = store::sql::execute(
                w->connection(),
                "INSERT INTO jobs(id,kind,source_json,target_json,options_json,total,created_at,"
                "updated_at) VALUES(?1,?2,?3,?4,?5,?6,0,0)",
                job, fmt::format("\"{}\"", kind), scope(source), scope(target_account), options,
                static_cast<std::int64_t>(ids.size()));
            EXPECT_TRUE(r.has_value());
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The fingerprint is the body's hash at this moment, so a body replaced later no
            // longer matches it. An id without an event row inserts nothing and raises no error.
            sql(
                fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) "
                            "SELECT {},{},'event',id,ical_blob_hash,'staged' FROM events WHERE "
                            "id={}",
                            job, i, ids[i]));
            // Each item holds its own reference to the body, so an event listed twice in `ids`
            // raises the count by two.
            sql(
                fmt::format("UPDATE blobs SET refcount=refcount+1 WHERE hash=(SELECT "
                            "ical_blob_hash FROM events WHERE id={})",
                            ids[i]));
        }
        return job;
    }

    // The session function captures the fixture, so a context must not outlive it. The connected
    // flags are read at each lookup, which lets a test cut an account off midway.
    ct::TransferContext context(std::shared_ptr<ct::TransferProbe> probe = nullptr) {
        return ct::TransferContext{
            .store = store(),
            .pool = &runtime_.blocking(),
            .permit = permit_,
            .session = [this](LocalId id)
                -> std::expected<std::optional<contracts::provider::ProviderHandle>, CoreError> {
                ++lookups_;
                if (id.value() == local_)
                    return std::optional<contracts::provider::ProviderHandle>(local_provider());
                if (id.value() == source_account_ && source_connected_)
                    return std::optional<contracts::provider::ProviderHandle>(source_fake_);
                if (id.value() == destination_ && destination_connected_)
                    return std::optional<contracts::provider::ProviderHandle>(destination_fake_);
                // An unknown or disconnected account is a successful lookup without a provider,
                // not an error.
                return std::optional<contracts::provider::ProviderHandle>{};
            },
            .clock = clock_,
            .probe = std::move(probe),
        };
    }

    std::shared_ptr<local::LocalProvider> local_provider() {
        return std::make_shared<local::LocalProvider>(store(), lid(local_), runtime_.blocking());
    }

    // value() throws if the transfer cannot be loaded, which ends the test.
    store::records::EventTransferPlan plan(std::int64_t job) {
        return store::event_transfers::load_transfer(store(), job).value();
    }
    store::transfers::Job job_row(std::int64_t job) {
        return store::transfers::get_job(store(), job).value();
    }
    // A missing error reads as '-', so a job without one gives its state followed by "|-".
    std::string job_state(std::int64_t job) {
        return value<std::string>(
            fmt::format("SELECT state||'|'||coalesce(error,'-') FROM jobs WHERE id={}", job));
    }

    // One call of the appointment step for item `index`, as the runner makes it.
    std::expected<void, ct::StepFailure> step(std::int64_t job, std::size_t index,
                                              contracts::provider::ProviderHandle source,
                                              std::shared_ptr<ct::TransferProbe> probe = nullptr) {
        // The destination fake is passed whatever destination_connected_ says; that flag only
        // affects lookups through the context.
        return runtime_.block_on(ct::transfer_event_step(source, destination_fake_, index,
                                                         context(std::move(probe)), job_row(job)));
    }

    // Puts a result into one string, "ok" or the code's name, a colon and the message, so a single
    // comparison checks both.
    static std::string outcome(const std::expected<void, ct::StepFailure>& r) {
        return r ? "ok"
                 : std::string(quillmere::contracts::ipc::code_name(r.error().error.code)) + ": " +
                       r.error().error.message;
    }

    // Declared first and so destroyed last: the runtime and the fakes are gone before the store
    // is.
    TempStore temp_{"calendar-transfer"};
    runtime::Runtime runtime_;
    std::shared_ptr<runtime::Semaphore> permit_ = std::make_shared<runtime::Semaphore>(1);
    std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
    std::shared_ptr<FakeCalendar> source_fake_;
    std::shared_ptr<FakeCalendar> destination_fake_;
    bool source_connected_ = true;
    bool destination_connected_ = true;
    int lookups_ = 0;
    std::int64_t local_ = 0;
    std::int64_t local_calendar_ = 0;
    std::int64_t source_account_ = 0;
    std::int64_t source_calendar_ = 0;
    std::int64_t destination_ = 0;
    std::int64_t destination_calendar_ = 0;
    std::int64_t last_event_ = 0;
    std::int64_t last_job_ = 0;
};

}  // namespace quillmere::core::testing
