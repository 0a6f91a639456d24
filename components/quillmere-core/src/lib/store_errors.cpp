#include "quillmere/core/lib/store_errors.hpp"

namespace quillmere::core::lib {

namespace {
constexpr std::string_view kDatabaseBusy =
    "The local database is busy. Quillmere will try again shortly.";
constexpr std::string_view kAccountBusy =
    "This account is still processing another operation. Try again shortly.";
constexpr std::string_view kCacheFull =
    "The device mail cache is full. Increase the downloaded content budget in Settings, then "
    "retry. Protected drafts and unfinished work are kept.";
constexpr std::string_view kStorageFailed = "Local storage operation failed";
}  // namespace

CoreError store_error_to_core_error(store::StoreError error) {
    using Kind = store::StoreErrorKind;
    switch (error.kind()) {
        case Kind::Sql: {
            if (error.sql_error().is_busy())
                return make_error(ErrorCode::Busy, kDatabaseBusy, true);
            return protocol_error(kStorageFailed);
        }
        case Kind::PoolTimeout:
            return make_error(ErrorCode::Busy, kDatabaseBusy, true);
        case Kind::Busy:
            return make_error(ErrorCode::Busy, kAccountBusy, true);
        case Kind::NotFound:
            return from_provider(ProviderError::not_found());
        case Kind::Forbidden:
            return from_provider(
                ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
        case Kind::Unsupported:
            return from_provider(ProviderError::unsupported(error.text()));
        case Kind::Conflict:
            return make_error(ErrorCode::Conflict, error.text(), false);
        case Kind::CacheLimit:
            return make_error(ErrorCode::CacheLimit, kCacheFull, false);
        case Kind::Invalid:
            return protocol_error(error.text());
        case Kind::Io:
        case Kind::Pool:
        case Kind::Json:
            return protocol_error(kStorageFailed);
    }
    return protocol_error(kStorageFailed);
}

}  // namespace quillmere::core::lib
