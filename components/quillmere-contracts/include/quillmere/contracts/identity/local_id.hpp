#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere::contracts::identity {

// Refusal texts of LocalId parsing; they reach the user unchanged.
inline constexpr std::string_view kIdNotDecimal = "ID must contain decimal digits";
inline constexpr std::string_view kIdOutOfRange = "ID out of range";
inline constexpr std::string_view kIdNotPositive = "ID must be a positive SQLite row ID";

// The identifier of a stored row: always 1 to INT64_MAX. Crosses every JSON text and IPC
// argument as a string of decimal digits, never as a number. There is deliberately no default
// value: every LocalId came from parse() or from_row_id().
class LocalId {
  public:
    // Accepts ASCII digits only (leading zeros allowed, nothing trimmed). The error is one of the
    // three texts above, pointing at static storage.
    static std::expected<LocalId, std::string_view> parse(std::string_view text);
    // A row value read from SQLite; 0 and negative values are refused with kIdNotPositive.
    static std::expected<LocalId, std::string_view> from_row_id(std::int64_t value);

    constexpr std::int64_t value() const { return value_; }
    // Decimal digits, no sign, no leading zeros.
    std::string to_string() const;

    friend constexpr auto operator<=>(LocalId, LocalId) = default;

  private:
    constexpr explicit LocalId(std::int64_t value) : value_(value) {}
    std::int64_t value_{};
};

}  // namespace quillmere::contracts::identity

template <>
struct std::hash<quillmere::contracts::identity::LocalId> {
    std::size_t operator()(quillmere::contracts::identity::LocalId id) const noexcept {
        return std::hash<std::int64_t>{}(id.value());
    }
};

template <>
struct fmt::formatter<quillmere::contracts::identity::LocalId> : fmt::formatter<std::int64_t> {
    auto format(quillmere::contracts::identity::LocalId id, fmt::format_context& ctx) const {
        return fmt::formatter<std::int64_t>::format(id.value(), ctx);
    }
};
