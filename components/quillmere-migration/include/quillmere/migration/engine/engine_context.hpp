// What one run's engine works with: the journal, the two accounts' providers, the format
// readers and the clock. Shared by the run loop and every step it calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "quillmere/migration/engine/run_activity.hpp"
#include "quillmere/migration/engine/source_read_ahead.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/migration/verify/content_formats.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::migration::engine {

template <class T>
using EngineTask = runtime::Task<std::expected<T, journal::JournalError>>;

// Wall-clock seconds for retry times and the pauses between state checks; tests drive both.
class EngineClock {
  public:
    virtual ~EngineClock() = default;
    // Whole seconds since 1970-01-01 UTC, fractions dropped.
    virtual std::int64_t now_seconds() const = 0;
    virtual runtime::Task<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The system clock and a timer on the calling coroutine's executor.
std::shared_ptr<EngineClock> system_clock();

// The source's mail folders as first listed in one run, reused by every collection the run maps:
// a listing can cost one request per folder (Gmail's label counts, Graph's tree walk).
class SourceFolderListing {
  public:
    std::optional<std::vector<contracts::support::RemoteFolder>> get() const {
        std::lock_guard lock(mutex_);
        return folders_;
    }
    void keep(const std::vector<contracts::support::RemoteFolder>& folders) {
        std::lock_guard lock(mutex_);
        if (!folders_)
            folders_ = folders;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::vector<contracts::support::RemoteFolder>> folders_;
};

// Told each time a destination write has answered, before the journal records what it did,
// and as an import or a refile is about to go out, once the journal marked it as sent; crash
// tests stop the process there. None in the program.
class EngineProbe {
  public:
    virtual ~EngineProbe() = default;
    // `write` names the call: "create folder", "import", "repair", "membership". A batch of
    // imports is one call, told once however many messages it carried.
    virtual void answered(std::string_view write) = 0;
    // "import": once per request of a batch, or per import of an item alone; "membership": a
    // refile's call, once per call.
    virtual void sending(std::string_view write) { (void)write; }
};

struct EngineContext {
    journal::MigrationJournal journal;
    std::shared_ptr<contracts::provider::AccountProvider> source;
    std::shared_ptr<contracts::provider::AccountProvider> destination;
    std::shared_ptr<const verify::ContentFormats> formats;
    std::shared_ptr<EngineClock> clock;
    std::shared_ptr<SourceFolderListing> source_folders = std::make_shared<SourceFolderListing>();
    std::shared_ptr<EngineProbe> probe = nullptr;

    void answered(std::string_view write) const {
        if (probe)
            probe->answered(write);
    }
    void sending(std::string_view write) const {
        if (probe)
            probe->sending(write);
    }
    // Null: every message is read from the source in its own turn.
    std::shared_ptr<SourceReadAhead> read_ahead = std::make_shared<SourceReadAhead>();
    // Shared with whoever shows the run; the engine tells it what it does between its writes.
    std::shared_ptr<RunActivity> activity = std::make_shared<RunActivity>();
};

}  // namespace quillmere::migration::engine
