/*
 * Runs check_distinct_mailboxes over a table of account pairs and checks its answer and how often
 * each account was asked for its mailbox identity. A pair is refused only when both identities are
 * known and equal; a missing identity or a side without mail lets it through. Each row sets up two
 * new fakes before the call, while one runtime drives the check for all rows.
 */
#include "quillmere/migration/catalog/distinct_mailboxes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::model::AccountKind;
using journal::JournalError;

TEST(DistinctMailboxes, RefusesOnlyTwoEqualIdentities) {
    struct Case {
        std::string name;
        AccountKind source_kind;
        bool source_mail;
        bool destination_mail;
        std::optional<std::string> source_identity;
        std::optional<std::string> destination_identity;
        std::optional<ProviderError> source_fails;
        std::optional<ProviderError> destination_fails;
        std::string outcome;  // empty: accepted
        // Expected mailbox_identity calls, which also pin the order: the source is asked first,
        // and if it fails the destination stays at 0. A side without mail means neither is asked,
        // even though both rows of that sort hold the equal pair "box" and "box".
        std::size_t source_asks;
        std::size_t destination_asks;
    };
    const std::string same = "Source and destination connect to the same server mailbox";
    const auto down = ProviderError::network("down");
    // Identities compare as exact strings: "imap:U1@host" and "imap:u1@host" count as two
    // mailboxes, so that row is accepted after one question to each side.
    const std::vector<Case> cases = {
        {"source without mail", AccountKind::CalDav, false, true, "box", "box", {}, {}, "", 0, 0},
        {"destination without mail",
         AccountKind::Imap,
         true,
         false,
         "box",
         "box",
         {},
         {},
         "",
         0,
         0},
        {"same mailbox",
         AccountKind::Tarvexo,
         true,
         true,
         "jmap:u1@host",
         "jmap:u1@host",
         {},
         {},
         same,
         1,
         1},
        {"same mailbox through another kind",
         AccountKind::Imap,
         true,
         true,
         "imap:u1@host",
         "imap:u1@host",
         {},
         {},
         same,
         1,
         1},
        {"letter case differs",
         AccountKind::Imap,
         true,
         true,
         "imap:U1@host",
         "imap:u1@host",
         {},
         {},
         "",
         1,
         1},
        {"source cannot tell",
         AccountKind::Pop3,
         true,
         true,
         std::nullopt,
         "imap:u1@host",
         {},
         {},
         "",
         1,
         1},
        {"destination cannot tell",
         AccountKind::Imap,
         true,
         true,
         "imap:u1@host",
         std::nullopt,
         {},
         {},
         "",
         1,
         1},
        {"source identity fails",
         AccountKind::Imap,
         true,
         true,
         "box",
         "box",
         down,
         {},
         down.message(),
         1,
         0},
        {"destination identity fails",
         AccountKind::Imap,
         true,
         true,
         "box",
         "other",
         {},
         down,
         down.message(),
         1,
         1},
    };
    runtime::Runtime runtime{runtime::Runtime::Options{1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccount source(local_id(1), c.source_kind);
        FakeAccount destination(local_id(2));
        source.set_views({.mail = c.source_mail});
        destination.set_views({.mail = c.destination_mail});
        source.set_mailbox_identity(c.source_identity);
        destination.set_mailbox_identity(c.destination_identity);
        if (c.source_fails)
            source.fail_next("mailbox_identity", *c.source_fails);
        if (c.destination_fails)
            destination.fail_next("mailbox_identity", *c.destination_fails);

        auto result = runtime.block_on(catalog::check_distinct_mailboxes(source, destination));
        if (c.outcome.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error().fmt();
        } else {
            // ASSERT leaves the whole test here, because the lines below read error(), which needs
            // a failed result.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().fmt(), c.outcome);
            // A failed identity query must come back as the Provider alternative, the refusal of
            // equal mailboxes as Message. Checking both pointers shows that exactly the expected
            // one is set.
            bool provider_failure = c.source_fails || c.destination_fails;
            EXPECT_EQ(result.error().get_if<JournalError::Provider>() != nullptr, provider_failure);
            EXPECT_EQ(result.error().get_if<JournalError::Message>() != nullptr, !provider_failure);
        }
        EXPECT_EQ(source.call_count("mailbox_identity"), c.source_asks);
        EXPECT_EQ(destination.call_count("mailbox_identity"), c.destination_asks);
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
