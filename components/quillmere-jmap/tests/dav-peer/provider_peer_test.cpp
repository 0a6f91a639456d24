#include "dav_peer_fixture.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"

namespace quillmere::jmap::dav::testing {
namespace {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

class ProviderPeerTest : public DavPeerTest {
  protected:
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
    static LocalId account() { return *LocalId::from_row_id(5); }
};

TEST_F(ProviderPeerTest, ContactsOfACyrusAccount) {
    const auto book_url =
        make_cyrus_collection(DavCollectionKind::AddressBook, "qm-p-" + run_tag());
    auto provider = connect_frank();
    // Cyrus names its contacts capability its own way; the DAV side is found all the same.
    auto caps = run(provider->capabilities());
    EXPECT_TRUE(caps.contacts);
    auto* contacts = provider->as_contacts();
    ASSERT_NE(contacts, nullptr);

    auto books = run(contacts->list_address_books());
    ASSERT_TRUE(books) << books.error().message();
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
    auto second = run(contacts->import_contact(book->remote, text, uid));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(second->remote().remote_id, first->remote().remote_id);

    auto exported = run(contacts->export_contact(first->remote()));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_NE(exported->find("UID:" + uid), std::string::npos);

    auto listing = run(contacts->list_contacts(book->remote, std::nullopt));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->changed.size(), 1u);
    EXPECT_EQ(listing->changed[0].uid, uid);
    EXPECT_TRUE(listing->more_changed.empty());

    // Refused before any request.
    RemoteRef foreign = book->remote;
    foreign.account_id = *LocalId::from_row_id(6);
    auto other_account = run(contacts->list_contacts(foreign, std::nullopt));
    ASSERT_FALSE(other_account);
    EXPECT_EQ(other_account.error(), cp::ProviderError::auth(cp::AuthKind::PermissionDenied));
    RemoteRef longest{account(), book_url + std::string(4096 - book_url.size(), 'x'), std::nullopt};
    auto at_limit = run(contacts->export_contact(longest));
    ASSERT_FALSE(at_limit);
    EXPECT_NE(error_text(at_limit.error()), "DAV reference exceeds limits");
    longest.remote_id += "x";
    auto over = run(contacts->export_contact(longest));
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "DAV reference exceeds limits");
    auto mismatch = run(contacts->import_contact(book->remote, text, uid + "-other"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(error_text(mismatch.error()), "Contact UID mismatch");
    auto search = run(contacts->search_directory("a", 10));
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().kind(), cp::ProviderError::Kind::Unsupported);

    auto deleted = run(contacts->delete_contact(first->remote()));
    EXPECT_TRUE(deleted) << deleted.error().message();
    EXPECT_TRUE(run(contacts->delete_contact(first->remote())));
}

}  // namespace
}  // namespace quillmere::jmap::dav::testing
