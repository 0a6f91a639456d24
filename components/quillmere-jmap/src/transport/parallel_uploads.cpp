/*
 * Guards the upload width and the kept blobs with one mutex, so that threads sharing the object
 * see each other's refusals and blobs. A blob's age is checked when it is looked up, with no timer
 * behind it.
 */
#include "transport/parallel_uploads.hpp"

#include <algorithm>

namespace quillmere::jmap::transport {

ParallelUploads::ParallelUploads(std::size_t most) : width_(std::max<std::size_t>(most, 1)) {}

std::size_t ParallelUploads::width() const {
    std::lock_guard lock(mutex_);
    return width_.width();
}

void ParallelUploads::refused(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Asks width_ directly, since width() would lock the mutex a second time. With 4 open this
    // asks for 3.
    width_.refused(width_.width() - 1, now);
}

void ParallelUploads::passed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    width_.passed(now);
}

std::optional<std::string> ParallelUploads::kept_blob(const contracts::support::Digest& digest,
                                                      Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(digest);
    if (it == blobs_.end())
        return std::nullopt;
    // A blob exactly 30 minutes old is still returned.
    if (now - it->second.at > kKeptBlobLife) {
        blobs_.erase(it);
        return std::nullopt;
    }
    return it->second.blob_id;
}

void ParallelUploads::keep_blob(const contracts::support::Digest& digest, std::string blob_id,
                                Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Replacing a known digest does not grow the map, so it evicts nothing.
    if (blobs_.size() >= kMostKeptBlobs && !blobs_.contains(digest)) {
        auto oldest = std::ranges::min_element(
            blobs_, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        blobs_.erase(oldest);
    }
    // Keeping a digest again restarts its life.
    blobs_.insert_or_assign(digest, Kept{std::move(blob_id), now});
}

void ParallelUploads::forget_blob(const contracts::support::Digest& digest) {
    std::lock_guard lock(mutex_);
    blobs_.erase(digest);
}

}  // namespace quillmere::jmap::transport
