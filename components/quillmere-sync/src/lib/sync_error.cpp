/*
 * Turns a SyncError into a readable message and into the wait before another attempt. message and
 * retry_delay look at which alternative the error holds and hand provider and store failures to
 * helpers of their own. store_text relies on sqlite_text for database codes and on io_kind_name
 * for file errors, while store_delay and database_busy share sqlite_busy, so both agree on what
 * counts as busy. Nothing here keeps state between calls; the two delay tables are constants.
 */
#include "quillmere/sync/lib/sync_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace quillmere::sync {

namespace {

using contracts::provider::ProviderError;
using namespace std::chrono_literals;
using Delays = std::array<std::chrono::milliseconds, 4>;

// Waits for provider failures and store conflicts. The array type and pick both assume four steps,
// so a longer table needs all three changed together.
constexpr Delays kSlow{5s, 15s, 60s, 300s};
// Shorter waits for a busy database or a pool timeout, ending at ten seconds instead of five
// minutes.
constexpr Delays kDatabase{1s, 2s, 5s, 10s};

// Attempts count from zero and the last entry repeats: on kSlow, attempt 0 gives 5 s, attempt 2
// gives 60 s, and attempts 3 and 40 both give 300 s. The comparison uses the 64-bit value before
// the cast, so a huge count cannot wrap into a small index.
std::chrono::milliseconds pick(const Delays& delays, std::uint64_t attempt) {
    return delays[attempt < 3 ? static_cast<std::size_t>(attempt) : 3];
}

// SQLite keeps the primary code in the low byte of an extended one, so 517 (2 * 256 + 5) matches
// as well as plain 5. The kind is tested first because sql_error is meant for errors of the Sql
// kind.
bool sqlite_busy(const store::StoreError& error) {
    if (!error.is(store::StoreErrorKind::Sql))
        return false;
    const auto& sql = error.sql_error();
    return sql.condition == store::sqlite::Condition::Sqlite && (sql.extended_code & 0xFF) == 5;
}

// An empty result means that no delay is offered; the default branch gives it to the kinds not
// listed.
std::optional<std::chrono::milliseconds> provider_delay(const ProviderError& error,
                                                        std::uint64_t attempt) {
    switch (error.kind()) {
        case ProviderError::Kind::Network:
        case ProviderError::Kind::NotFound:
        case ProviderError::Kind::Conflict:
            return pick(kSlow, attempt);
        case ProviderError::Kind::Throttled: {
            // The provider's own wait replaces the table here and the attempt number plays no
            // part. One second is the floor: 200 ms becomes 1 s, 90 s stays 90 s.
            const auto after = error.get_if<ProviderError::Throttled>()->retry_after;
            return after > 1s ? after : std::chrono::milliseconds(1s);
        }
        default:
            return std::nullopt;
    }
}

// The busy test comes before the conflict test, and store errors that match neither get no delay.
std::optional<std::chrono::milliseconds> store_delay(const store::StoreError& error,
                                                     std::uint64_t attempt) {
    if (sqlite_busy(error) || error.is(store::StoreErrorKind::PoolTimeout))
        return pick(kDatabase, attempt);
    if (error.is(store::StoreErrorKind::Conflict))
        return pick(kSlow, attempt);
    return std::nullopt;
}

// Expects the primary code, so the caller masks the extended one first. The sentences carry no
// full stop because store_text appends the code and the stop.
std::string_view sqlite_text(int primary) {
    switch (primary) {
        case 5:
        case 6:
            return "The local mail database is busy. Try again shortly";
        case 8:
            return "Quillmere cannot write to its local mail database. Check profile folder "
                   "permissions";
        case 11:
        case 26:
            return "The local mail database could not be read correctly. Keep the profile and "
                   "report this error";
        case 13:
            return "The disk is full. Free space before retrying synchronization";
        case 19:
            return "A local mail database consistency check failed. Try reconnecting; if it "
                   "returns, report this code";
        default:
            return "The local mail database could not complete synchronization. Try "
                   "reconnecting; if it returns, report this code";
    }
}

std::string store_text(const store::StoreError& error) {
    using Kind = store::StoreErrorKind;
    switch (error.kind()) {
        case Kind::Sql: {
            const auto& sql = error.sql_error();
            // Conditions other than Sqlite get a fixed text without a code.
            if (sql.condition != store::sqlite::Condition::Sqlite)
                return "The local mail database could not process synchronization data. Try "
                       "reconnecting; if it returns, report this error.";
            // The low byte chooses the sentence but the whole code is printed: 2067 (8 * 256 + 19)
            // gives the consistency text followed by 2067, which tells more than 19 would.
            return fmt::format("{} (SQLite code {}).", sqlite_text(sql.extended_code & 0xFF),
                               sql.extended_code);
        }
        case Kind::Io: {
            // The kind is compared by name, so renaming PermissionDenied or StorageFull in
            // io_kind_name would silently send those errors to the general text. An exceeded quota
            // or a read-only filesystem has its own name and lands in the general text, which
            // shows that name.
            const std::string_view kind = io_kind_name(error.io_error().code);
            if (kind == "PermissionDenied")
                return "Quillmere cannot access its local files. Check the profile folder "
                       "permissions, then try again.";
            if (kind == "StorageFull")
                return "There is not enough disk space for mail. Free some space, then try again.";
            return fmt::format(
                "Local mail files could not be accessed ({}). Check disk "
                "availability and permissions, then try again.",
                kind);
        }
        case Kind::Pool:
            return "The local mail database is busy or unavailable. Try again.";
        case Kind::PoolTimeout:
            return "Waiting for an available local database connection.";
        case Kind::Json:
            return "Stored synchronization data could not be decoded. Reconnect; if the error "
                   "returns, report it without removing the account.";
        case Kind::NotFound:
            return "A local item no longer exists. Try synchronizing again.";
        case Kind::Forbidden:
            return "The local calendar is read only. Check calendar permissions.";
        case Kind::Unsupported:
            return fmt::format("Synchronization is not supported for this operation: {}",
                               error.text());
        case Kind::Busy:
            return "Account is processing another operation.";
        case Kind::Conflict:
            return fmt::format("Local synchronization conflict: {}. Try again.", error.text());
        case Kind::CacheLimit:
            return "The device mail cache is full.";
        case Kind::Invalid:
            return fmt::format("Local synchronization data needs attention: {}", error.text());
    }
    // Reached only when the kind has a value outside the cases above. The switch has no default,
    // so a compiler can warn when a new kind lacks a case.
    return "The local mail database is busy or unavailable. Try again.";
}

// Joins lambdas into one callable for std::visit, which picks by the type of the alternative. An
// alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// The views point at string literals and stay valid for the whole program. A code without a case,
// zero included, gives Other.
std::string_view io_kind_name(int error_number) {
    switch (error_number) {
        case ENOENT:
            return "NotFound";
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case ENETDOWN:
            return "NetworkDown";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        case EWOULDBLOCK:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case ENOSPC:
            return "StorageFull";
        case ESPIPE:
            return "NotSeekable";
        case EDQUOT:
            return "QuotaExceeded";
        case EFBIG:
            return "FileTooLarge";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EDEADLK:
            return "Deadlock";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
        case EOPNOTSUPP:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        case EINPROGRESS:
            return "InProgress";
        case EMFILE:
        case ENFILE:
            return "TooManyOpenFiles";
        default:
            return "Other";
    }
}

// An error without a store error gives false. The test is the same one that selects kDatabase in
// store_delay, so change both together.
bool SyncError::database_busy() const {
    const auto* store = store_error();
    return store && (sqlite_busy(*store) || store->is(store::StoreErrorKind::PoolTimeout));
}

// Each branch returns a string of its own, so the result does not depend on the error staying
// alive.
std::string SyncError::message() const {
    return std::visit(Overloaded{
                          [](const Provider& p) { return p.error.message(); },
                          [](const ProviderContext& p) {
                              return fmt::format("{}: {}", p.context, p.error.message());
                          },
                          [](const Store& s) { return store_text(s.error); },
                          [](const WorkerStopped&) { return std::string("Sync worker stopped"); },
                          [](const Rejected& r) { return std::string(r.text); },
                      },
                      value_);
}

std::optional<std::chrono::milliseconds> SyncError::retry_delay(std::uint64_t attempt) const {
    if (const auto* p = std::get_if<Provider>(&value_))
        return provider_delay(p->error, attempt);
    if (const auto* s = std::get_if<Store>(&value_))
        return store_delay(s->error, attempt);
    return std::nullopt;
}

}  // namespace quillmere::sync
