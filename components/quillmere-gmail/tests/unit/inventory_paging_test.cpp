// The migration inventory of a label that changes between its pages: messages deleted, moved
// out, moved in and arriving, under page caps below and above the inventory's page, in one
// process and across a restart from the stored cursor.

#include <gtest/gtest.h>

#include <map>

#include "gmail_test_support.hpp"
#include "paging_cases.hpp"

namespace quillmere::gmail::testing {
namespace {

constexpr int kMessages = 400;
// Three messages share each received second, so page ends fall inside a second.
constexpr std::int64_t kNewestSecond = 1'700'000'000;

std::string paged_id(int n) {
    return "p" + std::to_string(n);
}

std::string millis(std::int64_t second, int extra = 0) {
    return std::to_string(second * 1000 + extra);
}

Json entry(const std::string& id, Json labels, const std::string& internal_date) {
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"internalDate", internal_date},
            {"eml", "From: a@example.org\r\nSubject: " + id + "\r\n\r\nhi\r\n"}};
}

// p0 is the newest; elsewhere-0..2 (in Label_1 only) are dated newest, in the middle and
// oldest, so that a move in lands before, among and after the pages still to come.
Json mailbox(int cap) {
    Json messages = Json::array();
    for (int n = 0; n < kMessages; ++n)
        messages.push_back(entry(paged_id(n), {"INBOX"}, millis(kNewestSecond - n / 3, 2 - n % 3)));
    const std::int64_t elsewhere[] = {kNewestSecond + 5, kNewestSecond - kMessages / 6,
                                      kNewestSecond - kMessages};
    for (int n = 0; n < 3; ++n)
        messages.push_back(
            entry("elsewhere-" + std::to_string(n), {"Label_1"}, millis(elsewhere[n])));
    return {{"labels", Json::array({{{"id", "Label_1"}, {"name", "Archief"}}})},
            {"messages", std::move(messages)},
            {"page_size", cap}};
}

class GmailInventoryPaging : public GmailTest {
  protected:
    RemoteRef inbox() { return RemoteRef{account(), "INBOX", std::nullopt}; }

    // Removes the first `count` messages listed (every other one deleted, the rest moved to
    // Label_1), moves three in and lets two arrive, one new and one with an old date.
    void change_folder(int count) {
        Json ops = Json::array();
        for (int n = 0; n < count; ++n) {
            if (n % 2)
                ops.push_back({{"relabel", paged_id(n)},
                               {"add", Json::array({"Label_1"})},
                               {"remove", Json::array({"INBOX"})}});
            else
                ops.push_back({{"delete", paged_id(n)}});
        }
        for (int n = 0; n < 3; ++n)
            ops.push_back({{"relabel", "elsewhere-" + std::to_string(n)},
                           {"add", Json::array({"INBOX"})},
                           {"remove", Json::array()}});
        ops.push_back({{"add", entry("arrived-0", {"INBOX"}, millis(kNewestSecond + 60))}});
        ops.push_back({{"add", entry("arrived-1", {"INBOX"}, millis(kNewestSecond - 7))}});
        change(ops);
    }
};

TEST_F(GmailInventoryPaging, EveryMessageThatStaysIsListedOnce) {
    for (const auto& c : ::quillmere::testing::paging_cases()) {
        SCOPED_TRACE(c.label());
        scenario(mailbox(c.cap));
        auto p = provider();
        std::map<std::string, int> listed;
        auto page = run(p->migration_inventory(inbox(), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        for (const auto& item : page->items)
            ++listed[item.remote_id];
        ASSERT_TRUE(page->next.has_value());
        change_folder(c.removed);
        std::optional<std::string> cursor = page->next;
        if (c.restarted) {
            p = provider();
            // The answer to the stored cursor is lost with the process; asked again.
            auto lost = run(p->migration_inventory(inbox(), cursor));
            ASSERT_TRUE(lost.has_value()) << lost.error().message();
            p = provider();
        }
        int pages = 1;
        while (cursor) {
            auto next = run(p->migration_inventory(inbox(), cursor));
            ASSERT_TRUE(next.has_value()) << next.error().message();
            ASSERT_LE(next->items.size(), 200u);
            for (const auto& item : next->items)
                ++listed[item.remote_id];
            cursor = next->next;
            ASSERT_LT(++pages, 2 * kMessages);
        }
        for (int n = c.removed; n < kMessages; ++n)
            EXPECT_EQ(listed[paged_id(n)], 1) << paged_id(n);
        // Arrivals are listed; one whose date falls on a page still to come may be listed by
        // that page as well (the journal keeps one).
        for (const std::string id :
             {"elsewhere-0", "elsewhere-1", "elsewhere-2", "arrived-0", "arrived-1"}) {
            EXPECT_GE(listed[id], 1) << id;
            EXPECT_LE(listed[id], 2) << id;
        }
        for (int n = 0; n < c.removed; ++n)
            EXPECT_LE(listed[paged_id(n)], 1) << paged_id(n);
    }
}

// A history that is no longer kept starts the listing again from the newest message: nothing
// is lost, and the messages come again under the new cursor.
TEST_F(GmailInventoryPaging, ExpiredHistoryListsTheFolderAgain) {
    scenario(mailbox(1000));
    auto p = provider();
    std::map<std::string, int> listed;
    std::optional<std::string> cursor;
    bool expired = false;
    for (int pages = 0; pages < 20; ++pages) {
        auto page = run(p->migration_inventory(inbox(), cursor));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        for (const auto& item : page->items)
            ++listed[item.remote_id];
        cursor = page->next;
        if (!cursor)
            break;
        if (!expired && cursor->find("\"arrivals\":true") != std::string::npos) {
            change(Json::array({{{"add", entry("late", {"Label_1"}, millis(kNewestSecond))}},
                                {{"expire_history", true}}}));
            expired = true;
        }
    }
    EXPECT_FALSE(cursor.has_value());
    for (int n = 0; n < kMessages; ++n)
        EXPECT_EQ(listed[paged_id(n)], 2) << paged_id(n);
}

}  // namespace
}  // namespace quillmere::gmail::testing
