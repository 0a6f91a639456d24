/*
 * Turns the mail sync token, the page cursor and the calendar sync token into JSON text and back.
 * The Codec specialisations name the JSON members and tie them to struct fields; Version,
 * WindowKind and TextSet handle the fields that need a form of their own. Encoding first checks
 * the free texts for UTF-8 and only then writes, so a bad text gives a ProviderError and no
 * output. Decoding hands the text straight to the codec and returns its error unchanged. It
 * settles the shape only: whether the version and scope fit the caller's is not compared here.
 */
#include "wire/sync_tokens.hpp"

#include <initializer_list>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::jmap::wire {

namespace json = contracts::json;

std::expected<contracts::model::SyncWindow, json::Error> deserialize_sync_window(
    json::Reader& reader) {
    return json::read<contracts::model::SyncWindow>(reader);
}

std::expected<std::set<std::string>, json::Error> TextSet::read(json::Reader& reader) {
    // Reads the whole array before building the set, so one element that is not a string fails the
    // member. ["b","a","b"] gives the set {"a","b"}: the order and the repeats of the text are
    // lost.
    auto list = json::read<std::vector<std::string>>(reader);
    if (!list)
        return std::unexpected(std::move(list.error()));
    // The vector is a local that is not used again, so its strings are moved into the set instead
    // of copied.
    return std::set<std::string>(std::make_move_iterator(list->begin()),
                                 std::make_move_iterator(list->end()));
}

void TextSet::write(json::Writer& writer, const std::set<std::string>& values) {
    writer.begin_array();
    // A std::set iterates in sorted order, so equal sets are written as the same array.
    for (const auto& value : values)
        writer.string(value);
    writer.end_array();
}

// The type's range is the only limit: 7 is read as readily as kTokenVersion, while 256 is an
// error.
std::expected<std::uint8_t, json::Error> Version::read(json::Reader& reader) {
    return json::read<std::uint8_t>(reader);
}

void Version::write(json::Writer& writer, std::uint8_t version) {
    json::write(writer, version);
}

// Lets the codecs name a SyncWindow as a member kind: reading goes through
// deserialize_sync_window, which is also open to callers outside this file, and writing through
// the general JSON writer.
struct WindowKind {
    static std::expected<contracts::model::SyncWindow, json::Error> read(json::Reader& reader) {
        return deserialize_sync_window(reader);
    }
    static void write(json::Writer& writer, const contracts::model::SyncWindow& window) {
        json::write(writer, window);
    }
};

namespace {

// The JSON writer copies bytes as they are; a text that is not UTF-8 would make a position
// that cannot be read back.
bool all_utf8(std::initializer_list<std::string_view> texts) {
    for (auto text : texts)
        if (!contracts::support::valid_utf8(text))
            return false;
    return true;
}

}  // namespace

}  // namespace quillmere::jmap::wire

// The specialisations have to come before the encode and decode functions below, because those
// instantiate the codec for the type. The quoted names are the stored format: changing one makes
// positions written earlier unreadable, whereas a C++ field can be renamed freely if its pointer
// here follows.
template <>
struct quillmere::contracts::json::Codec<quillmere::jmap::sync::Token> {
    using T = quillmere::jmap::sync::Token;
    static constexpr auto record = json::record<T>(
        "Token", json::member<jmap::wire::Version>("version", &T::version),
        json::member("account", &T::account), json::member("folder", &T::folder),
        json::member<jmap::wire::WindowKind>("window", &T::window),
        json::member<json::Rfc3339>("after", &T::after), json::member("query", &T::query),
        json::member("email", &T::email), json::member<json::Rfc3339>("cutoff", &T::cutoff));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::jmap::sync::PageCursor> {
    using T = quillmere::jmap::sync::PageCursor;
    static constexpr auto record = json::record<T>(
        "PageCursor", json::member<jmap::wire::Version>("version", &T::version),
        json::member("account", &T::account), json::member("folder", &T::folder),
        json::member<jmap::wire::WindowKind>("window", &T::window),
        json::member<json::Rfc3339>("after", &T::after),
        json::member<json::Rfc3339>("cutoff", &T::cutoff), json::member("since", &T::since),
        json::member("email", &T::email), json::member("query", &T::query),
        json::member("position", &T::position), json::member("anchor", &T::anchor));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::jmap::calendar_sync::Token> {
    using T = quillmere::jmap::calendar_sync::Token;
    static constexpr auto record = json::record<T>(
        "Token", json::member<jmap::wire::Version>("version", &T::version),
        json::member("account", &T::account), json::member("calendar", &T::calendar),
        json::member<json::Rfc3339>("from", &T::from), json::member<json::Rfc3339>("to", &T::to),
        json::member("state", &T::state), json::member<jmap::wire::TextSet>("ids", &T::ids));
};

namespace quillmere::jmap::sync {

// Only the free texts are checked; version, window and timestamps hold no bytes taken from
// outside.
std::expected<std::string, wire::ProviderError> encode_token(const Token& token) {
    if (!wire::all_utf8({token.account, token.folder, token.query, token.email}))
        return std::unexpected(wire::ProviderError::protocol("Cannot encode JMAP sync token"));
    return contracts::json::to_json(token);
}

std::expected<Token, contracts::json::Error> decode_token(std::string_view text) {
    return contracts::json::from_json<Token>(text);
}

std::expected<std::string, wire::ProviderError> encode_cursor(const PageCursor& cursor) {
    // value_or gives a temporary string, and the list holds only a view of it. The temporary lives
    // until the whole condition has been evaluated, so the view must not be kept beyond this `if`.
    // An absent `since` is checked as an empty text.
    if (!wire::all_utf8({cursor.account, cursor.folder, cursor.since.value_or(""), cursor.email,
                         cursor.query, cursor.anchor}))
        return std::unexpected(wire::ProviderError::protocol("Cannot encode JMAP sync token"));
    return contracts::json::to_json(cursor);
}

std::expected<PageCursor, contracts::json::Error> decode_cursor(std::string_view text) {
    return contracts::json::from_json<PageCursor>(text);
}

}  // namespace quillmere::jmap::sync

namespace quillmere::jmap::calendar_sync {

std::expected<std::string, wire::ProviderError> encode_token(const Token& token) {
    bool ok = wire::all_utf8({token.account, token.calendar, token.state});
    // The ids are checked one by one because an initializer_list has a length fixed in the source.
    // After the first bad text `ok` stays false and the remaining checks are skipped.
    for (const auto& id : token.ids)
        ok = ok && wire::all_utf8({id});
    if (!ok)
        return std::unexpected(wire::ProviderError::protocol("Cannot encode calendar checkpoint"));
    return contracts::json::to_json(token);
}

std::expected<Token, contracts::json::Error> decode_token(std::string_view text) {
    return contracts::json::from_json<Token>(text);
}

}  // namespace quillmere::jmap::calendar_sync
