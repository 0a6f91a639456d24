#include "journal/codec.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/records_json.hpp"
#include "quillmere/contracts/model/message_codecs.hpp"

namespace quillmere::migration::journal::codec {

namespace json = contracts::json;
namespace records = contracts::migration;

namespace {

// The reader's own message is dropped: the journal only says the record does not read.
template <class T>
Result<T> readable(std::expected<T, json::Error> value) {
    if (!value)
        return std::unexpected(invalid_record());
    return std::move(*value);
}

}  // namespace

// The writers of these records cannot fail.
Result<std::string> write_plan(const model::Plan& v) {
    return records::write_plan(v);
}
Result<model::Plan> parse_plan(std::string_view t) {
    return readable(records::parse_plan(t));
}
Result<std::string> write_collection(const model::Collection& v) {
    return records::write_collection(v);
}
Result<model::Collection> parse_collection(std::string_view t) {
    return readable(records::parse_collection(t));
}
Result<std::string> write_retry_info(const model::RetryInfo& v) {
    return records::write_retry_info(v);
}
Result<model::RetryInfo> parse_retry_info(std::string_view t) {
    return readable(records::parse_retry_info(t));
}
Result<std::string> write_remote_ref(const model::RemoteRef& v) {
    return json::to_json(v);
}
Result<model::RemoteRef> parse_remote_ref(std::string_view t) {
    return readable(json::from_json<model::RemoteRef>(t));
}
Result<std::string> write_message_meta(const model::MessageMeta& v) {
    return json::to_json(v);
}
Result<model::MessageMeta> parse_message_meta(std::string_view t) {
    return readable(json::from_json<model::MessageMeta>(t));
}

}  // namespace quillmere::migration::journal::codec
