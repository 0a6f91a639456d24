#pragma once

// The one failure shape that leaves the core. The record and its JSON form belong to the IPC
// contracts; the core builds every value through the constructors and mappings declared here
// and in lib/, google_oauth/, jobs/ and views/.

#include <string_view>

#include "quillmere/contracts/ipc/core_error.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::core {

using CoreError = contracts::ipc::CoreError;
using contracts::ipc::ErrorCause;
using contracts::ipc::ErrorCode;
using contracts::provider::ProviderError;

// Codes whose failures may pass when the same request is made again later.
bool is_retryable_code(ErrorCode code);

// {code, message, retryable}, texts copied.
inline CoreError make_error(ErrorCode code, std::string_view message, bool retryable) {
    return CoreError::make(code, message, retryable);
}
// {"Protocol", message, false}: stopped workers, broken locks, unreadable stored values.
inline CoreError protocol_error(std::string_view message) {
    return CoreError::protocol(message);
}
// Code by the provider error's variant, its display text as message, retryable only for
// Network and Throttled.
inline CoreError from_provider(ProviderError error) {
    return CoreError::from_provider(std::move(error));
}

}  // namespace quillmere::core
