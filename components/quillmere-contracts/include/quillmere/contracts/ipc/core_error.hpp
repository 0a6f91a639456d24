#pragma once

// The error value of every command failure and the only error shape the front-end sees.

#include <string>
#include <string_view>

#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::contracts::ipc {

struct CoreError {
    std::string code;  // free text set by the constructor, e.g. "Protocol", "AuthRequired"
    std::string message;
    bool retryable = false;

    static CoreError make(std::string_view code, std::string_view message, bool retryable);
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
