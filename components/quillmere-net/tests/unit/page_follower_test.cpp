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

ServiceResult<void> follow(runtime::Runtime& rt, Listing& listing, PageBounds bounds = {},
                           Repeats repeats = Repeats::GoRound) {
    return rt.block_on(follow_pages(
        "p1",
        [&listing](std::string link) -> ServiceTask<PageAnswer> {
            listing.asked.push_back(link);
            auto found = listing.pages.find(link);
            if (found == listing.pages.end())
                co_return std::unexpected(cp_error::not_found());
            co_return found->second;
        },
        bounds, repeats));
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
    trail.new_pass(Repeats::MayComeAgain);
    ASSERT_TRUE(trail.ask("delta"));
    EXPECT_TRUE(trail.take(2, page, true));
    EXPECT_FALSE(trail.ask("p1"));
    EXPECT_EQ(trail.pages(), 3u);
}

// A change round may name an item again, but pages in a row that bring nothing new end it,
// however their links and ids are dressed.
TEST(PageFollowerTest, ChangeRoundsEndWhenPagesBringNothingNew) {
    using Ids = std::vector<std::string>;
    struct Page {
        Ids ids;
        bool more = true;
    };
    struct Case {
        std::string name;
        std::vector<Page> pages;
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        {"the same page under fresh links",
         {{{"a", "b"}}, {{"a", "b"}}, {{"a", "b"}}, {{"a", "b"}}},
         {true, true, true, false}},
        {"pages taking turns",
         {{{"a", "b"}}, {{"c"}}, {{"a", "b"}}, {{"c"}}, {{"a"}}},
         {true, true, true, true, false}},
        {"a new id starts the count again",
         {{{"a", "b"}}, {{"a"}}, {{"b"}}, {{"c"}}, {{"a"}}, {{"b"}}, {{"c"}}},
         {true, true, true, true, true, true, false}},
        {"empty pages under fresh links are followed to the rest",
         {{{"a"}}, {Ids{}}, {Ids{}}, {Ids{}}, {Ids{}}, {{"b"}}, {{"c"}, false}},
         {true, true, true, true, true, true, true}},
        {"empty pages do not break a row of repeats",
         {{{"a"}}, {{"a"}}, {Ids{}}, {{"a"}}, {Ids{}}, {Ids{}}, {{"a"}}},
         {true, true, true, true, true, true, false}},
        {"the last page may name them all",
         {{{"a"}}, {{"a"}}, {{"a"}}, {{"a"}, false}},
         {true, true, true, true}},
        {"a message named again among new ones",
         {{{"a", "b"}}, {{"b", "c"}}, {{"c", "d"}}},
         {true, true, true}},
    };
    for (const Case& c : cases) {
        PageTrail trail({}, Repeats::MayComeAgain);
        std::vector<bool> kept;
        for (const Page& page : c.pages)
            kept.push_back(trail.take(page.ids.size(), page.ids, page.more));
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// Empty change round pages under ever fresh links end by the page bound; under a link asked
// before, by that link.
TEST(PageFollowerTest, EmptyChangeRoundsEndByLinksAndBounds) {
    runtime::Runtime rt;
    std::map<std::string, PageAnswer> empty_for_ever;
    for (int n = 1; n <= 50; ++n)
        empty_for_ever["p" + std::to_string(n)] = {"p" + std::to_string(n + 1), 0, {}};
    struct Case {
        std::string name;
        std::map<std::string, PageAnswer> pages;
        ServiceResult<void> expected;
        std::size_t asked;
    };
    const std::vector<Case> cases = {
        {"fresh links for ever", empty_for_ever, std::unexpected(listing_did_not_end()), 10},
        {"back to an empty page",
         {{"p1", {"p2", 1, {"a"}}}, {"p2", {"p3", 0, {}}}, {"p3", {"p2", 0, {}}}},
         std::unexpected(listing_did_not_end()),
         3},
        {"three empty pages, then the rest",
         {{"p1", {"p2", 0, {}}},
          {"p2", {"p3", 0, {}}},
          {"p3", {"p4", 0, {}}},
          {"p4", {std::nullopt, 2, {"a", "b"}}}},
         {},
         4},
    };
    for (const Case& c : cases) {
        Listing listing{c.pages, {}};
        EXPECT_EQ(follow(rt, listing, {.pages = 10}, Repeats::MayComeAgain), c.expected) << c.name;
        EXPECT_EQ(listing.asked.size(), c.asked) << c.name;
    }
}

// Bounds from a folder's count let its listing through, twice over, and end a listing of ever
// new items soon after; they never pass the cap.
TEST(PageFollowerTest, BoundsFollowTheFolderCount) {
    runtime::Runtime rt;
    const PageBounds cap{.pages = 25'000, .elements = 5'000'000};
    struct Case {
        std::uint64_t items;
        std::size_t least;
        std::size_t most;
        std::size_t passes;
    };
    for (const Case& c : std::vector<Case>{{0, 10, 200, 1},
                                           {7, 10, 200, 1},
                                           {95, 10, 200, 2},
                                           {1'000, 50, 200, 2},
                                           {3, 1, 1, 2}}) {
        const std::string name = std::to_string(c.items) + " items, pages of " +
                                 std::to_string(c.least) + ".." + std::to_string(c.most);
        const PageBounds bounds = bounds_for_items(c.items, c.least, c.most, c.passes, cap);
        // Every item twice (it arrived again meanwhile), in the smallest pages.
        Listing twice;
        const std::uint64_t pages =
            std::max<std::uint64_t>(1, (2 * c.items + c.least - 1) / c.least);
        for (std::uint64_t n = 1; n <= pages; ++n) {
            PageAnswer& page = twice.pages["p" + std::to_string(n)];
            if (n < pages)
                page.next = "p" + std::to_string(n + 1);
            for (std::size_t i = 0; i < c.least && (n - 1) * c.least + i < 2 * c.items; ++i)
                page.ids.push_back("m" + std::to_string((n - 1) * c.least + i));
            page.elements = page.ids.size();
        }
        EXPECT_EQ(follow(rt, twice, bounds), ServiceResult<void>{}) << name;
        // New items for ever, a full page each time.
        Listing endless;
        const std::size_t limit = std::min(bounds.pages, bounds.elements / c.most) + 2;
        for (std::size_t n = 1; n <= limit; ++n) {
            PageAnswer& page = endless.pages["p" + std::to_string(n)];
            page.next = "p" + std::to_string(n + 1);
            page.elements = c.most;
            page.ids = {"new" + std::to_string(n)};
        }
        EXPECT_EQ(follow(rt, endless, bounds), std::unexpected(listing_did_not_end())) << name;
        EXPECT_LE(endless.asked.size(), c.passes * (2 * pages + kSparePages)) << name;
    }
    const PageBounds huge = bounds_for_items(4'294'967'295u, 10, 200, 2, cap);
    EXPECT_EQ(huge.pages, cap.pages);
    EXPECT_EQ(huge.elements, cap.elements);
}

}  // namespace
}  // namespace quillmere::net
