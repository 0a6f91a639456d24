/*
 * Drives the JMAP provider through its public contacts and tasks views against a live Cyrus peer.
 * Each test first makes its own collection on the server, then connects, finds that collection in
 * the provider's listing by its URL, and takes an item through import, repeated import, export,
 * listing and deletion. The receipt of the first import supplies the reference that the later
 * steps use, so the order of the steps matters. Between listing and deletion come calls that must
 * fail, each checked for its particular error.
 */
#include "dav_peer_fixture.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"

namespace quillmere::jmap::collaboration::testing {
namespace {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

class ProviderPeerTest : public DavPeerTest {
  protected:
    // Returns a provider for the test user on the Cyrus peer. The same settings go to the factory
    // and to connect(). A failed connect is reported with EXPECT because ASSERT needs a function
    // returning void, so the caller still gets the provider back and its own checks run on.
    cp::ProviderHandle connect_frank() {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = cyrus_->at("JMAP_SESSION_URL");
        auto provider = make_jmap_provider(account(), settings);
        auto info = run(provider->connect(
            contracts::support::Credentials::password("frank", cyrus_->at("FRANK_PASS")),
            *settings));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }
    // The local account the provider is made for. References built by hand in the tests must carry
    // this id; one with another id, such as 6, is refused.
    static LocalId account() { return *LocalId::from_row_id(5); }
};

TEST_F(ProviderPeerTest, ContactsOfACyrusAccount) {
    // The run tag keeps names apart between runs, and must stay the same within a test because the
    // name is compared again below.
    const auto book_url = make_cyrus_collection(ResourceKind::AddressBook, "qm-p-" + run_tag());
    auto provider = connect_frank();
    // Cyrus names its contacts capability its own way; the DAV side is found all the same.
    auto caps = run(provider->capabilities());
    EXPECT_TRUE(caps.contacts);
    auto* contacts = provider->as_contacts();
    ASSERT_NE(contacts, nullptr);

    auto books = run(contacts->list_address_books());
    ASSERT_TRUE(books) << books.error().message();
    // Matched by URL, since the account may hold other books. The pointer refers into books, which
    // therefore has to outlive every use of it.
    const cp::RemoteAddressBook* book = nullptr;
    for (const auto& b : *books)
        if (b.remote.remote_id == book_url)
            book = &b;
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(book->name, "qm-p-" + run_tag());
    EXPECT_TRUE(book->can_write);
    EXPECT_FALSE(book->is_default);
    EXPECT_FALSE(book->remote.remote_rev);

    const auto uid = "prov-" + run_tag();
    const auto text = card(uid, "Provider");
    auto first = run(contacts->import_contact(book->remote, text, uid));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
    // The same UID and text again must settle on the stored card and not make a second one.
    auto second = run(contacts->import_contact(book->remote, text, uid));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(second->remote().remote_id, first->remote().remote_id);

    auto exported = run(contacts->export_contact(first->remote()));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_NE(exported->find("UID:" + uid), std::string::npos);

    auto listing = run(contacts->list_contacts(book->remote, std::nullopt));
    ASSERT_TRUE(listing) << listing.error().message();
    // Exactly one card: the book is new to this run, and the repeated import added nothing.
    ASSERT_EQ(listing->changed.size(), 1u);
    EXPECT_EQ(listing->changed[0].uid, uid);
    EXPECT_TRUE(listing->more_changed.empty());

    // Refused before any request.
    RemoteRef foreign = book->remote;
    foreign.account_id = *LocalId::from_row_id(6);
    auto other_account = run(contacts->list_contacts(foreign, std::nullopt));
    ASSERT_FALSE(other_account);
    EXPECT_EQ(other_account.error(), cp::ProviderError::auth(cp::AuthKind::PermissionDenied));
    // Padded to exactly 4096 characters: a book URL of 60 gets 4036 more. This export fails too,
    // as no such card exists, but not for its length. One more character makes 4097 and brings the
    // limit error, so the bound is inclusive.
    RemoteRef longest{account(), book_url + std::string(4096 - book_url.size(), 'x'), std::nullopt};
    auto at_limit = run(contacts->export_contact(longest));
    ASSERT_FALSE(at_limit);
    EXPECT_NE(error_text(at_limit.error()), "DAV reference exceeds limits");
    longest.remote_id += "x";
    auto over = run(contacts->export_contact(longest));
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "DAV reference exceeds limits");
    // The text still carries the plain uid, so the UID passed beside it disagrees.
    auto mismatch = run(contacts->import_contact(book->remote, text, uid + "-other"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(error_text(mismatch.error()), "Contact UID mismatch");
    auto search = run(contacts->search_directory("a", 10));
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().kind(), cp::ProviderError::Kind::Unsupported);

    auto deleted = run(contacts->delete_contact(first->remote()));
    EXPECT_TRUE(deleted) << deleted.error().message();
    // Deleting a card that is already gone counts as success, so a repeated delete is harmless.
    EXPECT_TRUE(run(contacts->delete_contact(first->remote())));
}

TEST_F(ProviderPeerTest, TasksOfACyrusAccount) {
    const auto list_url = make_cyrus_collection(ResourceKind::TaskList, "qm-q-" + run_tag());
    // A calendar that accepts only VEVENT, made by a raw request. The closing slash matters: the
    // listing is compared with this exact URL, and without the slash the check that it is absent
    // could pass for the wrong reason.
    const auto events_url =
        cyrus_->at("BASE_URL") + "/dav/calendars/user/frank/qm-e-" + run_tag() + "/";
    auto made =
        raw(cyrus(), "MKCALENDAR", events_url, {{"Content-Type", "application/xml"}},
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set>"
            "<D:prop><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
            "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>");
    ASSERT_EQ(made.status, 201) << made.body;
    made_.push_back(events_url);
    auto provider = connect_frank();
    auto* tasks = provider->as_tasks();
    ASSERT_NE(tasks, nullptr);
    EXPECT_TRUE(run(provider->capabilities()).tasks);

    auto lists = run(tasks->list_task_lists());
    ASSERT_TRUE(lists) << lists.error().message();
    const cp::RemoteTaskList* list = nullptr;
    for (const auto& l : *lists) {
        EXPECT_NE(l.remote.remote_id, events_url);
        // Checked for every list of the account, not just the one made here.
        EXPECT_FALSE(l.colour);
        if (l.remote.remote_id == list_url)
            list = &l;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->can_write);

    const auto uid = "task-" + run_tag();
    const auto text = todo(uid, "Bellen");
    auto first = run(tasks->import_task(list->remote, text));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
    // The resource name is derived from the UID, which is why the next import, with another
    // summary but the same UID, lands on the same resource.
    EXPECT_EQ(first->remote().remote_id, list_url + resource_name(ResourceKind::TaskList, uid));
    auto second = run(tasks->import_task(list->remote, todo(uid, "Anders")));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(second->remote().remote_id, first->remote().remote_id);

    auto exported = run(tasks->export_task(first->remote()));
    ASSERT_TRUE(exported) << exported.error().message();
    // The first summary is still there: the import that answered Existing did not overwrite the
    // stored task.
    EXPECT_NE(exported->find("SUMMARY:Bellen"), std::string::npos);
    // Changed on a copy, because the deletes below need the real revision. The inner quotes belong
    // to the entity tag.
    RemoteRef stale = first->remote();
    stale.remote_rev = "\"stale\"";
    auto refused = run(tasks->export_task(stale));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), cp::ProviderError::Kind::Conflict);

    auto listing = run(tasks->list_tasks(list->remote, std::nullopt));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->changed.size(), 1u);
    EXPECT_EQ(listing->changed[0].remote.remote_id, first->remote().remote_id);

    // Texts the task reader refuses never reach the server.
    auto no_uid =
        run(tasks->import_task(list->remote,
                               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:x\r\n"
                               "END:VTODO\r\nEND:VCALENDAR\r\n"));
    ASSERT_FALSE(no_uid);
    EXPECT_EQ(error_text(no_uid.error()), "Task UID is required");
    // The text has a UID this time, so the refusal comes from the target, which is not a task
    // list.
    auto into_events = run(tasks->save_task(RemoteRef{account(), events_url, std::nullopt},
                                            todo(uid + "-e", "x"), std::nullopt));
    ASSERT_FALSE(into_events);
    EXPECT_EQ(into_events.error(), cp::ProviderError::auth(cp::AuthKind::PermissionDenied));

    EXPECT_TRUE(run(tasks->delete_task(first->remote())));
    EXPECT_TRUE(run(tasks->delete_task(first->remote())));
}

}  // namespace
}  // namespace quillmere::jmap::collaboration::testing
