#pragma once

// The error value of every command failure and the only error shape the front-end sees.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/enumeration.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::contracts::ipc {

// What failed, as the front-end tells failures apart. Inside the program it is this value; on
// the wire it is its name (code_name), e.g. "Protocol", "AuthRequired".
enum class ErrorCode : std::uint8_t {
    // The kinds of ProviderError, by the same names.
    Auth,
    Network,
    Tls,
    UnencryptedConnection,
    Throttled,
    NotFound,
    Conflict,
    TooLarge,
    Unsupported,
    Protocol,
    // The core's own.
    AuthRequired,
    PermissionRequired,
    PermissionDenied,
    IdentityMismatch,
    Cancelled,
    Timeout,
    Busy,
    CacheLimit,
    CredentialStorage,
    InvalidInput,
    DiscoveryNotFound,
    ImageDownload,
};

}  // namespace quillmere::contracts::ipc

// The one list of the codes' names.
template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::ipc::ErrorCode> {
    using E = quillmere::contracts::ipc::ErrorCode;
    static constexpr auto enumeration = json::enumeration<E>(
        "ErrorCode", json::variant("Auth", E::Auth), json::variant("Network", E::Network),
        json::variant("Tls", E::Tls),
        json::variant("UnencryptedConnection", E::UnencryptedConnection),
        json::variant("Throttled", E::Throttled), json::variant("NotFound", E::NotFound),
        json::variant("Conflict", E::Conflict), json::variant("TooLarge", E::TooLarge),
        json::variant("Unsupported", E::Unsupported), json::variant("Protocol", E::Protocol),
        json::variant("AuthRequired", E::AuthRequired),
        json::variant("PermissionRequired", E::PermissionRequired),
        json::variant("PermissionDenied", E::PermissionDenied),
        json::variant("IdentityMismatch", E::IdentityMismatch),
        json::variant("Cancelled", E::Cancelled), json::variant("Timeout", E::Timeout),
        json::variant("Busy", E::Busy), json::variant("CacheLimit", E::CacheLimit),
        json::variant("CredentialStorage", E::CredentialStorage),
        json::variant("InvalidInput", E::InvalidInput),
        json::variant("DiscoveryNotFound", E::DiscoveryNotFound),
        json::variant("ImageDownload", E::ImageDownload));
};

namespace quillmere::contracts::ipc {

std::string_view code_name(ErrorCode code);
// The code of the same name as the provider error's kind.
ErrorCode code_of(provider::ProviderError::Kind kind);

// A failure the program itself must tell apart from others of its code, where the message is
// only for people. Never on the wire: the front-end sees the code and the message alone.
enum class ErrorCause : std::uint8_t {
    None,
    KeychainLocked,  // a keychain read refused because the keychain is locked
};

struct CoreError {
    ErrorCode code = ErrorCode::Protocol;
    std::string message;
    bool retryable = false;
    ErrorCause cause = ErrorCause::None;

    static CoreError make(ErrorCode code, std::string_view message, bool retryable);
    // Code "Protocol", not retryable: every internal failure (worker stopped, lock poisoned,
    // unreadable stored data).
    static CoreError protocol(std::string_view message);
    // Code: the variant's name; message: the provider error's display text; retryable only for
    // Network and Throttled.
    static CoreError from_provider(provider::ProviderError error);

    friend bool operator==(const CoreError&, const CoreError&) = default;
};

// {"code":...,"message":...,"retryable":...}, compact, members in this order.
std::string core_error_json(const CoreError& error);

}  // namespace quillmere::contracts::ipc
