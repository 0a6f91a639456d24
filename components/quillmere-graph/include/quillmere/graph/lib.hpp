#pragma once

// The request layer of the Graph provider: one sender for every read, the JSON and profile
// reads built on it, and the URL rules (segments, query pairs, continuation links).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::graph::lib {

inline constexpr std::uint64_t kJsonBodyLimit = 4'194'304;
inline constexpr std::uint64_t kRawMessageLimit = 104'857'600;
inline constexpr std::size_t kErrorBodyLimit = 8192;
inline constexpr std::size_t kContinuationLimit = 32'768;
inline constexpr std::string_view kPreferHeader = R"(IdType="ImmutableId", outlook.timezone="UTC")";
// A listing page holds at most this many elements ("$top", and the delta page size).
inline constexpr std::size_t kPageSize = 200;
inline constexpr std::size_t kRemoteIdLimit = 4096;
// The folders of one folder tree walk in all.
inline constexpr std::size_t kFolderLimit = 100'000;

inline constexpr std::string_view kRequestFailed = "Microsoft request failed";
inline constexpr std::string_view kResponseInterrupted = "Microsoft response interrupted";
inline constexpr std::string_view kServiceUnavailable = "Microsoft is temporarily unavailable";

// Protocol kInvalidGraphResponse.
cp::ProviderError invalid_response_error();

// A record kept in the provider's state as a JSON object; none when nothing is stored, and
// invalid_response_error() when the stored text is not an object.
ProviderTask<std::optional<contracts::json::Value>> read_state_record(cp::StateStore& store,
                                                                      std::string key);

// How Microsoft's Retry-After is read: whole seconds, an optional leading "+", nothing else
// around them; 0 counts as 1 and anything above 4,294,967,295 as that bound; or an HTTP date,
// measured from the answer (at least 1). Absent or malformed: 60 seconds.
inline constexpr net::RetryRule kGraphRetry{
    .fallback = std::chrono::seconds(60), .plus_sign = true, .exact = true};

// The OData error code of an answer ("error"."code" in its first 8,192 bytes), when it is a
// token of letters, digits, "." and "_" (1 to 128 bytes).
std::optional<std::string> odata_error_code(const net::HttpResponse& response);

// A refusal the service explained: "Microsoft Graph rejected the request (HTTP <status>)",
// with the OData error code after the status when the body names one.
cp::ProviderError rejected_error(long status, std::string_view body);

// The service root, its trailing empty segment dropped, extended by each segment as one
// percent-encoded path segment. A segment that is "." or ".." (also when written with "%2e")
// would move the request elsewhere and is refused with invalid_response_error().
cp::ProviderResult<net::Url> endpoint_url(const GraphProvider& provider,
                                          const std::vector<std::string_view>& segments);

// `url` with the pairs appended to its query, form-encoded ("$" as %24, "," as %2C).
net::Url with_query(const net::Url& url,
                    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// A next or delta link handed back by the service, accepted as the next request only on the
// service root's origin, without user information or fragment, and at most 32,768 bytes. Its
// path and query are the service's own (they need not echo the request's spelling).
cp::ProviderResult<net::Url> check_continuation(const GraphProvider& provider,
                                                std::string_view link);

// The link of a page under `member` ("@odata.nextLink", "@odata.deltaLink"), checked as a
// continuation; none when the page has no such member.
cp::ProviderResult<std::optional<net::Url>> page_link(const GraphProvider& provider,
                                                      const contracts::json::Value& page,
                                                      std::string_view member);

using contracts::support::ascii_iequals;

// The member `name` of an object when it is a non-empty string.
cp::ProviderResult<std::string> json_str_field(const contracts::json::Value& value,
                                               std::string_view name);

// A message or folder reference of this provider's account with an id of 1 to 4096 bytes;
// otherwise invalid_response_error().
cp::ProviderResult<void> check_reference(const GraphProvider& provider, const RemoteRef& ref);

// The provider's token source as the service-call layer takes it.
net::BearerTokens bearer_tokens(GraphProvider& provider);

// GET of `url` with the bearer token and the Prefer header (`prefer` appended to its
// preferences when given): at most two attempts (a 401 gives the token back and asks again
// once), statuses mapped to ProviderError, a 2xx body of at most `limit` bytes. A request of
// `Item` scope answered 401 with the renewed token too asks the signed-in user (get_me) with
// it: when that answers, the item is refused (Protocol with the service's code) and the
// provider's hold is left as it was; when it fails otherwise than by a refused sign-in, its
// failure is the answer.
ProviderTask<std::string> send(GraphProvider& provider, net::Url url, std::uint64_t limit,
                               std::string_view prefer = {},
                               net::RequestScope scope = net::RequestScope::Account);

// send with the 4,194,304-byte limit, the body read as exactly one JSON value.
ProviderTask<contracts::json::Value> get_json(GraphProvider& provider, net::Url url,
                                              std::string_view prefer = {},
                                              net::RequestScope scope = net::RequestScope::Account);

// One page of a listing, an object with a "value" array, handed to a page follower's taker.
// The taker answers the ids its items name, or the failure that ends the listing.
using PageTaker =
    std::function<cp::ProviderResult<std::vector<std::string>>(contracts::json::Value& page)>;

// Every page of a listing from `first`, following "@odata.nextLink" under net::follow_pages:
// more than 100,000 elements or net::kEmptyPages empty pages, or a page under a link asked
// before or of items already listed that points to another page (with `delta`, a change round
// that may name an item twice: net::kStalePages such pages in a row) ends it with
// net::listing_did_not_end(). Each page is handed to `take` in order. With `delta`, the last
// page must carry "@odata.deltaLink", which is answered; without, none is.
ProviderTask<std::optional<net::Url>> follow_pages(GraphProvider& provider, net::Url first,
                                                   std::string_view prefer, bool delta,
                                                   PageTaker take);

// A listing page's "value" array, at most `limit` elements; else invalid_response_error().
cp::ProviderResult<contracts::json::Value*> page_items(contracts::json::Value& page,
                                                       std::size_t limit);

struct Me {
    std::string id;
    std::string address;  // `mail`, or `userPrincipalName` when mail is absent or empty
};

// The signed-in user: an id of 1 to 128 bytes and an address with "@", at most 320 bytes and
// no control character.
ProviderTask<Me> get_me(GraphProvider& provider);

// One message by its id, with the members `fields`. Every read of a message by its id comes
// here: it is a request of `Item` scope, so a token refused for this message alone fails it and
// not the account, whoever asks.
ProviderTask<contracts::json::Value> get_message(GraphProvider& provider, std::string message_id,
                                                 std::string_view fields);

// The change-tracking state of one message (id, change key, dates, flags, folder).
ProviderTask<contracts::json::Value> message_url(GraphProvider& provider, std::string message_id);

}  // namespace quillmere::graph::lib
