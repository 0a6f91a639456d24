/*
 * Puts one hand-made listing through the contact converter, the change splitter and the task
 * converter, and checks the results by position. Fetched resources come first and failed ones
 * after them, so four resources give four items at fixed places. The splitter takes over the
 * contact items, while the listing is left as it is and serves the task conversion afterwards.
 */
#include "collaboration/records.hpp"

#include <gtest/gtest.h>

#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::collaboration {
namespace {

using contracts::identity::LocalId;

// A resource that is no vCard, or could not be fetched, stays an item of its own with the
// reason, so that only its import fails.
TEST(DavRecords, EveryListedResourceBecomesAnItemInListingOrder) {
    const auto account = *LocalId::from_row_id(3);
    davlib::DavListing listing;
    // Each entry holds the URL, the entity tag and the body. The first is a complete card, the
    // second no card at all, the third a valid card without a UID.
    listing.changed = {
        {"https://h/b/1.vcf", "\"1\"",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:one\r\nFN:One\r\nEND:VCARD\r\n"},
        {"https://h/b/2.vcf", "\"2\"", "not a card"},
        {"https://h/b/3.vcf", "\"3\"", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No uid\r\nEND:VCARD\r\n"},
    };
    const auto too_large = contracts::provider::ProviderError::too_large(1024);
    listing.failed = {{"https://h/b/4.vcf", "\"4\"", too_large}};
    // Resource 1 is missing here on purpose, which makes it an update of something already known.
    // Resource 0 is removed and gets no item.
    listing.created = {"https://h/b/2.vcf", "https://h/b/3.vcf", "https://h/b/4.vcf"};
    listing.removed = {"https://h/b/0.vcf"};
    listing.checkpoint = "{}";
    auto items = contact_from_vcard(account, listing);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].uid, "one");
    EXPECT_EQ(items[0].unreadable, std::nullopt);
    EXPECT_EQ(items[1].uid, "");
    EXPECT_EQ(items[1].vcard, "");
    // The expected reason comes from the same parser, so its wording can change without touching
    // this test.
    EXPECT_EQ(items[1].unreadable, vcard::parse_card("not a card").error().message());
    // A card without a UID is still readable; it gets a made-up one instead of an error.
    EXPECT_TRUE(items[2].uid.starts_with("urn:sha256:")) << items[2].uid;
    EXPECT_EQ(items[2].unreadable, std::nullopt);
    EXPECT_EQ(items[3].unreadable, too_large.message());
    EXPECT_EQ(items[0].remote,
              (contracts::identity::RemoteRef{account, "https://h/b/1.vcf", "\"1\""}));
    EXPECT_EQ(items[3].remote,
              (contracts::identity::RemoteRef{account, "https://h/b/4.vcf", "\"4\""}));

    // The items are moved, so they must not be read after this. Items 2, 3 and 4 are named in
    // `created` and land in `changed`; item 1 is left for `more_changed`.
    auto changes = split_changes(std::move(items), listing);
    ASSERT_EQ(changes.changed.size(), 3u);
    EXPECT_EQ(changes.changed[0].remote.remote_id, "https://h/b/2.vcf");
    EXPECT_EQ(changes.changed[1].remote.remote_id, "https://h/b/3.vcf");
    EXPECT_EQ(changes.changed[2].remote.remote_id, "https://h/b/4.vcf");
    ASSERT_EQ(changes.more_changed.size(), 1u);
    EXPECT_EQ(changes.more_changed[0].remote.remote_id, "https://h/b/1.vcf");
    EXPECT_EQ(changes.removed, listing.removed);
    EXPECT_EQ(changes.checkpoint, "{}");

    // A VTODO is read by the migration; only the resource that was not fetched is unreadable.
    auto tasks = task_from_vtodo(account, listing);
    ASSERT_EQ(tasks.size(), 4u);
    // The same body that made the contact unreadable passes here unparsed and without a reason.
    EXPECT_EQ(tasks[1].ical, "not a card");
    EXPECT_EQ(tasks[1].unreadable, std::nullopt);
    EXPECT_EQ(tasks[2].remote.remote_rev, "\"3\"");
    EXPECT_EQ(tasks[3].ical, "");
    EXPECT_EQ(tasks[3].unreadable, too_large.message());
}

}  // namespace
}  // namespace quillmere::jmap::collaboration
