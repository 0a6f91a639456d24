#pragma once

// Readers of records kept in value trees (job options) and the builders of such values. The
// readers follow the declarative codecs of the contracts layer; the builders put one member
// into an object whose members are written in ascending byte order of their names.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::json {

using contracts::json::Error;
using contracts::json::Value;

// An unsigned 8-bit integer: a plan's `version`, each byte of a digest.
std::expected<std::uint8_t, Error> u8_from_value(const Value& value);
// A reminder's `minutes_before`; an item's `attempts`.
std::expected<std::int32_t, Error> i32_from_value(const Value& value);
std::expected<std::uint32_t, Error> u32_from_value(const Value& value);
// A list of LocalId strings: the `ids` of an export job, the `categories` of a source.
std::expected<std::vector<contracts::identity::LocalId>, Error> local_id_vec_from_value(
    const Value& value);

// The error builders every reader shares.
Error invalid_length_error(std::size_t length, std::string_view expected);
Error unknown_field_error(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant_error(std::string_view name, std::span<const std::string_view> expected);

// Value builders; an existing member of the same name is replaced.
void value_insert_str(Value& object, std::string_view name, std::string_view text);
void value_insert_opt_str(Value& object, std::string_view name,
                          const std::optional<std::string>& text);
void value_insert_digest(Value& object, std::string_view name,
                         const std::optional<contracts::support::Digest>& digest);
// Each instant as its RFC 3339 text (2024-03-05T06:07:08.500Z).
void value_insert_text_list(Value& object, std::string_view name,
                            std::span<const contracts::json::UtcTime> instants);

}  // namespace quillmere::core::json
