#include "transport/parallel_uploads.hpp"

#include <algorithm>

namespace quillmere::jmap::transport {

ParallelUploads::ParallelUploads(std::size_t most)
    : most_(std::max<std::size_t>(most, 1)), width_(most_) {}

std::size_t ParallelUploads::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

void ParallelUploads::refused() {
    std::lock_guard lock(mutex_);
    width_ = std::max<std::size_t>(width_ - 1, 1);
    passed_ = 0;
}

void ParallelUploads::passed() {
    std::lock_guard lock(mutex_);
    if (width_ >= most_)
        return;
    if (++passed_ < kPassedBeforeRaise)
        return;
    ++width_;
    passed_ = 0;
}

void ParallelUploads::end_attempt() {
    std::lock_guard lock(mutex_);
    width_ = most_;
    passed_ = 0;
}

std::optional<std::string> ParallelUploads::kept_blob(const contracts::support::Digest& digest,
                                                      Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(digest);
    if (it == blobs_.end())
        return std::nullopt;
    if (now - it->second.at > kKeptBlobLife) {
        blobs_.erase(it);
        return std::nullopt;
    }
    return it->second.blob_id;
}

void ParallelUploads::keep_blob(const contracts::support::Digest& digest, std::string blob_id,
                                Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (blobs_.size() >= kMostKeptBlobs && !blobs_.contains(digest)) {
        auto oldest = std::ranges::min_element(
            blobs_, [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        blobs_.erase(oldest);
    }
    blobs_.insert_or_assign(digest, Kept{std::move(blob_id), now});
}

void ParallelUploads::forget_blob(const contracts::support::Digest& digest) {
    std::lock_guard lock(mutex_);
    blobs_.erase(digest);
}

}  // namespace quillmere::jmap::transport
