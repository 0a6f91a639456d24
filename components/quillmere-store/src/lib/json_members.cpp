#include "quillmere/store/json_members.hpp"

#include <limits>

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::store::lib {

namespace cj = contracts::json;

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

void write_optional_bool_field(ObjectWriter& w, std::string_view key, std::optional<bool> value) {
    write_map_key(w, key);
    w.buffer() += !value ? "null" : *value ? "true" : "false";
}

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
    return r.read_string("a string");
}

std::expected<std::uint8_t, ReadError> read_u8(cj::Reader& r) {
    auto v = r.read_unsigned(255, "u8");
    if (!v)
        return std::unexpected(v.error());
    return static_cast<std::uint8_t>(*v);
}

std::expected<std::int32_t, ReadError> read_i32(cj::Reader& r) {
    auto v = r.read_signed(std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), "i32");
    if (!v)
        return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
}

std::expected<std::int64_t, ReadError> read_i64(cj::Reader& r) {
    return r.read_signed(std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), "i64");
}

std::expected<LocalId, ReadError> parse_local_id(cj::Reader& r) {
    auto text = r.read_string("a string");
    if (!text)
        return std::unexpected(text.error());
    auto id = LocalId::parse(*text);
    if (!id)
        return r.fail(cj::custom_error(id.error()));
    return *id;
}

std::expected<std::optional<LocalId>, ReadError> read_optional_local_id(cj::Reader& r) {
    auto null = r.take_null();
    if (!null)
        return std::unexpected(null.error());
    if (*null)
        return std::optional<LocalId>{};
    auto id = parse_local_id(r);
    if (!id)
        return std::unexpected(id.error());
    return std::optional<LocalId>{*id};
}

std::expected<std::vector<UtcTime>, ReadError> read_datetime_list(cj::Reader& r) {
    if (auto b = r.begin_array(); !b)
        return std::unexpected(b.error());
    std::vector<UtcTime> out;
    for (;;) {
        auto more = r.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        auto at = cj::Rfc3339::read(r);
        if (!at)
            return std::unexpected(at.error());
        out.push_back(*at);
    }
    if (auto e = r.end_array(); !e)
        return std::unexpected(e.error());
    return out;
}

std::expected<Digest, ReadError> read_blob_ref(cj::Reader& r) {
    if (auto b = r.begin_array(); !b)
        return std::unexpected(b.error());
    Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) {
        auto more = r.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return r.fail(cj::invalid_length(i, "an array of length 32"));
        auto v = read_u8(r);
        if (!v)
            return std::unexpected(v.error());
        d[i] = *v;
    }
    if (auto e = r.end_array(); !e)
        return std::unexpected(e.error());
    return d;
}

JsonValue remote_ref_value(const RemoteRef& ref) {
    JsonValue v = JsonValue::object();
    v["account_id"] = ref.account_id.to_string();
    v["remote_id"] = ref.remote_id;
    v["remote_rev"] = ref.remote_rev ? JsonValue(*ref.remote_rev) : JsonValue(nullptr);
    return v;
}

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
void value_insert_existing(JsonValue& o, const std::optional<RemoteRef>& existing) {
    o["existing"] = existing ? remote_ref_value(*existing) : JsonValue(nullptr);
}
void value_insert_blob(JsonValue& o, const Digest& blob) {
    JsonValue a = JsonValue::array();
    for (auto b : blob)
        a.push_back(static_cast<std::uint64_t>(b));
    o["blob"] = std::move(a);
}

}  // namespace quillmere::store::lib
