#include "quillmere/net/page_follower.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quillmere/runtime/runtime.hpp"

namespace quillmere::net {
namespace {

using cp_error = contracts::provider::ProviderError;

// A listing as a table: each link's next link and item ids.
struct Listing {
    std::map<std::string, PageAnswer> pages;
    std::vector<std::string> asked;
};

ServiceResult<void> follow(runtime::Runtime& rt, Listing& listing, PageBounds bounds = {}) {
    return rt.block_on(follow_pages(
        "p1",
        [&listing](std::string link) -> ServiceTask<PageAnswer> {
            listing.asked.push_back(link);
            auto found = listing.pages.find(link);
            if (found == listing.pages.end())
                co_return std::unexpected(cp_error::not_found());
            co_return found->second;
        },
        bounds));
}

TEST(PageFollowerTest, ListingsEndOrFailAsNotEnding) {
    runtime::Runtime rt;
    const auto endless = listing_did_not_end();
    struct Case {
        std::string name;
        std::map<std::string, PageAnswer> pages;
        PageBounds bounds;
        ServiceResult<void> expected;
        std::size_t asked;
    };
    std::map<std::string, PageAnswer> fresh_tokens;
    for (int n = 1; n <= 10; ++n)
        fresh_tokens["p" + std::to_string(n)] = {"p" + std::to_string(n + 1), 2, {"a", "b"}};
    std::map<std::string, PageAnswer> growing;
    for (int n = 1; n <= 10; ++n)
        growing["p" + std::to_string(n)] = {
            "p" + std::to_string(n + 1), 1, {"m" + std::to_string(n)}};
    const std::vector<Case> cases = {
        {"three pages",
         {{"p1", {"p2", 2, {"a", "b"}}}, {"p2", {"p3", 0, {}}}, {"p3", {std::nullopt, 1, {"c"}}}},
         {},
         {},
         3},
        {"next link back to page one",
         {{"p1", {"p2", 1, {"a"}}}, {"p2", {"p1", 1, {"b"}}}},
         {},
         std::unexpected(endless),
         2},
        {"a page naming itself", {{"p1", {"p1", 1, {"a"}}}}, {}, std::unexpected(endless), 1},
        {"fresh token, the same items", fresh_tokens, {}, std::unexpected(endless), 2},
        {"the last page may repeat items",
         {{"p1", {"p2", 1, {"a"}}}, {"p2", {std::nullopt, 1, {"a"}}}},
         {},
         {},
         2},
        {"new items on every page, past the page bound",
         growing,
         {.pages = 4},
         std::unexpected(endless),
         4},
        {"past the element bound", growing, {.elements = 3}, std::unexpected(endless), 4},
        {"a change round names no ids: only links and bounds count",
         {{"p1", {"p2", 5, {}}}, {"p2", {"p3", 5, {}}}, {"p3", {std::nullopt, 5, {}}}},
         {},
         {},
         3},
        {"a failed page ends the listing with its error",
         {{"p1", {"p2", 1, {"a"}}}},
         {},
         std::unexpected(cp_error::not_found()),
         2},
    };
    for (const Case& c : cases) {
        Listing listing{c.pages, {}};
        EXPECT_EQ(follow(rt, listing, c.bounds), c.expected) << c.name;
        EXPECT_EQ(listing.asked.size(), c.asked) << c.name;
    }
}

// A listing read one page per call keeps its trail between the calls; a second pass over the
// same items (a change round after the pages) is no repeat, a link asked in the first still is.
TEST(PageFollowerTest, TrailAcrossCallsAndPasses) {
    PageTrail trail;
    const std::vector<std::string> page{"a", "b"};
    ASSERT_TRUE(trail.ask("p1"));
    ASSERT_TRUE(trail.take(2, page, true));
    ASSERT_TRUE(trail.ask("p2"));
    EXPECT_FALSE(trail.take(2, page, true));
    trail.new_pass();
    ASSERT_TRUE(trail.ask("delta"));
    EXPECT_TRUE(trail.take(2, page, true));
    EXPECT_FALSE(trail.ask("p1"));
    EXPECT_EQ(trail.pages(), 3u);

    // Where items may come again, only a page of exactly the items of the one before goes round.
    PageTrail changes({}, Repeats::MayComeAgain);
    const std::vector<std::string> again{"a"};
    EXPECT_TRUE(changes.take(2, page, true));
    EXPECT_TRUE(changes.take(1, again, true));
    EXPECT_TRUE(changes.take(2, page, true));
    EXPECT_FALSE(changes.take(2, page, true));
    EXPECT_TRUE(changes.take(2, page, false)) << "the last page may name them";
}

}  // namespace
}  // namespace quillmere::net
