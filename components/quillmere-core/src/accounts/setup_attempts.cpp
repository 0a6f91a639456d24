/*
 * Tracks account setup attempts by id, so that a setup can be cancelled from elsewhere, even
 * before it has begun. check_setup_attempt moves an attempt from Registered to Used, its guard
 * marks it Finished at the end, and a cancel takes effect only before it is Used. The state sits
 * in one registry map behind a mutex, which also protects the broken flag. Ended entries are
 * remembered for kSetupAttemptMemory, and until they are purged their ids cannot be used again.
 */
#include "quillmere/core/accounts/setup_attempts.hpp"

#include <exception>
#include <utility>

namespace quillmere::core::account_setup {

namespace {

// Only ended attempts age out; a Registered or Used one stays however old it is, because its guard
// still looks it up by id.
bool expired(const SetupAttempt& attempt, std::chrono::steady_clock::time_point now) {
    if (attempt.state != AttemptState::Cancelled && attempt.state != AttemptState::Finished) {
        return false;
    }
    // An instant in the future never expires.
    return attempt.touched <= now && now - attempt.touched >= kSetupAttemptMemory;
}

bool id_byte_allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

// The count is kept because the registry may be locked while an unrelated exception unwinds.
// Entering with 1 in flight and leaving with 1 is a normal exit; entering with 0 and leaving with
// 1 marks the registry broken.
LockedAttempts::LockedAttempts(SetupAttemptRegistry& registry)
    : registry_(&registry),
      lock_(registry.mutex_),
      exceptions_at_entry_(std::uncaught_exceptions()) {}

// The flag is set while the mutex is still held, since lock_ is released after this body. A
// moved-from object owns no lock and changes nothing.
LockedAttempts::~LockedAttempts() {
    // Leaving by an exception may leave the map half-changed: nobody may use it afterwards.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        registry_->broken_ = true;
    }
}

SetupAttemptMap& LockedAttempts::operator*() const noexcept {
    return registry_->attempts_;
}
SetupAttemptMap* LockedAttempts::operator->() const noexcept {
    return &registry_->attempts_;
}
std::chrono::steady_clock::time_point LockedAttempts::now() const {
    return registry_->clock_();
}

SetupAttemptRegistry::SetupAttemptRegistry(MonotonicClock clock) : clock_(std::move(clock)) {}

std::shared_ptr<SetupAttemptRegistry> new_setup_attempt_registry(MonotonicClock clock) {
    return std::make_shared<SetupAttemptRegistry>(std::move(clock));
}

// Purges expired entries before handing out the map, so the callers' size checks do not count
// them. The mutex stays held for as long as the returned object lives.
std::expected<LockedAttempts, CoreError> lock_attempt_registry(SetupAttemptRegistry& registry) {
    LockedAttempts locked(registry);
    if (registry.broken_) {
        return std::unexpected(protocol_error(kSetupUnavailable));
    }
    auto now = locked.now();
    std::erase_if(*locked, [now](const auto& entry) { return expired(entry.second, now); });
    return locked;
}

bool valid_attempt_id(std::string_view id) {
    // Both ends are included: 8 and 80 bytes pass, 7 and 81 do not.
    if (id.size() < 8 || id.size() > 80) {
        return false;
    }
    for (char c : id) {
        if (!id_byte_allowed(c)) {
            return false;
        }
    }
    return true;
}

CoreError cancelled_error() {
    return make_error(ErrorCode::Cancelled, kSetupCancelled, false);
}

SetupAttemptGuard::SetupAttemptGuard(std::string id, std::shared_ptr<SetupAttemptRegistry> registry,
                                     runtime::WatchReceiver<bool> cancel)
    : id_(std::move(id)), registry_(std::move(registry)), cancel_(std::move(cancel)) {}

SetupAttemptGuard& SetupAttemptGuard::operator=(SetupAttemptGuard&& other) noexcept {
    if (this != &other) {
        // The attempt held so far must end first; otherwise its entry would stay Registered or
        // Used and never expire.
        finish();
        id_ = std::move(other.id_);
        registry_ = std::move(other.registry_);
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

SetupAttemptGuard::~SetupAttemptGuard() {
    finish();
}

void SetupAttemptGuard::finish() noexcept {
    // Emptying registry_ makes a second call do nothing. The local pointer is declared before the
    // lock, so the mutex is released before the registry can be destroyed.
    auto registry = std::move(registry_);
    if (!registry) {
        return;
    }
    // No purge here: a broken lock is left alone, and a plain take-and-mark is all it needs.
    std::lock_guard lock(registry->mutex_);
    if (registry->broken_) {
        return;
    }
    auto it = registry->attempts_.find(id_);
    if (it == registry->attempts_.end()) {
        return;
    }
    // A cancelled attempt keeps its state, so that a later begin with the same id still gets the
    // cancelled error.
    if (it->second.state != AttemptState::Cancelled) {
        it->second.state = AttemptState::Finished;
    }
    it->second.touched = registry->clock_();
}

bool SetupAttemptGuard::is_cancelled() const {
    return cancel_.borrow();
}

runtime::Task<bool> SetupAttemptGuard::cancelled() {
    for (;;) {
        // Marks the value as seen, so that changed() waits for a newer one.
        if (cancel_.borrow_and_update()) {
            co_return true;
        }
        bool changed = co_await cancel_.changed();
        if (!changed) {
            co_return cancel_.borrow();
        }
    }
}

std::expected<SetupAttemptGuard, CoreError> begin_setup_attempt(
    std::shared_ptr<SetupAttemptRegistry> registry, std::string id) {
    if (!valid_attempt_id(id)) {
        return std::unexpected(protocol_error(kInvalidSetupAttempt));
    }
    auto locked = lock_attempt_registry(*registry);
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    // Looked up before the limit is tested, so a known id gets its own error even when the map is
    // full.
    if (auto it = (*locked)->find(id); it != (*locked)->end()) {
        if (it->second.state == AttemptState::Cancelled) {
            return std::unexpected(cancelled_error());
        }
        return std::unexpected(protocol_error(kSetupAttemptUsed));
    }
    if ((*locked)->size() >= kMaxSetupAttempts) {
        return std::unexpected(protocol_error(kTooManySetupAttempts));
    }
    auto [sender, receiver] = runtime::watch(false);
    (*locked)->emplace(id,
                       SetupAttempt{locked->now(), std::move(sender), AttemptState::Registered});
    return SetupAttemptGuard(std::move(id), std::move(registry), std::move(receiver));
}

std::expected<void, CoreError> check_setup_attempt(const SetupAttemptGuard& guard) {
    if (!guard.registry_) {
        return std::unexpected(cancelled_error());
    }
    auto locked = lock_attempt_registry(*guard.registry_);
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    auto it = (*locked)->find(guard.id_);
    // An attempt passes here once: a second call finds it Used and gets the cancelled error.
    if (it == (*locked)->end() || it->second.state != AttemptState::Registered) {
        return std::unexpected(cancelled_error());
    }
    it->second.state = AttemptState::Used;
    it->second.touched = locked->now();
    return {};
}

std::expected<bool, CoreError> cancel_setup_attempt(SetupAttemptRegistry& registry,
                                                    std::string_view id) {
    if (!valid_attempt_id(id)) {
        return std::unexpected(protocol_error(kInvalidSetupAttempt));
    }
    auto locked = lock_attempt_registry(registry);
    if (!locked) {
        return std::unexpected(std::move(locked.error()));
    }
    if (auto it = (*locked)->find(id); it != (*locked)->end()) {
        SetupAttempt& attempt = it->second;
        // Too late to cancel. A repeated cancel does not stop here: it answers true again and
        // restarts the memory period.
        if (attempt.state == AttemptState::Used || attempt.state == AttemptState::Finished) {
            return false;
        }
        attempt.state = AttemptState::Cancelled;
        attempt.touched = locked->now();
        attempt.cancel.send(true);
        return true;
    }
    if ((*locked)->size() >= kMaxSetupAttempts) {
        return std::unexpected(protocol_error(kTooManySetupAttempts));
    }
    // The id is unknown so far, so a cancelled entry is left under it and a begin that arrives
    // later is refused.
    auto [sender, receiver] = runtime::watch(true);
    (*locked)->emplace(std::string(id),
                       SetupAttempt{locked->now(), std::move(sender), AttemptState::Cancelled});
    return true;
}

}  // namespace quillmere::core::account_setup
