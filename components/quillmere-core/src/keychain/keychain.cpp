/*
 * Stores, reads and removes named secrets in the OS keychain through a CredentialStore. Names and
 * secrets are checked before the store is called, and store errors are mapped to core errors with
 * fixed messages that contain neither the name nor the secret. A missing entry is a normal result
 * for reading and removing, not a failure. The synchronised variants never touch the store.
 */
#include "quillmere/core/keychain/keychain.hpp"

#include <cstdint>

#include "quillmere/os/secret_service_store.hpp"

namespace quillmere::core {

namespace {

constexpr std::string_view kReadFailed = "Could not read credentials from the OS keychain";
constexpr std::string_view kStoreFailed = "Could not store credentials in the OS keychain";
constexpr std::string_view kRemoveFailed = "Could not remove credentials from the OS keychain";

// UTF-16 code units of a strict UTF-8 text (no overlong forms, no surrogates, at most
// U+10FFFF); none when the text is not UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto b0 = static_cast<std::uint8_t>(text[at]);
        std::size_t length = 0;
        std::uint32_t c = 0;
        // The lead byte fixes the length. 0xC0 and 0xC1 are refused because they could only begin
        // overlong two-byte forms, which is why the overlong test below looks at lengths 3 and 4
        // alone. Stray continuation bytes and leads above 0xF4 are refused too.
        if (b0 < 0x80) {
            length = 1;
            c = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            c = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            c = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            c = b0 & 0x07;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end can't
        // read past the text.
        if (at + length > text.size())
            return std::nullopt;
        for (std::size_t i = 1; i < length; ++i) {
            const auto b = static_cast<std::uint8_t>(text[at + i]);
            if ((b & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        // E0 80 80 decodes to 0 in three bytes and is refused as overlong; F4 90 80 80 decodes to
        // 0x110000 and is refused as out of range.
        const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
        if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return std::nullopt;
        // Code points from 0x10000 need a surrogate pair. The letter a followed by F0 9F 98 80
        // (U+1F600) is 5 bytes but 3 units.
        units += c >= 0x10000 ? 2 : 1;
        at += length;
    }
    return units;
}

// Protocol on the wire as any other keychain failure; told apart by its cause, not its text.
CoreError keychain_locked() {
    CoreError error = protocol_error(kKeychainLocked);
    error.cause = ErrorCause::KeychainLocked;
    return error;
}

// The user can act on a missing keychain (start a session with one), not on other failures.
bool unreachable(const os::CredentialError& error) {
    return error.kind == os::CredentialError::Kind::Unavailable;
}

std::shared_ptr<os::CredentialStore> process_store() {
    // Installed once for the process; safe against concurrent first use.
    static const std::shared_ptr<os::CredentialStore> store =
        std::make_shared<os::SecretServiceStore>();
    return store;
}

}  // namespace

// Keychains built this way share one store, while the other constructor uses the store it is
// given.
OsKeychain::OsKeychain() : store_(process_store()) {}

OsKeychain::OsKeychain(std::shared_ptr<os::CredentialStore> store) : store_(std::move(store)) {}

// The name is limited in bytes but the secret in UTF-16 units. A secret that is not UTF-8 is
// refused here, since get would not return it.
std::expected<void, CoreError> OsKeychain::set(std::string_view name, std::string_view secret) {
    const auto units = utf16_units(secret);
    if (name.size() > kMaxEntryNameBytes || !units || *units > kMaxSecretUnits)
        return std::unexpected(protocol_error(kStoreFailed));
    const os::Secret copy(secret);
    if (auto written = store_->write(kKeychainService, name, copy); !written)
        return std::unexpected(
            protocol_error(unreachable(written.error()) ? kKeychainUnavailable : kStoreFailed));
    return {};
}

// Of the methods here only get sets this cause; set and remove report a locked keychain with their
// general messages.
bool is_keychain_locked(const CoreError& error) {
    return error.cause == ErrorCause::KeychainLocked;
}

// Three outcomes: a secret, an empty optional when no entry exists, or an error. Callers must
// check both layers before using the secret.
std::expected<std::optional<os::Secret>, CoreError> OsKeychain::get(std::string_view name) {
    if (name.size() > kMaxEntryNameBytes)
        return std::unexpected(protocol_error(kReadFailed));
    auto read = store_->read(kKeychainService, name);
    if (!read) {
        if (read.error().kind == os::CredentialError::Kind::NotFound)
            return std::optional<os::Secret>();
        if (read.error().kind == os::CredentialError::Kind::Locked)
            return std::unexpected(keychain_locked());
        return std::unexpected(
            protocol_error(unreachable(read.error()) ? kKeychainUnavailable : kReadFailed));
    }
    // The stored bytes must be UTF-8, as set demands, but their length is not checked again.
    if (!utf16_units(read->bytes()))
        return std::unexpected(protocol_error(kReadFailed));
    return std::optional<os::Secret>(std::move(*read));
}

// Removing an entry that does not exist succeeds, so the call can be repeated.
std::expected<void, CoreError> OsKeychain::remove(std::string_view name) {
    if (name.size() > kMaxEntryNameBytes)
        return std::unexpected(protocol_error(kRemoveFailed));
    auto removed = store_->remove(kKeychainService, name);
    if (!removed && removed.error().kind != os::CredentialError::Kind::NotFound)
        return std::unexpected(
            protocol_error(unreachable(removed.error()) ? kKeychainUnavailable : kRemoveFailed));
    return {};
}

// Reads as if no synchronised entry existed, and deletion below likewise succeeds with nothing to
// do.
std::expected<std::optional<os::Secret>, CoreError> OsKeychain::get_synchronised(std::string_view) {
    return std::optional<os::Secret>();
}

// Fails, unlike its two neighbours, so that a caller can't take a secret for stored when it was
// not.
std::expected<void, CoreError> OsKeychain::set_synchronised(std::string_view, std::string_view) {
    return std::unexpected(from_provider(ProviderError::unsupported("iCloud Keychain")));
}

std::expected<void, CoreError> OsKeychain::delete_synchronised(std::string_view) {
    return {};
}

}  // namespace quillmere::core
