/*
 * Defines GmailTest's shared static pointers, null until a suite's setup fills them.
 */
#include "gmail_test_support.hpp"

namespace quillmere::gmail::testing {

GoogleFixture* GmailTest::fixture_ = nullptr;
net::testing::ScopedEnv* GmailTest::trust_ = nullptr;

}  // namespace quillmere::gmail::testing
