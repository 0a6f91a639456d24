#include "transport/parallel_uploads.hpp"

#include <gtest/gtest.h>

namespace quillmere::jmap::transport {
namespace {

// Refusals lower the width to one and no further; it comes back one at a time, each only after
// a long run of passed uploads and a long while, never above the session's figure, and a new
// attempt keeps what the server taught.
TEST(ParallelUploadsTest, RefusalsLowerTheWidthForALongWhile) {
    using Clock = ParallelUploads::Clock;
    using namespace std::chrono_literals;
    const auto t0 = Clock::now();
    ParallelUploads uploads(3);
    EXPECT_EQ(uploads.width(), 3u);
    for (int i = 0; i < 4; ++i)
        uploads.refused(t0);
    EXPECT_EQ(uploads.width(), 1u);

    for (std::size_t i = 0; i < 10 * runtime::kPassesBeforeTry; ++i)
        uploads.passed(t0 + 1s);
    EXPECT_EQ(uploads.width(), 1u) << "a run of passes soon after does not raise it";
    uploads.passed(t0 + runtime::kFirstTrySpacing);
    EXPECT_EQ(uploads.width(), 2u);

    auto now = t0;
    for (int tries = 0; tries < 4; ++tries) {
        now += runtime::kLongestTrySpacing;
        for (std::size_t i = 0; i < runtime::kPassesBeforeTry; ++i)
            uploads.passed(now);
    }
    EXPECT_EQ(uploads.width(), 3u);
    EXPECT_EQ(ParallelUploads(0).width(), 1u);
}

// A kept blob serves until it is forgotten or its life ends; the oldest goes when the store is
// full.
TEST(ParallelUploadsTest, KeptBlobsServeWithinTheirLife) {
    using Clock = ParallelUploads::Clock;
    ParallelUploads uploads(1);
    const auto digest = [](std::size_t n) {
        contracts::support::Digest d{};
        d[0] = static_cast<std::uint8_t>(n & 0xff);
        d[1] = static_cast<std::uint8_t>(n >> 8);
        return d;
    };
    const Clock::time_point start{};
    uploads.keep_blob(digest(1), "B1", start);
    EXPECT_EQ(uploads.kept_blob(digest(1), start + kKeptBlobLife), "B1");
    EXPECT_EQ(uploads.kept_blob(digest(2), start), std::nullopt);
    EXPECT_EQ(uploads.kept_blob(digest(1), start + kKeptBlobLife + std::chrono::seconds(1)),
              std::nullopt);
    EXPECT_EQ(uploads.kept_blob(digest(1), start), std::nullopt) << "an expired blob is gone";

    uploads.keep_blob(digest(3), "B3", start);
    uploads.forget_blob(digest(3));
    EXPECT_EQ(uploads.kept_blob(digest(3), start), std::nullopt);

    for (std::size_t n = 0; n <= kMostKeptBlobs; ++n)
        uploads.keep_blob(digest(10 + n), "K" + std::to_string(n), start + std::chrono::seconds(n));
    const auto late = start + std::chrono::seconds(kMostKeptBlobs);
    EXPECT_EQ(uploads.kept_blob(digest(10), late), std::nullopt) << "the oldest went";
    EXPECT_EQ(uploads.kept_blob(digest(11), late), "K1");
    EXPECT_EQ(uploads.kept_blob(digest(10 + kMostKeptBlobs), late),
              "K" + std::to_string(kMostKeptBlobs));
}

}  // namespace
}  // namespace quillmere::jmap::transport
