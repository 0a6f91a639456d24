/*
 * Checks how journal errors become the errors sent to the user interface: a code, a message and
 * whether trying again makes sense. A table holds one journal error per row with its expected
 * result, and a single loop maps and compares them.
 */
#include "quillmere/app/errors/to_core_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillmere::app::errors {
namespace {

using contracts::provider::AuthKind;
using contracts::provider::ProviderError;
using migration::journal::JournalError;
using migration::journal::Side;

// The code is kept as its name, the text that code_name gives, so a failure prints a readable
// word.
struct Case {
    std::string name;
    JournalError error;
    std::string code;
    std::string message;
    bool retryable;
};

TEST(ToCoreError, MapsEachVariant) {
    // Provider errors keep their own code whether they come bare or with a side and a step, and
    // neither of those shows up in the message. Network and throttling may be retried; sign-in and
    // not found may not. The journal's own failures become "Protocol" without a retry, and an
    // unavailable journal also gets a fixed opening before its detail.
    const std::vector<Case> cases = {
        {"provider network", JournalError::provider(ProviderError::network("reset")), "Network",
         ProviderError::network("reset").message(), true},
        {"step throttled",
         JournalError::provider_step(ProviderError::throttled(std::chrono::seconds(5)),
                                     Side::Destination, "import"),
         "Throttled", ProviderError::throttled(std::chrono::seconds(5)).message(), true},
        {"step auth",
         JournalError::provider_step(ProviderError::auth(AuthKind::SignInRequired), Side::Source,
                                     "inventory"),
         "Auth", ProviderError::auth(AuthKind::SignInRequired).message(), false},
        {"provider not found", JournalError::provider(ProviderError::not_found()), "NotFound",
         ProviderError::not_found().message(), false},
        {"unavailable",
         JournalError::unavailable("Could not commit or read local migration progress"), "Protocol",
         "Migration journal is unavailable: Could not commit or read local migration progress",
         false},
        {"worker stopped", JournalError::worker_stopped(), "Protocol", "Migration worker stopped",
         false},
        {"message", JournalError::message("Missing destination mapping"), "Protocol",
         "Missing destination mapping", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mapped = to_core_error(c.error);
        // Compared by name because the rows hold text.
        EXPECT_EQ(contracts::ipc::code_name(mapped.code), c.code);
        EXPECT_EQ(mapped.message, c.message);
        EXPECT_EQ(mapped.retryable, c.retryable);
        // The display text the user reads is the error's own, never a rewording.
        EXPECT_EQ(mapped.message, c.error.fmt());
    }
}

}  // namespace
}  // namespace quillmere::app::errors
