/*
 * Checks discovery, listing, conditional writes and import against live Cyrus and Radicale
 * servers. On Radicale the tests only read seeded data; on Cyrus the writing tests make
 * collections of their own, named with the run tag. Those tests run discovery after making the
 * collections, because the write and import calls take the discovered list. Listings are chained
 * by checkpoint: the first has none and returns everything, a later one returns what changed
 * since. Requests sent with raw() play the part of another client.
 */
#include <algorithm>
#include <set>

#include "collaboration/records.hpp"
#include "dav_peer_fixture.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::collaboration::testing {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

// The href must match exactly, including the closing slash. The result points into `found`, so it
// is valid only while that vector lives unchanged; null means there is no such collection.
const DavCollection* named(const std::vector<DavCollection>& found, const std::string& href) {
    for (const auto& c : found)
        if (c.href == href)
            return &c;
    return nullptr;
}

TEST_F(DavPeerTest, DiscoveryFindsAddressBooksAndTaskListsOnBothServers) {
    auto on_cyrus = run(discover_dav_collections(cyrus()));
    // ASSERT leaves the test here on failure, which the dereferences of the result below depend
    // on.
    ASSERT_TRUE(on_cyrus) << error_text(on_cyrus.error());
    const std::string base = cyrus_->at("BASE_URL");
    const auto* book = named(*on_cyrus, base + "/dav/addressbooks/user/frank/Default/");
    ASSERT_NE(book, nullptr);
    EXPECT_TRUE(book->is_address_book);
    EXPECT_FALSE(book->is_task_list);
    EXPECT_TRUE(book->writable);
    const auto* calendar = named(*on_cyrus, base + "/dav/calendars/user/frank/Default/");
    ASSERT_NE(calendar, nullptr);
    EXPECT_TRUE(calendar->is_task_list);
    EXPECT_TRUE(calendar->writable);
    // Nothing of another user, and no home set.
    for (const auto& c : *on_cyrus) {
        // The calendar home set has "/frank/" in its path as well and would pass this check, so
        // the next line rules it out by its full href.
        EXPECT_NE(c.href.find("/frank/"), std::string::npos) << c.href;
        EXPECT_NE(c.href, base + "/dav/calendars/user/frank/");
    }

    // Radicale answers its well-known paths with 301 to "/".
    auto on_radicale = run(discover_dav_collections(radicale()));
    ASSERT_TRUE(on_radicale) << error_text(on_radicale.error());
    const std::string rbase = radicale_->at("BASE_URL");
    // Other tests make collections of alice's while this one runs: only the seeded ones are
    // compared, in href order (the server's follows its storage folder).
    const std::set<std::string> seeded{rbase + "/alice/calendar/", rbase + "/alice/contacts/",
                                       rbase + "/alice/taken/"};
    std::vector<DavCollection> found;
    for (const auto& c : *on_radicale) {
        // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when
        // the href begins with alice's path, npos otherwise.
        EXPECT_EQ(c.href.rfind(rbase + "/alice/", 0), 0u) << c.href;
        EXPECT_NE(c.href, rbase + "/alice/");
        if (seeded.count(c.href))
            found.push_back(c);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.href < b.href; });
    // The last two flags tell the kinds apart: true, false for the two task lists and false, true
    // for the address book. The comparison covers whole records, so a changed display name on the
    // server fails it too.
    EXPECT_EQ(found, (std::vector<DavCollection>{
                         {rbase + "/alice/calendar/", "Werk", true, true, false},
                         {rbase + "/alice/contacts/", "Contacten", true, false, true},
                         {rbase + "/alice/taken/", "Taken", true, true, false}}));
}

// The tag REPORT of the address book carries no filter element; both servers answer it.
TEST_F(DavPeerTest, RadicaleListsItsSeedIncrementally) {
    const std::string contacts = radicale_->at("CONTACTS_URL");
    // Without a checkpoint the listing is a full one, so the three seeded cards count as changed
    // and as created.
    auto first =
        run(list_collection(radicale(), contacts, ResourceKind::AddressBook, std::nullopt));
    ASSERT_TRUE(first) << error_text(first.error());
    ASSERT_EQ(first->changed.size(), 3u);
    EXPECT_EQ(first->created.size(), 3u);
    EXPECT_TRUE(first->removed.empty());
    EXPECT_TRUE(first->failed.empty());
    // The local id is only something to label the contacts with; nothing below looks at it.
    auto items = collaboration::contact_from_vcard(*LocalId::from_row_id(7), *first);
    std::set<std::string> uids;
    for (const auto& item : items) {
        uids.insert(item.uid);
        // The stored text must still have its CRLF line ends and be readable by the vCard parser
        // after the trip through the server and the conversion.
        EXPECT_TRUE(item.vcard.find("\r\n") != std::string::npos) << item.vcard;
        EXPECT_TRUE(vcard::parse_card(item.vcard)) << item.vcard;
    }
    // Compared as a set, because the order in which the server lists the cards is not part of the
    // test.
    EXPECT_EQ(uids, (std::set<std::string>{"jan-30@example.test", "anna-40@example.test",
                                           "piet-types@example.test"}));

    // Nothing was written in between, so the second listing must be empty and give back an equal
    // checkpoint. This holds only while no other test writes to the seeded address book.
    auto again =
        run(list_collection(radicale(), contacts, ResourceKind::AddressBook, first->checkpoint));
    ASSERT_TRUE(again) << error_text(again.error());
    EXPECT_TRUE(again->changed.empty());
    EXPECT_TRUE(again->created.empty());
    EXPECT_TRUE(again->removed.empty());
    EXPECT_EQ(again->checkpoint, first->checkpoint);

    auto tasks = run(list_collection(radicale(), radicale_->at("CALENDAR_URL"),
                                     ResourceKind::TaskList, std::nullopt));
    ASSERT_TRUE(tasks) << error_text(tasks.error());
    ASSERT_EQ(tasks->changed.size(), 2u);  // the VTODOs, not the event
    for (const auto& t : tasks->changed)
        EXPECT_NE(t.text.find("BEGIN:VTODO"), std::string::npos);
}

TEST_F(DavPeerTest, CyrusWritesAreConditionalAndReadBack) {
    // The short prefix differs for each collection made in these tests and the tag differs for
    // each run, so tests running side by side do not meet in one collection.
    const auto book = make_cyrus_collection(ResourceKind::AddressBook, "qm-w-" + run_tag());
    // Has to come after the collection is made: put_resource is given this list, and a collection
    // missing from it could not be written to.
    auto found = run(discover_dav_collections(cyrus()));
    ASSERT_TRUE(found) << error_text(found.error());
    const std::string uid = "write-" + run_tag() + "@example.test";
    const auto text = card(uid, "Eerste");

    // The last argument selects the kind of write: nullopt creates and expects nothing at that
    // name, a RemoteRef replaces the version whose etag it carries.
    auto created = run(
        put_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid, text, std::nullopt));
    ASSERT_TRUE(created) << error_text(created.error());
    EXPECT_EQ(created->href, book + resource_name(ResourceKind::AddressBook, uid));
    // If-Match compares strongly, so a weak etag would be of no use for the conditional writes
    // that follow.
    EXPECT_TRUE(is_strong_etag(created->etag));

    // The same create again meets 412; the bytes Cyrus keeps, read in the card's own version
    // (3.0) as the write's read-back reads them, decide.
    auto repeated = run(
        put_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid, text, std::nullopt));
    auto stored = run(get_resource(cyrus(), created->href, std::nullopt, "3.0"));
    ASSERT_TRUE(stored);
    // Both branches are correct outcomes. If the server kept the bytes as sent, the repeated
    // create is taken as already done and returns the first etag; if it rewrote the card, the
    // difference counts as a Conflict.
    if (stored->text == text) {
        ASSERT_TRUE(repeated) << error_text(repeated.error());
        EXPECT_EQ(repeated->etag, created->etag);
    } else {
        ASSERT_FALSE(repeated);
        EXPECT_EQ(repeated.error().kind(), ProviderError::Kind::Conflict);
    }
    // An import of the same UID finds it, whatever Cyrus made of the bytes.
    UidReader read_uid = [](std::string_view t) -> ProviderResult<std::string> {
        // Parses the whole card and returns its UID; a card that cannot be parsed gives the
        // parser's error instead of an empty UID.
        auto parsed = vcard::parse_card(t);
        if (!parsed)
            return std::unexpected(parsed.error());
        return parsed->uid;
    };
    // The import differs from the create above in being given a way to read UIDs: it recognises
    // the stored card by its UID even if the bytes differ, and reports it as existing under the
    // first href.
    auto imported =
        run(import_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid, text, read_uid));
    ASSERT_TRUE(imported) << error_text(imported.error());
    EXPECT_TRUE(imported->existing);
    EXPECT_EQ(imported->resource.href, created->href);

    // Ties the href to the etag of the first write. The replacement below makes that etag out of
    // date, and the same `ref` then serves as the stale one, first for a PUT and later for a
    // DELETE.
    RemoteRef ref{*LocalId::from_row_id(1), created->href, created->etag};
    auto replaced = run(put_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid,
                                     card(uid, "Tweede"), ref));
    ASSERT_TRUE(replaced) << error_text(replaced.error());
    EXPECT_NE(replaced->etag, created->etag);
    auto stale = run(put_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid,
                                  card(uid, "Derde"), ref));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), ProviderError::Kind::Conflict);
    // Reading back shows that the refused write left no trace: the card still has the name from
    // the replacement, not "Derde".
    auto after = run(get_resource(cyrus(), created->href, std::nullopt));
    ASSERT_TRUE(after);
    EXPECT_NE(after->text.find("Tweede"), std::string::npos);

    // Stale tag on DELETE: Conflict; the current one removes it; a second DELETE still succeeds.
    auto refused = run(delete_resource(cyrus(), *found, ResourceKind::AddressBook, ref));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Conflict);
    // Same href as `ref` but with the etag of the replacement, the version now on the server.
    RemoteRef current{*LocalId::from_row_id(1), created->href, replaced->etag};
    EXPECT_TRUE(run(delete_resource(cyrus(), *found, ResourceKind::AddressBook, current)));
    EXPECT_TRUE(run(delete_resource(cyrus(), *found, ResourceKind::AddressBook, current)));
    // Confirms by a read that the card is gone, since the second DELETE would succeed in either
    // case.
    auto gone = run(get_resource(cyrus(), created->href, std::nullopt));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ProviderError::Kind::NotFound);

    // Outside every writable collection: refused before any write.
    auto elsewhere =
        run(put_resource(cyrus(), *found, ResourceKind::TaskList, book, uid, text, std::nullopt));
    // `book` is in the discovered list, but as an address book; asked for as a task list it
    // matches no writable collection.
    ASSERT_FALSE(elsewhere);
    // Comparing the message, not just the kind, ties the refusal to PermissionDenied.
    EXPECT_EQ(elsewhere.error().message(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied).message());
}

TEST_F(DavPeerTest, CyrusListingSeesAnotherClientsChangeAndDelete) {
    // One collection of each kind, so a change in one and a deletion in the other are followed by
    // separate checkpoints.
    const auto book = make_cyrus_collection(ResourceKind::AddressBook, "qm-l-" + run_tag());
    const auto tasks = make_cyrus_collection(ResourceKind::TaskList, "qm-t-" + run_tag());
    auto found = run(discover_dav_collections(cyrus()));
    ASSERT_TRUE(found) << error_text(found.error());
    // The hrefs and etags of the writes are kept, because the other client's requests and the
    // expected results below refer to them.
    std::vector<DavResourceRef> cards;
    for (int i = 0; i < 3; ++i) {
        const auto uid = "list-" + std::to_string(i) + "-" + run_tag();
        auto w = run(put_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid,
                                  card(uid, "Kaart " + std::to_string(i)), std::nullopt));
        ASSERT_TRUE(w) << error_text(w.error());
        cards.push_back(*w);
    }
    std::vector<DavResourceRef> todos;
    for (int i = 0; i < 2; ++i) {
        const auto uid = "todo-" + std::to_string(i) + "-" + run_tag();
        auto w = run(put_resource(cyrus(), *found, ResourceKind::TaskList, tasks, uid,
                                  todo(uid, "Taak " + std::to_string(i)), std::nullopt));
        ASSERT_TRUE(w) << error_text(w.error());
        todos.push_back(*w);
    }
    // These listings set the starting point, so they must come before the other client's writes;
    // otherwise the changes would already be part of the first checkpoint.
    auto first_cards = run(list_collection(cyrus(), book, ResourceKind::AddressBook, std::nullopt));
    auto first_tasks = run(list_collection(cyrus(), tasks, ResourceKind::TaskList, std::nullopt));
    ASSERT_TRUE(first_cards) << error_text(first_cards.error());
    ASSERT_TRUE(first_tasks) << error_text(first_tasks.error());
    EXPECT_EQ(first_cards->changed.size(), 3u);
    EXPECT_EQ(first_tasks->changed.size(), 2u);

    // Another client: a changed card, a deleted task.
    auto other = cyrus();
    // The UID is built just as in the loop for i = 1, so this changes the existing card and does
    // not bring a new one. If-Match with the etag from the create makes the PUT fail if the card
    // has changed meanwhile.
    auto changed = raw(other, "PUT", cards[1].href,
                       {{"Content-Type", "text/vcard"}, {"If-Match", cards[1].etag}},
                       card("list-1-" + run_tag(), "Gewijzigd"));
    // Integer division keeps the status class: 201 and 204 both give 2, and either is a good
    // answer to a PUT that replaces.
    EXPECT_EQ(changed.status / 100, 2);
    // Sent without If-Match, so the task goes whatever its version.
    auto deleted = raw(other, "DELETE", todos[0].href);
    EXPECT_EQ(deleted.status / 100, 2);

    auto second_cards =
        run(list_collection(cyrus(), book, ResourceKind::AddressBook, first_cards->checkpoint));
    auto second_tasks =
        run(list_collection(cyrus(), tasks, ResourceKind::TaskList, first_tasks->checkpoint));
    ASSERT_TRUE(second_cards) << error_text(second_cards.error());
    ASSERT_TRUE(second_tasks) << error_text(second_tasks.error());
    // Only the altered card may come back, and as changed without being created; in a first
    // listing a card is both.
    ASSERT_EQ(second_cards->changed.size(), 1u);
    EXPECT_EQ(second_cards->changed[0].href, cards[1].href);
    EXPECT_NE(second_cards->changed[0].text.find("Gewijzigd"), std::string::npos);
    EXPECT_TRUE(second_cards->created.empty());
    EXPECT_TRUE(second_cards->removed.empty());
    EXPECT_TRUE(second_tasks->changed.empty());
    // A deleted task is reported by its href alone, as there is no content left to return.
    EXPECT_EQ(second_tasks->removed, std::vector<std::string>{todos[0].href});

    // Going on from the second checkpoint must not report the same change again, and with nothing
    // new the checkpoint stays equal.
    auto third =
        run(list_collection(cyrus(), book, ResourceKind::AddressBook, second_cards->checkpoint));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->changed.empty());
    EXPECT_EQ(third->checkpoint, second_cards->checkpoint);
}

// A copy of the UID under a name of another client's choosing is found by the UID query.
TEST_F(DavPeerTest, ImportFindsACopyUnderAnotherName) {
    // The test runs the same import against an address book and a task list, because the two kinds
    // are queried by different reports.
    const auto book = make_cyrus_collection(ResourceKind::AddressBook, "qm-i-" + run_tag());
    const auto tasks = make_cyrus_collection(ResourceKind::TaskList, "qm-j-" + run_tag());
    auto found = run(discover_dav_collections(cyrus()));
    ASSERT_TRUE(found);
    const auto uid = "elsewhere-" + run_tag();
    // The name is not the one resource_name() would give for this UID, so looking at the expected
    // href alone would miss the card. If-None-Match with "*" makes the PUT a create only, hence
    // the 201.
    auto put_card =
        raw(cyrus(), "PUT", book + "by-other-client.vcf",
            {{"Content-Type", "text/vcard"}, {"If-None-Match", "*"}}, card(uid, "Ander"));
    EXPECT_EQ(put_card.status, 201) << put_card.body;
    auto put_task =
        raw(cyrus(), "PUT", tasks + "by-other-client.ics",
            {{"Content-Type", "text/calendar"}, {"If-None-Match", "*"}}, todo(uid, "Ander"));
    EXPECT_EQ(put_task.status, 201) << put_task.body;

    // A UID reader that knows only the UID line is enough here.
    UidReader read_uid = [](std::string_view t) -> ProviderResult<std::string> {
        // The leading newline keeps a property whose name merely ends in UID from matching.
        const auto at = t.find("\nUID:");
        if (at == std::string_view::npos)
            return std::unexpected(ProviderError::protocol("no UID"));
        const auto end = t.find('\r', at);
        // The searched text is five characters long, so the value starts at `at + 5`. In
        // "X\r\nUID:abc\r" `at` is 2 and `end` is 10, which gives 3 characters from index 7:
        // "abc".
        return std::string(t.substr(at + 5, end - at - 5));
    };
    // The imported card says "Nieuw" while the stored one says "Ander", so only the UID can make
    // them match. The import must return the other client's resource instead of adding a second
    // one.
    auto c = run(import_resource(cyrus(), *found, ResourceKind::AddressBook, book, uid,
                                 card(uid, "Nieuw"), read_uid));
    ASSERT_TRUE(c) << error_text(c.error());
    EXPECT_TRUE(c->existing);
    EXPECT_EQ(c->resource.href, book + "by-other-client.vcf");
    auto t = run(import_resource(cyrus(), *found, ResourceKind::TaskList, tasks, uid,
                                 todo(uid, "Nieuw"), read_uid));
    ASSERT_TRUE(t) << error_text(t.error());
    EXPECT_TRUE(t->existing);
    EXPECT_EQ(t->resource.href, tasks + "by-other-client.ics");

    // A UID of which the substring query finds a longer one is created.
    const auto shorter = uid.substr(0, uid.size() - 1);
    auto n = run(import_resource(cyrus(), *found, ResourceKind::TaskList, tasks, shorter,
                                 todo(shorter, "Kort"), read_uid));
    ASSERT_TRUE(n) << error_text(n.error());
    // The task is therefore new, and it is stored under the name that resource_name() derives from
    // the shorter UID.
    EXPECT_FALSE(n->existing);
    EXPECT_EQ(n->resource.href, tasks + resource_name(ResourceKind::TaskList, shorter));
}

}  // namespace
}  // namespace quillmere::jmap::collaboration::testing
