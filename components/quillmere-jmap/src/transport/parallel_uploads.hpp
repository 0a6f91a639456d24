// How many uploads go to one server at once. The session's figure holds until the server refuses
// one of several for the number open (503, 429, a refused connection): then one fewer, down to
// one, kept for a long while as runtime::LaneLimit keeps it. Also the blobs a batch uploaded,
// kept for its next try while the server keeps them.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/lanes.hpp"

namespace quillmere::jmap::transport {

// How long a blob uploaded for an import that did not happen is used again. The server keeps an
// unreferenced blob for at least an hour; this stays well inside it.
inline constexpr std::chrono::minutes kKeptBlobLife{30};
// Blobs kept at most; the oldest goes first.
inline constexpr std::size_t kMostKeptBlobs = 1000;

class ParallelUploads {
  public:
    using Clock = std::chrono::steady_clock;

    // `most`: what the session says the server takes (at least one).
    explicit ParallelUploads(std::size_t most);

    // Uploads that may be open at once now.
    std::size_t width() const;
    // An upload was refused for the number open: one fewer from now on (at least one).
    void refused(Clock::time_point now = Clock::now());
    // An upload passed; one more at once again only as runtime::LaneLimit tells (up to `most`).
    void passed(Clock::time_point now = Clock::now());

    // The blob of `digest` uploaded by an earlier try, while it is fresh; remembered until
    // `forget` or its life ends.
    std::optional<std::string> kept_blob(const contracts::support::Digest& digest,
                                         Clock::time_point now = Clock::now());
    void keep_blob(const contracts::support::Digest& digest, std::string blob_id,
                   Clock::time_point now = Clock::now());
    void forget_blob(const contracts::support::Digest& digest);

  private:
    struct Kept {
        std::string blob_id;
        Clock::time_point at;
    };
    mutable std::mutex mutex_;
    runtime::LaneLimit width_;
    std::map<contracts::support::Digest, Kept> blobs_;
};

}  // namespace quillmere::jmap::transport
