/*
 * Checks what a `SyncError` reports: the delay before another attempt and the text for the user.
 * Both tests walk a table whose rows build the error from a provider error, a store error or a
 * factory of `SyncError` itself.
 */
#include "quillmere/sync/lib/sync_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillmere::sync {
namespace {

using contracts::provider::ProviderError;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Takes an extended SQLite code, whose low byte is the primary code: 517 is 5 + 2 * 256, a form of
// busy. The detail "x" is absent from the expected user texts, so a leak of the raw detail would
// fail the test.
store::StoreError sqlite_failure(int extended) {
    return store::StoreError::sql(store::sqlite::Error::from_code(extended, "x"));
}

TEST(SyncError, RetryDelaysByClassAndAttempt) {
    struct Case {
        const char* name;
        SyncError error;
        // Needs one entry per element of `attempts`, in the same order; an empty optional means
        // that no retry delay is given.
        std::vector<std::optional<milliseconds>> delays;  // attempts 0, 1, 2, 3, 7
    };
    const std::optional<milliseconds> none;
    // Throttled rows ignore the attempt and wait the given time, but at least 1 s: 500 ms becomes
    // 1 s, while 1001 ms stays as it is and is not rounded to whole seconds. Context removes the
    // delay: the network error alone starts at 5 s, wrapped it has none.
    const std::vector<Case> cases = {
        {"network", ProviderError::network("down"), {5s, 15s, 60s, 300s, 300s}},
        {"not found", ProviderError::not_found(), {5s, 15s, 60s, 300s, 300s}},
        {"throttled 90 s", ProviderError::throttled(90s), {90s, 90s, 90s, 90s, 90s}},
        {"throttled 500 ms", ProviderError::throttled(500ms), {1s, 1s, 1s, 1s, 1s}},
        {"throttled 0", ProviderError::throttled(0ms), {1s, 1s, 1s, 1s, 1s}},
        {"throttled 1001 ms",
         ProviderError::throttled(1001ms),
         {1001ms, 1001ms, 1001ms, 1001ms, 1001ms}},
        {"auth",
         ProviderError::auth(contracts::provider::AuthKind::SignInRequired),
         {none, none, none, none, none}},
        {"sqlite busy 517", sqlite_failure(517), {1s, 2s, 5s, 10s, 10s}},
        {"sqlite locked 6", sqlite_failure(6), {none, none, none, none, none}},
        {"pool time-out", store::StoreError::pool_timeout({}), {1s, 2s, 5s, 10s, 10s}},
        {"store conflict", store::StoreError::conflict("c"), {5s, 15s, 60s, 300s, 300s}},
        {"store busy", store::StoreError::busy(), {none, none, none, none, none}},
        {"worker stopped", SyncError::worker_stopped(), {none, none, none, none, none}},
        {"rejected", SyncError::rejected("No."), {none, none, none, none, none}},
        {"context",
         SyncError::with_context("Work", ProviderError::network("down")),
         {none, none, none, none, none}},
    };
    // Attempts 0 to 3 walk through the growing delays; 7 lies past the last step and checks that
    // the delay stays at its ceiling.
    const std::uint64_t attempts[] = {0, 1, 2, 3, 7};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(c.error.retry_delay(attempts[i]), c.delays[i])
                << c.name << " attempt " << attempts[i];
    }
}

TEST(SyncError, UserTexts) {
    struct Case {
        SyncError error;
        std::string text;
    };
    // SQLite failures show their code when they have one; `no_rows` has none and gets the general
    // text. Among the file errors, a full disk and denied access have texts of their own, while
    // the time-out falls under the wording that names the error.
    const std::vector<Case> cases = {
        {ProviderError::too_large(10), "Message exceeds the limit of 10 bytes"},
        {SyncError::with_context("Work", ProviderError::not_found()),
         "Work: " + ProviderError::not_found().message()},
        {SyncError::worker_stopped(), "Sync worker stopped"},
        {sqlite_failure(517),
         "The local mail database is busy. Try again shortly (SQLite code 517)."},
        {sqlite_failure(2067),
         "A local mail database consistency check failed. Try reconnecting; if it returns, "
         "report this code (SQLite code 2067)."},
        {store::StoreError::sql(store::sqlite::Error::no_rows()),
         "The local mail database could not process synchronization data. Try reconnecting; if "
         "it returns, report this error."},
        {store::StoreError::io_errno(ETIMEDOUT),
         "Local mail files could not be accessed (TimedOut). Check disk availability and "
         "permissions, then try again."},
        {store::StoreError::io_errno(ENOSPC),
         "There is not enough disk space for mail. Free some space, then try again."},
        {store::StoreError::io_errno(EACCES),
         "Quillmere cannot access its local files. Check the profile folder permissions, then "
         "try again."},
        {store::StoreError::conflict("moved"), "Local synchronization conflict: moved. Try again."},
        {store::StoreError::invalid("bad"), "Local synchronization data needs attention: bad"},
    };
    // `EXPECT_EQ` carries on after a mismatch, so one run reports all the texts that differ.
    for (const auto& c : cases)
        EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quillmere::sync
