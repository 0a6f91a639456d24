/*
 * Checks that same_object compares the account and the remote ID but not the revision, whereas ==
 * also sees a missing revision as a difference.
 */
#include "quillmere/contracts/identity/remote_ref.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::identity {
namespace {

TEST(RemoteRef, SameObjectIgnoresRevisionOnly) {
    const auto one = *LocalId::parse("1");
    const auto two = *LocalId::parse("2");
    const RemoteRef a{one, "m1", "r1"};
    EXPECT_TRUE(same_object(a, RemoteRef{one, "m1", std::nullopt}));
    EXPECT_FALSE(a == (RemoteRef{one, "m1", std::nullopt}));
    EXPECT_FALSE(same_object(a, RemoteRef{two, "m1", "r1"}));
    EXPECT_FALSE(same_object(a, RemoteRef{one, "m2", "r1"}));
}

}  // namespace
}  // namespace quillmere::contracts::identity
