// A point at which the program "dies" in a test: it counts the journal's writes and the fake
// accounts' writes (imports, folder creations, copies, checked updates) as one sequence, and
// once the chosen number has happened every later journal operation answers WorkerStopped and
// every later fake operation fails, as if the process had stopped right after that write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillmere/migration/journal/journal_probe.hpp"
#include "quillmere/testing/fake_account.hpp"

namespace quillmere::migration::testing {

class CrashPoint final : public journal::JournalProbe, public quillmere::testing::WriteStop {
  public:
    // No number: only counts. `at_stop` runs once, right after the write that reaches the
    // number (a test that kills its own process passes one that raises SIGKILL).
    explicit CrashPoint(std::optional<std::uint64_t> stop_after = std::nullopt,
                        std::function<void()> at_stop = nullptr)
        : stop_after_(stop_after), at_stop_(std::move(at_stop)) {}

    bool admit() override { return !stopped(); }
    void wrote() override { count(); }
    // A write at an account, done and about to be answered.
    void side_effect() override { count(); }

    bool stopped() const override {
        std::lock_guard lock(mutex_);
        return stop_after_ && events_ >= *stop_after_;
    }
    std::uint64_t events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Counts on `journal` from now on.
    static std::shared_ptr<CrashPoint> install(const journal::MigrationJournal& journal,
                                               std::optional<std::uint64_t> stop_after) {
        auto point = std::make_shared<CrashPoint>(stop_after);
        journal::set_probe(journal, point);
        return point;
    }

  private:
    void count() {
        bool reached = false;
        {
            std::lock_guard lock(mutex_);
            ++events_;
            reached = stop_after_ && events_ == *stop_after_;
        }
        if (reached && at_stop_)
            at_stop_();
    }

    mutable std::mutex mutex_;
    std::optional<std::uint64_t> stop_after_;
    std::function<void()> at_stop_;
    std::uint64_t events_ = 0;
};

}  // namespace quillmere::migration::testing
