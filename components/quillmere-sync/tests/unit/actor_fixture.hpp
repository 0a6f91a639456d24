/*
 * Control enters through env(), which hands an actor the phase callbacks. The replay callback
 * moves the next queued script into current_, and the later callbacks read it from there, so
 * replay has to run first in a cycle. Test code and phases share the queue, the current script and
 * the call log under one mutex, while the counters and the wall time are atomics. The callbacks
 * capture the fixture and the environment points at its runtime, so an actor must be finished
 * before the fixture goes away.
 */
#pragma once

// An account in a real store, a scripted provider and scripted cycle phases: each cycle takes
// the next script (a success when none is left) and every phase answers from it.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "quillmere/runtime/manual_clock.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/sync/actor/actor.hpp"
#include "scripted_mail.hpp"
#include "temp_dir.hpp"

namespace quillmere::sync::testing {

// The defaults describe a cycle in which everything succeeds with nothing to do, so a test sets
// only the field it cares about. Mail holds just an optional error, because its success is a
// default outcome.
struct CycleScript {
    lib::SyncResult<std::uint64_t> replay = std::uint64_t{0};
    lib::SyncResult<void> contacts{};
    lib::SyncResult<void> calendars{};
    lib::SyncResult<void> tasks{};
    std::optional<SyncError> mail{};
    std::uint64_t body_batch = 0;
};

class ActorFixture : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so tests may use store_ and
    // provider_ unchecked. The provider is made last because it needs the id of the created
    // account.
    void SetUp() override {
        auto opened = store::Store::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::Imap;
        s.email = "actor@example.test";
        s.display_name = "Actor";
        s.colour = "#336699";
        s.sync_window = contracts::model::SyncWindow::all();
        s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
        auto created = store::accounts::create_account(*store_, s, std::nullopt);
        ASSERT_TRUE(created) << created.error().debug_text();
        account_ = created->id;
        provider_ = std::make_shared<ScriptedMail>(account_, s.kind);
        provider_->caps.mail = true;
    }

    // Scripts are used in the order they were added. One added after a cycle's replay has begun
    // its work waits for the next cycle.
    void script(CycleScript next) {
        std::lock_guard guard(mutex_);
        scripts_.push_back(std::move(next));
    }

    actor::CyclePhases phases() {
        using R = runtime::Task<lib::SyncResult<void>>;
        // With one script queued whose mail holds an error, the first cycle fails in its mail
        // phase; the second finds the queue empty and succeeds.
        actor::CyclePhases p;
        p.replay = [this](const mail::SyncContext&,
                          std::uint32_t) -> runtime::Task<lib::SyncResult<std::uint64_t>> {
            {
                // The lock ends with this block, before the gate is awaited. Held any longer, it
                // would stall script() and calls() while the gate waits, and current() below would
                // lock the same non-recursive mutex again.
                std::lock_guard guard(mutex_);
                // Reset first, so an empty queue means success and not a repeat of the previous
                // cycle's script.
                current_ = CycleScript{};
                if (!scripts_.empty()) {
                    current_ = std::move(scripts_.front());
                    scripts_.pop_front();
                }
            }
            // Counted ahead of the gate, so a test can see that a cycle has begun while it is
            // still held there. Replay is not written to the call log; this counter is its only
            // trace.
            cycles_.fetch_add(1);
            if (replay_gate)
                co_await replay_gate();
            co_return current().replay;
        };
        p.contacts = [this](const mail::SyncContext&) -> R {
            log("contacts");
            co_return current().contacts;
        };
        p.calendars = [this](const mail::SyncContext&) -> R {
            log("calendars");
            co_return current().calendars;
        };
        p.tasks = [this](const mail::SyncContext&) -> R {
            log("tasks");
            co_return current().tasks;
        };
        p.mail = [this](const mail::SyncContext&, const actor::StatusSender&)
            -> runtime::Task<lib::SyncResult<mail::MailSyncOutcome>> {
            log("mail");
            mail_calls_.fetch_add(1);
            // current() returns a copy, so moving the error out leaves the stored script intact.
            // The call was logged and counted before this, so failed mail phases show up too.
            if (auto e = current().mail)
                co_return std::unexpected(std::move(*e));
            co_return mail::MailSyncOutcome{};
        };
        p.download_on_open =
            [this](const mail::SyncContext&) -> runtime::Task<lib::SyncResult<bool>> {
            log("download_on_open");
            co_return false;
        };
        p.download = [this](
                         const mail::SyncContext&, const actor::StatusSender&, std::uint32_t,
                         std::set<std::int64_t>&) -> runtime::Task<lib::SyncResult<std::uint64_t>> {
            log("download");
            // The number is not used up: repeated downloads within a cycle get the same answer.
            co_return current().body_batch;
        };
        return p;
    }

    actor::ActorEnv env() {
        // The two times are independent: advancing clock_ leaves unix_now_ where it is, so a test
        // that needs both to move sets both.
        return actor::ActorEnv{.runtime = &rt_,
                               .clock = clock_,
                               .unix_now = [this] { return unix_now_.load(); },
                               .phases = phases(),
                               .limiter = nullptr};
    }

    // Returns a copy made under the lock, so a phase does not read a script that a later replay is
    // overwriting.
    CycleScript current() {
        std::lock_guard guard(mutex_);
        return current_;
    }
    void log(std::string call) {
        std::lock_guard guard(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }

    // Declared before store_ and so destroyed after it: the store is gone before its directory
    // object is.
    TempDir dir_;
    runtime::Runtime rt_;
    std::optional<store::Store> store_;
    // A placeholder until SetUp stores the id of the created account.
    LocalId account_ = LocalId::from_row_id(1).value();
    std::shared_ptr<ScriptedMail> provider_;
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
    std::atomic<std::int64_t> unix_now_{1'900'000'000};
    // Awaited at the start of every replay, when set.
    std::function<runtime::Task<void>()> replay_gate;
    std::atomic<int> cycles_{0};
    std::atomic<int> mail_calls_{0};

  private:
    // Guards the three members below. log() and current() take it themselves, so do not call them
    // while holding it.
    std::mutex mutex_;
    std::deque<CycleScript> scripts_;
    CycleScript current_;
    std::vector<std::string> calls_;
};

}  // namespace quillmere::sync::testing
