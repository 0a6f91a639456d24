// What a label's changes cursor lists: the mailbox history since the listing that handed it
// out, messages come into the label and still in it, and how many left it.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/lookups.hpp"

namespace quillmere::gmail::testing {
namespace {

Json held_entry(const std::string& id, Json labels) {
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"internalDate", "1000"},
            {"eml", "From: a@example.org\r\nSubject: " + id + "\r\n\r\nhi\r\n"}};
}

Json relabelled(const std::string& id, Json add, Json remove) {
    return {{"relabel", id}, {"add", std::move(add)}, {"remove", std::move(remove)}};
}

// Label_1 holds l1..l3; o1 and o2 are in the Inbox only.
Json label_mailbox(int others = 2) {
    Json messages = Json::array();
    for (int n = 1; n <= 3; ++n)
        messages.push_back(held_entry("l" + std::to_string(n), {"Label_1"}));
    for (int n = 1; n <= others; ++n)
        messages.push_back(held_entry("o" + std::to_string(n), {"INBOX"}));
    return {{"labels", Json::array({{{"id", "Label_1"}, {"name", "Archief"}}})},
            {"messages", std::move(messages)}};
}

// What one read from a cursor brought, its pages followed.
struct ChangesRead {
    std::multiset<std::string> items{};
    std::size_t departures = 0;
    std::size_t pages = 0;
    std::optional<std::string> changes{};
};

class GmailChanges : public GmailTest {
  protected:
    RemoteRef label() { return RemoteRef{account(), "Label_1", std::nullopt}; }

    ChangesRead read(GmailProvider& p, std::optional<std::string> cursor) {
        ChangesRead out;
        for (;;) {
            auto page = run(p.migration_inventory(label(), cursor));
            EXPECT_TRUE(page) << page.error().message();
            if (!page || ++out.pages > 50)
                return out;
            for (const auto& item : page->items)
                out.items.insert(item.remote_id);
            out.departures += page->departures;
            if (!page->next) {
                out.changes = page->changes;
                return out;
            }
            EXPECT_FALSE(page->changes) << "a cursor on the last page only";
            cursor = page->next;
        }
    }

    // The history requests since the log was cleared, as path and query.
    std::vector<Pairs> history_requests() {
        std::vector<Pairs> out;
        for (const Json& r : log()) {
            auto [path, pairs] = split(r);
            if (path == "/gmail/v1/users/me/history")
                out.push_back(pairs);
        }
        return out;
    }
};

TEST_F(GmailChanges, ListsWhatCameInAndCountsWhatLeft) {
    struct Case {
        const char* label;
        Json changes;
        std::multiset<std::string> items;
        std::size_t departures;
    };
    const Json in_label = Json::array({"Label_1"});
    const Json none = Json::array();
    const Case cases[] = {
        {"nothing changed", Json::array(), {}, 0},
        {"labelled in", Json::array({relabelled("o1", in_label, none)}), {"o1"}, 0},
        {"moved in from the Inbox",
         Json::array({relabelled("o2", in_label, {"INBOX"})}),
         {"o2"},
         0},
        {"arrived", Json::array({{{"add", held_entry("n1", {"Label_1", "INBOX"})}}}), {"n1"}, 0},
        {"arrived elsewhere", Json::array({{{"add", held_entry("n2", {"INBOX"})}}}), {}, 0},
        {"labelled in and out again",
         Json::array({relabelled("o1", in_label, none), relabelled("o1", none, in_label)}),
         {},
         1},
        {"unlabelled", Json::array({relabelled("l1", none, in_label)}), {}, 1},
        {"moved out", Json::array({relabelled("l2", {"INBOX"}, in_label)}), {}, 1},
        {"deleted", Json::array({{{"delete", "l3"}}}), {}, 1},
        {"trashed", Json::array({relabelled("l1", {"TRASH"}, none)}), {}, 1},
        {"another label changed", Json::array({relabelled("o1", {"STARRED"}, none)}), {}, 0},
        {"one in, two gone",
         Json::array({relabelled("o1", in_label, none),
                      {{"delete", "l1"}},
                      relabelled("l2", none, in_label)}),
         {"o1"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scenario(label_mailbox());
        auto p = provider();
        auto listing = read(*p, std::nullopt);
        EXPECT_EQ(listing.items, (std::multiset<std::string>{"l1", "l2", "l3"}));
        ASSERT_TRUE(listing.changes);
        change(c.changes);
        script(Json::array());
        auto since = read(*p, listing.changes);
        EXPECT_EQ(since.items, c.items);
        EXPECT_EQ(since.departures, c.departures);
        EXPECT_EQ(since.pages, 1u);
        const auto requests = history_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], (Pairs{{"startHistoryId", "4242"},
                                      {"maxResults", "100"},
                                      {"labelId", "Label_1"},
                                      {"historyTypes", "messageAdded"},
                                      {"historyTypes", "labelAdded"},
                                      {"historyTypes", "labelRemoved"},
                                      {"historyTypes", "messageDeleted"}}));
        // The next cursor starts where this read ended: read again, nothing comes.
        ASSERT_TRUE(since.changes);
        auto again = read(*p, since.changes);
        EXPECT_TRUE(again.items.empty());
        EXPECT_EQ(again.departures, 0u);
        ASSERT_TRUE(again.changes);
    }
}

// A change after the listing's first page and before its last is read again from the cursor:
// the cursor is taken before the listing starts, never after.
TEST_F(GmailChanges, ChangesDuringTheListingAreReadFromTheCursor) {
    Json scene = label_mailbox();
    scene["page_size"] = 2;
    scenario(scene);
    auto p = provider();
    auto first = run(p->migration_inventory(label(), std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->next);
    change(Json::array({relabelled("l1", Json::array(), Json::array({"Label_1"})),
                        relabelled("o1", Json::array({"Label_1"}), Json::array())}));
    auto rest = read(*p, first->next);
    ASSERT_TRUE(rest.changes);
    auto since = read(*p, rest.changes);
    EXPECT_EQ(since.items, std::multiset<std::string>{"o1"});
    EXPECT_EQ(since.departures, 1u);
}

// A message read while it is copied, then moved or relabelled: once a round's history names
// it, the folders it left no longer hold it, and those it entered do, whatever was read of it
// before (a copy that follows it asks the folders it was listed in).
TEST_F(GmailChanges, MessageTheHistoryNamesIsHeldWhereItIsNow) {
    struct Case {
        const char* label;
        Json change;
        bool in_inbox;
        bool in_label;
    };
    const Case cases[] = {
        {"moved from the Inbox", relabelled("o2", {"Label_1"}, {"INBOX"}), false, true},
        {"labelled as well", relabelled("o2", {"Label_1"}, Json::array()), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scenario(label_mailbox());
        auto p = provider();
        auto listing = read(*p, std::nullopt);
        ASSERT_TRUE(listing.changes);
        const RemoteRef inbox{account(), "INBOX", std::nullopt};
        const RemoteRef message{account(), "o2", std::nullopt};
        const auto held = [&](const RemoteRef& folder) {
            auto headers = run(p->fetch_headers(folder, {message}));
            EXPECT_TRUE(headers) << headers.error().message();
            return headers && headers->size() == 1;
        };
        ASSERT_TRUE(held(inbox));
        change(Json::array({c.change}));
        script(Json::array());
        auto since = read(*p, listing.changes);
        EXPECT_EQ(since.items, std::multiset<std::string>{"o2"});
        EXPECT_EQ(held(inbox), c.in_inbox);
        EXPECT_EQ(held(label()), c.in_label);
    }
}

// A message of one label asked where it is (the placement check of its copy) takes the answer
// from the read that gave its flags: read again only once a round's history named it, or once a
// listing begins at a history that moved since and the history says the message changed. A
// listing again over the same history (a second run) reads nothing of it.
TEST_F(GmailChanges, OneLabelsMessageIsPlacedByTheReadThatCopiesIt) {
    struct Case {
        const char* label;
        Json change;       // made after the copy's read; none: nothing changes
        bool from_cursor;  // the next listing follows the changes cursor, else begins again
        bool held;
        std::size_t metadata_reads;
    };
    const Case cases[] = {
        {"nothing changed, listed again", Json(), false, true, 1},
        {"a round names it", relabelled("l1", {"INBOX"}, {"Label_1"}), true, false, 2},
        {"a round names another", relabelled("l2", {"STARRED"}, Json::array()), true, true, 1},
        {"another changed before a listing begins", relabelled("o1", {"STARRED"}, Json::array()),
         false, true, 1},
        {"it changed before a listing begins", relabelled("l1", {"STARRED"}, Json::array()), false,
         true, 2},
        {"it left before a listing begins", relabelled("l1", {"INBOX"}, {"Label_1"}), false, false,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scenario(label_mailbox());
        auto p = provider();
        auto listing = read(*p, std::nullopt);
        ASSERT_TRUE(listing.changes);
        const RemoteRef message{account(), "l1", std::nullopt};
        const auto held = [&] {
            cp::ReconcileRequest request{.folders = {label()}, .messages = {{.remote = message}}};
            auto answer = run(p->reconcile_messages(request));
            EXPECT_TRUE(answer) << answer.error().message();
            return answer && *answer && (*answer)->messages.size() == 1 &&
                   (*answer)->messages.front().now_in.size() == 1;
        };
        auto copied = run(p->fetch_flags(message));
        ASSERT_TRUE(copied) << copied.error().message();
        EXPECT_TRUE(held());
        if (!c.change.is_null())
            change(Json::array({c.change}));
        read(*p, c.from_cursor ? listing.changes : std::nullopt);
        const auto answered = run(mail::reconcile_messages(*p, {"l1"}, {label()}, true));
        EXPECT_EQ(answered.has_value(), c.held);
        std::size_t reads = 0;
        for (const Json& r : log()) {
            auto [path, pairs] = split(r);
            reads += path == "/gmail/v1/users/me/messages/l1" && !pairs.empty() &&
                     pairs.front() == std::pair<std::string, std::string>{"format", "metadata"};
        }
        EXPECT_EQ(reads, c.metadata_reads);
    }
}

// A second run after a restart, long after the first: what the first run read of each message
// answers its copy's lookups where the history since names nothing of the message. Whatever the
// history names (a label changed, a message gone or come), and everything once the history is
// no longer kept, is read again.
TEST_F(GmailChanges, AnEarlierRunsReadsAnswerWhereTheHistorySinceIsSilent) {
    struct Case {
        const char* label;
        Json changes;  // between the runs
        std::map<std::string, std::size_t> reads;
        std::set<std::string> held;   // "id folder" of every message the second run asks about
        Json script = Json::array();  // the second run's answers
    };
    const Json in_label = Json::array({"Label_1"});
    const Json none = Json::array();
    const std::set<std::string> as_before = {"l1 Label_1", "l2 Label_1", "l3 Label_1"};
    const Case cases[] = {
        {"nothing changed", none, {}, as_before},
        {"another message changed",
         Json::array({relabelled("o1", {"STARRED"}, none)}),
         {},
         as_before},
        {"starred", Json::array({relabelled("l2", {"STARRED"}, none)}), {{"l2", 1}}, as_before},
        {"marked unread",
         Json::array({relabelled("l1", {"UNREAD"}, none)}),
         {{"l1", 1}},
         as_before},
        {"moved out",
         Json::array({relabelled("l2", {"INBOX"}, in_label)}),
         {{"l2", 1}},
         {"l1 Label_1", "l2 INBOX", "l3 Label_1"}},
        // Gmail has none: every question asks again.
        {"deleted", Json::array({{{"delete", "l3"}}}), {{"l3", 3}}, {"l1 Label_1", "l2 Label_1"}},
        {"arrived",
         Json::array({{{"add", held_entry("n1", {"Label_1"})}}}),
         {{"n1", 1}},
         {"l1 Label_1", "l2 Label_1", "l3 Label_1", "n1 Label_1"}},
        {"history no longer kept",
         Json::array({relabelled("o1", {"STARRED"}, none), {{"expire_history", true}}}),
         {{"l1", 1}, {"l2", 1}, {"l3", 1}},
         as_before},
        // Each look fails after its repeats: every question is read, none waits for a look.
        {"the history unreadable",
         Json::array({relabelled("o1", {"STARRED"}, none)}),
         {{"l1", 2}, {"l2", 2}, {"l3", 2}},
         as_before,
         Json::array({{{"path", "/gmail/v1/users/me/history"},
                       {"query", {{"maxResults", "500"}}},
                       {"status", 500},
                       {"repeat", true}}})},
    };
    const RemoteRef inbox{account(), "INBOX", std::nullopt};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scenario(label_mailbox());
        state_ = std::make_shared<MemoryState>();
        {
            auto first = provider();
            auto listing = read(*first, std::nullopt);
            for (const std::string& id : listing.items) {
                auto copied = run(first->fetch_flags(RemoteRef{account(), id, std::nullopt}));
                ASSERT_TRUE(copied) << copied.error().message();
            }
            run(first->end_sessions());
        }
        change(c.changes);
        clock_->advance(MetadataMemo::kLifetime * 10);
        script(c.script);
        // After a restart: the copies of the first run's messages are adopted, each asked of
        // the label that listed it and of the Inbox.
        auto second = provider();
        auto listing = read(*second, std::nullopt);
        std::set<std::string> asked(listing.items.begin(), listing.items.end());
        asked.insert({"l1", "l2", "l3"});
        std::set<std::string> held;
        for (const std::string& id : asked) {
            const RemoteRef message{account(), id, std::nullopt};
            for (const RemoteRef& folder : {label(), inbox}) {
                auto headers = run(second->fetch_headers(folder, {message}));
                ASSERT_TRUE(headers) << headers.error().message();
                if (!headers->empty())
                    held.insert(id + " " + folder.remote_id);
            }
        }
        // Asked again later still: a look at the history, no read.
        clock_->advance(MetadataMemo::kLifetime * 2);
        for (const std::string& id : asked) {
            cp::ReconcileRequest request{.folders = {label(), inbox},
                                         .messages = {{.remote = {account(), id, std::nullopt}}}};
            ASSERT_TRUE(run(second->reconcile_messages(request))) << id;
        }
        std::map<std::string, std::size_t> reads;
        for (const Json& r : log()) {
            auto [path, pairs] = split(r);
            const std::string prefix = "/gmail/v1/users/me/messages/";
            if (path.starts_with(prefix) && !pairs.empty() &&
                pairs.front() == std::pair<std::string, std::string>{"format", "metadata"})
                ++reads[path.substr(prefix.size())];
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(held, c.held);
    }
}

// A history no longer kept lists the label whole, reporting that something may have left.
TEST_F(GmailChanges, ExpiredHistoryListsTheLabelWhole) {
    scenario(label_mailbox());
    auto p = provider();
    auto listing = read(*p, std::nullopt);
    ASSERT_TRUE(listing.changes);
    change(Json::array({relabelled("o1", Json::array({"Label_1"}), Json::array()),
                        {{"delete", "l2"}},
                        {{"expire_history", true}}}));
    auto first = run(p->migration_inventory(label(), listing.changes));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->items.empty());
    EXPECT_EQ(first->departures, 1u);
    ASSERT_TRUE(first->next);
    auto whole = read(*p, first->next);
    EXPECT_EQ(whole.items, (std::multiset<std::string>{"l1", "l3", "o1"}));
    ASSERT_TRUE(whole.changes);
    EXPECT_EQ(read(*p, whole.changes).items.size(), 0u);
}

// More changes than a history page: followed by token, each message listed once, the count of
// those gone over all pages.
TEST_F(GmailChanges, HistoryIsFollowedPageByPage) {
    constexpr int kOthers = 230;
    scenario(label_mailbox(kOthers));
    auto p = provider();
    auto listing = read(*p, std::nullopt);
    ASSERT_TRUE(listing.changes);
    Json ops = Json::array();
    for (int n = 1; n <= kOthers; ++n)
        ops.push_back(relabelled("o" + std::to_string(n), Json::array({"Label_1"}), Json::array()));
    ops.push_back({{"delete", "l1"}});
    change(ops);
    script(Json::array());
    auto since = read(*p, listing.changes);
    EXPECT_EQ(since.pages, 3u);
    EXPECT_EQ(since.items.size(), static_cast<std::size_t>(kOthers));
    for (int n = 1; n <= kOthers; ++n)
        EXPECT_EQ(since.items.count("o" + std::to_string(n)), 1u) << n;
    EXPECT_EQ(since.departures, 1u);
    const auto requests = history_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].back(), (std::pair<std::string, std::string>{"pageToken", "100"}));
    EXPECT_EQ(requests[2].back(), (std::pair<std::string, std::string>{"pageToken", "200"}));
    ASSERT_TRUE(since.changes);
    EXPECT_EQ(read(*p, since.changes).items.size(), 0u);
}

// A page that hands back the token it was asked with would go round for ever.
TEST_F(GmailChanges, RepeatedHistoryTokenFails) {
    scenario(label_mailbox());
    auto p = provider();
    script(Json::array({{{"json", {{"historyId", "5000"}, {"nextPageToken", "t1"}}}}}));
    const std::string at = R"({"changes":true,"folder":"Label_1","history":"4242","token":"t1"})";
    auto page = run(p->migration_inventory(label(), at));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), ProviderError::Kind::Protocol);
}

}  // namespace
}  // namespace quillmere::gmail::testing
