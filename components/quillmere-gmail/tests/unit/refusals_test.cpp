// Google's refusals as the migration meets them through the provider: each cause its own
// failure (one item, the whole account, a wait) and Google's own reason in the item's text.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"

namespace quillmere::gmail::testing {
namespace {

class GmailRefusalsTest : public GmailTest {};

TEST_F(GmailRefusalsTest, EachCauseItsFailure) {
    using Kind = ProviderError::Kind;
    struct Case {
        std::string name;
        Json answer;
        Kind kind;
        std::string text;  // the item's text; empty for a wait
    };
    const std::vector<Case> cases = {
        // Refusals are named in Google's words, never as data that did not read.
        {"401 with a renewed token too while the profile answers: this message only",
         {{"status", 401}, {"reason", "authError"}, {"repeat", true}},
         Kind::Protocol,
         "Google refused the request (HTTP 401, authError): Scripted refusal."},
        {"403 forbidden: this message only",
         {{"status", 403}, {"reason", "forbidden"}},
         Kind::Protocol,
         "Google refused the request (HTTP 403, forbidden): Scripted refusal."},
        {"400 with Google's reason",
         {{"status", 400}, {"reason", "invalidArgument"}},
         Kind::Protocol,
         "Invalid data or provider response: "
         "Google rejected this operation (HTTP 400, invalidArgument)"},
        {"403 missing scope: the account",
         {{"status", 403}, {"reason", "insufficientPermissions"}},
         Kind::Auth,
         "Google refused the request (HTTP 403, insufficientPermissions): Scripted refusal."},
        {"403 rate limit", {{"status", 403}, {"reason", "rateLimitExceeded"}}, Kind::Throttled, ""},
        {"403 daily quota",
         {{"status", 403}, {"reason", "dailyLimitExceeded"}},
         Kind::Throttled,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json answer = c.answer;
        answer["path"] = "/gmail/v1/users/me/messages/m1";
        scenario({{"messages", Json::array({{{"id", "m1"},
                                             {"labelIds", Json::array({"INBOX"})},
                                             {"internalDate", "1000"},
                                             {"eml", "Subject: a\r\n\r\nhi\r\n"}}})},
                  {"script", Json::array({answer})}});
        auto p = provider();  // a new one each time: a wait holds back its next call
        auto read = run(p->fetch_flags(RemoteRef{account(), "m1", std::nullopt}));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().message();
        if (!c.text.empty()) {
            EXPECT_EQ(read.error().message(), c.text);
        }
        if (const auto* wait = read.error().get_if<ProviderError::Throttled>()) {
            // The daily quota waits until it can have reset, at least an hour; the rate limit
            // a minute.
            if (c.answer["reason"] == "dailyLimitExceeded") {
                EXPECT_GE(wait->retry_after, std::chrono::hours(1));
            } else {
                EXPECT_EQ(wait->retry_after, std::chrono::minutes(1));
            }
        }
    }
}

}  // namespace
}  // namespace quillmere::gmail::testing
