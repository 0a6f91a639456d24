// The store of messages read ahead: bounds, readings that failed or are no longer wanted.
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "quillmere/migration/engine/source_read_ahead.hpp"

namespace quillmere::migration::testing {
namespace {

using engine::SourceReadAhead;

contracts::provider::FetchedMessage reading(std::size_t size) {
    contracts::provider::FetchedMessage read;
    read.raw.assign(size, 'x');
    return read;
}

std::vector<model::RemoteRef> refs(std::initializer_list<const char*> ids) {
    std::vector<model::RemoteRef> out;
    for (const char* id : ids)
        out.push_back(ref(1, id));
    return out;
}

// m<first> .. m<last>.
std::vector<model::RemoteRef> span_of(std::size_t first, std::size_t last) {
    std::vector<model::RemoteRef> out;
    for (std::size_t i = first; i <= last; ++i)
        out.push_back(ref(1, "m" + std::to_string(i)));
    return out;
}

TEST(SourceReadAheadTest, ClaimsWithinItsBoundsAndHandsEachReadingOutOnce) {
    constexpr std::size_t kItems = SourceReadAhead::kItems;
    const auto next = span_of(1, kItems + 2);
    SourceReadAhead store;
    // One at first; once a small one came, no more than kItems at once, none claimed twice.
    EXPECT_EQ(store.claim(ref(1, "m0"), next), refs({"m1"}));
    store.finish(ref(1, "m1"), reading(10));
    EXPECT_EQ(store.claim(ref(1, "m0"), next), span_of(2, kItems));
    EXPECT_EQ(store.claim(ref(1, "m0"), next), refs({}));
    store.finish(ref(1, "m2"), std::nullopt);  // failed: not kept, claimable again
    for (const auto& source : span_of(3, kItems))
        store.finish(source, reading(10));
    EXPECT_EQ(store.claim(ref(1, "m0"), next), refs({"m2"}));
    store.finish(ref(1, "m2"), reading(10));

    ASSERT_TRUE(store.take(ref(1, "m1")).has_value());
    EXPECT_FALSE(store.take(ref(1, "m1")).has_value());
    EXPECT_FALSE(store.take(ref(1, "m0")).has_value());

    // A reading wanted neither now nor next is dropped, which makes room again.
    const auto later = span_of(kItems + 1, kItems + 2);
    EXPECT_EQ(store.claim(ref(1, "m2"), later), later);
    EXPECT_TRUE(store.take(ref(1, "m2")).has_value());
    EXPECT_FALSE(store.take(ref(1, "m3")).has_value());
}

// Large messages are read ahead one at a time, and the bytes held stop further readings.
TEST(SourceReadAheadTest, LargeReadingsNarrowTheReadingAhead) {
    SourceReadAhead store;
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1", "m2"})), refs({"m1"}));
    store.finish(ref(1, "m1"), reading(SourceReadAhead::kBytes));
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1", "m2"})), refs({}));
    ASSERT_TRUE(store.take(ref(1, "m1")).has_value());
    EXPECT_EQ(store.claim(ref(1, "m1"), refs({"m2", "m3"})), refs({"m2"}));
    store.finish(ref(1, "m2"), reading(SourceReadAhead::kSmall + 1));
    ASSERT_TRUE(store.take(ref(1, "m2")).has_value());
    EXPECT_EQ(store.claim(ref(1, "m2"), refs({"m3", "m4"})), refs({"m3"}));
}

// A wide claim made after a small reading: once a large one of it comes in, the rest of the
// claim has no room and is released unread, so that a run of large messages never waits in
// memory by the claim's width.
TEST(SourceReadAheadTest, ALargeReadingEndsTheRoomOfAWideClaim) {
    SourceReadAhead store;
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({"m1"}));
    EXPECT_FALSE(store.room()) << "nothing small came yet";
    store.finish(ref(1, "m1"), reading(10));
    EXPECT_TRUE(store.room());
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1", "m2", "m3", "m4"})), refs({"m2", "m3", "m4"}));
    store.finish(ref(1, "m2"), reading(SourceReadAhead::kSmall + 1));
    EXPECT_FALSE(store.room());
    store.finish(ref(1, "m3"), std::nullopt);  // released unread, as is m4
    store.finish(ref(1, "m4"), std::nullopt);
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m2", "m3"})), refs({}))
        << "after a large one, one place";
    ASSERT_TRUE(store.take(ref(1, "m2")).has_value());
    EXPECT_EQ(store.claim(ref(1, "m2"), refs({"m3"})), refs({"m3"}));
}

// A throttled reading is the item's failure in its own turn, so that the run waits as the
// server asked rather than reading again at once; any other failure but not-found (below) is
// read again.
TEST(SourceReadAheadTest, AThrottledReadingIsHandedOutAsItsFailure) {
    using contracts::provider::ProviderError;
    SourceReadAhead store;
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({"m1"}));
    store.finish(ref(1, "m1"), std::nullopt, ProviderError::throttled(std::chrono::seconds(3)));
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({})) << "held, not read again";
    EXPECT_FALSE(store.take(ref(1, "m1")).has_value());
    auto throttled = store.take_throttled(ref(1, "m1"));
    ASSERT_TRUE(throttled.has_value());
    EXPECT_NE(throttled->get_if<ProviderError::Throttled>(), nullptr);
    EXPECT_FALSE(store.take_throttled(ref(1, "m1")).has_value()) << "handed out once";
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({"m1"}));

    // While a throttling is held for its item, the claims read nothing more ahead, and what a
    // wide claim has not read yet is left unread.
    store.finish(ref(1, "m1"), reading(10));
    ASSERT_TRUE(store.take(ref(1, "m1")).has_value());
    EXPECT_EQ(store.claim(ref(1, "m1"), refs({"m2", "m3", "m4"})), refs({"m2", "m3", "m4"}));
    store.finish(ref(1, "m2"), std::nullopt, ProviderError::throttled(std::chrono::seconds(3)));
    EXPECT_FALSE(store.room());
    store.finish(ref(1, "m3"), std::nullopt);
    store.finish(ref(1, "m4"), std::nullopt);
    EXPECT_EQ(store.claim(ref(1, "m1"), refs({"m2", "m3", "m4"})), refs({}));
    ASSERT_TRUE(store.take_throttled(ref(1, "m2")).has_value());
    EXPECT_TRUE(store.room());
    EXPECT_EQ(store.claim(ref(1, "m2"), refs({"m3", "m4"})), refs({"m3", "m4"}));
    store.finish(ref(1, "m3"), std::nullopt);
    store.finish(ref(1, "m4"), std::nullopt);

    // No longer wanted: dropped with the rest, and no pause of the claims.
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({"m1"}));
    store.finish(ref(1, "m1"), std::nullopt, ProviderError::throttled(std::chrono::seconds(3)));
    EXPECT_EQ(store.claim(ref(1, "m5"), refs({"m6"})), refs({"m6"}));
    EXPECT_FALSE(store.take_throttled(ref(1, "m1")).has_value());
}

// A throttled reading's pause runs from the server's answer: the item's turn waits what is left
// of it, with what the server said, and reads at once when nothing is left.
TEST(SourceReadAheadTest, AThrottledReadingHandsOnTheTimeLeft) {
    using contracts::provider::ProviderError;
    using contracts::provider::ThrottleDetail;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const ThrottleDetail said{"gmail.test", 429, false, false};
    struct Case {
        const char* name;
        std::int64_t taken_at;
        std::optional<milliseconds> left;
    };
    const std::vector<Case> cases = {
        {"taken at once", 100, seconds(30)},
        {"taken during the pause", 112, seconds(18)},
        {"taken in its last second", 129, milliseconds(1000)},
        {"taken once it has passed", 130, std::nullopt},
        {"taken long after", 400, std::nullopt},
        {"a clock set back", 90, seconds(30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceReadAhead store;
        EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1", "m2"})), refs({"m1"}));
        store.finish(ref(1, "m1"), std::nullopt, ProviderError::throttled(seconds(30), said), 100);
        auto refused = store.take_throttled(ref(1, "m1"), c.taken_at);
        if (!c.left) {
            EXPECT_FALSE(refused.has_value()) << "the turn reads the message";
        } else {
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(*refused, ProviderError::throttled(*c.left, said));
        }
        EXPECT_FALSE(store.take_throttled(ref(1, "m1"), c.taken_at).has_value());
        EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1", "m2"})), refs({"m1"}))
            << "taken either way: the claims go on";
    }
}

// A message the source does not find is kept as that answer for its own turn: no later claim
// reads it again, and it neither pauses the claims nor takes room from them.
TEST(SourceReadAheadTest, ANotFoundReadingIsKeptForItsTurn) {
    using contracts::provider::ProviderError;
    SourceReadAhead store;
    EXPECT_EQ(store.claim(ref(1, "m0"), refs({"m1"})), refs({"m1"}));
    store.finish(ref(1, "m1"), reading(10));
    ASSERT_TRUE(store.take(ref(1, "m1")).has_value());
    EXPECT_EQ(store.claim(ref(1, "m1"), refs({"m2", "m3"})), refs({"m2", "m3"}));
    store.finish(ref(1, "m2"), std::nullopt, ProviderError::not_found());
    store.finish(ref(1, "m3"), std::nullopt);  // any other failure: read again
    EXPECT_TRUE(store.room());
    EXPECT_EQ(store.claim(ref(1, "m1"), refs({"m2", "m3", "m4"})), refs({"m3", "m4"}));
    EXPECT_FALSE(store.take(ref(1, "m2")).has_value());
    EXPECT_FALSE(store.take_throttled(ref(1, "m2")).has_value());
    auto gone = store.take_not_found(ref(1, "m2"));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->kind(), ProviderError::Kind::NotFound);
    EXPECT_FALSE(store.take_not_found(ref(1, "m2")).has_value()) << "handed out once";
}

}  // namespace
}  // namespace quillmere::migration::testing
