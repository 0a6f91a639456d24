#include "quillmere/net/page_follower.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>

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
        {"new items on every page", growing, {}, std::unexpected(cp_error::not_found()), 11},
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
// same items (a change round after the pages) is no repeat. A link asked before counts as a
// page that brings nothing new, ending a change round at the third in a row.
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
    EXPECT_TRUE(trail.may_ask("p1"));
    EXPECT_TRUE(trail.ask("p1"));
    EXPECT_TRUE(trail.take(2, page, true));
    EXPECT_TRUE(trail.ask("p2"));
    EXPECT_TRUE(trail.take(2, page, true));
    EXPECT_FALSE(trail.may_ask("p1"));
    EXPECT_TRUE(trail.may_ask("p3"));
    EXPECT_FALSE(trail.ask("p1"));
    EXPECT_EQ(trail.pages(), 6u);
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

// A source as a function of the page's number: page n is asked by the link "p<n>".
using Source = std::function<PageAnswer(std::size_t n)>;

std::string link(std::size_t n) {
    return "p" + std::to_string(n);
}

// `items` items in pages of `size`, after `empty` empty pages, each under a fresh link.
Source paged(std::size_t items, std::size_t size, std::size_t empty = 0) {
    return [=](std::size_t n) {
        PageAnswer page;
        if (n <= empty) {
            page.next = link(n + 1);
            return page;
        }
        const std::size_t from = (n - empty - 1) * size;
        for (std::size_t i = from; i < std::min(items, from + size); ++i)
            page.ids.push_back("m" + std::to_string(i));
        page.elements = page.ids.size();
        if (from + size < items)
            page.next = link(n + 1);
        return page;
    };
}

// Reads `source` from "p1" until it ends, or 100,000 pages (a listing that did not end).
struct Followed {
    ServiceResult<void> result;
    std::size_t read = 0;
    std::size_t named = 0;  // distinct ids
};
Followed follow_source(runtime::Runtime& rt, const Source& source, PageBounds bounds,
                       Repeats repeats) {
    Followed out;
    std::unordered_set<std::string> named;
    out.result = rt.block_on(follow_pages(
        "p1",
        [&](std::string asked) -> ServiceTask<PageAnswer> {
            if (++out.read > 100'000)
                co_return std::unexpected(cp_error::not_found());
            PageAnswer page = source(std::stoul(asked.substr(1)));
            named.insert(page.ids.begin(), page.ids.end());
            co_return page;
        },
        bounds, repeats));
    out.named = named.size();
    return out;
}

// Pages are bounded by what they bring: pages of any size that name new items are followed to
// the end, and so are runs of empty pages under fresh links; a source that answers pages
// bringing nothing new, or empty pages, or new items for ever, ends in pages bounded by us.
TEST(PageFollowerTest, ListingsAreBoundedByWhatTheirPagesBring) {
    runtime::Runtime rt;
    const auto endless = std::unexpected(listing_did_not_end());
    const PageBounds thirty = bounds_for_items(30, 3, 1, PageBounds{});
    struct Case {
        std::string name;
        Source source;
        PageBounds bounds;
        ServiceResult<void> expected;
        std::size_t read;
        std::size_t named;
    };
    std::vector<Case> cases;
    for (const std::size_t items : {30u, 40u, 60u})
        for (const std::size_t size : {1u, 2u, 3u})
            cases.push_back({std::to_string(items) + " items in pages of " + std::to_string(size),
                             paged(items, size),
                             bounds_for_items(items, 200, 1, PageBounds{}),
                             {},
                             (items + size - 1) / size,
                             items});
    for (const std::size_t empty : {10u, 20u})
        cases.push_back({std::to_string(empty) + " empty pages, then 30 items in pages of 3",
                         paged(30, 3, empty),
                         thirty,
                         {},
                         empty + 10,
                         30});
    cases.push_back({"empty pages up to the bound, then the rest",
                     paged(6, 3, kEmptyPages),
                     {},
                     {},
                     kEmptyPages + 2,
                     6});
    cases.push_back(
        {"empty pages for ever", paged(1, 1, 1'000'000), {}, endless, kEmptyPages + 1, 0});
    cases.push_back({"empty pages for ever, a new item now and then",
                     [](std::size_t n) {
                         PageAnswer page{link(n + 1), 0, {}};
                         if (n % 50 == 0)
                             page.ids = {"m" + std::to_string(n)};
                         page.elements = page.ids.size();
                         return page;
                     },
                     {},
                     endless,
                     kEmptyPages + kEmptyPages / 49 + 1,
                     kEmptyPages / 49});
    cases.push_back({"the same items under fresh links",
                     [](std::size_t n) {
                         return PageAnswer{link(n + 1), 2, {"a", "b"}};
                     },
                     {},
                     endless,
                     1 + kStalePages,
                     2});
    cases.push_back({"a link back to a page asked before",
                     [](std::size_t n) {
                         return PageAnswer{link(n % 3 + 1), 1, {"m" + std::to_string(n % 3)}};
                     },
                     {},
                     endless,
                     3 + kStalePages - 1,
                     3});
    cases.push_back({"a link back to an empty page",
                     [](std::size_t n) {
                         if (n == 1)
                             return PageAnswer{link(2), 1, {"a"}};
                         return PageAnswer{link(n == 2 ? 3 : 2), 0, {}};
                     },
                     {},
                     endless,
                     3 + kStalePages - 1,
                     1});
    cases.push_back({"new items for ever, a page of one each",
                     [](std::size_t n) {
                         return PageAnswer{link(n + 1), 1, {link(n)}};
                     },
                     thirty, endless, thirty.elements + 1, thirty.elements + 1});
    for (const Case& c : cases) {
        const Followed got = follow_source(rt, c.source, c.bounds, Repeats::MayComeAgain);
        EXPECT_EQ(got.result, c.expected) << c.name;
        EXPECT_EQ(got.read, c.read) << c.name;
        EXPECT_EQ(got.named, c.named) << c.name;
        // A listing naming each item once takes the same pages, but ends at the first page
        // bringing nothing new.
        if (c.name.starts_with("the same") || c.name.starts_with("a link back"))
            continue;
        const Followed once = follow_source(rt, c.source, c.bounds, Repeats::GoRound);
        EXPECT_EQ(once.result, c.expected) << c.name << ", named once";
        EXPECT_EQ(once.read, c.read) << c.name << ", named once";
    }
    const auto repeated = follow_source(rt, cases[cases.size() - 3].source, {}, Repeats::GoRound);
    EXPECT_EQ(repeated.result, endless);
    EXPECT_EQ(repeated.read, 3u);
    const auto same = follow_source(
        rt,
        [](std::size_t n) {
            return PageAnswer{link(n + 1), 2, {"a", "b"}};
        },
        {}, Repeats::GoRound);
    EXPECT_EQ(same.result, endless);
    EXPECT_EQ(same.read, 2u);
}

// Bounds from a folder's count let its listing through, twice over and in pages of any size,
// and end a listing of ever new items soon after; they never pass the cap.
TEST(PageFollowerTest, BoundsFollowTheFolderCount) {
    runtime::Runtime rt;
    const PageBounds cap{.elements = 5'000'000};
    struct Case {
        std::uint64_t items;
        std::size_t most;
        std::size_t passes;
    };
    for (const Case& c :
         std::vector<Case>{{0, 200, 1}, {7, 200, 1}, {95, 200, 2}, {1'000, 200, 2}, {3, 1, 2}}) {
        const std::string name =
            std::to_string(c.items) + " items, pages of up to " + std::to_string(c.most);
        const PageBounds bounds = bounds_for_items(c.items, c.most, c.passes, cap);
        EXPECT_EQ(bounds.empty_pages, kEmptyPages) << name;
        // Every item twice (it arrived again meanwhile), in pages of one and in full pages.
        for (const std::size_t size : {std::size_t{1}, c.most}) {
            const auto twice =
                follow_source(rt, paged(2 * c.items, size), bounds, Repeats::GoRound);
            EXPECT_EQ(twice.result, ServiceResult<void>{}) << name << " by " << size;
        }
        // New items for ever, a full page each time.
        const auto endless = follow_source(
            rt,
            [&](std::size_t n) {
                return PageAnswer{link(n + 1), c.most, {link(n)}};
            },
            bounds, Repeats::GoRound);
        EXPECT_EQ(endless.result, std::unexpected(listing_did_not_end())) << name;
        EXPECT_LE(endless.read, c.passes * (2 * c.items / c.most + kSparePages + 1)) << name;
    }
    const PageBounds huge = bounds_for_items(4'294'967'295u, 200, 2, cap);
    EXPECT_EQ(huge.elements, cap.elements);
}

}  // namespace
}  // namespace quillmere::net
