/*
 * Checks which collections the service offers for moving from one account to another, and which it
 * lists as unavailable with a reason. Each test first gives the fake accounts their folders,
 * calendars, address books, task lists, capabilities or failures, because the catalog is built
 * from what they answer at the time of the call. The result is then compared by key, name and
 * order. Call counts on the fakes show which listings were skipped, and the later tests cover
 * refused pairs and the cache kept per source and destination.
 */
#include "quillmere/migration/verify/validate_plan.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

using contracts::provider::ProviderError;
using migration::model::Catalog;
using migration::model::DataKind;

// Starts each test with an IMAP source and a Tarvexo destination, a pairing the service accepts.
// Neither has any collections until the test adds them, so every key in a result comes from the
// test's own lines.
class CatalogTest : public ServiceTest {
  protected:
    void SetUp() override {
        start();
        source_ = add_account(AccountKind::Imap, "old@example.test");
        destination_ = add_account(AccountKind::Tarvexo, "new@example.test");
    }

    MigrationService::Result<Catalog> catalog(const std::shared_ptr<FakeAccount>& source,
                                              const std::shared_ptr<FakeAccount>& destination) {
        return await(service_->catalog(source->account(), destination->account()));
    }
    // Asks for the remembered catalog of this pair, in the order source then destination. The
    // result is empty when no catalog was stored for it.
    std::optional<Catalog> cached(const std::shared_ptr<FakeAccount>& source,
                                  const std::shared_ptr<FakeAccount>& destination) {
        return await(service_->cached_catalog({source->account(), destination->account()}));
    }
    // A key joins the kind and the id on the source, such as "mail:f-in", so comparing keys checks
    // selection and order together.
    static std::vector<std::string> keys(const Catalog& catalog) {
        std::vector<std::string> out;
        for (const auto& c : catalog.collections)
            out.push_back(c.key);
        return out;
    }
    static std::vector<std::string> destination_names(const Catalog& catalog) {
        std::vector<std::string> out;
        for (const auto& d : catalog.destinations)
            out.push_back(d.name);
        return out;
    }

    std::shared_ptr<FakeAccount> source_;
    std::shared_ptr<FakeAccount> destination_;
};

// Collections come grouped as mail, calendars, contacts and tasks, and inside a group in the order
// they were added. Destinations follow the same grouping but hold no mail folders.
TEST_F(CatalogTest, ListsEveryKindInOrder) {
    source_->add_folder("f-in", "Inbox");
    source_->add_folder("f-work", "Work", "f-in");
    source_->add_calendar("c-home", "Home");
    source_->add_calendar("c-work", "Work");
    source_->add_address_book("a-main", "Contacts");
    source_->add_task_list("t-todo", "To do");
    destination_->add_calendar("dc-main", "Main");
    destination_->add_calendar("dc-shared", "Shared", /*can_write=*/false);
    destination_->add_calendar("dc-other", "Other");
    destination_->add_address_book("da-main", "Address book");
    destination_->add_task_list("dt-main", "Tasks");

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(keys(*built),
              (std::vector<std::string>{"mail:f-in", "mail:f-work", "calendar:c-home",
                                        "calendar:c-work", "contacts:a-main", "tasks:t-todo"}));
    // Read-only destinations are not offered.
    EXPECT_EQ(destination_names(*built),
              (std::vector<std::string>{"Main", "Other", "Address book", "Tasks"}));

    // Position 1 is "mail:f-work" by the key check above. Its parent is f-in, so the shown name
    // becomes the path "Inbox/Work", while the remote reference still points at the folder itself.
    const auto& work = built->collections[1];
    EXPECT_EQ(work.kind, DataKind::Mail);
    EXPECT_EQ(work.remote, source_->ref("f-work"));
    EXPECT_EQ(work.name, "Inbox/Work");
    ASSERT_TRUE(work.folder.has_value());
    EXPECT_EQ(work.folder->remote, source_->ref("f-work"));
    EXPECT_EQ(work.target, std::nullopt);
    // Position 2 is "calendar:c-home". Only mail collections carry folder details, so the field is
    // empty here.
    const auto& home = built->collections[2];
    EXPECT_EQ(home.name, "Home");
    EXPECT_EQ(home.remote, source_->ref("c-home"));
    EXPECT_EQ(home.folder, std::nullopt);
    EXPECT_EQ(built->destinations[0].kind, DataKind::Calendar);
    EXPECT_EQ(built->destinations[0].remote, destination_->ref("dc-main"));

    // A successful build is also what the cache returns for the pair afterwards.
    EXPECT_EQ(cached(source_, destination_), built);
}

// Every kind is blocked in a different way: mail by the source's capabilities, calendars by a
// read-only destination, contacts by the destination's capabilities and tasks by a missing
// destination view.
TEST_F(CatalogTest, KindsNeedBothSidesAndAWritableDestination) {
    source_->add_folder("f-in", "Inbox");
    source_->add_calendar("c-home", "Home");
    source_->add_address_book("a-main", "Contacts");
    source_->add_task_list("t-todo", "To do");
    destination_->add_calendar("dc-ro", "Read only", /*can_write=*/false);
    destination_->add_address_book("da-main", "Address book");
    destination_->add_task_list("dt-main", "Tasks");

    // No mail on the source side, no contacts on the destination side, tasks without a view.
    auto source_caps = await(source_->capabilities());
    // Capabilities are read, changed in one flag and written back whole, so the other kinds keep
    // their settings.
    source_caps.mail = false;
    source_->set_capabilities(source_caps);
    auto destination_caps = await(destination_->capabilities());
    destination_caps.contacts = false;
    destination_->set_capabilities(destination_caps);
    migration::testing::FakeViews views;
    views.tasks = false;
    destination_->set_views(views);

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // Nothing is offered: the calendar has no writable destination of its kind, the address
    // book and the task list no destination view; all three are shown with the reason.
    EXPECT_TRUE(built->collections.empty()) << ::testing::PrintToString(keys(*built));
    EXPECT_TRUE(built->destinations.empty());
    // The order is compared as well: the two kinds without a destination view come before the
    // calendar, although calendars come first among offered collections.
    EXPECT_EQ(built->unavailable,
              (std::vector<migration::model::UnavailableCollection>{
                  {DataKind::Contacts, source_->ref("a-main"), "Contacts", "not_offered"},
                  {DataKind::Tasks, source_->ref("t-todo"), "To do", "not_offered"},
                  {DataKind::Calendar, source_->ref("c-home"), "Home", "no_writable"}}));
    // Without mail on the source, neither side is asked for folders. Calendars are listed once on
    // both sides, since only the destination's list reveals that its calendar is read-only.
    for (const auto& side : {source_, destination_}) {
        EXPECT_EQ(side->call_count("list_folders"), 0u);
        EXPECT_EQ(side->call_count("list_calendars"), 1u);
    }
    // Only the source's lists are read where the destination has no view of the kind.
    EXPECT_EQ(source_->call_count("list_address_books"), 1u);
    EXPECT_EQ(source_->call_count("list_task_lists"), 1u);
    EXPECT_EQ(destination_->call_count("list_address_books"), 0u);
    EXPECT_EQ(destination_->call_count("list_task_lists"), 0u);
}

// A calendar, address book or task list the destination cannot take is shown with the reason,
// never as a collection, so no selection can name it.
TEST_F(CatalogTest, CollectionsTheDestinationCannotTakeAreShownWithTheReason) {
    // destination_has_kind selects the obstacle. When false, the capability is switched off and
    // the reason is "not_offered"; when true, the destination has only a read-only collection and
    // the reason is "no_writable".
    struct Case {
        std::string name;
        DataKind kind;
        bool destination_has_kind;
        std::string reason;
    };
    const Case cases[] = {
        {"no calendars capability", DataKind::Calendar, false, "not_offered"},
        {"only read-only calendars", DataKind::Calendar, true, "no_writable"},
        {"no contacts capability", DataKind::Contacts, false, "not_offered"},
        {"only read-only address books", DataKind::Contacts, true, "no_writable"},
        {"no tasks capability", DataKind::Tasks, false, "not_offered"},
        {"only read-only task lists", DataKind::Tasks, true, "no_writable"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        auto source = add_account(AccountKind::Imap, "old-" + tag + "@example.test");
        auto destination = add_account(AccountKind::Tarvexo, "new-" + tag + "@example.test");
        source->add_folder("f-in", "Inbox");
        // Two collections of the refused kind on the source; the other kinds can be taken.
        const auto add = [&](FakeAccount& side, DataKind kind, const std::string& id,
                             const std::string& name, bool can_write) {
            if (kind == DataKind::Calendar)
                side.add_calendar(id, name, can_write);
            else if (kind == DataKind::Contacts)
                side.add_address_book(id, name, can_write);
            else
                side.add_task_list(id, name, can_write);
        };
        // The expected keys are built in catalog order, skipping the refused kind. With calendars
        // refused they are "mail:f-in", "contacts:s-contacts" and "tasks:s-tasks".
        std::vector<std::string> offered{"mail:f-in"};
        for (auto kind : {DataKind::Calendar, DataKind::Contacts, DataKind::Tasks}) {
            const std::string text(migration::model::data_kind_text(kind));
            if (kind == c.kind) {
                add(*source, kind, "s-home", "Home", true);
                add(*source, kind, "s-work", "Work", true);
                add(*destination, kind, "d-ro", "Read only", false);
                continue;
            }
            add(*source, kind, "s-" + text, "Own " + text, true);
            add(*destination, kind, "d-" + text, "Target " + text, true);
            offered.push_back(text + ":s-" + text);
        }
        if (!c.destination_has_kind) {
            // The conditional expression below yields the chosen flag itself rather than a copy,
            // so the assignment clears exactly one capability in caps.
            auto caps = await(destination->capabilities());
            (c.kind == DataKind::Calendar   ? caps.calendar
             : c.kind == DataKind::Contacts ? caps.contacts
                                            : caps.tasks) = false;
            destination->set_capabilities(caps);
        }

        auto built = catalog(source, destination);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        EXPECT_EQ(keys(*built), offered);
        EXPECT_EQ(built->unavailable, (std::vector<migration::model::UnavailableCollection>{
                                          {c.kind, source->ref("s-home"), "Home", c.reason},
                                          {c.kind, source->ref("s-work"), "Work", c.reason}}));
        const std::string listing = c.kind == DataKind::Calendar   ? "list_calendars"
                                    : c.kind == DataKind::Contacts ? "list_address_books"
                                                                   : "list_task_lists";
        // A destination lacking the capability is not asked for its list; one that has it must be
        // asked to learn that nothing there is writable.
        EXPECT_EQ(destination->call_count(listing), c.destination_has_kind ? 1u : 0u);

        auto source_account = await(service_->load_account(source->account()));
        auto destination_account = await(service_->load_account(destination->account()));
        ASSERT_TRUE(source_account && destination_account);
        // For the calendar cases this is "calendar:s-home", a key that appears in no offered
        // collection.
        const std::string refused =
            std::string(migration::model::data_kind_text(c.kind)) + ":s-home";
        // The mail selection is valid on its own and needs no target. The plan fails as a whole
        // because of the other entry, which also shows that knowing a read-only destination's
        // reference does not help.
        auto plan = migration::verify::validate_plan(
            *source_account, *destination_account, *built,
            {{refused, destination->ref("d-ro")}, {"mail:f-in", std::nullopt}});
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().fmt(), "Refresh the available collections");
    }
}

// Where the listing that only informs fails, the collections are left out and the catalog
// still comes.
TEST_F(CatalogTest, AFailingListingOfUnavailableCollectionsLeavesThemOut) {
    source_->add_folder("f-in", "Inbox");
    source_->add_address_book("a-main", "Contacts");
    auto caps = await(destination_->capabilities());
    caps.contacts = false;
    destination_->set_capabilities(caps);
    // With contacts switched off on the destination, the source's address books are read only to
    // name them as unavailable. A network error there is therefore swallowed, whereas the same
    // error on a listing the catalog needs makes the call fail, as the cache test shows.
    source_->fail_next("list_address_books", ProviderError::network("reset"));

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(keys(*built), (std::vector<std::string>{"mail:f-in"}));
    EXPECT_TRUE(built->unavailable.empty());
}

// A calendar, address book or task list the source names on another server is not offered,
// and named with its reason.
TEST_F(CatalogTest, ACollectionOnAnotherServerIsNamedAsNotOffered) {
    source_->add_calendar("c-home", "Home");
    source_->add_calendar_elsewhere("https://other.example.test/cals/g/", "Gedeeld");
    source_->add_address_book("a-main", "Contacts");
    const auto far_book = source_->ref("https://other.example.test/books/g/");
    // The trailing false says that only single address books lie elsewhere, not the whole
    // address-book home; the next test uses true for task lists.
    source_->set_address_books_elsewhere(
        {{{far_book, "Elders", false, true, contracts::provider::AddressBookKind::Personal}},
         false});
    source_->add_task_list("t-todo", "To do");
    const auto far_list = source_->ref("https://other.example.test/cals/t/");
    source_->set_task_lists_elsewhere({{{far_list, "Ver", std::nullopt, true}}, false});
    destination_->add_calendar("dc-main", "Main");
    destination_->add_address_book("da-main", "Address book");
    destination_->add_task_list("dt-main", "Tasks");

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // Each kind still offers its collection on the source's own server, so one lying elsewhere
    // does not block its kind.
    EXPECT_EQ(keys(*built),
              (std::vector<std::string>{"calendar:c-home", "contacts:a-main", "tasks:t-todo"}));
    EXPECT_EQ(built->unavailable,
              (std::vector<migration::model::UnavailableCollection>{
                  {DataKind::Calendar, source_->ref("https://other.example.test/cals/g/"),
                   "Gedeeld", "other_server"},
                  {DataKind::Contacts, far_book, "Elders", "other_server"},
                  {DataKind::Tasks, far_list, "Ver", "other_server"}}));
}

// The destination's address book on another server is named and never a target; a task-list
// home there leaves the source's task lists unavailable with that reason, and mail goes on.
TEST_F(CatalogTest, DestinationCollectionsOnAnotherServerAreNamed) {
    source_->add_folder("f-in", "Inbox");
    source_->add_address_book("a-main", "Contacts");
    source_->add_task_list("t-todo", "To do");
    destination_->add_address_book("da-main", "Address book");
    const auto far_book = destination_->ref("https://other.example.test/dav/books/g/");
    destination_->set_address_books_elsewhere(
        {{{far_book, "Gedeeld", false, true, contracts::provider::AddressBookKind::Personal}},
         false});
    // An empty list with true means the task-list home itself is elsewhere. Together with the
    // capability cleared below, this gives the reason "destination_home_other_server" instead of
    // the plain "not_offered".
    destination_->set_task_lists_elsewhere({{}, true});
    auto destination_caps = await(destination_->capabilities());
    destination_caps.tasks = false;
    destination_->set_capabilities(destination_caps);

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(keys(*built), (std::vector<std::string>{"mail:f-in", "contacts:a-main"}));
    EXPECT_EQ(destination_names(*built), (std::vector<std::string>{"Address book"}));
    // The entries point at different sides: the address book is the destination's own, while the
    // task list belongs to the source and merely has nowhere to go.
    EXPECT_EQ(
        built->unavailable,
        (std::vector<migration::model::UnavailableCollection>{
            {DataKind::Contacts, far_book, "Gedeeld", "destination_other_server"},
            {DataKind::Tasks, source_->ref("t-todo"), "To do", "destination_home_other_server"}}));

    // A source without contacts hears nothing of the destination's address books.
    auto source_caps = await(source_->capabilities());
    // The destination still has its far address book, but with no contacts to move its entry
    // disappears. The task list's entry is unaffected.
    source_caps.contacts = false;
    source_->set_capabilities(source_caps);
    built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(
        built->unavailable,
        (std::vector<migration::model::UnavailableCollection>{
            {DataKind::Tasks, source_->ref("t-todo"), "To do", "destination_home_other_server"}}));
}

TEST_F(CatalogTest, ASourceThatCannotListAKindOffersNoneOfIt) {
    source_->add_folder("f-in", "Inbox");
    source_->add_calendar("c-home", "Home");
    source_->add_task_list("t-todo", "To do");
    destination_->add_calendar("dc-main", "Main");
    destination_->add_task_list("dt-main", "Tasks");
    // An unsupported listing counts as the source not having that kind, so the catalog succeeds
    // without it. A network error on the same listing would fail the whole call.
    source_->fail_next("list_calendars", ProviderError::unsupported("Gmail list_calendars"));

    auto built = catalog(source_, destination_);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(keys(*built), (std::vector<std::string>{"mail:f-in", "tasks:t-todo"}));
    EXPECT_EQ(destination_names(*built), (std::vector<std::string>{"Tasks"}))
        << "the destination's calendars are not listed for nothing";
    // Zero calls means the source is asked first and the destination's calendars are read only if
    // that worked.
    EXPECT_EQ(destination_->call_count("list_calendars"), 0u);
}

TEST_F(CatalogTest, RefusesThePairBeforeOpeningAnything) {
    auto other_imap = add_account(AccountKind::Imap, "third@example.test");
    struct Case {
        std::string name;
        std::shared_ptr<FakeAccount> source;
        std::shared_ptr<FakeAccount> destination;
    };
    // The first case uses the Tarvexo account on both sides, so its kind is acceptable and only
    // the sameness can cause the refusal.
    const std::vector<Case> cases = {
        {"same account", destination_, destination_},
        {"destination not Tarvexo", source_, other_imap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = catalog(c.source, c.destination);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), core::protocol_error("Choose different accounts and a "
                                                        "Tarvexo Vadudozid destination"));
    }
    // No provider was built for any of the accounts, so the pair was judged before a connection
    // was opened.
    for (const auto& account : {source_, destination_, other_imap})
        EXPECT_EQ(factory_->builds(account->account()), 0);

    // No account was stored under row id 777, so the lookup itself fails with its own message.
    auto gone = await(service_->catalog(*LocalId::from_row_id(777), destination_->account()));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "Account no longer exists");
}

TEST_F(CatalogTest, SameServerMailboxIsRefused) {
    // Two separate accounts report one identity, so comparing account ids alone would not catch
    // this pair.
    source_->set_mailbox_identity("imap://mail.example.test/alice");
    destination_->set_mailbox_identity("imap://mail.example.test/alice");
    auto refused = catalog(source_, destination_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              core::protocol_error("Source and destination connect to the same server mailbox"));
    // A refusal leaves no cache entry for the pair.
    EXPECT_EQ(cached(source_, destination_), std::nullopt);

    // Identities that differ only in letter case are different mailboxes.
    destination_->set_mailbox_identity("imap://mail.example.test/Alice");
    EXPECT_TRUE(catalog(source_, destination_).has_value());
}

TEST_F(CatalogTest, CacheHoldsTheLastSuccessPerPair) {
    auto second_source = add_account(AccountKind::Imap, "second@example.test");
    source_->add_folder("f-in", "Inbox");
    second_source->add_folder("g-in", "Inbox");
    destination_->add_calendar("dc-main", "Main");

    auto first = catalog(source_, destination_);
    ASSERT_TRUE(first.has_value());
    source_->add_calendar("c-new", "New");
    auto second = catalog(source_, destination_);
    ASSERT_TRUE(second.has_value());
    // The two catalogs must differ, or the next check could not tell a replaced entry from the old
    // one.
    ASSERT_NE(*first, *second);
    EXPECT_EQ(cached(source_, destination_), second);

    // This pair shares the destination with the first. Each source keeps its own entry, so storing
    // this one must not replace the other.
    auto other = catalog(second_source, destination_);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(cached(second_source, destination_), other);
    EXPECT_EQ(cached(source_, destination_), second);

    // A failing listing answers the mapped provider error and leaves the entry as it was.
    source_->add_calendar("c-later", "Later");
    // The calendar added just before makes a rebuilt catalog differ from second, so the cache
    // check below also shows that no partial result was stored.
    source_->fail_next("list_calendars", ProviderError::network("reset"));
    auto failed = catalog(source_, destination_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), core::from_provider(ProviderError::network("reset")));
    EXPECT_EQ(cached(source_, destination_), second);

    // The copy handed out is the caller's own.
    second->collections.clear();
    EXPECT_NE(cached(source_, destination_), second);
}

}  // namespace
}  // namespace quillmere::app::testing
