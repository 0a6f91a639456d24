/*
 * Runs one migration across mail, calendar, contacts and tasks between two fake accounts, using
 * the service's parts directly instead of the command layer. The test fills the source, loads the
 * catalog and both accounts, validates the selections into a plan and writes that plan to the
 * journal as a run. It then has a task started for the run, polls the journal until the state is
 * no longer running, and finally compares the journal's counts with what the destination holds.
 */
#include "quillmere/migration/verify/validate_plan.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

using migration::model::DataKind;
using migration::model::Selection;

// The number goes into subject, Message-ID and body, so messages with different numbers differ in
// all three and cannot pass for copies of one another.
std::string message(int n) {
    return "From: a@example.test\r\nSubject: note " + std::to_string(n) + "\r\nMessage-ID: <" +
           std::to_string(n) + "@example.test>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

std::string event(const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nSUMMARY:meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST_F(ServiceTest, RunStartedInTheJournalCompletesWithEveryItemVerified) {
    start();
    auto source = add_account(AccountKind::Imap, "old@example.test");
    auto destination = add_account(AccountKind::Tarvexo, "new@example.test");
    source->add_folder("inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    source->add_folder("archive", "Archive");
    for (int n = 1; n <= 3; ++n)
        source->add_message({"inbox"}, message(n));
    source->add_message({"inbox", "archive"}, message(4));
    source->add_calendar("home", "Home");
    source->add_event("home", "ev-1", event("ev-1"));
    source->add_event("home", "ev-2", event("ev-2"));
    source->add_address_book("people", "People");
    source->add_contact("people", "ct-1", "BEGIN:VCARD\r\nUID:ct-1\r\nFN:Ann\r\nEND:VCARD\r\n");
    source->add_task_list("todo", "To do");
    source->add_task("todo",
                     "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:tk-1\r\nSUMMARY:call\r\n"
                     "END:VTODO\r\nEND:VCALENDAR\r\n");
    destination->add_folder("d-inbox", "Inbox", std::nullopt, contracts::model::FolderRole::Inbox);
    destination->add_calendar("d-cal", "Calendar");
    destination->add_address_book("d-book", "Contacts");
    destination->add_task_list("d-tasks", "Tasks");

    // What migration_start does: the catalog, then the selections validated into a plan.
    auto catalog = await(service_->catalog(source->account(), destination->account()));
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
    auto source_account = await(service_->load_account(source->account()));
    auto destination_account = await(service_->load_account(destination->account()));
    ASSERT_TRUE(source_account && destination_account);
    // The calendar, contacts and task selections name an existing destination collection, while
    // the mail ones leave the target open. For mail:archive that leads to an Archive folder which
    // the destination did not have before.
    std::vector<Selection> selections = {
        {"mail:inbox", std::nullopt},
        {"mail:archive", std::nullopt},
        {"calendar:home", destination->ref("d-cal")},
        {"contacts:people", destination->ref("d-book")},
        {"tasks:todo", destination->ref("d-tasks")},
    };
    auto plan = migration::verify::validate_plan(*source_account, *destination_account, *catalog,
                                                 selections);
    ASSERT_TRUE(plan.has_value()) << plan.error().fmt();
    auto run = await(service_->journal().create_run(*plan));
    ASSERT_TRUE(run.has_value()) << run.error().fmt();

    // Up to here the run is only a journal record; this call gives it a task to carry it out.
    ensure_task(*run);
    std::string state;
    ASSERT_TRUE(wait_until([&] {
        auto view = await(service_->journal().run_view(*run));
        // An unreadable view also ends the wait, and the comparison that follows then fails
        // showing <unreadable> instead of running into the timeout.
        state = view ? std::string(contracts::migration::state_name(view->state)) : "<unreadable>";
        return state != "running";
    }));
    ASSERT_EQ(state, "completed");
    // Waited for separately, because the task may still be registered for a moment after the
    // journal says completed.
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));

    auto view = await(service_->journal().run_view(*run));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->phase, "finished");
    // Four messages, two events, one contact and one task make eight; message 4 counts once
    // although it is in two folders.
    EXPECT_EQ(view->counts.total, 8u);
    EXPECT_EQ(view->counts.verified, 8u);
    EXPECT_EQ(view->counts.failed, 0u);
    // Eight items, one copy each; the message in two folders is one copy filed twice.
    EXPECT_EQ(destination->copies(), 8u);
    EXPECT_EQ(destination->messages().size(), 4u);
    auto archive = destination->folder_at("Archive");
    ASSERT_TRUE(archive.has_value());
    // This is message 4, the only one filed under archive in the source.
    EXPECT_EQ(destination->messages_in(*archive).size(), 1u);
    EXPECT_EQ(destination->items_in("d-cal").size(), 2u);
    EXPECT_EQ(destination->items_in("d-book").size(), 1u);
    EXPECT_EQ(destination->items_in("d-tasks").size(), 1u);
    // The source is never changed.
    EXPECT_EQ(source->copies(), 0u);
    EXPECT_EQ(source->messages().size(), 4u);
}

}  // namespace
}  // namespace quillmere::app::testing
