/*
 * Defines the shared pointers that GraphTest's suite setup fills in.
 */
#include "graph_test_support.hpp"

namespace quillmere::graph::testing {
GraphFixture* GraphTest::fixture_ = nullptr;
net::testing::ScopedEnv* GraphTest::trust_ = nullptr;
}  // namespace quillmere::graph::testing
