#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quillmere::contracts::support {

// The secret that comes with a sign-in. It exists only between the IPC argument that brings it
// and the component that uses it: there is deliberately no JSON writer, no formatter and no
// stream operator for it, so it cannot end up in a log, an error text or a file.
class Credentials {
  public:
    struct None {};
    struct Password {
        std::string username{};
        std::string password{};
    };
    struct Bearer {
        std::string access_token{};
    };
    enum class Kind : std::uint8_t { None, Password, Bearer };

    Credentials() = default;
    static Credentials none() { return Credentials(); }
    static Credentials password(std::string username, std::string password) {
        return Credentials(Password{std::move(username), std::move(password)});
    }
    static Credentials bearer(std::string access_token) {
        return Credentials(Bearer{std::move(access_token)});
    }

    using Value = std::variant<None, Password, Bearer>;
    explicit Credentials(Value value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Password* as_password() const { return std::get_if<Password>(&value_); }
    const Bearer* as_bearer() const { return std::get_if<Bearer>(&value_); }

  private:
    Value value_{};
};

}  // namespace quillmere::contracts::support
