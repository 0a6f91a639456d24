#pragma once

// A message's metadata as one read saw it, lent to the lookups that follow it. Copying a message
// asks of every folder that listed it whether it still holds the message, then reads its flags
// and bytes: all of that is one read of its metadata, and every answer comes from the same
// state of the message. Entries live briefly, a change this provider makes to a message or a
// history round names drops its entry, and a listing that finds the mailbox's history moved
// drops them all, so a question asked later reads the message again. The same memo, with its
// own bounds, keeps the counts of labels read for a folder listing.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail {

class MetadataMemo {
  public:
    using time_point = PacerClock::time_point;
    // A migration reads up to kMigrationReadAhead messages ahead of the one it copies, and the
    // last of them reaches its turn only after those before it are copied: every one is kept
    // until then, with room as large again for the one under way and the reads still going.
    static constexpr std::chrono::seconds kLifetime{120};
    static constexpr std::size_t kEntries = 2 * cp::kMigrationReadAhead;

    explicit MetadataMemo(std::size_t entries = kEntries, std::chrono::seconds lifetime = kLifetime)
        : capacity_(entries), lifetime_(lifetime) {}

    // The resource kept for `id` at most the lifetime before `now`.
    std::optional<Json> find(const std::string& id, time_point now) const;
    // Keeps `resource` as read at `now`; the oldest entry makes room.
    void keep(const std::string& id, const Json& resource, time_point now) const;
    void forget(const std::string& id) const;
    void forget_all() const;
    // The mailbox's history id as a listing begins: everything kept while the mailbox stood at
    // another one goes, a change since then being one no history round may have named.
    void at_history(const std::string& history) const;

  private:
    struct Entry {
        Json resource;
        time_point read_at;
    };
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry> entries_;
    mutable std::string history_;
};

}  // namespace quillmere::gmail
