/*
 * Exercises opening the local provider, its account interface and the free helpers in `lib`,
 * mostly by comparing what a call returns with rows read straight from the store. The account
 * tests run on a fixture whose provider has already opened the store, so calling `open` again
 * shows what happens to an existing account. The remaining tests cover how work that throws and
 * store failures turn into provider errors, the UTF-8 check on item text, and the lookup of
 * collections by remote id.
 */
#include <gtest/gtest.h>

#include "lib/worker.hpp"
#include "local_fixture.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/store/accounts/account_rows.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::AuthKind;
using store::StoreError;

class AccountTest : public LocalFixture {};

TEST_F(AccountTest, OpenCreatesTheAccountOnceAndRecordsTheFixedSet) {
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM accounts WHERE kind='local'"), 1);
    EXPECT_EQ(query<std::int64_t>("SELECT id FROM accounts WHERE kind='local'"), account().value());
    EXPECT_EQ(
        query<std::string>("SELECT capabilities_json FROM accounts WHERE id=?1", account().value()),
        store::accounts::capabilities_to_json(local_capabilities()));

    // Opens the same store a second time. The account row must be found again, not inserted again,
    // so the id stays the same and the counts below show one set of folders and collections, not
    // two.
    auto again = LocalProvider::open(store(), runtime_.blocking());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->account_id(), account());
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM folders"), 6);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM calendars"), 1);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM addressbooks"), 1);
}

TEST_F(AccountTest, OpenBringsAnOlderBuildsCapabilitiesToTheFixedSet) {
    // Four flags that also belong to the fixed set, which has seven. The stored text therefore
    // differs from the expected one until `open` rewrites it.
    CapabilitySet older;
    older.mail = older.folder_hierarchy = older.calendar = older.contacts = true;
    // The JSON is pasted between single quotes, which works only while it contains no single quote
    // itself. There is no WHERE clause because the store holds a single account here.
    exec("UPDATE accounts SET capabilities_json='" + store::accounts::capabilities_to_json(older) +
         "'");
    auto reopened = LocalProvider::open(store(), runtime_.blocking());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(query<std::string>("SELECT capabilities_json FROM accounts"),
              store::accounts::capabilities_to_json(local_capabilities()));
}

TEST_F(AccountTest, AccountInterfaceAnswersAtOnce) {
    contracts::provider::AccountProvider& account_view = local();
    EXPECT_EQ(account_view.kind(), contracts::model::AccountKind::Local);
    // Pins the number as well as the name: reordering the enumerators would still pass the line
    // above but fail here.
    EXPECT_EQ(static_cast<int>(account_view.kind()), 7);
    EXPECT_FALSE(account_view.transfer_counter());
    EXPECT_EQ(account_view.as_tasks(), nullptr);
    EXPECT_EQ(account_view.as_extras(), nullptr);
    EXPECT_FALSE(run(account_view.server_host()));

    const CapabilitySet caps = run(account_view.capabilities());
    // Connecting with empty arguments succeeds, and must report the same capabilities as the
    // direct question and no identities.
    auto connected = run(account_view.connect({}, {}));
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->capabilities, caps);
    EXPECT_TRUE(connected->identities.empty());
    // The flags are listed by hand so that they can be counted. A flag added to `CapabilitySet` is
    // not checked until it is added here too.
    const bool members[] = {caps.mail,
                            caps.mail_import,
                            caps.mail_push,
                            caps.server_threads,
                            caps.server_search,
                            caps.arbitrary_keywords,
                            caps.folder_hierarchy,
                            caps.multi_folder_message,
                            caps.move_within_account,
                            caps.drafts_on_server,
                            caps.sent_on_server,
                            caps.vacation_response,
                            caps.server_rules,
                            caps.shared_mailboxes,
                            caps.calendar,
                            caps.calendar_ical_native,
                            caps.freebusy,
                            caps.scheduling,
                            caps.tasks,
                            caps.contacts,
                            caps.directory_search,
                            caps.oauth};
    // The count and the seven names below work together: the names show which flags are on, and
    // the count of 7 shows that no other listed flag is.
    EXPECT_EQ(std::count(std::begin(members), std::end(members), true), 7);
    EXPECT_TRUE(caps.mail && caps.mail_import && caps.arbitrary_keywords && caps.folder_hierarchy &&
                caps.calendar && caps.calendar_ical_native && caps.contacts);
    EXPECT_FALSE(caps.keyword_limit);
    EXPECT_FALSE(caps.max_message_size);

    // Settings come back equal to what went in. Even an endpoint such as `imap_host` is neither
    // dropped nor refused.
    contracts::support::AccountSettings settings;
    settings.email = "me@example.org";
    settings.display_name = "Me";
    settings.endpoints["imap_host"] = "imap.example.org";
    auto validated = run(account_view.validate_settings({}, settings));
    ASSERT_TRUE(validated);
    EXPECT_EQ(*validated, settings);
}

TEST_F(AccountTest, ALostWorkerIsReportedAndTheProviderStaysUsable) {
    // The exception is thrown inside the work given to `run_local`. It must come back as an error
    // value with a fixed text, so the word "fault" does not appear in the result.
    auto fault = []() -> contracts::provider::ProviderResult<int> {
        throw std::runtime_error("fault");
    };
    EXPECT_EQ(run(detail::run_local(runtime_.blocking(), std::move(fault))).error(),
              ProviderError::protocol("Local worker stopped"));
    // A normal call after the failure must still be answered.
    EXPECT_TRUE(run(local().list_folders()));
}

// Pins the mapping as a table. Five different failures share one fixed message, so a detail such
// as "bad" is not passed on, while busy and pool timeout both become a throttle of one second. The
// texts of unsupported and invalid errors are kept, but that of a conflict is dropped.
TEST(StorageError, OneTableForEveryStoreFailure) {
    const ProviderError failed = ProviderError::protocol("Local storage operation failed");
    const ProviderError busy = ProviderError::throttled(std::chrono::seconds(1));
    const struct {
        StoreError error;
        ProviderError expected;
    } cases[] = {
        {StoreError::sql(store::sqlite::Error::out_of_range(0, 5)), failed},
        {StoreError::io_errno(5), failed},
        {StoreError::pool({}), failed},
        {StoreError::json("bad"), failed},
        {StoreError::cache_limit(10), failed},
        {StoreError::busy(), busy},
        {StoreError::pool_timeout({}), busy},
        {StoreError::not_found(), ProviderError::not_found()},
        {StoreError::forbidden(), ProviderError::auth(AuthKind::PermissionDenied)},
        {StoreError::unsupported("Remote calendar writes"),
         ProviderError::unsupported("Remote calendar writes")},
        {StoreError::conflict("Folder already exists"), ProviderError::conflict()},
        {StoreError::invalid("Folder name is empty or contains a separator"),
         ProviderError::protocol("Folder name is empty or contains a separator")},
    };
    for (const auto& c : cases) {
        const auto mapped = lib::storage_error(c.error);
        // The debug text names the failing row, since the loop itself gives no hint which case
        // went wrong.
        EXPECT_EQ(mapped, c.expected) << c.error.debug_text();
    }
    // A busy store carries no throttling detail: nothing was refused by a server.
    EXPECT_FALSE(lib::storage_error(StoreError::busy()).get_if<ProviderError::Throttled>()->detail);
    EXPECT_EQ(lib::storage_error(StoreError::conflict("x")).message(),
              "Item changed or conflicts with existing data");
}

TEST(ItemText, Utf8OrRefused) {
    // 0xC3 0xA9 is one two-byte character, so the text is valid and its bytes come back unchanged.
    auto text = lib::item_text_utf8({'B', 'E', 'G', 'I', 'N', 0xC3, 0xA9});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "BEGIN\xC3\xA9");
    // 0xC3 opens a two-byte character that never ends. The whole text is refused; it is not cut
    // down to "A".
    EXPECT_EQ(lib::item_text_utf8({'A', 0xC3}).error(),
              ProviderError::protocol("Stored item is not UTF-8"));
}

TEST_F(AccountTest, FindCalendarAndAddressBookByRemoteIdByteForByte) {
    // The account id is copied from the existing calendar row. The SELECT yields one row per
    // calendar, so this adds exactly one because there is exactly one to start from.
    exec(
        "INSERT INTO calendars(account_id,name,colour,remote_id,is_default) SELECT account_id,"
        "'Work','#000000','work',0 FROM calendars");
    // The revision in the reference plays no part in the lookup: "any-rev" matches nothing stored,
    // yet the calendar is found.
    auto found = lib::find_calendar(store(), RemoteRef{account(), "work", "any-rev"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Work");
    // Differs from the stored remote id "calendar" only in its first letter, so a lookup that
    // ignored case would wrongly succeed.
    EXPECT_EQ(lib::find_calendar(store(), ref("Calendar")).error(), ProviderError::not_found());
    auto book = lib::find_address_book(store(), ref("contacts"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->name, "Contacts");
    // "calendar" exists as a calendar's remote id, but address books are looked up among address
    // books only.
    EXPECT_EQ(lib::find_address_book(store(), ref("calendar")).error(), ProviderError::not_found());
}

}  // namespace
}  // namespace quillmere::local::testing
