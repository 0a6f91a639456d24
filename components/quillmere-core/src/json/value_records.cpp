/*
 * Converts between JSON values and the small types the core needs: integers, id lists, import
 * files, digests and times. Reading goes through the contracts codec, whose errors are returned as
 * they come. The insert helpers set one named member on an object the caller owns, replacing a
 * member of that name.
 */
#include "quillmere/core/json/value_records.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/core/jobs/import_file.hpp"

// Has to be declared before ImportFile::vec_from_value below instantiates the codec for it. The
// member names are the JSON keys, so changing one changes which input is accepted. Only
// received_at names a codec of its own, for RFC 3339 text.
template <>
struct quillmere::contracts::json::Codec<quillmere::core::jobs::ImportFile> {
    using T = quillmere::core::jobs::ImportFile;
    static constexpr auto record = json::record<T>(
        "ImportFile", json::member("path", &T::path), json::member("blob", &T::blob),
        json::member<json::Rfc3339>("received_at", &T::received_at), json::member("done", &T::done),
        json::member("error", &T::error));
};

namespace quillmere::core::json {

namespace cj = contracts::json;

std::expected<std::uint8_t, Error> u8_from_value(const Value& value) {
    return cj::from_value<std::uint8_t>(value);
}

std::expected<std::int32_t, Error> i32_from_value(const Value& value) {
    return cj::from_value<std::int32_t>(value);
}

std::expected<std::uint32_t, Error> u32_from_value(const Value& value) {
    return cj::from_value<std::uint32_t>(value);
}

std::expected<std::vector<contracts::identity::LocalId>, Error> local_id_vec_from_value(
    const Value& value) {
    return cj::from_value<std::vector<contracts::identity::LocalId>>(value);
}

// This and the two helpers below let callers build the codec's own error kinds, so hand-written
// checks report like decoded ones.
Error invalid_length_error(std::size_t length, std::string_view expected) {
    return cj::invalid_length(length, expected);
}
Error unknown_field_error(std::string_view name, std::span<const std::string_view> expected) {
    return cj::unknown_field(name, expected);
}
Error unknown_variant_error(std::string_view name, std::span<const std::string_view> expected) {
    return cj::unknown_variant(name, expected);
}

void value_insert_str(Value& object, std::string_view name, std::string_view text) {
    object[std::string(name)] = std::string(text);
}

// An absent text is written as null, so the member exists either way; an empty string stays a
// string.
void value_insert_opt_str(Value& object, std::string_view name,
                          const std::optional<std::string>& text) {
    object[std::string(name)] = text ? Value(*text) : Value(nullptr);
}

// Writes a digest as an array with one number per byte, in order: bytes 0x01 and 0xFF become 1 and
// 255. No digest gives null, not an empty array.
void value_insert_digest(Value& object, std::string_view name,
                         const std::optional<contracts::support::Digest>& digest) {
    Value member(nullptr);
    if (digest) {
        member = Value::array();
        for (std::uint8_t byte : *digest)
            member.push_back(static_cast<std::uint64_t>(byte));
    }
    object[std::string(name)] = std::move(member);
}

// Each instant becomes RFC 3339 text in the order given; an empty span yields an empty array
// rather than null.
void value_insert_text_list(Value& object, std::string_view name,
                            std::span<const contracts::json::UtcTime> instants) {
    Value list = Value::array();
    for (const auto& instant : instants)
        list.push_back(cj::format_rfc3339(instant));
    object[std::string(name)] = std::move(list);
}

}  // namespace quillmere::core::json

namespace quillmere::core::jobs {

std::expected<std::vector<ImportFile>, contracts::json::Error> ImportFile::vec_from_value(
    const contracts::json::Value& value) {
    return contracts::json::from_value<std::vector<ImportFile>>(value);
}

}  // namespace quillmere::core::jobs
