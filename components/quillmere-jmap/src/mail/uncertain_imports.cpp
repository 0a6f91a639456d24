/*
 * Two maps hold the same entries, `keys_` by key and `order_` by a rising number, so that eviction
 * finds the oldest at the front; each change updates both under the mutex.
 */
#include "mail/uncertain_imports.hpp"

namespace quillmere::jmap::mail {

void UncertainImports::add(const Key& key) {
    std::lock_guard lock(mutex_);
    // Adding a held key again keeps its old number, so it grows no younger.
    if (keys_.contains(key))
        return;
    while (keys_.size() >= capacity_ && !order_.empty()) {
        keys_.erase(order_.begin()->second);
        order_.erase(order_.begin());
    }
    keys_.emplace(key, next_);
    order_.emplace(next_, key);
    ++next_;
}

void UncertainImports::remove(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(key);
    if (found == keys_.end())
        return;
    order_.erase(found->second);
    keys_.erase(found);
}

bool UncertainImports::contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
}

UncertainImports& UncertainImports::shared() {
    static UncertainImports imports;
    return imports;
}

}  // namespace quillmere::jmap::mail
