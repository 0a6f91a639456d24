#include <gtest/gtest.h>

#include <string>

#include "run_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// The worker dies right after the Nth journal write of a run, for every N the run has; a fresh
// journal handle on the same file then carries the run on. Whatever the point, the destination
// ends with the same content and nothing twice.
class ResumeTest : public RunFixture {};

TEST_F(ResumeTest, RunStoppedAfterAnyJournalWriteEndsWithTheSameContentAndNoDuplicate) {
    auto reference = start();
    auto before = journal().writes();
    ASSERT_EQ(run_to_rest(reference), "completed");
    const auto writes = journal().writes() - before;
    const auto reference_view = view_of(reference);
    ASSERT_EQ(destination_content(), expected_content());
    ASSERT_GT(writes, kItems);

    for (std::uint64_t n = 0; n < writes; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        reset();
        auto run = start();
        journal().stop_after_writes(n);
        auto stopped = run_engine(run);
        ASSERT_FALSE(stopped.has_value()) << "the run needs more than " << n << " writes";
        EXPECT_EQ(stopped.error().fmt(), "Migration worker stopped");

        reopen();
        ASSERT_EQ(run_to_rest(run), "completed");
        auto view = view_of(run);
        EXPECT_EQ(view.counts, reference_view.counts);
        EXPECT_EQ(destination_content(), expected_content());
        EXPECT_EQ(destination->copies(), kItems);
        EXPECT_EQ(source->copies(), 0u);
        if (HasFailure())
            break;  // one stop point's trace is enough
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
