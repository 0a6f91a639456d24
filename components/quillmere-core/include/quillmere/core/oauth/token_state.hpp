#pragma once

// The in-memory token state of one core, shared by the Google and Microsoft sign-ins, their
// token refreshes and account removal: access tokens cached per grant (by keychain entry
// name), the set of grants that need a new sign-in, and a generation counter that every
// credential change raises.
//
// Locks: the map's own lock is held only for a look-up or an update, never across a request
// or a keychain call. Each grant has an asynchronous lock of its own, held across its refresh
// (requests and keychain calls included), its sign-in's store step and its removal: one
// refresh per grant at a time, while other grants are looked up and refreshed meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::oauth {

// Cached tokens are handed out until this long before the lifetime the service announced.
inline constexpr std::chrono::seconds kExpiryMargin{60};

struct CachedGoogleToken {
    os::Secret access_token;
    std::string email;  // the account's address when the token was cached
    TimePoint expires_at;
};

// What a refresh or a sign-in obtained.
struct FreshToken {
    os::Secret access_token;
    std::chrono::seconds expires_in{0};  // as the service announced it
};

// A refresh that failed; `revoke` marks the grant as needing a new sign-in.
template <class E>
struct RefreshFailure {
    E error;
    bool revoke = false;
};

// A grant's lock, held; it keeps the lock itself alive, so the next task for the grant finds
// the same lock. The guard goes before its lock.
struct GrantGuard {
    std::shared_ptr<runtime::Mutex> lock;
    runtime::MutexGuard guard;
};

class GoogleTokenState {
  public:
    explicit GoogleTokenState(std::shared_ptr<MonotonicClock> clock = steady_clock());
    GoogleTokenState(const GoogleTokenState&) = delete;
    GoogleTokenState& operator=(const GoogleTokenState&) = delete;

    MonotonicClock& clock() const { return *clock_; }
    std::uint64_t generation() const;
    std::optional<CachedGoogleToken> cached(std::string_view name) const;
    bool needs_sign_in(std::string_view name) const;

    // The grant's lock, acquired.
    runtime::Task<GrantGuard> lock_grant(std::string name);

    // A copy of the cached token for `name` when one is fresh (strictly before its expiry),
    // none otherwise, and not when the grant needs a sign-in or the token was cached for
    // another address than `email` (when given): then `refused` is set. A stale entry goes.
    std::optional<os::Secret> look_up(std::string_view name,
                                      const std::optional<std::string>& email, bool& refused);

    // The access token of grant `name`: a fresh cached one, or what `refresh` (a callable
    // answering Task<std::expected<FreshToken, RefreshFailure<E>>>) obtains while the grant's
    // lock is held; the refresher reads and writes the grant itself. `needs_sign_in_error` is
    // the answer for a grant that needs a new sign-in (no request is made) or whose token was
    // cached for another address.
    template <class E, class Refresh>
    runtime::Task<std::expected<os::Secret, E>> access_token(std::string name,
                                                             std::optional<std::string> email,
                                                             Refresh refresh,
                                                             E needs_sign_in_error);

    // A sign-in's store step under the grant's lock: when `generation` is still
    // `start_generation`, `write_grant` (Task<std::expected<void, CoreError>>) stores the
    // grant, and then the token is cached and the grant no longer needs a sign-in. A moved
    // generation answers `cancelled` and writes nothing.
    template <class Write>
    runtime::Task<std::expected<void, CoreError>> store_sign_in(std::string name,
                                                                std::uint64_t start_generation,
                                                                std::string email, FreshToken token,
                                                                Write write_grant,
                                                                CoreError cancelled);

    // A credential change that takes grant `name` away (removal, a sign-in to the wrong
    // account): under the grant's lock the generation rises, the cached token goes and the
    // name needs a new sign-in, all before `delete_grant` (Task<std::expected<void,
    // CoreError>>) runs, still under the lock. At the counter's maximum nothing changes and
    // `exhausted` is the answer.
    template <class Delete>
    runtime::Task<std::expected<void, CoreError>> forget_grant(std::string name,
                                                               Delete delete_grant,
                                                               CoreError exhausted);

    // Drops the cached token of `name` only when it is the rejected one (SHA-256 digests
    // compared), so a late rejection of an older token keeps the newer.
    void invalidate(std::string_view name, std::string_view rejected);

    // The map updates behind the operations above; callers hold the grant's lock.
    void cache(std::string name, std::string email, const FreshToken& token);
    void revoke(std::string name);
    bool raise_generation_and_forget(const std::string& name);
    void clear_needs_sign_in(std::string_view name);

  private:
    std::shared_ptr<runtime::Mutex> grant_lock(const std::string& name);

    std::shared_ptr<MonotonicClock> clock_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, CachedGoogleToken, std::less<>> tokens_;
    std::set<std::string, std::less<>> revoked_;
    // Weak entries: a grant's lock lives while some task holds or waits for it.
    std::map<std::string, std::weak_ptr<runtime::Mutex>, std::less<>> grant_locks_;
};

template <class E, class Refresh>
runtime::Task<std::expected<os::Secret, E>> GoogleTokenState::access_token(
    std::string name, std::optional<std::string> email, Refresh refresh, E needs_sign_in_error) {
    bool refused = false;
    if (auto fresh = look_up(name, email, refused)) {
        co_return std::move(*fresh);
    }
    if (refused) {
        co_return std::unexpected(std::move(needs_sign_in_error));
    }
    GrantGuard guard = co_await lock_grant(name);
    // Another caller may have refreshed while this one waited.
    if (auto fresh = look_up(name, email, refused)) {
        co_return std::move(*fresh);
    }
    if (refused) {
        co_return std::unexpected(std::move(needs_sign_in_error));
    }
    auto refreshed = co_await refresh();
    if (!refreshed) {
        if (refreshed.error().revoke) {
            revoke(name);
        }
        co_return std::unexpected(std::move(refreshed.error().error));
    }
    cache(name, email.value_or(std::string()), *refreshed);
    co_return std::move(refreshed->access_token);
}

template <class Write>
runtime::Task<std::expected<void, CoreError>> GoogleTokenState::store_sign_in(
    std::string name, std::uint64_t start_generation, std::string email, FreshToken token,
    Write write_grant, CoreError cancelled) {
    GrantGuard guard = co_await lock_grant(name);
    if (generation() != start_generation) {
        co_return std::unexpected(std::move(cancelled));
    }
    auto written = co_await write_grant();
    if (!written) {
        co_return written;
    }
    clear_needs_sign_in(name);
    cache(std::move(name), std::move(email), token);
    co_return std::expected<void, CoreError>{};
}

template <class Delete>
runtime::Task<std::expected<void, CoreError>> GoogleTokenState::forget_grant(std::string name,
                                                                             Delete delete_grant,
                                                                             CoreError exhausted) {
    GrantGuard guard = co_await lock_grant(name);
    if (!raise_generation_and_forget(name)) {
        co_return std::unexpected(std::move(exhausted));
    }
    co_return co_await delete_grant();
}

}  // namespace quillmere::core::oauth
