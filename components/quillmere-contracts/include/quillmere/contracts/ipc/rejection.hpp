#pragma once

// What a command call answers: its result as compact JSON text, or a rejection value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/contracts/ipc/core_error.hpp"

namespace quillmere::contracts::ipc {

enum class RejectionKind : std::uint8_t {
    command_failure,   // the command returned a CoreError: a JSON object
    argument_failure,  // an argument could not be read: a JSON string
    result_failure,    // the command's value could not be written: a JSON string
};

struct Rejection {
    RejectionKind kind = RejectionKind::command_failure;
    // The rejection value as compact JSON text, handed to the page unchanged.
    std::string value;

    friend bool operator==(const Rejection&, const Rejection&) = default;
};

// Success: the compact JSON text of the command's value.
using InvokeAnswer = std::expected<std::string, Rejection>;

// The command-failure rejection: the CoreError object with code, message and retryable in
// that order, texts unchanged.
Rejection to_invoke_error(CoreError error);
// A result-failure rejection holding the writer's description as a JSON string.
Rejection result_failure(std::string_view description);

// Answers a command: its value written by `write` (compact JSON text), or its CoreError as
// the command-failure rejection.
template <class T, class Write>
InvokeAnswer answer(std::expected<T, CoreError> result, Write&& write) {
    if (!result) {
        return std::unexpected(to_invoke_error(std::move(result.error())));
    }
    return std::forward<Write>(write)(*result);
}

}  // namespace quillmere::contracts::ipc
