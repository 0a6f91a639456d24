// What a run is doing between two journal writes, for the window to show while it lasts. Kept
// in memory only: the journal's counts stay the record of what was done.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace quillmere::migration::engine {

class RunActivity {
  public:
    enum class Kind {
        // Looking at the destination for copies an interrupted attempt may have stored.
        Checking,
        // Reading back and comparing a batch's copies.
        Verifying,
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
    std::optional<Snapshot> now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Snapshot> now_;
};

}  // namespace quillmere::migration::engine
