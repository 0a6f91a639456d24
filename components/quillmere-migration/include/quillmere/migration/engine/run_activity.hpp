// What a run is doing between two journal writes, for the window to show while it lasts. Kept
// in memory only: the journal's counts stay the record of what was done.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "quillmere/contracts/migration/data_kind.hpp"

namespace quillmere::migration::engine {

class RunActivity {
  public:
    enum class Kind {
        // Looking at the destination for copies an interrupted attempt may have stored.
        Checking,
        // Reading back and comparing a batch's copies.
        Verifying,
        // Reading back the copies earlier runs of the same accounts stored: done of them found
        // present, of total looked at so far in this attempt.
        Present,
    };
    struct Snapshot {
        Kind kind = Kind::Checking;
        std::uint64_t done = 0;
        std::uint64_t total = 0;

        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    void begin(Kind kind, std::uint64_t total) {
        std::lock_guard lock(mutex_);
        now_ = Snapshot{kind, 0, total};
        earlier_shown_ = false;
    }
    void advance(std::uint64_t by = 1) {
        std::lock_guard lock(mutex_);
        if (now_)
            now_->done += by;
    }
    void end() {
        std::lock_guard lock(mutex_);
        now_.reset();
    }
    // The counts of one kind as the journal held them when a batch's read-backs began, and the
    // batch's items verified since, which the journal gets in one write: the window shows the
    // larger of these and the journal's own, so that its counts move by items.
    struct Counted {
        contracts::migration::DataKind kind = contracts::migration::DataKind::Mail;
        std::uint64_t verified = 0;
        std::uint64_t already_present = 0;

        friend bool operator==(const Counted&, const Counted&) = default;
    };
    void count_from(Counted journal) {
        std::lock_guard lock(mutex_);
        counted_ = journal;
    }
    void counted(bool present) {
        std::lock_guard lock(mutex_);
        if (!counted_)
            return;
        ++counted_->verified;
        if (present)
            ++counted_->already_present;
    }
    std::optional<Counted> counted() const {
        std::lock_guard lock(mutex_);
        return counted_;
    }

    // One more earlier run's copy looked at: the tally is shown, behind a step under way,
    // until another step begins.
    void looked_at_earlier(bool found) {
        std::lock_guard lock(mutex_);
        ++earlier_.total;
        if (found)
            ++earlier_.done;
        earlier_shown_ = true;
    }
    std::optional<Snapshot> now() const {
        std::lock_guard lock(mutex_);
        if (!now_ && earlier_shown_)
            return earlier_;
        return now_;
    }

    // The network bytes of an attempt, from `moved`, a running total that others add to as
    // well: what it stood at when the attempt began, and the samples of the last seconds.
    using Clock = std::chrono::steady_clock;
    struct Traffic {
        std::uint64_t bytes = 0;
        std::uint64_t rate = 0;  // bytes a second

        friend bool operator==(const Traffic&, const Traffic&) = default;
    };
    static constexpr Clock::duration kRateWindow = std::chrono::seconds(4);

    void start_traffic(Clock::time_point at, std::uint64_t moved) {
        std::lock_guard lock(mutex_);
        start_ = Sample{at, moved};
        samples_.assign(1, *start_);
    }
    // The bytes since the start, and their rate since the last sample at least a window old
    // (the start while the attempt is younger).
    Traffic traffic(Clock::time_point at, std::uint64_t moved) {
        std::lock_guard lock(mutex_);
        if (!start_) {
            start_ = Sample{at, moved};
            samples_.assign(1, *start_);
        }
        if (at >= samples_.back().at && moved >= samples_.back().moved)
            samples_.push_back(Sample{at, moved});
        while (samples_.size() > 2 && samples_[1].at <= samples_.back().at - kRateWindow)
            samples_.pop_front();
        const Sample& from = samples_.front();
        const Sample& to = samples_.back();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to.at - from.at);
        Traffic out{to.moved - start_->moved, 0};
        if (ms.count() > 0)
            out.rate = (to.moved - from.moved) * 1000 / static_cast<std::uint64_t>(ms.count());
        return out;
    }

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t moved = 0;
    };
    mutable std::mutex mutex_;
    std::optional<Snapshot> now_;
    Snapshot earlier_{Kind::Present, 0, 0};
    bool earlier_shown_ = false;
    std::optional<Counted> counted_;
    std::deque<Sample> samples_;
    std::optional<Sample> start_;
};

}  // namespace quillmere::migration::engine
