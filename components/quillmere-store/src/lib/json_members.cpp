/*
 * Reads and writes the JSON pieces that the store's records are made of. The field writers append
 * text straight to an ObjectWriter's buffer, each calling write_map_key first so that commas and
 * colons come out right. The readers are thin, typed entries to the shared codecs and pass on
 * their ReadError. A last group builds the same shapes as JsonValue trees instead of text.
 * Optional values are written as null and keep their key, so a record has the same members whether
 * or not they are set.
 */
#include "quillmere/store/json_members.hpp"

#include <algorithm>
#include <limits>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::store::lib {

namespace cj = contracts::json;

// Must come before every member value, since has_members_ decides on the comma. On an empty
// object, keys a and b give "a": and then ,"b": with the values appended in between by the caller.
void write_map_key(ObjectWriter& w, std::string_view key) {
    if (w.has_members_)
        w.out_ += ',';
    w.has_members_ = true;
    cj::append_string(w.out_, key);
    w.out_ += ':';
}

void write_string_field(ObjectWriter& w, std::string_view key, std::string_view value) {
    write_map_key(w, key);
    cj::append_string(w.buffer(), value);
}

void write_string_or_null_field(ObjectWriter& w, std::string_view key,
                                const std::optional<std::string>& value) {
    write_map_key(w, key);
    if (value)
        cj::append_string(w.buffer(), *value);
    else
        w.buffer() += "null";
}

void write_bool_field(ObjectWriter& w, std::string_view key, bool value) {
    write_map_key(w, key);
    w.buffer() += value ? "true" : "false";
}

// Three states: null when unset, otherwise true or false, so an unset flag stays distinct from
// false.
void write_optional_bool_field(ObjectWriter& w, std::string_view key, std::optional<bool> value) {
    write_map_key(w, key);
    w.buffer() += !value ? "null" : *value ? "true" : "false";
}

// std::to_string promotes the byte to int, so 65 is written as the digits 65 and not as a
// character.
void write_small_uint_field(ObjectWriter& w, std::string_view key, std::uint8_t value) {
    write_map_key(w, key);
    w.buffer() += std::to_string(value);
}

void write_u32_field(ObjectWriter& w, std::string_view key, std::uint32_t value) {
    write_map_key(w, key);
    w.buffer() += std::to_string(value);
}

void write_not_before_field(ObjectWriter& w, std::int64_t value) {
    write_map_key(w, "not_before");
    w.buffer() += std::to_string(value);
}

void write_keyword_limit_field(ObjectWriter& w, std::optional<std::uint32_t> value) {
    write_map_key(w, "keyword_limit");
    w.buffer() += value ? std::to_string(*value) : "null";
}

void write_max_message_size_field(ObjectWriter& w, std::optional<std::uint64_t> value) {
    write_map_key(w, "max_message_size");
    w.buffer() += value ? std::to_string(*value) : "null";
}

// Writes the ID as a bare JSON string without a key, so it serves for array elements and
// hand-built objects as well as for fields.
void write_local_id(std::string& out, LocalId id) {
    cj::append_string(out, id.to_string());
}

void write_optional_local_id_field(ObjectWriter& w, std::string_view key,
                                   std::optional<LocalId> value) {
    write_map_key(w, key);
    if (value)
        write_local_id(w.buffer(), *value);
    else
        w.buffer() += "null";
}

// The quotes are added by hand because append_rfc3339 writes only the timestamp; its characters
// need no JSON escaping.
void write_datetime_string(std::string& out, UtcTime at) {
    out += '"';
    cj::append_rfc3339(out, at);
    out += '"';
}

void write_optional_datetime_field(ObjectWriter& w, std::string_view key,
                                   std::optional<UtcTime> value) {
    write_map_key(w, key);
    if (value)
        write_datetime_string(w.buffer(), *value);
    else
        w.buffer() += "null";
}

// An empty list is written as [] and not as null.
void write_date_array_field(ObjectWriter& w, std::string_view key,
                            const std::vector<UtcTime>& values) {
    write_map_key(w, key);
    auto& out = w.buffer();
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ',';
        write_datetime_string(out, values[i]);
    }
    out += ']';
}

// A digest becomes an array of decimal numbers, not a hex string: bytes 0, 10 and 255 give
// [0,10,255].
void write_blob_ref(std::string& out, const Digest& digest) {
    out += '[';
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(digest[i]);
    }
    out += ']';
}

void write_blob_ref_field(ObjectWriter& w, const std::optional<Digest>& value) {
    write_map_key(w, "blob_ref");
    if (value)
        write_blob_ref(w.buffer(), *value);
    else
        w.buffer() += "null";
}

// The braces and keys are written by hand, so this works on a plain string with no ObjectWriter.
// The key order is also the sorted order, which makes it agree with remote_ref_value once that
// tree is printed by value_to_json_text.
void write_remote_ref(std::string& out, const RemoteRef& ref) {
    out += "{\"account_id\":";
    write_local_id(out, ref.account_id);
    out += ",\"remote_id\":";
    cj::append_string(out, ref.remote_id);
    out += ",\"remote_rev\":";
    if (ref.remote_rev)
        cj::append_string(out, *ref.remote_rev);
    else
        out += "null";
    out += '}';
}

void write_remote_ref_field(ObjectWriter& w, std::string_view key,
                            const std::optional<RemoteRef>& value) {
    write_map_key(w, key);
    if (value)
        write_remote_ref(w.buffer(), *value);
    else
        w.buffer() += "null";
}

void write_endpoints_field(ObjectWriter& w, const std::map<std::string, std::string>& endpoints) {
    write_map_key(w, "endpoints");
    auto& out = w.buffer();
    out += '{';
    // Tracks commas inside the nested object; the writer's own has_members_ covers only the outer
    // one.
    bool first = true;
    for (const auto& [k, v] : endpoints) {  // std::map keeps ascending byte order
        if (!first)
            out += ',';
        first = false;
        cj::append_string(out, k);
        out += ':';
        cj::append_string(out, v);
    }
    out += '}';
}

std::expected<std::string, ReadError> read_string(cj::Reader& r) {
    return cj::read<std::string>(r);
}

std::expected<std::uint8_t, ReadError> read_u8(cj::Reader& r) {
    return cj::read<std::uint8_t>(r);
}

std::expected<std::int32_t, ReadError> read_i32(cj::Reader& r) {
    return cj::read<std::int32_t>(r);
}

std::expected<std::int64_t, ReadError> read_i64(cj::Reader& r) {
    return cj::read<std::int64_t>(r);
}

std::expected<LocalId, ReadError> parse_local_id(cj::Reader& r) {
    return cj::read<LocalId>(r);
}

std::expected<std::optional<LocalId>, ReadError> read_optional_local_id(cj::Reader& r) {
    return cj::read<std::optional<LocalId>>(r);
}

// UtcTime is read through the Rfc3339 codec, named explicitly here and in the other date readers,
// matching the text that write_datetime_string produces.
std::expected<std::vector<UtcTime>, ReadError> read_datetime_list(cj::Reader& r) {
    return cj::read_as<cj::ListOf<cj::Rfc3339>, std::vector<UtcTime>>(r);
}

std::expected<Digest, ReadError> read_blob_ref(cj::Reader& r) {
    return cj::read<Digest>(r);
}

std::expected<std::uint32_t, ReadError> read_u32(cj::Reader& r) {
    return cj::read<std::uint32_t>(r);
}

std::expected<std::uint64_t, ReadError> read_u64(cj::Reader& r) {
    return cj::read<std::uint64_t>(r);
}

std::expected<bool, ReadError> read_bool(cj::Reader& r) {
    return cj::read<bool>(r);
}

std::expected<UtcTime, ReadError> read_datetime(cj::Reader& r) {
    return cj::Rfc3339::read(r);
}

std::expected<std::optional<std::string>, ReadError> read_optional_string(cj::Reader& r) {
    return cj::read<std::optional<std::string>>(r);
}

std::expected<std::optional<std::uint32_t>, ReadError> read_optional_u32(cj::Reader& r) {
    return cj::read<std::optional<std::uint32_t>>(r);
}

std::expected<std::optional<std::uint64_t>, ReadError> read_optional_u64(cj::Reader& r) {
    return cj::read<std::optional<std::uint64_t>>(r);
}

std::expected<std::optional<std::int64_t>, ReadError> read_optional_i64(cj::Reader& r) {
    return cj::read<std::optional<std::int64_t>>(r);
}

std::expected<std::optional<bool>, ReadError> read_optional_bool(cj::Reader& r) {
    return cj::read<std::optional<bool>>(r);
}

// Nullable wraps the date codec so that null yields an empty optional, the counterpart of
// write_optional_datetime_field.
std::expected<std::optional<UtcTime>, ReadError> read_optional_datetime(cj::Reader& r) {
    return cj::read_as<cj::Nullable<cj::Rfc3339>, std::optional<UtcTime>>(r);
}

std::expected<std::optional<Digest>, ReadError> read_optional_blob_ref(cj::Reader& r) {
    return cj::read<std::optional<Digest>>(r);
}

std::expected<std::optional<RemoteRef>, ReadError> read_optional_remote_ref(cj::Reader& r) {
    return cj::read<std::optional<RemoteRef>>(r);
}

std::expected<std::map<std::string, std::string>, ReadError> read_string_map(cj::Reader& r) {
    return cj::read<std::map<std::string, std::string>>(r);
}

std::expected<std::vector<std::string>, ReadError> read_string_list(cj::Reader& r) {
    return cj::read<std::vector<std::string>>(r);
}

std::expected<std::vector<LocalId>, ReadError> read_id_list(cj::Reader& r) {
    return cj::read<std::vector<LocalId>>(r);
}

std::expected<std::vector<RemoteRef>, ReadError> read_remote_ref_list(cj::Reader& r) {
    return cj::read<std::vector<RemoteRef>>(r);
}

// Consumes the colon itself, so the reader must stand right after a member name and not at the
// value.
std::expected<void, ReadError> skip_value(cj::Reader& r) {
    if (auto c = r.colon(); !c)
        return c;
    return r.skip_value();
}

// Returns the position of the variant name in names, so the order of that span must match what the
// caller does with the index. With names a and b, both "b" and {"b":null} give 1.
std::expected<std::size_t, ReadError> read_variant_index(cj::Reader& r,
                                                         std::span<const std::string_view> names) {
    auto form = r.begin_enum();
    if (!form)
        return std::unexpected(std::move(form.error()));
    auto name = r.read_string("variant identifier");
    if (!name)
        return std::unexpected(std::move(name.error()));
    // The name is checked before any payload, so an unknown variant is reported as such even when
    // the rest is malformed too.
    auto it = std::find(names.begin(), names.end(), *name);
    if (it == names.end())
        return r.fail(cj::unknown_variant(*name, names));
    // Only the object form has more to consume: the colon, a null payload and the closing brace.
    // Leaving them unread would put the reader out of step for what follows.
    if (*form == cj::Form::Object) {
        if (auto c = r.colon(); !c)
            return std::unexpected(std::move(c.error()));
        if (auto n = r.read_null("unit"); !n)
            return std::unexpected(std::move(n.error()));
        if (auto e = r.end_enum(); !e)
            return std::unexpected(std::move(e.error()));
    }
    return static_cast<std::size_t>(it - names.begin());
}

void write_local_id_array(std::string& out, std::span<const LocalId> ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        write_local_id(out, ids[i]);
    }
    out += ']';
}

// For arrays built piece by piece: the caller writes the brackets and passes first as true for the
// first element only.
void write_seq_string(std::string& out, bool first, std::string_view text) {
    if (!first)
        out += ',';
    cj::append_string(out, text);
}

StoreResult<std::string> string_list_to_json(std::span<const std::string> items) {
    std::string out;
    // Only a starting capacity that saves regrowth for short lists; longer output still fits.
    out.reserve(128);
    write_string_array(out, items);
    return out;
}

// True as soon as one ID is not a lowercase version 4 UUID in hyphenated form; false for an empty
// span. 123e4567-e89b-42d3-a456-426614174000 passes, but the same text in capitals counts as
// non-UUID.
bool any_non_uuid(std::span<const std::string> ids) {
    auto is_uuid = [](std::string_view t) {
        if (t.size() != 36)
            return false;
        for (std::size_t i = 0; i < 36; ++i) {
            const char ch = t[i];
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (ch != '-')
                    return false;
            } else if (i == 14) {
                // Position 14 holds the UUID version digit.
                if (ch != '4')
                    return false;
            } else if (i == 19) {
                // Position 19 holds the variant bits: binary 10xx leaves just 8, 9, a and b.
                if (ch != '8' && ch != '9' && ch != 'a' && ch != 'b')
                    return false;
            } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
                return false;
            }
        }
        return true;
    };
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !is_uuid(id); });
}

// Tree form of write_remote_ref; a missing revision is an explicit null member here too.
JsonValue remote_ref_value(const RemoteRef& ref) {
    JsonValue v = JsonValue::object();
    v["account_id"] = ref.account_id.to_string();
    v["remote_id"] = ref.remote_id;
    v["remote_rev"] = ref.remote_rev ? JsonValue(*ref.remote_rev) : JsonValue(nullptr);
    return v;
}

// Like the other value_insert helpers, assigns through operator[], so a key that is already
// present gets its value replaced.
void value_insert_string(JsonValue& o, std::string_view key, std::string_view value) {
    o[std::string(key)] = std::string(value);
}
void value_insert_bool(JsonValue& o, std::string_view key, bool value) {
    o[std::string(key)] = value;
}
void value_insert_local_id(JsonValue& o, std::string_view key, LocalId value) {
    o[std::string(key)] = value.to_string();
}
void value_insert_collection(JsonValue& o, const RemoteRef& collection) {
    o["collection"] = remote_ref_value(collection);
}
// The key is set in both cases, so a reader can tell "nothing existing" from null without testing
// for the member.
void value_insert_existing(JsonValue& o, const std::optional<RemoteRef>& existing) {
    o["existing"] = existing ? remote_ref_value(*existing) : JsonValue(nullptr);
}
// Builds the same number array that write_blob_ref prints, but under the key blob, where
// write_blob_ref_field uses blob_ref.
void value_insert_blob(JsonValue& o, const Digest& blob) {
    JsonValue a = JsonValue::array();
    for (auto b : blob)
        a.push_back(static_cast<std::uint64_t>(b));
    o["blob"] = std::move(a);
}

}  // namespace quillmere::store::lib
