#pragma once

// The provider's writes to the mailbox and calendars. Each one needs full access: a read-only
// provider refuses before it reads any argument or asks for a token. A write is sent once and
// never repeated by the transport: an answer that does not arrive reaches the caller as
// "could not be confirmed".

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/graph/graph_provider.hpp"

namespace quillmere::graph::desktop {

enum class Method : std::uint8_t { Patch, Post, Delete };

inline constexpr std::string_view kChangeUnconfirmed =
    "Microsoft change could not be confirmed. Refresh before trying again";
inline constexpr std::string_view kChangeRejected = "Microsoft change was not confirmed";
inline constexpr std::string_view kPermanentDeletion = "Microsoft permanent deletion";

// A failed write and whether the service certainly did not carry it out: an answer below 500
// other than 408 and 429, or a request that never left (no token, no connection). Otherwise
// the write may have happened.
struct ChangeFailure {
    cp::ProviderError error;
    bool definite = false;
};

// One write below the service root. `body` goes out with `content_type` when it is not
// empty; a non-empty `change_key` becomes If-Match W/"key". The answer's JSON, none for an
// empty 2xx body. 401 gives the token back (Auth SignInRequired, no repeat); 403 Auth; 404
// NotFound; 409 and 412 Conflict; 429 Throttled; another status Protocol kChangeRejected; a
// failed exchange Protocol kChangeUnconfirmed.
runtime::Task<std::expected<std::optional<contracts::json::Value>, ChangeFailure>> send_write(
    GraphProvider& provider, Method method, net::Url url, std::string body,
    std::string_view content_type, std::optional<std::string> change_key);

// send_write of the segments with `body` as compact JSON ("application/json"), the failure
// alone.
ProviderTask<std::optional<contracts::json::Value>> send_change(
    GraphProvider& provider, Method method, std::vector<std::string> segments,
    std::optional<contracts::json::Value> body, std::optional<std::string> change_key);

// The same, telling a definite refusal from an unknown outcome.
runtime::Task<std::expected<std::optional<contracts::json::Value>, ChangeFailure>>
send_change_settled(GraphProvider& provider, Method method, std::vector<std::string> segments,
                    std::optional<contracts::json::Value> body,
                    std::optional<std::string> change_key);

// Every message read (it must still exist), then moved by one POST .../move each, in order.
// The references the service answers for the moved messages.
ProviderTask<std::vector<RemoteRef>> move_message(GraphProvider& provider,
                                                  std::vector<RemoteRef> messages,
                                                  RemoteRef target);

// Into the well-known Deleted Items folder; Unsupported kPermanentDeletion when `permanently`.
// Every reference is checked before the first request.
ProviderTask<std::vector<RemoteRef>> move_to_deleted_items(GraphProvider& provider,
                                                           std::vector<RemoteRef> messages,
                                                           bool permanently);

}  // namespace quillmere::graph::desktop
