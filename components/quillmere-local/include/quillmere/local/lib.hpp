#pragma once

// Helpers shared by the local provider's operations, run inside their worker closures.

#include <expected>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::local::lib {

using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;

inline constexpr std::string_view kStorageFailed = "Local storage operation failed";
inline constexpr std::string_view kNotUtf8 = "Stored item is not UTF-8";

// The one reading of store failures as provider errors. A busy store is a wait, not a verdict:
// it reads as Throttled for one second, so a caller retries the item instead of failing it.
// Conflict drops the store's text; Invalid and Unsupported keep theirs.
ProviderError storage_error(store::StoreError error);

// Stored iCalendar or vCard bytes as text; Protocol kNotUtf8 when they are not UTF-8.
std::expected<std::string, ProviderError> item_text_utf8(std::vector<std::uint8_t> bytes);

// The account's first calendar (address book), by ascending id, whose remote id equals the
// reference's; the revision is not compared. NotFound when none does.
std::expected<store::records::Calendar, ProviderError> find_calendar(const store::Store& store,
                                                                     const RemoteRef& calendar);
std::expected<store::records::AddressBook, ProviderError> find_address_book(
    const store::Store& store, const RemoteRef& address_book);

}  // namespace quillmere::local::lib
