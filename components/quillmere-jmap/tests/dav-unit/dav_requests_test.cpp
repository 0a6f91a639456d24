#include <gtest/gtest.h>

#include "collaboration/dav_connection.hpp"
#include "dav_fixture.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/net/page_follower.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::collaboration {
namespace {

using namespace ::quillmere::dav::lib;

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;

std::string text_of(const ProviderError& error) {
    if (const auto* p = error.get_if<ProviderError::Protocol>())
        return p->text;
    return error.message();
}

class DavRequests : public ::testing::Test {
  protected:
    void SetUp() override { http_ = std::make_shared<net::HttpClient>(rt_.executor()); }

    // The DAV side of a session of the scenario's account.
    ConnectionHandle connection(const std::string& scenario) {
        return dav_connection(*server_.session(scenario, http_));
    }
    // A PROPFIND of the CalDAV well-known path at depth 0 with the properties discovery asks.
    ProviderResult<Multistatus> propfind_well_known(const std::string& scenario) {
        auto c = connection(scenario);
        auto target = validate_url(kJmapDavProfile, c->base_url, "/.well-known/caldav");
        if (!target)
            return std::unexpected(target.error());
        std::string body =
            R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
            R"(xmlns:a="urn:ietf:params:xml:ns:carddav"><d:prop><d:current-user-principal/>)"
            R"(<c:calendar-home-set/><a:addressbook-home-set/><d:resourcetype/><d:displayname/>)"
            R"(<d:current-user-privilege-set/><c:supported-calendar-component-set/><d:getetag/>)"
            R"(</d:prop></d:propfind>)";
        return run(propfind(c, std::move(*target), "0", std::move(body)));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }
    // "PORT METHOD PATH AUTH" lines the scenario's requests left.
    std::vector<std::string> log(const std::string& scenario) {
        net::HttpRequest request;
        request.url = server_.base() + "/log?user=" + scenario;
        auto response = rt_.block_on(http_->send(std::move(request)));
        EXPECT_TRUE(response);
        std::vector<std::string> lines;
        std::istringstream in(response ? response->body : "");
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }
    bool logged(const std::string& scenario, const std::string& what) {
        for (const auto& line : log(scenario))
            if (line.find(what) != std::string::npos)
                return true;
        return false;
    }
    std::string url(const std::string& path) const { return server_.base() + path; }

    testing::DavFixtureServer server_;
    runtime::Runtime rt_;
    std::shared_ptr<net::HttpClient> http_;
};

TEST_F(DavRequests, DiscoveryFallsBackFollowsAndStaysOnTheOrigin) {
    const std::vector<DavCollection> expected{{url("/dav/books/b1/"), "Boek", true, false, true},
                                              {url("/dav/cals/t1/"), "Taken", true, true, false}};
    // A home that lists a collection on another origin keeps its own collections.
    for (const char* scenario : {"plain", "fallback", "cross", "redirect3", "foreign"}) {
        auto found = run(discover_dav_collections(connection(scenario)));
        ASSERT_TRUE(found) << scenario << ": " << text_of(found.error());
        EXPECT_EQ(*found, expected) << scenario;
    }
    EXPECT_TRUE(logged("fallback", "PROPFIND /dav/ auth"));
    // The other origin saw nothing, with or without credentials.
    const auto other = std::to_string(server_.other_port()) + " ";
    for (const char* who : {"cross", "foreign", "nobody"})
        for (const auto& line : log(who))
            EXPECT_FALSE(line.starts_with(other)) << line;

    auto unauth = run(discover_dav_collections(connection("unauth")));
    ASSERT_FALSE(unauth);
    EXPECT_EQ(unauth.error(), ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
    EXPECT_FALSE(logged("unauth", "/dav/"));

    auto readonly = run(discover_dav_collections(connection("readonly")));
    ASSERT_TRUE(readonly);
    for (const auto& c : *readonly)
        EXPECT_FALSE(c.writable) << c.href;
}

// What is on another origin is never reached: a collection there is left out and named, a
// principal or home there leaves its kinds out and says so; the rest is offered, and the
// provider answers the same through its views.
TEST_F(DavRequests, DiscoveryNamesWhatIsOnAnotherServer) {
    const std::string far = "https://127.0.0.1:" + std::to_string(server_.other_port());
    const DavCollection book{url("/dav/books/b1/"), "Boek", true, false, true};
    const DavCollection tasks{url("/dav/cals/t1/"), "Taken", true, true, false};
    const DavCollection elders{far + "/dav/books/b9/", "Elders", true, false, true};
    const DavCollection stranger{far + "/dav/books/b8/", "Vreemd", false, false, true};
    struct Case {
        const char* scenario;
        std::vector<DavCollection> offered;
        DavElsewhere elsewhere;
    };
    const Case cases[] = {
        {"plain", {book, tasks}, {}},
        {"foreign", {book, tasks}, {{elders}, false, false}},
        // The entry listings (the well-known one and the fall-back after a 404) name a member
        // there too, once.
        {"caldav404-farmember", {book, tasks}, {{stranger}, false, false}},
        {"fallback-farmember-foreign", {book, tasks}, {{stranger, elders}, false, false}},
        {"farprincipal", {}, {{}, true, true}},
        {"farbooks", {tasks}, {{}, true, false}},
    };
    const auto account = *LocalId::from_row_id(4);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.scenario);
        DavElsewhere elsewhere{{book}, true, true};
        auto found = run(discover_dav_collections(connection(row.scenario), &elsewhere));
        ASSERT_TRUE(found) << text_of(found.error());
        EXPECT_EQ(*found, row.offered);
        EXPECT_EQ(elsewhere, row.elsewhere);

        auto p = std::make_shared<provider::JmapProvider>(account, nullptr, JmapProviderOptions{});
        ASSERT_TRUE(run(p->use_dav_session(server_.session(row.scenario, http_))));
        const auto caps = run(p->capabilities());
        EXPECT_EQ(caps.contacts, !row.elsewhere.address_book_home);
        EXPECT_EQ(caps.tasks, !row.elsewhere.task_list_home);
        const auto books = p->address_books_elsewhere();
        EXPECT_EQ(books.home, row.elsewhere.address_book_home);
        ASSERT_EQ(books.collections.size(), row.elsewhere.collections.size());
        for (std::size_t i = 0; i < books.collections.size(); ++i) {
            const auto& want = row.elsewhere.collections[i];
            EXPECT_EQ(books.collections[i].remote, (RemoteRef{account, want.href, std::nullopt}));
            EXPECT_EQ(books.collections[i].name, want.display_name);
        }
        const auto lists = p->task_lists_elsewhere();
        EXPECT_EQ(lists.home, row.elsewhere.task_list_home);
        EXPECT_TRUE(lists.collections.empty());

        const auto other = std::to_string(server_.other_port()) + " ";
        for (const auto& line : log(row.scenario))
            EXPECT_FALSE(line.starts_with(other)) << line;
    }
}

TEST_F(DavRequests, PropfindRedirectRefusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"redirect4", "Too many DAV discovery redirects"},
        {"nolocation", "DAV redirect has no destination"},
        {"cross", "Untrusted DAV URL"},
    };
    for (const auto& [scenario, message] : cases) {
        auto answer = propfind_well_known(scenario);
        ASSERT_FALSE(answer) << scenario;
        EXPECT_EQ(text_of(answer.error()), message) << scenario;
    }
    auto three = propfind_well_known("redirect3");
    ASSERT_TRUE(three) << text_of(three.error());
    EXPECT_EQ(three->responses.at(0).href, url("/dav/"));
}

// An address book beyond one answer: read in sync-collection pages when the server offers
// them; otherwise the bound stands with its text.
TEST_F(DavRequests, LargeAddressBooksAreListedInPages) {
    const auto book = url("/dav/books/b1/");
    auto refused =
        run(list_collection(connection("nopaging"), book, ResourceKind::AddressBook, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()), "DAV collection holds more than 10,000 resources");

    auto paged =
        run(list_collection(connection("paged"), book, ResourceKind::AddressBook, std::nullopt));
    ASSERT_TRUE(paged) << text_of(paged.error());
    EXPECT_EQ(paged->changed.size(), 10'052u);
    EXPECT_TRUE(paged->failed.empty());
    std::size_t pages = 0;
    for (const auto& line : log("paged"))
        pages += line.find(" REPORT /dav/books/b1/ ") != std::string::npos;
    // The tag query, 11 pages of at most 1,000, and the multiget batches of 100.
    EXPECT_EQ(pages, 1u + 11u + 101u);

    // The checkpoint of the whole book is accepted back: nothing changed, nothing fetched.
    const auto before = log("paged").size();
    auto again = run(
        list_collection(connection("paged"), book, ResourceKind::AddressBook, paged->checkpoint));
    ASSERT_TRUE(again) << text_of(again.error());
    EXPECT_TRUE(again->changed.empty());
    EXPECT_TRUE(again->removed.empty());
    EXPECT_EQ(again->checkpoint, paged->checkpoint);
    EXPECT_EQ(log("paged").size(), before + 1 + 11);
}

// Sync-collection pages whose token comes round again, or that name the same cards under ever
// new tokens, end the address book's listing as one that does not end: at the third page in a
// row that brings nothing new.
TEST_F(DavRequests, PagedListingsThatDoNotEndFail) {
    const auto book = url("/dav/books/b1/");
    const std::pair<const char*, std::size_t> cases[] = {
        // Three pages, then the second and third again under their tokens asked before; the
        // third such token is not asked.
        {"paged-roundpages", 5},
        // The first page, then three in a row that bring nothing new.
        {"paged-freshtokens", 4},
    };
    for (const auto& [scenario, pages] : cases) {
        auto listed = run(
            list_collection(connection(scenario), book, ResourceKind::AddressBook, std::nullopt));
        ASSERT_FALSE(listed) << scenario;
        EXPECT_EQ(text_of(listed.error()), net::kListingDidNotEnd) << scenario;
        std::size_t asked = 0;
        for (const auto& line : log(scenario))
            asked += line.find(" REPORT /dav/books/b1/ ") != std::string::npos;
        EXPECT_EQ(asked, 1u + pages) << scenario;
    }
}

TEST_F(DavRequests, ListingFailuresAndResourcesThatFailAlone) {
    const auto book = url("/dav/books/b1/");
    const std::pair<const char*, const char*> refused[] = {
        {"weak", "DAV query ETag is not a strong entity tag"},
        {"twice", "DAV listing names one resource twice"},
        {"excess", "DAV collection holds more than 10,000 resources"},
    };
    for (const auto& [scenario, message] : refused) {
        auto listing = run(
            list_collection(connection(scenario), book, ResourceKind::AddressBook, std::nullopt));
        ASSERT_FALSE(listing) << scenario;
        EXPECT_EQ(text_of(listing.error()), message) << scenario;
    }
    auto broken =
        run(list_collection(connection("broken"), book, ResourceKind::AddressBook, std::nullopt));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), ProviderError::network("DAV server is temporarily unavailable"));
    auto moved = run(get_resource(connection("moved"), book + "a.vcf", std::nullopt));
    ASSERT_FALSE(moved);
    EXPECT_EQ(text_of(moved.error()), "DAV server answered with a redirect");
    // Changed since the tag listing: read once more, listed under the tag it was read with.
    for (const char* scenario : {"changing", "changing-nomultiget"}) {
        auto changing = run(
            list_collection(connection(scenario), book, ResourceKind::AddressBook, std::nullopt));
        ASSERT_TRUE(changing) << scenario << ": " << text_of(changing.error());
        ASSERT_EQ(changing->changed.size(), 2u) << scenario;
        EXPECT_EQ(changing->changed[1].href, url("/dav/books/b1/b.vcf"));
        EXPECT_EQ(changing->changed[1].etag, "\"changed\"") << scenario;
        EXPECT_NE(changing->checkpoint.find("changed"), std::string::npos) << scenario;
    }
    // Gone between the tag listing and the read: left out, and removed when it was known.
    for (const char* scenario : {"vanishing", "vanishing-nomultiget"}) {
        const auto known = dav::encode_checkpoint(
            dav::Checkpoint{book, {{url("/dav/books/b1/b.vcf"), "\"old\""}}});
        ASSERT_TRUE(known);
        auto first = run(
            list_collection(connection(scenario), book, ResourceKind::AddressBook, std::nullopt));
        ASSERT_TRUE(first) << scenario << ": " << text_of(first.error());
        ASSERT_EQ(first->changed.size(), 1u) << scenario;
        EXPECT_EQ(first->changed[0].href, url("/dav/books/b1/a.vcf"));
        EXPECT_TRUE(first->failed.empty());
        EXPECT_EQ(first->checkpoint.find("b.vcf"), std::string::npos) << scenario;
        auto after_full =
            run(list_collection(connection(scenario), book, ResourceKind::AddressBook, *known));
        ASSERT_TRUE(after_full) << scenario << ": " << text_of(after_full.error());
        EXPECT_EQ(after_full->changed.size(), 1u);
        EXPECT_EQ(after_full->removed, std::vector<std::string>{url("/dav/books/b1/b.vcf")});
    }
    auto no_slash = run(list_collection(connection("plain"), url("/dav/books/b1"),
                                        ResourceKind::AddressBook, std::nullopt));
    ASSERT_FALSE(no_slash);
    EXPECT_EQ(text_of(no_slash.error()), "Invalid DAV collection path");
    auto other_collection =
        run(list_collection(connection("plain"), book, ResourceKind::AddressBook,
                            R"({"collection":"https://x/","etags":{}})"));
    ASSERT_FALSE(other_collection);
    EXPECT_EQ(other_collection.error().kind(), ProviderError::Kind::Conflict);

    // A resource over 4 MiB, or one without a strong tag, is handed on by itself; the rest lists.
    for (const char* scenario : {"huge", "huge-nomultiget"}) {
        auto listing = run(
            list_collection(connection(scenario), book, ResourceKind::AddressBook, std::nullopt));
        ASSERT_TRUE(listing) << scenario << ": " << text_of(listing.error());
        ASSERT_EQ(listing->changed.size(), 2u) << scenario;
        EXPECT_EQ(listing->changed[0].text,
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:uid-a\r\nFN:Anna\r\nEND:VCARD\r\n");
        ASSERT_EQ(listing->failed.size(), 1u) << scenario;
        EXPECT_EQ(listing->failed[0].href, url("/dav/books/b1/big.vcf"));
        EXPECT_EQ(listing->failed[0].error.kind(), ProviderError::Kind::TooLarge);
        EXPECT_EQ(listing->checkpoint.find("big.vcf"), std::string::npos) << listing->checkpoint;
        // Still listed: not reported removed when the next listing fails it again.
        auto again = run(list_collection(connection(scenario), book, ResourceKind::AddressBook,
                                         listing->checkpoint));
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->removed.empty());
        EXPECT_EQ(again->failed.size(), 1u);
    }
    auto untagged = run(list_collection(connection("noetag-nomultiget"), book,
                                        ResourceKind::AddressBook, std::nullopt));
    ASSERT_TRUE(untagged) << text_of(untagged.error());
    EXPECT_TRUE(untagged->changed.empty());
    ASSERT_EQ(untagged->failed.size(), 2u);
    EXPECT_EQ(text_of(untagged->failed[0].error), "DAV resource lacks a strong ETag");
}

// A checkpoint that does not fit the collection is refused before anything is sent.
TEST_F(DavRequests, CheckpointsThatDoNotFitAreConflicts) {
    const auto book = url("/dav/books/b1/");
    auto with_entries = [&](std::size_t n) {
        std::string text = "{\"collection\":\"" + book + "\",\"etags\":{";
        for (std::size_t i = 0; i < n; ++i)
            text += (i ? "," : "") + std::string("\"") + book + "gone-" + std::to_string(i) +
                    ".vcf\":\"\\\"1\\\"\"";
        return text + "}}";
    };
    const std::pair<const char*, std::string> refused[] = {
        {"not JSON", "etags"},
        {"another collection", R"({"collection":"https://127.0.0.1:1/x/","etags":{}})"},
        // An address book's checkpoint grows with its sync-collection pages, up to this bound.
        {"100,001 entries", with_entries(davlib::kMaxPagedResources + 1)},
        {"over 32 MiB", std::string(davlib::kMaxPagedCheckpointText + 1, ' ')},
    };
    for (const auto& [what, text] : refused) {
        auto listing =
            run(list_collection(connection("checkpoints"), book, ResourceKind::AddressBook, text));
        ASSERT_FALSE(listing) << what;
        EXPECT_EQ(listing.error().kind(), ProviderError::Kind::Conflict) << what;
    }
    EXPECT_TRUE(log("checkpoints").empty());

    // 10,000 entries fit; the array form is read too; what is no longer listed is removed.
    auto most = run(list_collection(connection("checkpoints"), book, ResourceKind::AddressBook,
                                    with_entries(10'000)));
    ASSERT_TRUE(most) << text_of(most.error());
    EXPECT_EQ(most->removed.size(), 10'000u);
    EXPECT_EQ(most->created.size(), 2u);
    auto array_form = run(list_collection(connection("checkpoints"), book,
                                          ResourceKind::AddressBook, "[\"" + book + "\",{}]"));
    ASSERT_TRUE(array_form) << text_of(array_form.error());
    EXPECT_EQ(array_form->changed.size(), 2u);
}

TEST_F(DavRequests, WritesSettleRefusalsByReadingBack) {
    auto s = connection("put412");
    auto found = run(discover_dav_collections(s));
    ASSERT_TRUE(found);
    const auto book = url("/dav/books/b1/");
    auto stored = run(get_resource(s, url("/dav/books/b1/a.vcf"), std::nullopt));
    ASSERT_TRUE(stored);
    RemoteRef ref{*LocalId::from_row_id(1), url("/dav/books/b1/a.vcf"), stored->etag};
    auto same =
        run(put_resource(s, *found, ResourceKind::AddressBook, book, "uid-a", stored->text, ref));
    ASSERT_TRUE(same) << text_of(same.error());
    EXPECT_EQ(same->etag, stored->etag);
    auto other = run(put_resource(s, *found, ResourceKind::AddressBook, book, "uid-a",
                                  stored->text + "NOTE:x\r\n", ref));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ProviderError::Kind::Conflict);

    // Stored tags: none or weak is refused before anything is sent.
    auto p = connection("plain");
    auto plain_found = run(discover_dav_collections(p));
    ASSERT_TRUE(plain_found);
    for (std::optional<std::string> tag :
         {std::optional<std::string>(), std::optional<std::string>("W/\"1\"")}) {
        RemoteRef bad{*LocalId::from_row_id(1), url("/dav/books/b1/a.vcf"), tag};
        auto refused = run(delete_resource(p, *plain_found, ResourceKind::AddressBook, bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Conflict);
    }
    EXPECT_FALSE(logged("plain", "DELETE"));
    RemoteRef stale{*LocalId::from_row_id(1), url("/dav/books/b1/a.vcf"), "\"stale\""};
    auto conflict = run(delete_resource(p, *plain_found, ResourceKind::AddressBook, stale));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), ProviderError::Kind::Conflict);
    RemoteRef gone{*LocalId::from_row_id(1), url("/dav/books/b1/gone.vcf"), "\"1\""};
    EXPECT_TRUE(run(delete_resource(p, *plain_found, ResourceKind::AddressBook, gone)));

    // A read-only collection, or a kind it is not: refused after discovery, nothing written.
    auto r = connection("readonly");
    auto ro_found = run(discover_dav_collections(r));
    ASSERT_TRUE(ro_found);
    auto denied = run(put_resource(r, *ro_found, ResourceKind::AddressBook, book, "uid-new",
                                   "BEGIN:VCARD\r\nEND:VCARD\r\n", std::nullopt));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    auto wrong_kind = run(
        put_resource(p, *plain_found, ResourceKind::TaskList, book, "uid-new", "x", std::nullopt));
    ASSERT_FALSE(wrong_kind);
    EXPECT_FALSE(logged("readonly", "PUT"));
    EXPECT_FALSE(logged("plain", "PUT"));

    // The create target is the UID's digest inside the collection, sent create-only.
    auto created = run(put_resource(
        p, *plain_found, ResourceKind::AddressBook, book, "abc",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:abc\r\nFN:A\r\nEND:VCARD\r\n", std::nullopt));
    ASSERT_TRUE(created) << text_of(created.error());
    EXPECT_EQ(created->href,
              book + "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.vcf");
    auto too_big = run(put_resource(p, *plain_found, ResourceKind::AddressBook, book, "big",
                                    std::string(kMaxResourceText + 1, 'x'), std::nullopt));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), ProviderError::too_large(kMaxResourceText));
}

}  // namespace
}  // namespace quillmere::jmap::collaboration
