// Messages read from the source ahead of their turn, while the run loop imports and verifies
// the item before them. Only successful reads are kept; an item whose reading is not here reads
// the source itself, as it would without the read-ahead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::migration::engine {

class SourceReadAhead {
  public:
    // Items read ahead at most, beside the one being transferred, and the bytes they may hold
    // together before no further one is read ahead. Until a reading of at most kSmall bytes
    // came last, one item at a time is read ahead, so that a run of large messages holds one
    // more of them, not kItems more. Small messages are imported as many together as were read
    // ahead, so kItems is also the most a batch holds.
    static constexpr std::size_t kItems = contracts::provider::kMigrationReadAhead;
    static constexpr std::size_t kBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kSmall = 1024 * 1024;

    // Those of `sources` (the messages to be read next, in order) that may be read ahead now:
    // neither held nor being read, as many as the bounds leave room for beside the reading held
    // for `current` (the item under way). They count as being read until finished. A reading
    // held for neither `current` nor one of `sources` will not be asked for any more and is
    // dropped.
    std::vector<contracts::identity::RemoteRef> claim(
        const contracts::identity::RemoteRef& current,
        std::vector<contracts::identity::RemoteRef> sources) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& entry) {
            const bool wanted = entry.source == current ||
                                std::ranges::find(sources, entry.source) != sources.end();
            if (!wanted && entry.refused)
                return true;
            if (wanted || !entry.read)
                return false;
            bytes_ -= entry.read->raw.size();
            return true;
        });
        std::vector<contracts::identity::RemoteRef> claimed;
        if (paused())
            return claimed;
        for (auto& source : sources) {
            const auto ahead = std::ranges::count_if(entries_, [&](const Entry& entry) {
                return !(entry.source == current) && !entry.refused;
            });
            if (static_cast<std::size_t>(ahead) >= (last_small_ ? kItems : 1) || bytes_ >= kBytes)
                break;
            if (find(source) != entries_.end())
                continue;
            entries_.push_back(Entry{source, std::nullopt, std::nullopt});
            claimed.push_back(std::move(source));
        }
        return claimed;
    }

    // Whether a claimed source not yet read may still be read now: the claim was decided before
    // anything was read, so a large reading that came in meanwhile, the byte bound reached or a
    // throttled reading ends what the claim may still read.
    bool room() {
        std::lock_guard lock(mutex_);
        return last_small_ && bytes_ < kBytes && !paused();
    }

    // The end of a claimed reading: kept when it succeeded, dropped otherwise. A throttled one
    // is kept as its failure, answered at `at` (seconds of the engine's clock), so that the
    // item's own turn waits what is left of the server's pause instead of reading again at
    // once; until that turn has taken it, nothing more is read ahead. A message the source does
    // not find is kept as that answer too, for its own turn: it is not read again, by a later
    // claim or by that turn.
    void finish(const contracts::identity::RemoteRef& source,
                std::optional<contracts::provider::FetchedMessage> read,
                std::optional<contracts::provider::ProviderError> refused = std::nullopt,
                std::int64_t at = 0) {
        std::lock_guard lock(mutex_);
        auto entry = find(source);
        if (entry == entries_.end())
            return;
        if (!read && refused) {
            entry->refused = std::move(refused);
            entry->refused_at = at;
            return;
        }
        if (!read) {
            entries_.erase(entry);
            return;
        }
        last_small_ = read->raw.size() <= kSmall;
        bytes_ += read->raw.size();
        entry->read = std::move(read);
    }

    // The throttling a reading of `source` met, handed out once at `now` with the part of its
    // pause still to come: the pause began when the server answered, not at the item's turn.
    // None once it has passed: the turn reads the message.
    std::optional<contracts::provider::ProviderError> take_throttled(
        const contracts::identity::RemoteRef& source, std::int64_t now = 0) {
        using contracts::provider::ProviderError;
        std::lock_guard lock(mutex_);
        auto entry = find(source);
        if (entry == entries_.end() || !entry->refused ||
            entry->refused->kind() != ProviderError::Kind::Throttled)
            return std::nullopt;
        const auto throttled = *entry->refused->get_if<ProviderError::Throttled>();
        const auto waited = std::chrono::seconds(std::max<std::int64_t>(now - entry->refused_at, 0));
        entries_.erase(entry);
        const auto left = throttled.retry_after - waited;
        if (left <= std::chrono::milliseconds::zero())
            return std::nullopt;
        return ProviderError::throttled(left, throttled.detail);
    }

    // The source's answer that it does not find `source`, handed out once.
    std::optional<contracts::provider::ProviderError> take_not_found(
        const contracts::identity::RemoteRef& source) {
        return take_refused(source, contracts::provider::ProviderError::Kind::NotFound);
    }

    // The size of the reading kept for `source`, if one is.
    std::optional<std::size_t> held_size(const contracts::identity::RemoteRef& source) {
        std::lock_guard lock(mutex_);
        auto entry = find(source);
        if (entry == entries_.end() || !entry->read)
            return std::nullopt;
        return entry->read->raw.size();
    }

    // The reading kept for `source`, handed out once.
    std::optional<contracts::provider::FetchedMessage> take(
        const contracts::identity::RemoteRef& source) {
        std::lock_guard lock(mutex_);
        auto entry = find(source);
        if (entry == entries_.end() || !entry->read)
            return std::nullopt;
        auto read = std::move(entry->read);
        bytes_ -= read->raw.size();
        entries_.erase(entry);
        return read;
    }

  private:
    struct Entry {
        contracts::identity::RemoteRef source;
        // Empty while the reading is under way.
        std::optional<contracts::provider::FetchedMessage> read;
        // Throttled or NotFound.
        std::optional<contracts::provider::ProviderError> refused;
        std::int64_t refused_at = 0;
    };

    std::optional<contracts::provider::ProviderError> take_refused(
        const contracts::identity::RemoteRef& source,
        contracts::provider::ProviderError::Kind kind) {
        std::lock_guard lock(mutex_);
        auto entry = find(source);
        if (entry == entries_.end() || !entry->refused || entry->refused->kind() != kind)
            return std::nullopt;
        auto refused = std::move(entry->refused);
        entries_.erase(entry);
        return refused;
    }

    // Under mutex_: a reading met a throttling that no item's turn has taken yet.
    bool paused() const {
        return std::ranges::any_of(entries_, [](const Entry& entry) {
            return entry.refused &&
                   entry.refused->kind() == contracts::provider::ProviderError::Kind::Throttled;
        });
    }

    std::vector<Entry>::iterator find(const contracts::identity::RemoteRef& source) {
        return std::ranges::find_if(entries_,
                                    [&](const Entry& entry) { return entry.source == source; });
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t bytes_ = 0;
    bool last_small_ = false;
};

}  // namespace quillmere::migration::engine
