#include "quillmere/gmail/metadata_memo.hpp"

#include <algorithm>

namespace quillmere::gmail {

std::optional<Json> MetadataMemo::find(const std::string& id, time_point now) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end())
        return std::nullopt;
    if (now < found->second.read_at || now - found->second.read_at > lifetime_) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second.resource;
}

void MetadataMemo::keep(const std::string& id, const Json& resource, time_point now) const {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, Entry{resource, now});
    while (entries_.size() > capacity_) {
        auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.read_at < b.second.read_at; });
        entries_.erase(oldest);
    }
}

void MetadataMemo::forget(const std::string& id) const {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void MetadataMemo::forget_all() const {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void MetadataMemo::at_history(const std::string& history) const {
    std::lock_guard lock(mutex_);
    if (history != history_)
        entries_.clear();
    history_ = history;
}

}  // namespace quillmere::gmail
