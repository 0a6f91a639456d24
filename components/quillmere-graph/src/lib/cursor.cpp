/*
 * Turns a saved paging position into strict JSON and back, and checks one that comes in before it
 * is used. trust_cursor reads the text, ties it to the provider's account and user and to the
 * requested folder, and only then hands the stored URL to the link check. Failures to write and
 * cursors that do not match come out as the same invalid-response error.
 */
#include "quillmere/graph/cursor.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/graph/lib.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::graph::Cursor> {
    using T = quillmere::graph::Cursor;
    static constexpr auto record = json::strict_record<T>(
        "Cursor", json::member("account", &T::account), json::member("user", &T::user),
        json::member("folder", &T::folder), json::member("url", &T::url));
};

namespace quillmere::graph {

cp::ProviderResult<std::string> write_cursor(const Cursor& cursor) {
    try {
        return contracts::json::to_json(cursor);
    } catch (const std::exception&) {
        return std::unexpected(lib::invalid_response_error());
    }
}

std::optional<Cursor> read_cursor(std::string_view text) {
    auto read = contracts::json::from_json<Cursor>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

cp::ProviderResult<net::Url> trust_cursor(const GraphProvider& provider, std::string_view text,
                                          const RemoteRef& folder) {
    // The length is tested first, so oversized text never reaches the JSON parser.
    if (text.size() > kCursorLimit)
        return std::unexpected(lib::invalid_response_error());
    auto cursor = read_cursor(text);
    // A cursor written for another account, user or folder fails here, even when its URL is well
    // formed.
    if (!cursor || cursor->account != provider.account_id() || cursor->user != provider.user_id() ||
        cursor->folder != folder.remote_id)
        return std::unexpected(lib::invalid_response_error());
    return lib::check_continuation(provider, cursor->url);
}

}  // namespace quillmere::graph
