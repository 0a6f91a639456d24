/*
 * Checks how failures from providers, the store, Google token requests and a few fixed helpers
 * turn into a CoreError. Four table functions build rows that hold the value a mapping returned
 * next to the value expected, so the mappings run while a table is being built. One test walks the
 * four tables, compares whole values and then checks the retry flag against the code on its own. A
 * second test sends storage errors with recognisable detail through the store mapping and requires
 * one fixed message for them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <system_error>
#include <vector>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/token_error.hpp"
#include "quillmere/core/jobs/file_errors.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/core/views/discovery.hpp"

namespace quillmere::contracts::ipc {
// Failure messages show the whole value.
inline void PrintTo(const CoreError& e, std::ostream* out) {
    *out << "{" << contracts::ipc::code_name(e.code) << ", \"" << e.message << "\", "
         << (e.retryable ? "true" : "false") << "}";
}
}  // namespace quillmere::contracts::ipc

namespace quillmere::core {
namespace {

using contracts::provider::AuthKind;
using store::StoreError;

// One table row. The mapping has already run by the time a row exists, so an exception from a
// mapping would end the test while the table is built, before the row's name could be printed.
struct Case {
    std::string name;
    CoreError got;
    CoreError want;
};

// Provider errors keep their cause text: a fixed prefix is followed by the detail given to the
// factory function, as in "Not supported: " plus "OAuth account setup". The three auth kinds share
// ErrorCode::Auth and differ in message alone, so a caller that needs to tell them apart can't do
// it by code.
std::vector<Case> provider_cases() {
    using std::chrono::seconds;
    // Network and throttled are the retryable rows here; the others expect false. The 30 seconds
    // given to throttled do not show up in the expected message, while the byte limit of too_large
    // is printed as plain digits, 104857600, without a unit conversion.
    return {
        {"auth sign-in",
         from_provider(ProviderError::auth(AuthKind::SignInRequired)),
         {ErrorCode::Auth, "Sign in required", false}},
        {"auth expired",
         from_provider(ProviderError::auth(AuthKind::AccessTokenExpired)),
         {ErrorCode::Auth, "Access token expired", false}},
        {"auth denied",
         from_provider(ProviderError::auth(AuthKind::PermissionDenied)),
         {ErrorCode::Auth, "Permission denied", false}},
        {"network",
         from_provider(ProviderError::network(
             "Connection check timed out. Check the server address and try again.")),
         {ErrorCode::Network,
          "Network unavailable: Connection check timed out. Check the server address and try "
          "again.",
          true}},
        {"tls",
         from_provider(ProviderError::tls("self-signed certificate")),
         {ErrorCode::Tls, "TLS certificate validation failed: self-signed certificate", false}},
        {"unencrypted",
         from_provider(ProviderError::unencrypted_connection("mail.example.org")),
         {ErrorCode::UnencryptedConnection,
          "Could not connect securely to mail.example.org. Check the hostname or explicitly "
          "allow an unencrypted connection.",
          false}},
        {"throttled",
         from_provider(ProviderError::throttled(seconds(30))),
         {ErrorCode::Throttled, "Provider temporarily throttled requests", true}},
        {"not found",
         from_provider(ProviderError::not_found()),
         {ErrorCode::NotFound, "Item not found", false}},
        {"conflict",
         from_provider(ProviderError::conflict()),
         {ErrorCode::Conflict, "Item changed or conflicts with existing data", false}},
        {"too large",
         from_provider(ProviderError::too_large(104857600)),
         {ErrorCode::TooLarge, "Message exceeds the limit of 104857600 bytes", false}},
        {"unsupported",
         from_provider(ProviderError::unsupported("OAuth account setup")),
         {ErrorCode::Unsupported, "Not supported: OAuth account setup", false}},
        {"invalid data",
         from_provider(ProviderError::protocol("missing mailbox id")),
         {ErrorCode::Protocol, "Invalid data or provider response: missing mailbox id", false}},
    };
}

// Store errors fall into three groups: contention becomes one shared busy value, storage failures
// collapse into one fixed text, and the remaining rows expect a code and message of their own.
std::vector<Case> store_cases() {
    using store::sqlite::Error;
    // SQLITE_BUSY_SNAPSHOT is an extended result code whose low byte is the primary code: 517 &
    // 0xff is 5, which is SQLITE_BUSY. A mapping that compared the full number with 5 would miss
    // it and return the storage failure instead. SQLITE_LOCKED has primary code 6 and is expected
    // to count as a failure, not as busy.
    const CoreError busy{ErrorCode::Busy,
                         "The local database is busy. Quillmere will try again shortly.", true};
    // Shared by SQL, I/O, pool and JSON failures, so the user sees the same text whatever went
    // wrong below. A pool timeout is the exception among the pool errors: it means waiting may
    // help, and so it maps to busy.
    const CoreError failed{ErrorCode::Protocol, "Local storage operation failed", false};
    return {
        {"sql busy",
         lib::store_error_to_core_error(StoreError::sql(Error::from_code(SQLITE_BUSY, "locked"))),
         busy},
        {"sql busy snapshot",
         lib::store_error_to_core_error(
             StoreError::sql(Error::from_code(SQLITE_BUSY_SNAPSHOT, "snapshot"))),
         busy},
        {"pool timeout", lib::store_error_to_core_error(StoreError::pool_timeout({})), busy},
        {"sql other",
         lib::store_error_to_core_error(
             StoreError::sql(Error::from_code(SQLITE_CONSTRAINT, "UNIQUE failed: accounts.id"))),
         failed},
        {"sql locked is not busy",
         lib::store_error_to_core_error(StoreError::sql(Error::from_code(SQLITE_LOCKED, "x"))),
         failed},
        {"sql layer condition", lib::store_error_to_core_error(StoreError::sql(Error::no_rows())),
         failed},
        {"io", lib::store_error_to_core_error(StoreError::io_errno(ENOSPC)), failed},
        {"pool", lib::store_error_to_core_error(StoreError::pool({"unable to open database"})),
         failed},
        {"json", lib::store_error_to_core_error(StoreError::json("expected value at line 1")),
         failed},
        {"account busy",
         lib::store_error_to_core_error(StoreError::busy()),
         {ErrorCode::Busy, "This account is still processing another operation. Try again shortly.",
          true}},
        {"not found",
         lib::store_error_to_core_error(StoreError::not_found()),
         {ErrorCode::NotFound, "Item not found", false}},
        {"forbidden",
         lib::store_error_to_core_error(StoreError::forbidden()),
         {ErrorCode::Auth, "Permission denied", false}},
        {"unsupported",
         lib::store_error_to_core_error(StoreError::unsupported("Shared folders")),
         {ErrorCode::Unsupported, "Not supported: Shared folders", false}},
        {"conflict",
         lib::store_error_to_core_error(
             StoreError::conflict("Removed on another device. Mail synchronization is paused.")),
         {ErrorCode::Conflict, "Removed on another device. Mail synchronization is paused.",
          false}},
        {"cache limit",
         lib::store_error_to_core_error(StoreError::cache_limit(1024)),
         {ErrorCode::CacheLimit,
          "The device mail cache is full. Increase the downloaded content budget in Settings, "
          "then retry. Protected drafts and unfinished work are kept.",
          false}},
        {"invalid",
         lib::store_error_to_core_error(StoreError::invalid("Account migration broke references")),
         {ErrorCode::Protocol, "Account migration broke references", false}},
    };
}

// Covers the three shapes of a token failure: a request that failed, a local failure, and an error
// answer from Google that carries an OAuth error code.
std::vector<Case> google_cases() {
    using google_oauth::GoogleTokenError;
    using google_oauth::map_error;
    using Cause = GoogleTokenError::RequestFailed::Cause;
    // Description and link are the same in every answer built here, so differences between the
    // results come from the code string alone. Neither text appears in an expected message.
    const auto answer = [](std::string code) {
        return map_error(GoogleTokenError{
            GoogleTokenError::ErrorAnswer{std::move(code), "some description", "https://x"}});
    };
    // This is also the fallback. An answer code without a mapping of its own, such as
    // invalid_scope, ends here and is not retryable.
    const CoreError invalid{ErrorCode::Protocol,
                            "Google sign-in configuration or response is invalid.", false};
    // Expected for an error answer that names a server problem. It differs from the request
    // failure with Cause::TemporarilyUnavailable, which gives Throttled and another wording,
    // though both may be retried.
    const CoreError unavailable{
        ErrorCode::Network, "Google sign-in is temporarily unavailable. Try again later.", true};
    // A refusal by the user and one by an administrator's policy share this value, which is why
    // its text mentions both permissions and the administrator.
    const CoreError denied{
        ErrorCode::PermissionRequired,
        "Google access was denied. Check permissions or contact your administrator.", false};
    // Codes are matched with their letter case: invalid_grant asks for a new sign-in, while
    // Invalid_Grant gets the fallback.
    return {
        {"connect",
         map_error(GoogleTokenError{GoogleTokenError::RequestFailed{Cause::CouldNotConnect}}),
         {ErrorCode::Network, "Could not contact Google. Try again.", true}},
        {"temporarily unavailable",
         map_error(
             GoogleTokenError{GoogleTokenError::RequestFailed{Cause::TemporarilyUnavailable}}),
         {ErrorCode::Throttled, "Google is temporarily unavailable. Try again later.", true}},
        {"other request failure",
         map_error(GoogleTokenError{GoogleTokenError::RequestFailed{Cause::Other}}), invalid},
        {"local", map_error(GoogleTokenError{GoogleTokenError::Local{}}), invalid},
        {"invalid_grant",
         answer("invalid_grant"),
         {ErrorCode::AuthRequired, "Google access has expired or was revoked. Sign in again.",
          false}},
        {"access_denied", answer("access_denied"), denied},
        {"admin_policy_enforced", answer("admin_policy_enforced"), denied},
        {"server_error", answer("server_error"), unavailable},
        {"temporarily_unavailable", answer("temporarily_unavailable"), unavailable},
        {"invalid_scope", answer("invalid_scope"), invalid},
        {"code compared exactly", answer("Invalid_Grant"), invalid},
    };
}

// Helpers that build one fixed kind of error. protocol_error passes its text through unchanged,
// whereas file_read_error is given an I/O error code and the expected message shows nothing of it.
std::vector<Case> fixed_cases() {
    return {
        {"protocol",
         protocol_error("Storage worker stopped"),
         {ErrorCode::Protocol, "Storage worker stopped", false}},
        {"file read",
         jobs::file_read_error(std::make_error_code(std::errc::io_error)),
         {ErrorCode::Protocol, "Selected file could not be read", false}},
        {"discovery not found",
         views::discovery_not_found(),
         {ErrorCode::DiscoveryNotFound,
          "Account settings could not be detected. Enter the incoming and outgoing server "
          "hostnames below.",
          true}},
    };
}

// New mappings are covered by adding a row to one of the tables; a new table must also be added to
// the list in the loop.
TEST(FailureMapping, EveryCauseGivesItsCodeMessageAndRetryFlag) {
    // The list holds function pointers of one type, so a table is built when its turn comes and
    // not before the loop starts.
    for (auto* table : {&provider_cases, &store_cases, &google_cases, &fixed_cases}) {
        // The vector returned by the call is a temporary that the range-based for keeps alive
        // until the inner loop ends, so the reference to a row stays valid.
        for (const Case& c : (*table)()) {
            // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row
            // name tells which one failed.
            EXPECT_EQ(c.got, c.want) << c.name;
            // The flag follows the code alone, whichever mapping built the value.
            EXPECT_EQ(c.got.retryable, is_retryable_code(c.got.code)) << c.name;
        }
    }
}

// Guards against SQL text, file paths and parser excerpts leaking into messages meant for the
// user.
TEST(FailureMapping, StoreDetailNeverReachesTheMessage) {
    // The I/O error here carries a text with a path, unlike the plain errno used in the store
    // table, so the mapping has detail it could leak.
    const std::vector<StoreError> errors = {
        StoreError::sql(store::sqlite::Error::from_code(SQLITE_CORRUPT, "SELECT secret FROM t")),
        StoreError::io(store::IoError::with_message(EACCES, "/home/user/profile/quillmere.db")),
        StoreError::pool({"pool detail"}),
        StoreError::json("invalid type: string \"hunter2\""),
    };
    for (const StoreError& e : errors) {
        // The detail stays available through debug_text, which serves here as the label of a
        // failed check.
        const std::string debug = e.debug_text();
        const CoreError mapped = lib::store_error_to_core_error(e);
        // Full equality is stricter than searching for the detail: a message with anything
        // appended would fail too.
        EXPECT_EQ(mapped.message, "Local storage operation failed") << debug;
    }
}

}  // namespace
}  // namespace quillmere::core
