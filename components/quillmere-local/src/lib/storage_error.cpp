/*
 * Translates store failures into provider errors and looks up calendars and address books by
 * remote id. Both lookups list the records of the account named in the reference and share one
 * template, which sends a failed listing through the same translation before it looks for a match.
 */
#include <chrono>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/store/contacts.hpp"
#include "quillmere/store/events.hpp"

namespace quillmere::local::lib {

using store::StoreErrorKind;

// The store's own text goes out for Unsupported and Invalid. The kinds that break out of the
// switch get the fixed kStorageFailed message, so their detail stops here. With no default case, a
// compiler that warns on incomplete enum switches can point at a newly added kind.
ProviderError storage_error(store::StoreError error) {
    switch (error.kind()) {
        case StoreErrorKind::NotFound:
            return ProviderError::not_found();
        case StoreErrorKind::Forbidden:
            return ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
        case StoreErrorKind::Unsupported:
            return ProviderError::unsupported(error.text());
        case StoreErrorKind::Conflict:
            return ProviderError::conflict();
        case StoreErrorKind::Invalid:
            return ProviderError::protocol(error.text());
        case StoreErrorKind::Busy:
        case StoreErrorKind::PoolTimeout:
            return ProviderError::throttled(std::chrono::seconds(1));
        case StoreErrorKind::Sql:
        case StoreErrorKind::Io:
        case StoreErrorKind::Pool:
        case StoreErrorKind::Json:
        case StoreErrorKind::CacheLimit:
            break;
    }
    return ProviderError::protocol(kStorageFailed);
}

std::expected<std::string, ProviderError> item_text_utf8(std::vector<std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    bytes = {};
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(ProviderError::protocol(kNotUtf8));
    return text;
}

namespace {

// The list is taken by value, so the match can be moved out of it instead of copied. Just
// remote_id is compared, because the caller's query has already settled the account. An empty list
// ends in NotFound as well.
template <class Record, class List>
std::expected<Record, ProviderError> first_with_remote_id(List listed, const RemoteRef& ref) {
    if (!listed)
        return std::unexpected(storage_error(std::move(listed.error())));
    for (auto& record : *listed)
        if (record.remote.remote_id == ref.remote_id)
            return std::move(record);
    return std::unexpected(ProviderError::not_found());
}

}  // namespace

std::expected<store::records::Calendar, ProviderError> find_calendar(const store::Store& store,
                                                                     const RemoteRef& calendar) {
    return first_with_remote_id<store::records::Calendar>(
        store::calendars::list_calendars(store, calendar.account_id.value()), calendar);
}

std::expected<store::records::AddressBook, ProviderError> find_address_book(
    const store::Store& store, const RemoteRef& address_book) {
    return first_with_remote_id<store::records::AddressBook>(
        store::contacts::list_addressbooks(store, address_book.account_id.value()), address_book);
}

}  // namespace quillmere::local::lib
