#pragma once

// The compact JSON texts of a message's list columns. Writing into a text buffer never fails.

#include <span>
#include <string>

#include "quillmere/contracts/model/mail_records.hpp"

namespace quillmere::contracts::model {

// ["a","b"] in list order.
void write_string_array(std::string& out, std::span<const std::string> values);
// [{"name":...,"email":...},...] in list order.
void write_address_array(std::string& out, std::span<const Address> values);
// A digest as an array of 32 numbers 0 to 255.
void write_blob_ref(std::string& out, const support::Digest& digest);
// Each element {"part_id","filename","mime_type","size","content_id","blob_ref"} in that order.
void write_attachment_array(std::string& out, std::span<const AttachmentMeta> values);

}  // namespace quillmere::contracts::model
