// JSON texts of the records the journal stores; every failure is "Invalid migration record".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::journal::codec {

template <class T>
using Result = std::expected<T, JournalError>;

Result<std::string> write_plan(const model::Plan& plan);
Result<model::Plan> parse_plan(std::string_view text);
Result<std::string> write_collection(const model::Collection& collection);
Result<model::Collection> parse_collection(std::string_view text);
Result<std::string> write_retry_info(const model::RetryInfo& info);
Result<model::RetryInfo> parse_retry_info(std::string_view text);
Result<std::string> write_remote_ref(const model::RemoteRef& ref);
// A JSON array of the texts, as json_each reads it.
std::string write_text_list(const std::vector<std::string>& texts);
Result<model::RemoteRef> parse_remote_ref(std::string_view text);
// An item's source as its row keeps it: the account alone when the item's key names the rest
// (its remote id after the kind, and no revision), else the whole record. Both forms read.
std::string write_item_source(const model::RemoteRef& ref, std::string_view key);
Result<model::RemoteRef> parse_item_source(std::string_view text, std::string_view key);
Result<std::string> write_message_meta(const model::MessageMeta& meta);
Result<model::MessageMeta> parse_message_meta(std::string_view text);
std::string write_rounds(const RoundsRecord& rounds);
Result<RoundsRecord> parse_rounds(std::string_view text);

}  // namespace quillmere::migration::journal::codec
