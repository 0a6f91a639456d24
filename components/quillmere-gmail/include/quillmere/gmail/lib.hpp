#pragma once

// Shared helpers of the Google code: checkpoint tokens kept in the account's state store,
// resource references, lenient JSON member readers, iCalendar text escaping, reference checks
// and the RFC 3339 form of instants.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/ical/text_escape.hpp"

namespace quillmere::gmail::lib {

inline constexpr std::string_view kInvalidCheckpoint = "Invalid Google checkpoint";
inline constexpr std::string_view kCheckpointMissing =
    "Google checkpoint is missing; resynchronize this account";
inline constexpr std::string_view kInvalidReference = "Invalid Google resource reference";
inline constexpr std::string_view kIncompleteResponse = "Incomplete Google response";

// ---- checkpoints ----

// "checkpoints:" and the lower-case hexadecimal SHA-256 of the scope (76 bytes).
std::string checkpoint_key(std::string_view scope);
// The checkpoint named by `token`; none without a token (the store is not read).
ProviderTask<std::optional<Json>> load_checkpoint(const GmailProvider& provider, std::string scope,
                                                  std::optional<std::string> token);
// Stores `checkpoint` beside the previous token's and answers its token, "g1:" and the SHA-256
// of its compact text with sorted members. Only these two stay loadable.
ProviderTask<std::string> save_checkpoint(const GmailProvider& provider, std::string scope,
                                          Json checkpoint,
                                          std::optional<std::string> previous_token);

// ---- JSON member tests ----

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes);
// A stored row id held as a JSON text of decimal digits.
std::expected<LocalId, contracts::json::Error> read_local_id(const Json& value);

// ---- resource references ----

// The compact JSON text of [collection, item].
std::string format_resource_reference(std::string_view collection, std::string_view item);
// The two ids of a reference; Protocol kInvalidReference for anything but two JSON strings.
ProviderResult<std::pair<std::string, std::string>> parse_resource_reference(std::string_view text);

// The member's text; empty when absent, not a string, or `value` is not an object.
std::string string_field(const Json& value, std::string_view name);
// The same text read in place, valid while `value` is.
std::string_view string_view_field(const Json& value, std::string_view name);
// The member's non-empty text, else Protocol kIncompleteResponse.
ProviderResult<std::string> required_string_field(const Json& value, std::string_view name);
// The member's elements; empty when absent, not an array, or `value` is not an object.
std::vector<Json> array_field(const Json& value, std::string_view name);
// The same elements read in place, valid while `value` is.
std::span<const Json> array_elements(const Json& value, std::string_view name);

// Escaped for an iCalendar or vCard TEXT value (no folding).
using ical::escape_text;

// A reference of the provider's account to a Gmail id, without revision.
RemoteRef make_remote_ref(const GmailProvider& provider, std::string_view id);
std::string string_from_bytes(std::string_view bytes);
ProviderError clone_error(const ProviderError& error);
template <class T>
ProviderResult<T> clone_result(const ProviderResult<T>& result) {
    if (!result)
        return std::unexpected(clone_error(result.error()));
    return *result;
}

// Same kind and content. Numbers of different forms (non-negative integer, negative integer,
// floating) are never equal, so 1 differs from 1.0.
bool json_value_eq(const Json& a, const Json& b);

// The provider's account and a remote id of 1 to 4,096 bytes, else Protocol kInvalidReference.
ProviderResult<void> check_resource_reference(const GmailProvider& provider, const RemoteRef& ref);

// "2024-03-05T07:08:09.500+00:00": a fraction of 3, 6 or 9 digits only when there is one.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> instant);

}  // namespace quillmere::gmail::lib

namespace quillmere::gmail::calendar {
// The reminder overrides without those of method "popup", in order.
std::vector<Json> drop_popup_reminders(const std::vector<Json>& reminders);
}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail::contacts {
// False only for an object whose `key` is "quillmere.vcard" or "quillmere.uid".
bool is_foreign_client_data(const Json& entry);
}  // namespace quillmere::gmail::contacts
