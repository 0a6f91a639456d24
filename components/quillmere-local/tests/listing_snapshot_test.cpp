/*
 * Checks that a listing read page by page inside one read transaction sees a single state of the
 * store. A contact is written between the first and the second page, and the rows collected must
 * still be the original ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "collections/reading.hpp"
#include "collections_fixture.hpp"
#include "quillmere/store/contacts.hpp"

namespace quillmere::local::testing {
namespace {

class ListingSnapshotTest : public CollectionsFixture {};

// A contact that sorts first, added between two pages, would push the first page's last row
// onto the second page: read outside one transaction it is listed twice.
TEST_F(ListingSnapshotTest, PagesOfOneListingSeeOneStateOfTheStore) {
    std::vector<std::string> names;
    for (int i = 0; i < 510; ++i)
        names.push_back(fmt::format("b{:03}", i));
    insert_contacts(book_row(), names, one_card("shared", "Shared"));
    const std::int64_t book_id = book_row();

    std::vector<std::string> listed;
    int pages = 0;
    auto read = collections::detail::in_read_transaction(
        store(), [&](store::sqlite::Connection& c) -> collections::Result<void> {
            auto page = [&](std::uint32_t offset) {
                auto rows =
                    store::contacts::list_contacts(c, book_id, offset, collections::kPageSize);
                // The insert runs after the first page was fetched and before it is returned. It
                // is not given the connection c, whose open transaction must not see the new row.
                if (++pages == 1)
                    insert_contacts(book_id, {"a-late"}, one_card("late", "Late"), "late-");
                return rows;
            };
            auto each = [&](store::records::Contact& contact) -> collections::Result<void> {
                listed.push_back(contact.display_name);
                return {};
            };
            return collections::detail::each_row(page, each);
        });
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(listed.size(), 510U);
    // The total alone could hide one row listed twice and another one lost; the set of names rules
    // that out.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 510U);
    // Read after the transaction, this proves that the late contact was really stored: 510 and one
    // more.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM contacts"), 511);
}

}  // namespace
}  // namespace quillmere::local::testing
