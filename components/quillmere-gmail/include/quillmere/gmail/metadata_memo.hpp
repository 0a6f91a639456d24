#pragma once

// A message's metadata as one read saw it, lent to the lookups that follow it. Copying a message
// asks of every folder that listed it whether it still holds the message, then reads its flags
// and bytes: all of that is one read of its metadata, and every answer comes from the same
// state of the message. Entries live briefly, and a change this provider makes to a message
// drops its entry, so a question asked later reads the message again.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail {

class MetadataMemo {
  public:
    using time_point = PacerClock::time_point;
    // Longer than a copy's read-ahead, placement and read; shorter than a user's next action.
    static constexpr std::chrono::seconds kLifetime{30};
    static constexpr std::size_t kEntries = 16;

    // The resource kept for `id` at most kLifetime before `now`.
    std::optional<Json> find(const std::string& id, time_point now) const;
    // Keeps `resource` as read at `now`; the oldest entry makes room.
    void keep(const std::string& id, const Json& resource, time_point now) const;
    void forget(const std::string& id) const;

  private:
    struct Entry {
        Json resource;
        time_point read_at;
    };
    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry> entries_;
};

}  // namespace quillmere::gmail
