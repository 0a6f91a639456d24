/*
 * Writes mail records as compact JSON straight into a caller's string. Each function appends
 * without clearing what is there, so larger records can be assembled piece by piece, with
 * json::append_string doing the quoting and escaping. Member names and their order are spelled out
 * in the literals, so changing them changes the output format.
 */
#include "quillmere/contracts/model/mail_codecs.hpp"

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::model {

namespace {

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    // An absent value becomes null, while a present but empty string becomes "", so the two stay
    // distinct.
    if (value) {
        json::append_string(out, *value);
    } else {
        out += "null";
    }
}

}  // namespace

void Address::to_json(std::string& out) const {
    out += "{\"name\":";
    append_optional_string(out, name);
    out += ",\"email\":";
    json::append_string(out, email);
    out += '}';
}

void write_string_array(std::string& out, std::span<const std::string> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out += ',';
        json::append_string(out, values[i]);
    }
    out += ']';
}

void write_address_array(std::string& out, std::span<const Address> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out += ',';
        values[i].to_json(out);
    }
    out += ']';
}

// The digest is written as an array of decimal numbers, not as hex text: elements 10 and 255
// appear as 10,255.
void write_blob_ref(std::string& out, const support::Digest& digest) {
    out += '[';
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0)
            out += ',';
        out += std::to_string(digest[i]);
    }
    out += ']';
}

void write_attachment_array(std::string& out, std::span<const AttachmentMeta> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        const AttachmentMeta& a = values[i];
        if (i != 0)
            out += ',';
        out += "{\"part_id\":";
        json::append_string(out, a.part_id);
        out += ",\"filename\":";
        append_optional_string(out, a.filename);
        out += ",\"mime_type\":";
        json::append_string(out, a.mime_type);
        out += ",\"size\":";
        out += std::to_string(a.size);
        out += ",\"content_id\":";
        append_optional_string(out, a.content_id);
        out += ",\"blob_ref\":";
        // The member is written even without a blob, so each attachment object has the same six
        // keys.
        if (a.blob_ref) {
            write_blob_ref(out, *a.blob_ref);
        } else {
            out += "null";
        }
        out += '}';
    }
    out += ']';
}

}  // namespace quillmere::contracts::model
