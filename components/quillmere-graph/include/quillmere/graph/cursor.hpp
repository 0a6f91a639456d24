#pragma once

// The checkpoint of a folder's message paging, kept by the migration journal as opaque text
// between the inventory's calls. It is bound to one account, one signed-in user and one folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/graph/graph_provider.hpp"

namespace quillmere::graph {

struct Cursor {
    LocalId account;
    std::string user{};
    std::string folder{};  // the folder's remote id
    std::string url{};     // the next page, as the URL parser writes an accepted link back

    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// A stored text longer than this is refused without being read.
inline constexpr std::size_t kCursorLimit = 40'000;

// {"account","user","folder","url"} compact, in that order.
cp::ProviderResult<std::string> write_cursor(const Cursor& cursor);

// The object form (any member order, each member once, no other member) or the array of the
// four values; `account` a string holding a LocalId. Only white space may follow.
std::optional<Cursor> read_cursor(std::string_view text);

// The next request of a stored cursor: at most kCursorLimit bytes, readable, naming this
// provider's account and user and `folder`, with a link lib::check_continuation accepts.
// Otherwise lib::invalid_response_error(); nothing is requested.
cp::ProviderResult<net::Url> trust_cursor(const GraphProvider& provider, std::string_view text,
                                          const RemoteRef& folder);

}  // namespace quillmere::graph
