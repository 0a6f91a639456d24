#pragma once

// Reading command arguments from the call payload (one JSON object, one member per argument,
// keyed by the argument's lowerCamelCase name). The first argument that cannot be read ends the
// call with an argument-failure rejection; the command body does not run.
//
// Argument-failure texts name the command, the key and what was expected, never the value that
// was sent: a `credentials` argument may hold a password.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/ipc/rejection.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/value.hpp"

namespace quillmere::contracts::ipc {

// The arguments of one call: a parsed JSON value, or raw bytes (every argument of a raw payload
// fails, optional ones included). A JSON payload that is not an object holds no key.
class Payload {
  public:
    static Payload json(json::Value value);
    static Payload raw();
    // One JSON text; a text that is not exactly one JSON value is a raw payload.
    static Payload from_text(std::string_view text);

    bool is_raw() const { return raw_; }
    // The member under `key` (exact, case-sensitive), or null when the payload is raw, is not an
    // object or lacks the key.
    const json::Value* member(std::string_view key) const;

  private:
    bool raw_ = false;
    json::Value value_;
};

struct ArgumentError {
    std::string command;
    std::string key;
    // What the reader expected; never contains the argument's value.
    std::string complaint;

    // "invalid args `{key}` for command `{command}`: {complaint}"
    std::string text() const;
    friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

Rejection argument_failure(const ArgumentError& error);

// The complaint for a reader failure: the kind of failure and the expectation, with the value
// that was found left out ("invalid type, expected a string"). Fixed converter texts (the
// LocalId messages) pass unchanged.
std::string safe_complaint(const json::Error& error);

template <class T>
using ArgResult = std::expected<T, ArgumentError>;

ArgResult<std::string> arg_string(std::string_view command, std::string_view key,
                                  const Payload& payload);
ArgResult<bool> arg_bool(std::string_view command, std::string_view key, const Payload& payload);
ArgResult<std::optional<std::string>> arg_optional_string(std::string_view command,
                                                          std::string_view key,
                                                          const Payload& payload);
ArgResult<identity::LocalId> arg_local_id(std::string_view command, std::string_view key,
                                          const Payload& payload);
ArgResult<std::optional<identity::LocalId>> arg_optional_local_id(std::string_view command,
                                                                  std::string_view key,
                                                                  const Payload& payload);

namespace detail {
// The member of a required argument, or the failure for a raw payload or a missing key.
ArgResult<const json::Value*> required_member(std::string_view command, std::string_view key,
                                              const Payload& payload);
// The member of an optional argument: null for absent (missing key, not an object, JSON null);
// a raw payload fails.
ArgResult<const json::Value*> optional_member(std::string_view command, std::string_view key,
                                              const Payload& payload);
ArgumentError reader_failure(std::string_view command, std::string_view key,
                             const json::Error& error);
}  // namespace detail

// A required argument read by the JSON codec of T.
template <class T>
ArgResult<T> arg_value(std::string_view command, std::string_view key, const Payload& payload) {
    auto member = detail::required_member(command, key, payload);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    auto value = json::from_value<T>(**member);
    if (!value) {
        return std::unexpected(detail::reader_failure(command, key, value.error()));
    }
    return std::move(*value);
}

// An optional argument read by the JSON codec of T: missing or null is absent.
template <class T>
ArgResult<std::optional<T>> arg_optional_value(std::string_view command, std::string_view key,
                                               const Payload& payload) {
    auto member = detail::optional_member(command, key, payload);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    if (*member == nullptr) {
        return std::optional<T>();
    }
    auto value = json::from_value<T>(**member);
    if (!value) {
        return std::unexpected(detail::reader_failure(command, key, value.error()));
    }
    return std::optional<T>(std::move(*value));
}

}  // namespace quillmere::contracts::ipc
