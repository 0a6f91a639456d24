#include "quillmere/contracts/ipc/arguments.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::ipc {

Payload Payload::json(json::Value value) {
    Payload payload;
    payload.value_ = std::move(value);
    return payload;
}

Payload Payload::raw() {
    Payload payload;
    payload.raw_ = true;
    return payload;
}

Payload Payload::from_text(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) {
        return raw();
    }
    return json(std::move(*value));
}

const json::Value* Payload::member(std::string_view key) const {
    if (raw_ || !value_.is_object()) {
        return nullptr;
    }
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

std::string ArgumentError::text() const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, complaint);
}

Rejection argument_failure(const ArgumentError& error) {
    std::string value;
    json::append_string(value, error.text());
    return Rejection{RejectionKind::argument_failure, std::move(value)};
}

namespace {

// The messages with a found value read "<what>: <found>, expected <expectation>" or
// "<what> `<found>`, expected <expectation>". The expectation comes from the declarations and
// never holds ", expected ", so the last occurrence marks where the found value ends, whatever
// the value itself contains.
std::string without_found_value(std::string_view what, std::string_view message) {
    constexpr std::string_view kExpected = ", expected ";
    std::size_t at = message.rfind(kExpected);
    if (at == std::string_view::npos) {
        return std::string(what);
    }
    return fmt::format("{}{}", what, message.substr(at));
}

}  // namespace

std::string safe_complaint(const json::Error& error) {
    switch (error.kind) {
        case json::ErrorKind::InvalidType:
            return without_found_value("invalid type", error.message);
        case json::ErrorKind::InvalidValue:
            return without_found_value("invalid value", error.message);
        case json::ErrorKind::UnknownField:
            return without_found_value("unknown field", error.message);
        case json::ErrorKind::UnknownVariant:
            return without_found_value("unknown variant", error.message);
        case json::ErrorKind::InvalidLength:   // a count and the expectation
        case json::ErrorKind::MissingField:    // a declared name
        case json::ErrorKind::DuplicateField:  // a declared name
        case json::ErrorKind::Syntax:          // fixed texts
        case json::ErrorKind::Custom:          // fixed converter texts (LocalId, date-time)
            return error.message;
    }
    return "invalid value";
}

namespace detail {

ArgumentError reader_failure(std::string_view command, std::string_view key,
                             const json::Error& error) {
    return ArgumentError{std::string(command), std::string(key), safe_complaint(error)};
}

ArgResult<const json::Value*> required_member(std::string_view command, std::string_view key,
                                              const Payload& payload) {
    if (payload.is_raw()) {
        return std::unexpected(ArgumentError{std::string(command), std::string(key),
                                             "command arguments must be a JSON object"});
    }
    const json::Value* member = payload.member(key);
    if (member == nullptr) {
        return std::unexpected(
            ArgumentError{std::string(command), std::string(key), "missing required key"});
    }
    return member;
}

ArgResult<const json::Value*> optional_member(std::string_view command, std::string_view key,
                                              const Payload& payload) {
    if (payload.is_raw()) {
        return std::unexpected(ArgumentError{std::string(command), std::string(key),
                                             "command arguments must be a JSON object"});
    }
    const json::Value* member = payload.member(key);
    if (member == nullptr || member->is_null()) {
        return static_cast<const json::Value*>(nullptr);
    }
    return member;
}

}  // namespace detail

ArgResult<std::string> arg_string(std::string_view command, std::string_view key,
                                  const Payload& payload) {
    return arg_value<std::string>(command, key, payload);
}

ArgResult<bool> arg_bool(std::string_view command, std::string_view key, const Payload& payload) {
    return arg_value<bool>(command, key, payload);
}

ArgResult<std::optional<std::string>> arg_optional_string(std::string_view command,
                                                          std::string_view key,
                                                          const Payload& payload) {
    return arg_optional_value<std::string>(command, key, payload);
}

namespace {

ArgResult<identity::LocalId> local_id_of(std::string_view command, std::string_view key,
                                         const json::Value& member) {
    auto text = json::from_value<std::string>(member);
    if (!text) {
        return std::unexpected(detail::reader_failure(command, key, text.error()));
    }
    auto id = identity::LocalId::parse(*text);
    if (!id) {
        return std::unexpected(
            ArgumentError{std::string(command), std::string(key), std::string(id.error())});
    }
    return *id;
}

}  // namespace

ArgResult<identity::LocalId> arg_local_id(std::string_view command, std::string_view key,
                                          const Payload& payload) {
    auto member = detail::required_member(command, key, payload);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    return local_id_of(command, key, **member);
}

ArgResult<std::optional<identity::LocalId>> arg_optional_local_id(std::string_view command,
                                                                  std::string_view key,
                                                                  const Payload& payload) {
    auto member = detail::optional_member(command, key, payload);
    if (!member) {
        return std::unexpected(std::move(member.error()));
    }
    if (*member == nullptr) {
        return std::optional<identity::LocalId>();
    }
    auto id = local_id_of(command, key, **member);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    return std::optional<identity::LocalId>(*id);
}

}  // namespace quillmere::contracts::ipc
