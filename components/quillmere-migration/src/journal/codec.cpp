/*
 * Turns the journal's records into text and back. Plans, collections and retry infos go through
 * the shared record functions, the others through the generic JSON codec, for which the rounds
 * record is described here. Parsers pass through `readable`, which reduces a reader's failure to
 * the journal's one error. An item's source is the exception, with a short form that can be read
 * only together with the item's key.
 */
#include "journal/codec.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/records_json.hpp"
#include "quillmere/contracts/model/message_codecs.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::migration::journal::RoundsRecord> {
    using T = quillmere::migration::journal::RoundsRecord;
    // The quoted names are the keys in the stored text: a C++ member can be renamed freely, but a
    // changed quoted name no longer matches texts already written.
    static constexpr auto record = json::record<T>(
        "RoundsRecord", json::member("rounds", &T::rounds), json::member("ended", &T::ended),
        json::member("folders", &T::folders), json::member("read", &T::read),
        json::member("left_out", &T::left_out), json::member("changed", &T::changed),
        json::member("settled", &T::settled), json::member("listed", &T::listed));
};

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
std::string write_text_list(const std::vector<std::string>& texts) {
    return json::to_json(texts);
}
Result<model::RemoteRef> parse_remote_ref(std::string_view t) {
    return readable(json::from_json<model::RemoteRef>(t));
}
namespace {

// The remote id an item key names: what follows its kind.
std::optional<std::string_view> keyed_remote_id(std::string_view key) {
    // The first colon splits, so a remote id may hold colons itself: "k:a:b" names "a:b". A key
    // without a colon names nothing.
    const auto colon = key.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return key.substr(colon + 1);
}

}  // namespace

std::string write_item_source(const model::RemoteRef& ref, std::string_view key) {
    // With remote id "7" and no revision, key "k:7" allows the short form. Key "c::k:7", with a
    // collection's key in front, names ":k:7", so the whole record is written. A revision also
    // forces the whole record, as the key cannot carry it.
    if (!ref.remote_rev && keyed_remote_id(key) == ref.remote_id)
        return ref.account_id.to_string();
    return json::to_json(ref);
}

Result<model::RemoteRef> parse_item_source(std::string_view text, std::string_view key) {
    // A JSON object opens with a brace, which tells the two forms apart; other text is taken as an
    // account id.
    if (text.starts_with('{'))
        return parse_remote_ref(text);
    auto account = model::LocalId::parse(text);
    const auto remote_id = keyed_remote_id(key);
    if (!account || !remote_id)
        return std::unexpected(invalid_record());
    // The key must be the one the source was written with: another key would yield another remote
    // id without an error. The revision is empty because the short form is written only without
    // one.
    return model::RemoteRef{*account, std::string(*remote_id), std::nullopt};
}

Result<std::string> write_message_meta(const model::MessageMeta& v) {
    return json::to_json(v);
}
Result<model::MessageMeta> parse_message_meta(std::string_view t) {
    return readable(json::from_json<model::MessageMeta>(t));
}

std::string write_rounds(const RoundsRecord& v) {
    return json::to_json(v);
}
Result<RoundsRecord> parse_rounds(std::string_view t) {
    return readable(json::from_json<RoundsRecord>(t));
}

}  // namespace quillmere::migration::journal::codec
