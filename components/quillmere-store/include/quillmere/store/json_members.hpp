// The one member encoding of the store's JSON records: member writers that append
// `"key":value` to an object being written, member readers of single values, and value
// builders for objects assembled in memory (written later with sorted member names).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/model/mail_codecs.hpp"
#include "quillmere/store/json_value.hpp"

namespace quillmere::store::lib {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::json::UtcTime;
using Digest = std::array<std::uint8_t, 32>;

// The output buffer of one JSON object and whether a member was written yet.
class ObjectWriter {
  public:
    ObjectWriter() { out_.reserve(128); }
    void begin() { out_ += '{'; }
    void end() { out_ += '}'; }
    std::string& buffer() { return out_; }
    std::string take() { return std::move(out_); }

  private:
    friend void write_map_key(ObjectWriter& w, std::string_view key);
    std::string out_;
    bool has_members_ = false;
};

// The separator (unless first) and the key; every member writer starts with it.
void write_map_key(ObjectWriter& w, std::string_view key);
void write_string_field(ObjectWriter& w, std::string_view key, std::string_view value);
void write_string_or_null_field(ObjectWriter& w, std::string_view key,
                                const std::optional<std::string>& value);
void write_bool_field(ObjectWriter& w, std::string_view key, bool value);
void write_optional_bool_field(ObjectWriter& w, std::string_view key, std::optional<bool> value);
void write_small_uint_field(ObjectWriter& w, std::string_view key, std::uint8_t value);
void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value);
void write_not_before_field(ObjectWriter& w, std::int64_t value);
void write_keyword_limit_field(ObjectWriter& w, std::optional<std::uint32_t> value);
void write_max_message_size_field(ObjectWriter& w, std::optional<std::uint64_t> value);
void write_optional_local_id_field(ObjectWriter& w, std::string_view key,
                                   std::optional<LocalId> value);
void write_optional_datetime_field(ObjectWriter& w, std::string_view key,
                                   std::optional<UtcTime> value);
void write_date_array_field(ObjectWriter& w, std::string_view key,
                            const std::vector<UtcTime>& values);
void write_blob_ref_field(ObjectWriter& w, const std::optional<Digest>& value);
void write_remote_ref_field(ObjectWriter& w, std::string_view key,
                            const std::optional<RemoteRef>& value);
void write_endpoints_field(ObjectWriter& w, const std::map<std::string, std::string>& endpoints);

// Value writers for required values, after write_map_key.
void write_local_id(std::string& out, LocalId id);
void write_datetime_string(std::string& out, UtcTime at);
void write_blob_ref(std::string& out, const Digest& digest);
void write_remote_ref(std::string& out, const RemoteRef& ref);

// Member readers; each reads one value at the reader's position.
using ReadError = contracts::json::Error;
std::expected<std::string, ReadError> read_string(contracts::json::Reader& r);
std::expected<std::uint8_t, ReadError> read_u8(contracts::json::Reader& r);
std::expected<std::int32_t, ReadError> read_i32(contracts::json::Reader& r);
std::expected<std::int64_t, ReadError> read_i64(contracts::json::Reader& r);
std::expected<LocalId, ReadError> parse_local_id(contracts::json::Reader& r);
std::expected<std::optional<LocalId>, ReadError> read_optional_local_id(contracts::json::Reader& r);
std::expected<std::vector<UtcTime>, ReadError> read_datetime_list(contracts::json::Reader& r);
std::expected<Digest, ReadError> read_blob_ref(contracts::json::Reader& r);
std::expected<std::uint32_t, ReadError> read_u32(contracts::json::Reader& r);
std::expected<std::uint64_t, ReadError> read_u64(contracts::json::Reader& r);
std::expected<bool, ReadError> read_bool(contracts::json::Reader& r);
std::expected<UtcTime, ReadError> read_datetime(contracts::json::Reader& r);
// The optional forms: null is absent, anything else is read as the plain kind.
std::expected<std::optional<std::string>, ReadError> read_optional_string(
    contracts::json::Reader& r);
std::expected<std::optional<std::uint32_t>, ReadError> read_optional_u32(
    contracts::json::Reader& r);
std::expected<std::optional<std::uint64_t>, ReadError> read_optional_u64(
    contracts::json::Reader& r);
std::expected<std::optional<std::int64_t>, ReadError> read_optional_i64(contracts::json::Reader& r);
std::expected<std::optional<bool>, ReadError> read_optional_bool(contracts::json::Reader& r);
std::expected<std::optional<UtcTime>, ReadError> read_optional_datetime(contracts::json::Reader& r);
std::expected<std::optional<Digest>, ReadError> read_optional_blob_ref(contracts::json::Reader& r);
std::expected<std::optional<RemoteRef>, ReadError> read_optional_remote_ref(
    contracts::json::Reader& r);
// An object of text members, kept in byte order of the names.
std::expected<std::map<std::string, std::string>, ReadError> read_string_map(
    contracts::json::Reader& r);
// Lists: texts, LocalIds and references, each element by its kind's reader.
std::expected<std::vector<std::string>, ReadError> read_string_list(contracts::json::Reader& r);
std::expected<std::vector<LocalId>, ReadError> read_id_list(contracts::json::Reader& r);
std::expected<std::vector<RemoteRef>, ReadError> read_remote_ref_list(contracts::json::Reader& r);
// Positioned just after the name of a member a lenient record does not declare: the colon,
// then one well-formed value of any depth, not built.
std::expected<void, ReadError> skip_value(contracts::json::Reader& r);

// One name of a unit enumeration: a JSON string, or an object whose one member is the name
// holding null. Gives the name's index in `names`.
std::expected<std::size_t, ReadError> read_variant_index(contracts::json::Reader& r,
                                                         std::span<const std::string_view> names);

// Array writers: the identifiers (a non-empty list) as decimal strings; texts as strings.
void write_local_id_array(std::string& out, std::span<const LocalId> ids);
using contracts::model::write_string_array;
// A comma unless `first`, then the text as a JSON string.
void write_seq_string(std::string& out, bool first, std::string_view text);
// A list of texts as a whole JSON array text.
StoreResult<std::string> string_list_to_json(std::span<const std::string> items);

// True as soon as one entry is not a lower-case version-4 UUID; false for an empty list.
bool any_non_uuid(std::span<const std::string> ids);

// Value builders: insert (or replace) one member of an in-memory object.
void value_insert_string(JsonValue& object, std::string_view key, std::string_view value);
void value_insert_bool(JsonValue& object, std::string_view key, bool value);
void value_insert_local_id(JsonValue& object, std::string_view key, LocalId value);
void value_insert_collection(JsonValue& object, const RemoteRef& collection);
void value_insert_existing(JsonValue& object, const std::optional<RemoteRef>& existing);
void value_insert_blob(JsonValue& object, const Digest& blob);
JsonValue remote_ref_value(const RemoteRef& ref);
// The same three members, for records assembled as a value.
inline JsonValue remote_ref_value_fields(const RemoteRef& ref) {
    return remote_ref_value(ref);
}

}  // namespace quillmere::store::lib
