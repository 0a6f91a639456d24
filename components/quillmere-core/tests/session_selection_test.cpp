#include "quillmere/core/google_oauth/session_selection.hpp"

#include <gtest/gtest.h>

#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

class SessionSelectionTest : public StartedCoreFixture {};

TEST_F(SessionSelectionTest, LocalFoldersAlwaysGetsANewLocalProvider) {
    const LocalId local = core_->local_account.id;
    auto first = google_oauth::clone_session_if_current(*core_, local);
    auto second = google_oauth::clone_session_if_current(*core_, local);
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((**first)->kind(), AccountKind::Local);
    EXPECT_NE(first->value(), second->value()) << "a new object on every call";

    // Never through the scheduler, even while its lock is broken.
    core_->scheduler->slots().break_lock();
    auto still = google_oauth::clone_session_if_current(*core_, local);
    ASSERT_TRUE(still && *still);
}

TEST_F(SessionSelectionTest, AnotherAccountGetsItsLiveSessionOrNone) {
    const LocalId alice =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "alice@x.org");
    auto none = google_oauth::clone_session_if_current(*core_, alice);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "no slot: no session and no failure";

    core_->scheduler->slots().break_lock();
    auto broken = google_oauth::clone_session_if_current(*core_, alice);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), error_of(ErrorCode::Protocol, "Sync scheduler unavailable", false));
}

}  // namespace
}  // namespace quillmere::core::testing
