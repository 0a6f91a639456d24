/*
 * Answers the provider's token and state calls without network or disk. No method awaits anything,
 * so MemoryState can hold its lock for a whole body and release it on the thread that took it.
 */
#pragma once
// The token source and state store the benchmarks give their provider: a fixed token and
// state kept in memory, so that only the listings and conversions are measured.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/gmail/transport.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::gmail::bench {

class FixedToken final : public TokenSource {
  public:
    ProviderTask<std::string> access_token() override { co_return std::string("bench-token"); }
    // Ignores the rejection: the next access_token gives the same text again.
    runtime::Task<void> reject_token(std::string) override { co_return; }
    ProviderTask<void> verify_grant() override { co_return ProviderResult<void>{}; }
};

class MemoryState final : public StateStore {
  public:
    // A missing key is a success with an empty optional, not an error.
    ProviderTask<std::optional<Json>> load(std::string key) override {
        std::lock_guard guard(mutex_);
        auto found = values_.find(key);
        co_return found == values_.end() ? std::optional<Json>()
                                         : std::optional<Json>(found->second);
    }
    ProviderTask<void> store(std::string key, Json value) override {
        std::lock_guard guard(mutex_);
        values_[std::move(key)] = std::move(value);
        co_return ProviderResult<void>{};
    }
    ProviderTask<bool> store_if_absent(std::string key, Json value) override {
        std::lock_guard guard(mutex_);
        // emplace leaves an existing value alone; the result is true only if this call inserted
        // the key.
        co_return values_.emplace(std::move(key), std::move(value)).second;
    }
    ProviderTask<void> remove(std::string key) override {
        std::lock_guard guard(mutex_);
        // Erasing a missing key does nothing and still reports success.
        values_.erase(key);
        co_return ProviderResult<void>{};
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Json> values_;
};

}  // namespace quillmere::gmail::bench
