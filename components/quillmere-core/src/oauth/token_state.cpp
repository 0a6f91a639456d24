/*
 * Keeps access tokens in memory by name, together with the set of names that must sign in again
 * and a generation counter. One plain mutex guards all of it and is held only for short,
 * non-suspending steps. Longer work on a grant is serialised by a separate asynchronous lock per
 * name. A revoked name stays refused until it is cleared explicitly; caching a new token does not
 * lift the refusal.
 */
#include "quillmere/core/oauth/token_state.hpp"

#include <limits>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::oauth {

GoogleTokenState::GoogleTokenState(std::shared_ptr<MonotonicClock> clock)
    : clock_(std::move(clock)) {}

std::uint64_t GoogleTokenState::generation() const {
    std::lock_guard guard(mutex_);
    return generation_;
}

// Returns the entry as stored, without checking its expiry or whether the name is revoked; look_up
// does both.
std::optional<CachedGoogleToken> GoogleTokenState::cached(std::string_view name) const {
    std::lock_guard guard(mutex_);
    auto found = tokens_.find(name);
    if (found == tokens_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool GoogleTokenState::needs_sign_in(std::string_view name) const {
    std::lock_guard guard(mutex_);
    return revoked_.contains(name);
}

// The map holds weak pointers, so a lock lives as long as someone uses it and expired entries are
// swept on each call. Two overlapping callers for one name get the same mutex.
std::shared_ptr<runtime::Mutex> GoogleTokenState::grant_lock(const std::string& name) {
    std::lock_guard guard(mutex_);
    std::erase_if(grant_locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = grant_locks_[name];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<runtime::Mutex>();
        slot = lock;
    }
    return lock;
}

// The guard travels with a share of its mutex, which nothing else keeps alive.
runtime::Task<GrantGuard> GoogleTokenState::lock_grant(std::string name) {
    GrantGuard held;
    held.lock = grant_lock(name);
    held.guard = co_await held.lock->lock();
    co_return held;
}

// An empty result with refused false means a fresh token may be fetched; with refused true the
// caller must not use this name as asked.
std::optional<os::Secret> GoogleTokenState::look_up(std::string_view name,
                                                    const std::optional<std::string>& email,
                                                    bool& refused) {
    std::lock_guard guard(mutex_);
    refused = false;
    if (revoked_.contains(name)) {
        refused = true;
        return std::nullopt;
    }
    auto found = tokens_.find(name);
    if (found == tokens_.end()) {
        return std::nullopt;
    }
    if (email && found->second.email != *email) {
        refused = true;  // the entry stays: it belongs to the address it was cached for
        return std::nullopt;
    }
    // A token expiring exactly now counts as expired and is dropped.
    if (found->second.expires_at > clock_->now()) {
        return found->second.access_token;
    }
    tokens_.erase(found);
    return std::nullopt;
}

// The margin is taken off the lifetime, and a token that lives no longer than the margin is stored
// as already expired. Reading the clock before taking the lock means time spent waiting for it
// cannot lengthen the token's life.
void GoogleTokenState::cache(std::string name, std::string email, const FreshToken& token) {
    const TimePoint now = clock_->now();
    const auto lifetime = token.expires_in > kExpiryMargin ? token.expires_in - kExpiryMargin
                                                           : std::chrono::seconds{0};
    std::lock_guard guard(mutex_);
    tokens_.insert_or_assign(
        std::move(name),
        CachedGoogleToken{token.access_token, std::move(email), deadline_after(now, lifetime)});
}

void GoogleTokenState::revoke(std::string name) {
    std::lock_guard guard(mutex_);
    tokens_.erase(name);
    revoked_.insert(std::move(name));
}

bool GoogleTokenState::raise_generation_and_forget(const std::string& name) {
    std::lock_guard guard(mutex_);
    // At the maximum nothing changes, rather than wrapping round to a generation already used.
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        return false;
    }
    ++generation_;
    tokens_.erase(name);
    revoked_.insert(name);
    return true;
}

void GoogleTokenState::clear_needs_sign_in(std::string_view name) {
    std::lock_guard guard(mutex_);
    if (auto found = revoked_.find(name); found != revoked_.end()) {
        revoked_.erase(found);
    }
}

// Drops the entry only if it still holds the rejected token, so a late rejection of an old token
// leaves a newer one in place.
void GoogleTokenState::invalidate(std::string_view name, std::string_view rejected) {
    const contracts::support::Digest rejected_digest = contracts::support::sha256(rejected);
    std::lock_guard guard(mutex_);
    auto found = tokens_.find(name);
    if (found != tokens_.end() &&
        contracts::support::sha256(found->second.access_token.bytes()) == rejected_digest) {
        tokens_.erase(found);
    }
}

}  // namespace quillmere::core::oauth
