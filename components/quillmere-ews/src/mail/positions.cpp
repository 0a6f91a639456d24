/*
 * Converts the two resumable positions of the mail interface to JSON text and back. A migration
 * cursor is written as an array of folder and feed state, a bounded checkpoint as an object with
 * named members. Decoding checks shapes, types and ranges and gives nullopt for text that does not
 * fit, which the provider's callers turn into a conflict. Whether a position belongs to the folder
 * at hand is not checked here; the callers compare that.
 */
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/ews/mail_positions.hpp"

namespace quillmere::ews::mail {

namespace {

using contracts::json::Value;

// A non-negative integer counts whether the value holds it as signed or unsigned. Negative
// numbers, fractions and other types give nullopt.
std::optional<std::uint64_t> unsigned_of(const Value& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<BoundedCheckpoint> checkpoint_of(const Value& folder, const Value& days,
                                               const Value& cutoff, const Value& token) {
    if (!folder.is_string() || !cutoff.is_string() || !token.is_string())
        return std::nullopt;
    const auto count = unsigned_of(days);
    // The range is checked before the cast below: 65535 passes, while 65536 would wrap to 0 days.
    if (!count || *count > UINT16_MAX)
        return std::nullopt;
    auto instant = contracts::json::parse_rfc3339(cutoff.get<std::string>());
    if (!instant)
        return std::nullopt;
    return BoundedCheckpoint{folder.get<std::string>(), static_cast<std::uint16_t>(*count),
                             *instant, token.get<std::string>()};
}

}  // namespace

std::string encode_migration_cursor(const MigrationCursor& cursor) {
    Value array = Value::array({cursor.folder, cursor.state});
    return contracts::json::to_text(array);
}

std::optional<MigrationCursor> decode_migration_cursor(std::string_view text) {
    auto parsed = contracts::json::parse_value(text);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string())
        return std::nullopt;
    const auto& position = (*parsed)[1];
    if (position.is_string())
        return MigrationCursor{(*parsed)[0].get<std::string>(), position.get<std::string>()};
    // A number in the second place is accepted up to UINT32_MAX, but its value is dropped: ["f",
    // 40] decodes to folder f with an empty state, from which the feed reports the whole folder
    // again.
    const auto offset = unsigned_of(position);
    if (!offset || *offset > UINT32_MAX)
        return std::nullopt;
    return MigrationCursor{(*parsed)[0].get<std::string>(), {}};
}

std::string encode_bounded_checkpoint(const BoundedCheckpoint& checkpoint) {
    Value object = Value::object();
    object["folder"] = checkpoint.folder;
    object["days"] = checkpoint.days;
    object["cutoff"] = contracts::json::format_rfc3339(checkpoint.cutoff);
    object["token"] = checkpoint.token;
    return contracts::json::to_text(object);
}

std::optional<BoundedCheckpoint> decode_bounded_checkpoint(std::string_view text) {
    auto parsed = contracts::json::parse_value(text);
    if (!parsed)
        return std::nullopt;
    // Both forms are read: an array in the order folder, days, cutoff, token, and the object that
    // encode_bounded_checkpoint writes. An array of any other length is refused.
    if (parsed->is_array()) {
        if (parsed->size() != 4)
            return std::nullopt;
        return checkpoint_of((*parsed)[0], (*parsed)[1], (*parsed)[2], (*parsed)[3]);
    }
    if (!parsed->is_object())
        return std::nullopt;
    // A missing member ends the decoding before any is looked up; additional members are ignored.
    for (const char* name : {"folder", "days", "cutoff", "token"})
        if (!parsed->contains(name))
            return std::nullopt;
    return checkpoint_of((*parsed)["folder"], (*parsed)["days"], (*parsed)["cutoff"],
                         (*parsed)["token"]);
}

}  // namespace quillmere::ews::mail
