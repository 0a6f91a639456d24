/*
 * Checks how failures turn into what the front end receives. Provider errors go through
 * CoreError::from_provider and migration failures through to_core_error, and both end as a
 * CoreError with a code, a message and a retryable flag. core_error_json writes that as an object,
 * and to_invoke_error wraps the same text in a Rejection. A result_failure takes a shorter path
 * and carries just a JSON string.
 */
#include "quillmere/contracts/ipc/core_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillmere/contracts/ipc/migration_failure.hpp"
#include "quillmere/contracts/ipc/rejection.hpp"

namespace quillmere::contracts::ipc {
namespace {

using provider::AuthKind;
using provider::ProviderError;

TEST(CoreError, RejectionObjectHasCodeMessageRetryableInOrder) {
    struct Row {
        CoreError error;
        std::string json;
    };
    const std::vector<Row> rows = {
        {CoreError::make(ErrorCode::Busy,
                         "The local database is busy. Quillmere will try again shortly.", true),
         R"({"code":"Busy","message":"The local database is busy. Quillmere will try again shortly.","retryable":true})"},
        {CoreError::make(ErrorCode::UnencryptedConnection, "", false),
         R"({"code":"UnencryptedConnection","message":"","retryable":false})"},
        {CoreError::protocol("say \"hi\"\\ /\t\x1f\xc3\xa9"),
         "{\"code\":\"Protocol\",\"message\":\"say \\\"hi\\\"\\\\ /\\t\\u001f\xc3\xa9\","
         "\"retryable\":false}"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(core_error_json(row.error), row.json);
        // The rejection must carry exactly the text of core_error_json; only its kind tells it
        // apart from the argument and result failures.
        Rejection rejection = to_invoke_error(row.error);
        EXPECT_EQ(rejection.kind, RejectionKind::command_failure);
        EXPECT_EQ(rejection.value, row.json);
    }
}

TEST(CoreError, ResultFailureIsAJsonString) {
    Rejection rejection = result_failure("value \"x\" not written");
    EXPECT_EQ(rejection.kind, RejectionKind::result_failure);
    // The value is a quoted JSON string, not an object, so a receiver finds no code or retryable
    // member in it.
    EXPECT_EQ(rejection.value, R"("value \"x\" not written")");
}

TEST(CoreError, EveryCodeTravelsUnderItsName) {
    struct Row {
        ErrorCode code;
        std::string_view name;
    };
    // The names are spelled out by hand because they are the text that leaves the program. The
    // loop covers only the codes listed here, so a new enumerator needs its own row.
    const Row rows[] = {
        {ErrorCode::Auth, "Auth"},
        {ErrorCode::Network, "Network"},
        {ErrorCode::Tls, "Tls"},
        {ErrorCode::UnencryptedConnection, "UnencryptedConnection"},
        {ErrorCode::Throttled, "Throttled"},
        {ErrorCode::NotFound, "NotFound"},
        {ErrorCode::Conflict, "Conflict"},
        {ErrorCode::TooLarge, "TooLarge"},
        {ErrorCode::Unsupported, "Unsupported"},
        {ErrorCode::Protocol, "Protocol"},
        {ErrorCode::AuthRequired, "AuthRequired"},
        {ErrorCode::PermissionRequired, "PermissionRequired"},
        {ErrorCode::PermissionDenied, "PermissionDenied"},
        {ErrorCode::IdentityMismatch, "IdentityMismatch"},
        {ErrorCode::Cancelled, "Cancelled"},
        {ErrorCode::Timeout, "Timeout"},
        {ErrorCode::Busy, "Busy"},
        {ErrorCode::CacheLimit, "CacheLimit"},
        {ErrorCode::CredentialStorage, "CredentialStorage"},
        {ErrorCode::InvalidInput, "InvalidInput"},
        {ErrorCode::DiscoveryNotFound, "DiscoveryNotFound"},
        {ErrorCode::ImageDownload, "ImageDownload"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(code_name(row.code), row.name);
        // Message and flag stay fixed, so a mismatch can come only from the code.
        EXPECT_EQ(
            core_error_json(CoreError::make(row.code, "m", false)),
            "{\"code\":\"" + std::string(row.name) + "\",\"message\":\"m\",\"retryable\":false}");
    }
}

TEST(CoreError, FromProviderUsesTheVariantNameAndRetriesOnlyNetworkAndThrottling) {
    struct Row {
        ProviderError error;
        const char* code;
        bool retryable;
    };
    // An auth error with the kind PermissionDenied still becomes the code `Auth`, not the separate
    // code `PermissionDenied`. The throttling delay has no member of its own in the JSON object;
    // what crosses over is the code, the message and retryable set to true.
    const std::vector<Row> rows = {
        {ProviderError::auth(AuthKind::PermissionDenied), "Auth", false},
        {ProviderError::network("connection reset"), "Network", true},
        {ProviderError::tls("bad certificate"), "Tls", false},
        {ProviderError::unencrypted_connection("incoming mail"), "UnencryptedConnection", false},
        {ProviderError::throttled(std::chrono::seconds(30)), "Throttled", true},
        {ProviderError::not_found(), "NotFound", false},
        {ProviderError::conflict(), "Conflict", false},
        {ProviderError::too_large(1024), "TooLarge", false},
        {ProviderError::unsupported("free/busy"), "Unsupported", false},
        {ProviderError::protocol("unexpected answer"), "Protocol", false},
    };
    for (const Row& row : rows) {
        CoreError error = CoreError::from_provider(row.error);
        EXPECT_EQ(code_name(error.code), row.code);
        // Provider kinds and core codes are separate enumerations tied together by name, so
        // renaming one side alone fails here.
        EXPECT_EQ(code_name(error.code), provider::kind_name(row.error.kind()));
        EXPECT_EQ(error.message, row.error.message());
        // The comparison before this would also pass if both messages were empty.
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(error.retryable, row.retryable) << row.code;
    }
}

TEST(MigrationFailure, BecomesTheCoreErrorTheFrontEndSees) {
    struct Row {
        MigrationFailure failure;
        CoreError expected;
    };
    // The four sources differ in how the message is made: unavailable puts "Migration journal is
    // unavailable: " in front of its text, other passes its text through, worker_stopped has a
    // fixed one, and provider must give the same result as from_provider. The first three become
    // `Protocol` and are not retryable.
    const std::vector<Row> rows = {
        {MigrationFailure::unavailable("Could not commit or read local migration progress"),
         CoreError{ErrorCode::Protocol,
                   "Migration journal is unavailable: Could not commit or read local migration "
                   "progress",
                   false}},
        {MigrationFailure::other("Invalid migration record"),
         CoreError{ErrorCode::Protocol, "Invalid migration record", false}},
        {MigrationFailure::other("Finish or cancel the current migration first"),
         CoreError{ErrorCode::Protocol, "Finish or cancel the current migration first", false}},
        {MigrationFailure::worker_stopped(),
         CoreError{ErrorCode::Protocol, "Migration worker stopped", false}},
        {MigrationFailure::provider(ProviderError::network("timed out")),
         CoreError::from_provider(ProviderError::network("timed out"))},
        {MigrationFailure::provider(ProviderError::auth(AuthKind::SignInRequired)),
         CoreError::from_provider(ProviderError::auth(AuthKind::SignInRequired))},
        {MigrationFailure::provider(ProviderError::throttled(std::chrono::seconds(5))),
         CoreError::from_provider(ProviderError::throttled(std::chrono::seconds(5)))},
    };
    for (const Row& row : rows) {
        // The failure's own text must already equal the final message, so the prefix of an
        // unavailable journal belongs to text() and is not added during conversion.
        EXPECT_EQ(row.failure.text(), row.expected.message);
        EXPECT_EQ(to_core_error(row.failure), row.expected);
    }
    // The provider rows above compute their expected side with from_provider. These two checks
    // compare with literal values, so a retryable network failure stays pinned even if that
    // function changes.
    EXPECT_TRUE(to_core_error(MigrationFailure::provider(ProviderError::network("x"))).retryable);
    EXPECT_EQ(to_core_error(MigrationFailure::provider(ProviderError::network("x"))).code,
              ErrorCode::Network);
}

}  // namespace
}  // namespace quillmere::contracts::ipc
