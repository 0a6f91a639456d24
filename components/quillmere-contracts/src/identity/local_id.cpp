#include "quillmere/contracts/identity/local_id.hpp"

#include <limits>

namespace quillmere::contracts::identity {

std::expected<LocalId, std::string_view> LocalId::parse(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(kIdNotDecimal);
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(kIdNotDecimal);
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) {
            return std::unexpected(kIdOutOfRange);
        }
        value = value * 10 + digit;
    }
    if (value == 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(kIdNotPositive);
    }
    return LocalId(static_cast<std::int64_t>(value));
}

std::expected<LocalId, std::string_view> LocalId::from_row_id(std::int64_t value) {
    if (value <= 0) {
        return std::unexpected(kIdNotPositive);
    }
    return LocalId(value);
}

std::string LocalId::to_string() const {
    return std::to_string(value_);
}

}  // namespace quillmere::contracts::identity
