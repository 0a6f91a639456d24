#include "quillmere/contracts/ipc/core_error.hpp"

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::ipc {

std::string_view code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Auth:
            return "Auth";
        case ErrorCode::Network:
            return "Network";
        case ErrorCode::Tls:
            return "Tls";
        case ErrorCode::UnencryptedConnection:
            return "UnencryptedConnection";
        case ErrorCode::Throttled:
            return "Throttled";
        case ErrorCode::NotFound:
            return "NotFound";
        case ErrorCode::Conflict:
            return "Conflict";
        case ErrorCode::TooLarge:
            return "TooLarge";
        case ErrorCode::Unsupported:
            return "Unsupported";
        case ErrorCode::Protocol:
            return "Protocol";
        case ErrorCode::AuthRequired:
            return "AuthRequired";
        case ErrorCode::PermissionRequired:
            return "PermissionRequired";
        case ErrorCode::PermissionDenied:
            return "PermissionDenied";
        case ErrorCode::IdentityMismatch:
            return "IdentityMismatch";
        case ErrorCode::Cancelled:
            return "Cancelled";
        case ErrorCode::Timeout:
            return "Timeout";
        case ErrorCode::Busy:
            return "Busy";
        case ErrorCode::CacheLimit:
            return "CacheLimit";
        case ErrorCode::CredentialStorage:
            return "CredentialStorage";
        case ErrorCode::InvalidInput:
            return "InvalidInput";
        case ErrorCode::DiscoveryNotFound:
            return "DiscoveryNotFound";
        case ErrorCode::ImageDownload:
            return "ImageDownload";
    }
    return "Protocol";
}

ErrorCode code_of(provider::ProviderError::Kind kind) {
    using Kind = provider::ProviderError::Kind;
    switch (kind) {
        case Kind::Auth:
            return ErrorCode::Auth;
        case Kind::Network:
            return ErrorCode::Network;
        case Kind::Tls:
            return ErrorCode::Tls;
        case Kind::UnencryptedConnection:
            return ErrorCode::UnencryptedConnection;
        case Kind::Throttled:
            return ErrorCode::Throttled;
        case Kind::NotFound:
            return ErrorCode::NotFound;
        case Kind::Conflict:
            return ErrorCode::Conflict;
        case Kind::TooLarge:
            return ErrorCode::TooLarge;
        case Kind::Unsupported:
            return ErrorCode::Unsupported;
        case Kind::Protocol:
            return ErrorCode::Protocol;
    }
    return ErrorCode::Protocol;
}

CoreError CoreError::make(ErrorCode code, std::string_view message, bool retryable) {
    return CoreError{code, std::string(message), retryable};
}

CoreError CoreError::protocol(std::string_view message) {
    return make(ErrorCode::Protocol, message, false);
}

CoreError CoreError::from_provider(provider::ProviderError error) {
    using Kind = provider::ProviderError::Kind;
    const Kind kind = error.kind();
    return CoreError{code_of(kind), error.message(),
                     kind == Kind::Network || kind == Kind::Throttled};
}

std::string core_error_json(const CoreError& error) {
    json::Writer writer;
    writer.begin_object();
    writer.key("code");
    writer.string(code_name(error.code));
    writer.key("message");
    writer.string(error.message);
    writer.key("retryable");
    writer.boolean(error.retryable);
    writer.end_object();
    return writer.take();
}

}  // namespace quillmere::contracts::ipc
