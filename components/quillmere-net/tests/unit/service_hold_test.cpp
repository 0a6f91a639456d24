/*
 * Feeds a table of error sequences to a fresh ServiceHold and checks what it still answers at a
 * later moment. Each case notes its first list at one fixed start time, may end the attempt, notes
 * a second list, and then asks once at start plus an offset. The current time is an argument, so
 * even a case set an hour later runs without waiting.
 */
#include "quillmere/net/service_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;
using contracts::provider::AuthKind;

// What a hold answers after the errors of one attempt (and, with `new_attempt`, the start of
// the next one, where the second list is noted), asked `asked` after the first answer.
TEST(ServiceHoldTest, ARefusalHoldsWithinOneAttemptAndAPauseUntilItHasPassed) {
    const auto refused = ServiceError::auth(AuthKind::SignInRequired, "Password refused");
    const auto pause = [](auto wait) { return ServiceError::throttled(wait, std::nullopt); };
    struct Case {
        std::string name;
        std::vector<ServiceError> attempt;
        bool new_attempt;
        std::vector<ServiceError> next;
        std::chrono::milliseconds asked;
        std::optional<ServiceError> held;
    };
    const std::vector<Case> cases = {
        {"a refused sign-in holds the rest of the attempt", {refused}, false, {}, 3600s, refused},
        {"a new attempt offers the secret again", {refused}, true, {}, 0s, std::nullopt},
        {"refused again in the new attempt", {refused}, true, {refused}, 0s, refused},
        {"a refusal comes before a pause", {pause(60s), refused}, false, {}, 10s, refused},
        {"a pause outlives the attempt", {pause(60s), refused}, true, {}, 10s, pause(50s)},
        {"a pause ends when it has passed", {pause(60s)}, true, {}, 60s, std::nullopt},
        {"the longer pause holds", {pause(60s), pause(10s)}, false, {}, 30s, pause(30s)},
        {"a later, longer pause holds", {pause(10s)}, true, {pause(60s)}, 30s, pause(30s)},
        {"what a retry or the user's choice mends holds nothing",
         {ServiceError::auth(AuthKind::AccessTokenExpired),
          ServiceError::auth(AuthKind::PermissionDenied), ServiceError::protocol("item refused"),
          ServiceError::network("down")},
         false,
         {},
         0s,
         std::nullopt},
    };
    const auto start = ServiceHold::Clock::time_point{} + 1000h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHold hold;
        EXPECT_FALSE(hold.held(start));
        for (const auto& error : c.attempt)
            hold.note(error, start);
        // Comes between the two lists, so that only errors noted after it belong to the new
        // attempt.
        if (c.new_attempt)
            hold.end_attempt();
        for (const auto& error : c.next)
            hold.note(error, start);
        // The expected pause carries the time that is left: 60s noted at start and asked about 10s
        // later must come back as 50s, and at exactly 60s as nothing.
        EXPECT_EQ(hold.held(start + c.asked), c.held);
    }
}

}  // namespace
}  // namespace quillmere::net
