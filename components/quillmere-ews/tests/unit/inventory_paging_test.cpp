#include <map>
#include <set>

#include "paging_cases.hpp"
#include "provider_fixture.hpp"

// The migration inventory of a folder that changes between its pages: messages deleted, moved
// out, moved in and arriving, under page caps smaller and larger than the margin an offset
// listing would need, in one process and across a restart from the stored cursor.

namespace quillmere::ews::provider {
namespace {

using testing::account_seven;
using testing::ProviderFixture;

constexpr int kMessages = 400;

RemoteRef folder_ref(const std::string& id) {
    return RemoteRef{account_seven(), id, std::nullopt};
}

std::string paged_id(int n) {
    return "AAMkAGI1-paged-" + std::to_string(n);
}

class EwsInventoryPaging : public ProviderFixture {
  protected:
    // A provider signed in without resetting the mailbox, as a restarted program makes one.
    std::shared_ptr<EwsProvider> signed_in() {
        auto p = std::make_shared<EwsProvider>(account_seven());
        auto info = run(p->connect(password(), settings()));
        EXPECT_TRUE(info.has_value()) << info.error().message();
        return p;
    }

    // Removes the first `count` messages of the folder (those listed first), every other one
    // deleted and the rest moved out; moves three in and lets two arrive.
    void change_folder(int count) {
        std::string ops = "[";
        for (int n = 0; n < count; ++n) {
            ops += n % 2 ? R"({"op": "move", "folder": "folder-elsewhere", "id": ")"
                         : R"({"op": "delete", "id": ")";
            ops += paged_id(n) + "\"},";
        }
        for (int n = 0; n < 3; ++n)
            ops += R"({"op": "move", "folder": "folder-inbox", "id": "AAMkAGI1-moved-in-)" +
                   std::to_string(n) + "\"},";
        for (int n = 0; n < 2; ++n)
            ops += R"({"op": "create", "item": {"id": "arrived-)" + std::to_string(n) +
                   R"(", "folder": "folder-inbox", "kind": "Message", "mime": "",
                   "fields": [["Subject", "arrived"]]}},)";
        ops.back() = ']';
        server_->mutate(runtime_, ops);
    }
};

TEST_F(EwsInventoryPaging, EveryMessageThatStaysIsListedOnce) {
    for (const auto& c : ::quillmere::testing::paging_cases()) {
        SCOPED_TRACE(c.label());
        reset();
        auto provider = connected();
        reset(R"({"auth": "basic", "seed": "paging.json", "pages": {"sync": )" +
              std::to_string(c.cap) + "}}");
        std::map<std::string, int> listed;
        auto page = run(provider->migration_inventory(folder_ref("folder-inbox"), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        for (const auto& item : page->items)
            ++listed[item.remote_id];
        ASSERT_TRUE(page->next.has_value());
        change_folder(c.removed);
        std::optional<std::string> cursor = page->next;
        if (c.restarted) {
            provider = signed_in();
            // The answer to the stored cursor is lost with the process; asked again.
            auto lost = run(provider->migration_inventory(folder_ref("folder-inbox"), cursor));
            ASSERT_TRUE(lost.has_value()) << lost.error().message();
            provider = signed_in();
        }
        int pages = 1;
        while (cursor) {
            auto next = run(provider->migration_inventory(folder_ref("folder-inbox"), cursor));
            ASSERT_TRUE(next.has_value()) << next.error().message();
            ASSERT_LE(next->items.size(), static_cast<std::size_t>(std::min(c.cap, 200)));
            for (const auto& item : next->items)
                ++listed[item.remote_id];
            cursor = next->next;
            ASSERT_LT(++pages, 2 * kMessages);
        }
        for (int n = c.removed; n < kMessages; ++n)
            EXPECT_EQ(listed[paged_id(n)], 1) << paged_id(n);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(listed["AAMkAGI1-moved-in-" + std::to_string(n)], 1) << n;
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(listed["arrived-" + std::to_string(n)], 1) << n;
    }
}

// The last page's changes cursor goes on with the folder's feed: only what arrived since the
// listing, the messages gone from it counted, and a cursor again for the round after.
TEST_F(EwsInventoryPaging, ChangesCursorListsOnlyWhatChangedSince) {
    auto provider = connected();
    reset(R"({"auth": "basic", "seed": "paging.json"})");
    std::optional<std::string> cursor;
    contracts::provider::MigrationPage page;
    do {
        auto next = run(provider->migration_inventory(folder_ref("folder-inbox"), cursor));
        ASSERT_TRUE(next.has_value()) << next.error().message();
        page = std::move(*next);
        cursor = page.next;
    } while (cursor);
    ASSERT_TRUE(page.changes.has_value());
    change_folder(2);

    auto changed = run(provider->migration_inventory(folder_ref("folder-inbox"), page.changes));
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
    std::set<std::string> ids;
    for (const auto& item : changed->items)
        ids.insert(item.remote_id);
    const std::set<std::string> arrived = {"AAMkAGI1-moved-in-0", "AAMkAGI1-moved-in-1",
                                           "AAMkAGI1-moved-in-2", "arrived-0", "arrived-1"};
    EXPECT_EQ(ids, arrived);
    EXPECT_EQ(changed->departures, 2u);
    EXPECT_FALSE(changed->next.has_value());
    ASSERT_TRUE(changed->changes.has_value());

    auto quiet = run(provider->migration_inventory(folder_ref("folder-inbox"), changed->changes));
    ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
    EXPECT_TRUE(quiet->items.empty());
    EXPECT_EQ(quiet->departures, 0u);
    EXPECT_TRUE(quiet->changes.has_value());
}

// The server chooses how many changes a page holds: a folder paged by one, two or three
// messages is listed whole, each message once, in as many pages as that takes.
TEST_F(EwsInventoryPaging, SmallPagesListTheFolderWhole) {
    struct Folder {
        std::string id;
        std::string prefix;
        int count;
    };
    const Folder folders[] = {{"folder-thirty", "thirty", 30},
                              {"folder-forty", "forty", 40},
                              {"folder-sixty", "sixty", 60}};
    for (const int size : {1, 2, 3}) {
        reset();
        auto provider = connected();
        reset(R"({"auth": "basic", "seed": "small-pages.json", "pages": {"sync": )" +
              std::to_string(size) + "}}");
        for (const Folder& folder : folders) {
            SCOPED_TRACE(folder.id + " by " + std::to_string(size));
            std::map<std::string, int> listed;
            std::optional<std::string> cursor;
            int pages = 0;
            do {
                auto page = run(provider->migration_inventory(folder_ref(folder.id), cursor));
                ASSERT_TRUE(page.has_value()) << pages << ": " << page.error().message();
                for (const auto& item : page->items)
                    ++listed[item.remote_id];
                cursor = page->next;
                ASSERT_LE(++pages, folder.count + 1);
            } while (cursor);
            EXPECT_EQ(pages, (folder.count + size - 1) / size);
            EXPECT_EQ(listed.size(), static_cast<std::size_t>(folder.count));
            for (int n = 0; n < folder.count; ++n)
                EXPECT_EQ(listed["AAMkAGI1-" + folder.prefix + "-" + std::to_string(n)], 1) << n;
        }
    }
}

}  // namespace
}  // namespace quillmere::ews::provider
