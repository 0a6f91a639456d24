#include "collaboration/records.hpp"

#include <gtest/gtest.h>

namespace quillmere::jmap::collaboration {
namespace {

using contracts::identity::LocalId;

// A resource that is no vCard stays an item of its own, so that only its import fails.
TEST(DavRecords, EveryListedResourceBecomesAnItemInListingOrder) {
    const auto account = *LocalId::from_row_id(3);
    dav::DavListing listing;
    listing.changed = {
        {"https://h/b/1.vcf", "\"1\"",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:one\r\nFN:One\r\nEND:VCARD\r\n"},
        {"https://h/b/2.vcf", "\"2\"", "not a card"},
        {"https://h/b/3.vcf", "\"3\"", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No uid\r\nEND:VCARD\r\n"},
    };
    listing.created = {"https://h/b/2.vcf", "https://h/b/3.vcf"};
    listing.removed = {"https://h/b/0.vcf"};
    listing.checkpoint = "{}";
    auto items = contact_from_vcard(account, listing.changed);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].uid, "one");
    EXPECT_EQ(items[1].uid, "");
    EXPECT_EQ(items[1].vcard, "not a card");
    EXPECT_TRUE(items[2].uid.starts_with("urn:sha256:")) << items[2].uid;
    EXPECT_EQ(items[0].remote,
              (contracts::identity::RemoteRef{account, "https://h/b/1.vcf", "\"1\""}));

    auto changes = split_changes(std::move(items), listing);
    ASSERT_EQ(changes.changed.size(), 2u);
    EXPECT_EQ(changes.changed[0].remote.remote_id, "https://h/b/2.vcf");
    EXPECT_EQ(changes.changed[1].remote.remote_id, "https://h/b/3.vcf");
    ASSERT_EQ(changes.more_changed.size(), 1u);
    EXPECT_EQ(changes.more_changed[0].remote.remote_id, "https://h/b/1.vcf");
    EXPECT_EQ(changes.removed, listing.removed);
    EXPECT_EQ(changes.checkpoint, "{}");

    auto tasks = task_from_vtodo(account, listing.changed);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].ical, "not a card");
    EXPECT_EQ(tasks[2].remote.remote_rev, "\"3\"");
}

}  // namespace
}  // namespace quillmere::jmap::collaboration
