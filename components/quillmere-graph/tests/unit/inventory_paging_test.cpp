// The migration inventory of a folder that changes between its pages: messages deleted, moved
// out, moved in and arriving, under page caps below and above the inventory's page, in one
// process and across a restart from the stored cursor. The pages count positions; the delta
// round that follows them lists the folder as it is.

#include <map>
#include <set>

#include "graph_test_support.hpp"
#include "paging_cases.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;

constexpr int kMessages = 400;

std::string paged_id(int n) {
    return "AAMkAGI2-paged-" + std::to_string(n) + "_=";
}

// F1 holds the paged messages in listing order, F2 three that will move in.
std::string scenario_text(int cap, int paged = kMessages) {
    Value messages = Value::array();
    for (int n = 0; n < paged; ++n)
        messages.push_back({{"id", paged_id(n)}, {"folder", "F1"}, {"size", 200}});
    for (int n = 0; n < 3; ++n)
        messages.push_back(
            {{"id", "AAMkAGI2-moved-in-" + std::to_string(n)}, {"folder", "F2"}, {"size", 200}});
    Value folders = Value::array(
        {{{"id", "F1"}, {"displayName", "Inbox"}, {"parent", nullptr}, {"wellKnown", "inbox"}},
         {{"id", "F2"}, {"displayName", "Elsewhere"}, {"parent", nullptr}}});
    Value scenario{{"mailbox", {{"folders", folders}, {"messages", messages}}}, {"page_size", cap}};
    return scenario.dump();
}

class GraphInventoryPaging : public GraphTest {
  protected:
    RemoteRef folder() const {
        return RemoteRef{LocalId::from_row_id(7).value(), "F1", std::nullopt};
    }

    // Removes the first `count` messages (every other one deleted, the rest moved to F2),
    // moves three in and lets two arrive.
    void change_folder(int count) {
        Value ops = Value::array();
        for (int n = 0; n < count; ++n) {
            if (n % 2)
                ops.push_back({{"op", "move"}, {"id", paged_id(n)}, {"folder", "F2"}});
            else
                ops.push_back({{"op", "delete"}, {"id", paged_id(n)}});
        }
        for (int n = 0; n < 3; ++n)
            ops.push_back({{"op", "move"},
                           {"id", "AAMkAGI2-moved-in-" + std::to_string(n)},
                           {"folder", "F1"}});
        for (int n = 0; n < 2; ++n)
            ops.push_back({{"op", "create"},
                           {"id", "AAMkAGI2-arrived-" + std::to_string(n)},
                           {"folder", "F1"}});
        fixture_->control(rt_, "/_change", ops.dump());
    }
};

TEST_F(GraphInventoryPaging, EveryMessageThatStaysIsListed) {
    for (const auto& c : ::quillmere::testing::paging_cases()) {
        SCOPED_TRACE(c.label());
        fixture_->scenario(rt_, scenario_text(c.cap));
        auto p = provider(std::make_shared<CountingTokens>());
        std::map<std::string, int> listed;
        auto page = rt_.block_on(p->migration_inventory(folder(), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        for (const auto& item : page->items)
            ++listed[item.remote_id];
        ASSERT_TRUE(page->next.has_value());
        change_folder(c.removed);
        std::optional<std::string> cursor = page->next;
        if (c.restarted) {
            p = provider(std::make_shared<CountingTokens>());
            // The answer to the stored cursor is lost with the process; asked again.
            auto lost = rt_.block_on(p->migration_inventory(folder(), cursor));
            ASSERT_TRUE(lost.has_value()) << lost.error().message();
            p = provider(std::make_shared<CountingTokens>());
        }
        int pages = 1;
        bool delta = false;
        while (cursor) {
            auto next = rt_.block_on(p->migration_inventory(folder(), cursor));
            ASSERT_TRUE(next.has_value()) << next.error().message();
            ASSERT_LE(next->items.size(), 200u);
            for (const auto& item : next->items)
                ++listed[item.remote_id];
            delta = delta || cursor->find("delta") != std::string::npos;
            cursor = next->next;
            ASSERT_LT(++pages, 4 * kMessages);
        }
        EXPECT_TRUE(delta) << "the listing ends with a delta round";
        // Listed by the pages, by the delta round, or by both (the journal keeps one).
        for (int n = c.removed; n < kMessages; ++n) {
            EXPECT_GE(listed[paged_id(n)], 1) << paged_id(n);
            EXPECT_LE(listed[paged_id(n)], 2) << paged_id(n);
        }
        for (const std::string prefix : {"AAMkAGI2-moved-in-", "AAMkAGI2-arrived-"})
            for (int n = 0; n < (prefix.ends_with("in-") ? 3 : 2); ++n)
                EXPECT_GE(listed[prefix + std::to_string(n)], 1) << prefix << n;
    }
}

// The delta round that ends a listing of several pages leaves its delta link as the changes
// cursor: from it only what arrived since is listed, the messages gone counted, and a cursor
// again for the round after.
TEST_F(GraphInventoryPaging, ChangesCursorListsOnlyWhatChangedSince) {
    fixture_->scenario(rt_, scenario_text(1000));
    auto p = provider(std::make_shared<CountingTokens>());
    std::optional<std::string> cursor;
    std::optional<std::string> changes;
    int pages = 0;
    do {
        auto next = rt_.block_on(p->migration_inventory(folder(), cursor));
        ASSERT_TRUE(next.has_value()) << next.error().message();
        cursor = next->next;
        changes = next->changes;
        ASSERT_LT(++pages, 4 * kMessages);
    } while (cursor);
    ASSERT_TRUE(changes.has_value());
    change_folder(2);

    auto changed = rt_.block_on(p->migration_inventory(folder(), changes));
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    std::set<std::string> ids;
    for (const auto& item : changed->items)
        ids.insert(item.remote_id);
    const std::set<std::string> arrived = {"AAMkAGI2-moved-in-0", "AAMkAGI2-moved-in-1",
                                           "AAMkAGI2-moved-in-2", "AAMkAGI2-arrived-0",
                                           "AAMkAGI2-arrived-1"};
    EXPECT_EQ(ids, arrived);
    EXPECT_EQ(changed->departures, 2u);
    EXPECT_FALSE(changed->next.has_value());
    ASSERT_TRUE(changed->changes.has_value());

    auto quiet = rt_.block_on(p->migration_inventory(folder(), changed->changes));
    ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
    EXPECT_TRUE(quiet->items.empty());
    EXPECT_EQ(quiet->departures, 0u);
    EXPECT_TRUE(quiet->changes.has_value());
}

// The service chooses the size of its pages and may answer empty pages in its delta round:
// a folder paged by one, two or three messages, with or without runs of empty delta pages, is
// listed whole by the pages and again by the round, each message at most once by each.
TEST_F(GraphInventoryPaging, SmallAndEmptyPagesListTheFolderWhole) {
    struct Case {
        int messages;
        int size;
        int empty;
    };
    std::vector<Case> cases;
    for (const int messages : {30, 40, 60})
        for (const int size : {1, 2, 3})
            cases.push_back({messages, size, 0});
    for (const int empty : {10, 20})
        for (const int size : {1, 3})
            cases.push_back({30, size, empty});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.messages) + " by " + std::to_string(c.size) + ", " +
                     std::to_string(c.empty) + " empty");
        Value scenario = contracts::json::parse_value(scenario_text(c.size, c.messages)).value();
        scenario["empty_delta_pages"] = {{"F1", c.empty}};
        fixture_->scenario(rt_, scenario.dump());
        auto p = provider(std::make_shared<CountingTokens>());
        std::map<std::string, int> listed;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            auto next = rt_.block_on(p->migration_inventory(folder(), cursor));
            ASSERT_TRUE(next.has_value()) << pages << ": " << next.error().message();
            for (const auto& item : next->items)
                ++listed[item.remote_id];
            cursor = next->next;
            ASSERT_LT(++pages, 4 * kMessages);
        } while (cursor);
        const int per_pass = (c.messages + c.size - 1) / c.size;
        EXPECT_EQ(pages, per_pass + c.empty + per_pass);
        EXPECT_EQ(listed.size(), static_cast<std::size_t>(c.messages));
        for (int n = 0; n < c.messages; ++n)
            EXPECT_EQ(listed[paged_id(n)], 2) << paged_id(n);
    }
}

}  // namespace
}  // namespace quillmere::graph::testing
