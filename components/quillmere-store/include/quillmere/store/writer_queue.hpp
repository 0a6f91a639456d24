// Orders the writers of one database directory: foreground and synchronization writers each
// wait in first-in-first-out ticket order; foreground goes first, but never more than 8 turns
// in a row while a synchronization writer waits. There is no time-out.
//
// Turns are taken and released on blocking worker threads (the caller blocks).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "quillmere/store/store_error.hpp"

namespace quillmere::store {

class WriterQueue;
class WriterTurn;
StoreResult<WriterTurn> acquire_turn_impl(const std::shared_ptr<WriterQueue>& queue);
namespace writer {
void release_turn(WriterQueue& queue, int uncaught_at_grant);
}

class WriterQueue {
  public:
    static constexpr std::uint64_t kMaxWaiting = 512;
    static constexpr std::uint8_t kForegroundBurst = 8;

    WriterQueue() = default;
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // Test and diagnostics view of the bookkeeping.
    struct Snapshot {
        std::size_t foreground_waiting = 0;
        std::size_t sync_waiting = 0;
        std::uint64_t next_ticket = 0;
        bool turn_active = false;
        std::uint8_t foreground_streak = 0;
        bool poisoned = false;
    };
    Snapshot snapshot() const;

    // Marks the queue unusable, as a thread failing fatally while holding its lock would.
    void poison();
    // Sets the ticket counter (tests of exhaustion).
    void set_next_ticket_for_testing(std::uint64_t next);

  private:
    friend class WriterTurn;
    friend StoreResult<WriterTurn> acquire_turn_impl(const std::shared_ptr<WriterQueue>&);
    friend void writer::release_turn(WriterQueue& queue, int uncaught_at_grant);

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::deque<std::uint64_t> foreground_tickets_;
    std::deque<std::uint64_t> sync_tickets_;
    std::uint64_t next_ticket_ = 0;
    bool turn_active_ = false;
    std::uint8_t foreground_streak_ = 0;
    std::condition_variable turn_changed_;
};

// A granted turn: one more shared reference to the queue. Releasing it is the only thing it
// does when it ends (exactly once, on destruction or release()).
class WriterTurn {
  public:
    WriterTurn() = default;
    WriterTurn(WriterTurn&& other) noexcept = default;
    WriterTurn& operator=(WriterTurn&& other) noexcept;
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    ~WriterTurn() { release(); }

    void release();
    bool held() const { return queue_ != nullptr; }

  private:
    friend StoreResult<WriterTurn> acquire_turn_impl(const std::shared_ptr<WriterQueue>&);
    WriterTurn(std::shared_ptr<WriterQueue> queue, int uncaught_at_grant)
        : queue_(std::move(queue)), uncaught_at_grant_(uncaught_at_grant) {}
    std::shared_ptr<WriterQueue> queue_;
    // std::uncaught_exceptions() when the turn was granted: only an exception that began
    // during the turn means the turn's work was cut short.
    int uncaught_at_grant_ = 0;
};

namespace writer {

// The queue of a directory (paths compared component by component), created when none is
// alive. The registry never keeps a queue alive.
StoreResult<std::shared_ptr<WriterQueue>> registry_get_or_create(const std::filesystem::path& dir);
// Blocks the calling thread until it may write. Conflict "Writer queue unavailable" when the
// queue is poisoned, "Writer sequence exhausted" when the ticket counter is at its maximum.
StoreResult<WriterTurn> acquire_turn(const std::shared_ptr<WriterQueue>& queue);
// Releases the turn the caller holds; never fails. Poisons the queue when the calling thread
// is unwinding from an exception that began after the turn was granted (more uncaught
// exceptions than `uncaught_at_grant`); a turn taken and released inside a destructor that
// runs while an older exception unwinds leaves the queue usable.
void release_turn(WriterQueue& queue, int uncaught_at_grant);

// Marks the calling thread as a synchronization writer for its scope (restores the previous
// mark afterwards). Read once per turn, when the ticket is taken.
class SyncWriterScope {
  public:
    SyncWriterScope();
    ~SyncWriterScope();
    SyncWriterScope(const SyncWriterScope&) = delete;
    SyncWriterScope& operator=(const SyncWriterScope&) = delete;

  private:
    bool previous_;
};
bool is_sync_writer();

// Marks the registry unusable (tests of "Writer registry unavailable").
void poison_registry_for_testing(bool poisoned);

}  // namespace writer

using writer::release_turn;

}  // namespace quillmere::store
