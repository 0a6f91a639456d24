#pragma once

// The calendar and contacts side of the local provider: the worker closures of its calendar
// and contacts operations (blocking; run them on the blocking pool) and the rules they share.
// Every closure expects references the provider has already checked against its account.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/collection_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::local::collections {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::json::UtcTime;
using contracts::provider::ImportReceipt;
using contracts::provider::ItemChanges;
using contracts::provider::ProviderError;
using contracts::provider::RemoteAddressBook;
using contracts::provider::RemoteCalendar;
using contracts::provider::RemoteContact;
using contracts::provider::RemoteEvent;
using contracts::provider::TimeRange;

template <class T>
using Result = std::expected<T, ProviderError>;

// Events and contacts are read in pages of this many.
inline constexpr std::uint32_t kPageSize = 500;
inline constexpr std::string_view kCalendarBaseKey = "local-cal-";
inline constexpr std::string_view kAddressBookBaseKey = "local-ab-";

inline constexpr std::string_view kSchedulingRefused = "Local scheduling";
inline constexpr std::string_view kFreeBusyRefused = "Local free/busy";
inline constexpr std::string_view kDirectoryRefused = "Local directory search";
inline constexpr std::string_view kOneEventUid = "A provider item must contain one event UID";
inline constexpr std::string_view kEventUidMismatch = "Event UID mismatch";
inline constexpr std::string_view kContactUidMismatch = "Contact UID mismatch";

// The events or contacts row an item reference's remote id names: ASCII digits only, leading
// zeros allowed, 1 to 9223372036854775807. NotFound for anything else.
Result<std::int64_t> item_row_id(std::string_view remote_id);

// "local-cal-<calendar row>-<start>-<end>", each bound as the signed count of whole seconds
// since 1970 at or before it: windows that differ below the second share one history.
std::string calendar_history_key(std::int64_t calendar_id, UtcTime start, UtcTime end);
// "local-ab-<address book row>".
std::string address_book_history_key(std::int64_t address_book_id);

// The records as the interfaces hand them out; row ids and sync tokens stay behind.
RemoteCalendar calendar_to_remote(const store::records::Calendar& calendar);
RemoteAddressBook address_book_to_remote(const store::records::AddressBook& book);

// RECURRENCE-ID as stored in the row: RFC 3339 with the offset written "+00:00".
std::string recurrence_id_text(UtcTime instant);

// The RRULE value of the n-th top-level VEVENT of a calendar text the event reader accepted:
// the first property of that component named RRULE in any letter case, parameters allowed,
// folding joined. None when that component has no rule (a VTIMEZONE's rule is not its own).
std::optional<std::string> event_rule(std::string_view ical, std::size_t n);

// ---- calendars ----

Result<std::vector<RemoteCalendar>> list_calendars_task(const store::Store& store,
                                                        LocalId account_id);
// Every event of the window and every recurring event of the calendar, read in one read
// transaction, with the change list against the snapshot `cursor` names. NotFound while the
// account is being removed, with nothing stored.
Result<ItemChanges<RemoteEvent>> list_events_task(const store::Store& store,
                                                  const RemoteRef& calendar, TimeRange window,
                                                  const std::optional<std::string>& cursor);
// The stored text byte for byte.
Result<std::string> export_event_task(const store::Store& store, LocalId account_id,
                                      const RemoteRef& event);
Result<void> delete_event_task(const store::Store& store, LocalId account_id,
                               const RemoteRef& event);
// Stores the text under the calendar, one row per UID and recurrence id. With `expected_uid`
// (an import) an event already there is answered Existing and nothing is written.
Result<ImportReceipt> upsert_event_task(const store::Store& store, const RemoteRef& calendar,
                                        std::string_view ical,
                                        const std::optional<RemoteRef>& existing,
                                        const std::optional<std::string>& expected_uid);

// ---- address books ----

Result<std::vector<RemoteAddressBook>> list_address_books_task(const store::Store& store,
                                                               LocalId account_id);
// Every contact of the address book, read in one read transaction, with the change list
// against the snapshot `cursor` names.
Result<ItemChanges<RemoteContact>> list_contacts_task(const store::Store& store,
                                                      const RemoteRef& address_book,
                                                      const std::optional<std::string>& cursor);
Result<std::string> export_contact_task(const store::Store& store, LocalId account_id,
                                        const RemoteRef& contact);
// Permission denied in a read-only or directory address book.
Result<void> delete_contact_task(const store::Store& store, LocalId account_id,
                                 const RemoteRef& contact);
// Stores the card as the vCard writer gives it, one row per UID of the address book; refused
// (Permission denied) in a read-only or directory address book. With `expected_uid` (an
// import) a contact already there is answered Existing and nothing is written.
Result<ImportReceipt> upsert_contact_task(const store::Store& store, const RemoteRef& address_book,
                                          std::string_view vcard,
                                          const std::optional<RemoteRef>& existing,
                                          const std::optional<std::string>& expected_uid);

}  // namespace quillmere::local::collections
