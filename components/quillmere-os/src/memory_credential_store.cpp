/*
 * Keeps credentials in a map in memory, keyed by the pair of service and account, and gives the
 * same kinds of error a system keyring would. Each public call takes the mutex first; the four
 * that touch entries then ask refused() whether the store is locked, before they look at the map.
 * Locking the store hides the entries without deleting them, so they are back once it is unlocked.
 */
#include "quillmere/os/memory_credential_store.hpp"

namespace quillmere::os {
namespace {

CredentialError not_found(std::string_view service, std::string_view account) {
    return CredentialError{CredentialError::Kind::NotFound,
                           "No credential " + std::string(account) + " of " + std::string(service)};
}

}  // namespace

void MemoryCredentialStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

// Takes no lock itself: the caller must already hold mutex_, which guards locked_. Locking again
// here would deadlock or worse.
std::optional<CredentialError> MemoryCredentialStore::refused() {
    if (!locked_)
        return std::nullopt;
    return CredentialError{CredentialError::Kind::Locked, "The keyring is locked"};
}

std::expected<void, CredentialError> MemoryCredentialStore::write(std::string_view service,
                                                                  std::string_view account,
                                                                  const Secret& secret) {
    std::lock_guard lock(mutex_);
    if (auto locked = refused())
        return std::unexpected(std::move(*locked));
    // Replaces the value if the key exists, so one service and account pair never has two entries.
    entries_[{std::string(service), std::string(account)}] = secret;
    return {};
}

std::expected<Secret, CredentialError> MemoryCredentialStore::read(std::string_view service,
                                                                   std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto locked = refused())
        return std::unexpected(std::move(*locked));
    auto found = entries_.find(std::pair{std::string(service), std::string(account)});
    if (found == entries_.end())
        return std::unexpected(not_found(service, account));
    // The result is copied while the mutex is still held, so a later write or remove cannot change
    // what the caller got.
    return found->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view service,
                                                                   std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto locked = refused())
        return std::unexpected(std::move(*locked));
    // erase returns the number of entries removed; 0 means the key was unknown.
    if (entries_.erase(std::pair{std::string(service), std::string(account)}) == 0) {
        return std::unexpected(not_found(service, account));
    }
    return {};
}

std::expected<std::vector<std::string>, CredentialError> MemoryCredentialStore::enumerate(
    std::string_view service, std::string_view prefix) {
    std::lock_guard lock(mutex_);
    if (auto locked = refused())
        return std::unexpected(std::move(*locked));
    std::vector<std::string> names;
    // Looks at the entries of all services, so the service must match exactly while the account
    // needs only the prefix. An empty prefix matches each account.
    for (const auto& [key, secret] : entries_) {
        if (key.first == service && key.second.starts_with(prefix))
            names.push_back(key.second);
    }
    return names;  // the map keeps them sorted
}

}  // namespace quillmere::os
