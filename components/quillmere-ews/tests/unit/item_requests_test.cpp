/*
 * Sends item requests through a provider connected to a scripted endpoint, then checks the parsed
 * answer and the requests that were logged. SetUp connects the provider and opens the session that
 * a test's calls run on. reset() goes back to the mailbox's own answers and script() lines up
 * canned ones, while expect_request() compares a logged request by its index since the last reset.
 * The order of calls within a test therefore matters, as one request more shifts the later
 * indexes. The last test needs no endpoint and checks the XML writers and readers on plain
 * strings.
 */
#include "provider_fixture.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews::provider {
namespace {

using contracts::provider::AuthKind;
using testing::account_seven;
using testing::element_of;
using testing::ProviderFixture;

class EwsItemRequestsTest : public ProviderFixture {
  protected:
    // The base part runs first because connected() and session() come from that fixture and work
    // on what it has set up.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
        session_ = session(*provider_);
    }
    // Declared before session_, so it is destroyed after it: members go in reverse order, and the
    // session was opened from this provider.
    std::shared_ptr<EwsProvider> provider_;
    SessionHandle session_;
};

// Gives id-0 up to id-(n-1), all different, so ids_of(33) ends with id-32. The ids are made up and
// name no message the tests rely on.
std::vector<std::string> ids_of(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back("id-" + std::to_string(i));
    return out;
}

TEST_F(EwsItemRequestsTest, GetItemBatchesAreBoundedAndChecked) {
    const std::string shape = "<t:BaseShape>IdOnly</t:BaseShape>";
    // No ids is a success with an empty list, and the empty request log below shows that nothing
    // was asked of the server.
    auto none = run(get_items_batch(session_, {}, shape));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(requests().empty());
    // 33 is one over the limit. The log stays empty, so the size is checked before anything is
    // sent and the batch is not cut to fit.
    EXPECT_EQ(run(get_items_batch(session_, ids_of(33), shape)),
              std::unexpected(ProviderError::protocol("Exchange GetItem batch exceeds 32 items")));
    EXPECT_TRUE(requests().empty());
    auto full = run(get_items_batch(session_, ids_of(32), shape));
    ASSERT_TRUE(full.has_value()) << full.error().message();
    // One entry per id asked, 32 in a single GetItem. Whether an entry holds an item is not looked
    // at here.
    EXPECT_EQ(full->size(), 32u);
    EXPECT_EQ(operations(), std::vector<std::string>{"GetItem"});

    // Not found in the middle: an empty entry there, and NotFound for a single read.
    reset();
    // The missing id stands in the middle on purpose: dropping its entry would move the last
    // message from index 2 to index 1, which the checks on size and position would catch.
    const std::vector<std::string> three = {"AAMkAGI1-msg-1", "AAMkAGI1-gone", "AAMkAGI1-msg-2"};
    auto entries = run(get_items_chunked(session_, three, item_shape(false)));
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_TRUE((*entries)[0] && !(*entries)[1] && (*entries)[2]);
    // The subject proves that index 2 holds the third message asked for, not merely some message.
    EXPECT_EQ(xml::find_child(*(*entries)[2], "Subject")->text, "Lunch");
    expect_request(0, "get-item-marker-shape.xml");
    EXPECT_EQ(run(get_item(session_, "AAMkAGI1-gone", false)),
              std::unexpected(ProviderError::not_found()));

    // What came back must be what was asked for.
    script({"get-item-two-of-three.xml"});
    // Three ids were asked for and fewer entries came back. That fails the whole read, unlike an
    // entry that says not found, which becomes an empty one.
    EXPECT_EQ(run(get_items_chunked(session_, {"id-1", "id-2", "id-3"}, shape)),
              std::unexpected(ProviderError::protocol("Incomplete Exchange GetItem batch")));
    script({"get-item-other-id.xml"});
    // Here the number of entries is right, so a count alone would let it pass; the returned id has
    // to be compared with the one asked for.
    EXPECT_EQ(run(get_items_chunked(session_, {"id-1"}, shape)),
              std::unexpected(ProviderError::protocol("Exchange returned an unexpected item")));
}

TEST_F(EwsItemRequestsTest, MimeAndMarkersOfAFullRead) {
    auto item = run(get_item(session_, "AAMkAGI1-cal-1", true));
    ASSERT_TRUE(item.has_value()) << item.error().message();
    EXPECT_EQ(item->name, "CalendarItem");
    auto mime = xml::read_mime_content(*item);
    ASSERT_TRUE(mime.has_value());
    // EWS carries MimeContent as base64, so plain text that starts with the calendar header shows
    // that it was decoded.
    const std::string text(mime->begin(), mime->end());
    EXPECT_TRUE(text.starts_with("BEGIN:VCALENDAR\r\n")) << text;
    EXPECT_EQ(xml::read_extended_property(item->children, "Uid"), "standup-1@example.test");
    // A marker that the item does not carry reads as nothing, which differs from a marker with an
    // empty value.
    EXPECT_EQ(xml::read_extended_property(item->children, "Canonical"), std::nullopt);
    expect_request(0, "get-item-marker-shape-mime.xml");
}

TEST_F(EwsItemRequestsTest, FindItemPagesMoveForward) {
    // When error is set the call has to fail with it and the three fields after it are ignored,
    // which is why they have defaults.
    struct Case {
        std::string name;
        std::string answer;  // empty: the mailbox's own
        std::uint32_t offset;
        std::uint32_t page_size;
        std::optional<ProviderError> error;
        bool done = false;
        std::uint32_t next = 0;
        std::size_t items = 0;
    };
    const auto stuck = ProviderError::protocol("EWS item pagination did not advance");
    // Page sizes are held between 1 and 512: size 0 yields one item and next offset 1. A usable
    // offset from the server is taken, so "+300" gives 300. Without one the next offset is the
    // offset asked plus the items received: 4 + 3 = 7, and 5 + 1 = 6 for "-1" and for a number
    // beyond 32 bits. An empty page that is not the last would ask for offset 4 again, so it is an
    // error.
    const Case cases[] = {
        {"size 0 asks for 1", "", 0, 0, std::nullopt, false, 1, 1},
        {"size 1000 asks for 512", "", 0, 1000, std::nullopt, true, 2, 2},
        {"True is not true", "find-item-capital-true.xml", 0, 2, std::nullopt, false, 2, 2},
        {"no offset: offset plus items", "find-item-no-offset.xml", 4, 3, std::nullopt, false, 7,
         3},
        {"empty, not last", "find-item-empty-not-last.xml", 4, 3, stuck},
        {"+300", "find-item-plus-offset.xml", 0, 1, std::nullopt, false, 300, 1},
        {"-1", "find-item-minus-offset.xml", 5, 1, std::nullopt, false, 6, 1},
        {"beyond 32 bits", "find-item-big-offset.xml", 5, 1, std::nullopt, false, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer.empty())
            reset();
        else
            script({c.answer});
        auto page = run(find_item_ids(session_, "folder-inbox", "", c.offset, c.page_size));
        if (c.error) {
            // A failed page has no value, so the checks below must be skipped.
            EXPECT_EQ(page, std::unexpected(*c.error));
            continue;
        }
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(page->done, c.done);
        EXPECT_EQ(page->next_offset, c.next);
        EXPECT_EQ(page->items.size(), c.items);
    }
    // The loop resets and scripts as it goes, so its requests have no fixed place in the log. Both
    // edge sizes are asked again on a fresh log, where they are requests 0 and 1.
    reset();
    ASSERT_TRUE(run(find_item_ids(session_, "folder-inbox", "", 0, 0)).has_value());
    ASSERT_TRUE(run(find_item_ids(session_, "folder-inbox", "", 0, 1000)).has_value());
    expect_request(0, "find-item-size-0.xml");
    expect_request(1, "find-item-size-1000.xml");
}

TEST_F(EwsItemRequestsTest, PropertySearches) {
    auto uid = xml::extended_field_uri("Uid");
    ASSERT_TRUE(uid.has_value());
    auto found =
        run(find_items_by_property(session_, "folder-contacts", *uid, "carol-1@example.test"));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(*xml::first_attribute(*xml::find_child(found->front(), "ItemId"), "Id"),
              "AAMkAGI1-con-1");
    auto message_id = xml::field_uri("message:InternetMessageId");
    auto by_id =
        run(find_items_by_property(session_, "folder-inbox", *message_id, "<l1@example.test>"));
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(by_id->size(), 1u);
    // No match is an empty list and not an error, so a caller can tell "nothing there" from a
    // failed search.
    auto none = run(find_items_by_property(session_, "folder-inbox", *message_id, "<x@y>"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    expect_request(0, "find-item-by-uid.xml");
    expect_request(1, "find-item-by-message-id.xml");

    // A search whose pages never end stops at the limit.
    reset(R"({"auth": "basic", "script": [{"file": "find-item-endless.xml", "times": 1025}]})");
    EXPECT_EQ(run(find_items_by_property(session_, "folder-inbox", *uid, "x")),
              std::unexpected(ProviderError::protocol("EWS search exceeds limits")));
    // 1025 endless answers are scripted but 1024 requests are made, so the stop comes from the
    // search's own limit and not from the script running out.
    EXPECT_EQ(requests().size(), 1024u);
}

TEST_F(EwsItemRequestsTest, WritesAndReferences) {
    // An update without a change key, and references of another account, send nothing.
    const auto other = *contracts::identity::LocalId::parse("8");
    // Without a change key the update could overwrite a newer state unnoticed, so it is refused as
    // a conflict before any request.
    EXPECT_EQ(
        run(update_item(session_, {account_seven(), "AAMkAGI1-msg-1", std::nullopt}, "", false)),
        std::unexpected(ProviderError::conflict()));
    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    EXPECT_EQ(run(resolve_item_ref(*provider_, {other, "AAMkAGI1-msg-1", std::nullopt})),
              std::unexpected(denied));
    // An empty id is refused in the same way as a reference of another account.
    EXPECT_EQ(run(resolve_item_ref(*provider_, {account_seven(), "", std::nullopt})),
              std::unexpected(denied));
    EXPECT_EQ(run(delete_item(*provider_, "Message", {other, "x", std::nullopt}, false)),
              std::unexpected(denied));
    // An empty change key still counts as a key: the reference comes back as it was, with no
    // lookup. A missing key, as in the next call, makes the provider ask the server for the
    // current one.
    const RemoteRef empty_key{account_seven(), "AAMkAGI1-msg-1", ""};
    EXPECT_EQ(run(resolve_item_ref(*provider_, empty_key)), empty_key);
    EXPECT_TRUE(requests().empty());

    auto resolved =
        run(resolve_item_ref(*provider_, {account_seven(), "AAMkAGI1-con-1", std::nullopt}));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(resolved->remote_rev, "EQAAABYA-1");

    // Create, update with the new key, a stale key, then delete into Deleted Items.
    reset();
    auto marker = xml::extended_property("Uid", "task-1@example.test");
    // The item body is passed as ready XML, so text in it has to be escaped by the caller, as
    // &amp; is here, and the marker is simply appended.
    auto created = run(create_item(session_, "folder-tasks", "Task",
                                   "<t:Subject>Write &amp; send</t:Subject>" + *marker, false));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    auto ref = xml::read_item_reference(account_seven(), *created);
    ASSERT_TRUE(ref.has_value());
    auto set = xml::set_item_field("Task", "item:Subject", "<t:Subject>Sent</t:Subject>");
    auto updated = run(update_item(session_, *ref, *set, false));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    auto newer = xml::read_item_reference(account_seven(), *updated);
    ASSERT_TRUE(newer.has_value());
    // A write gives the item a new change key, so ref is out of date from here on and newer has to
    // be used for the delete.
    EXPECT_NE(newer->remote_rev, ref->remote_rev);
    // This conflict comes from the server and costs a request, index 2, which is why the task's
    // delete is found at index 3 below.
    EXPECT_EQ(run(update_item(session_, *ref, *set, false)),
              std::unexpected(ProviderError::conflict()));
    ASSERT_TRUE(run(delete_item(*provider_, "Task", *newer, false)).has_value());
    // A delete without a change key goes out directly. A lookup before it would move the requests
    // expected at 4 and 5.
    ASSERT_TRUE(run(delete_item(*provider_, "Contact",
                                {account_seven(), "AAMkAGI1-con-1", std::nullopt}, false))
                    .has_value());
    ASSERT_TRUE(run(delete_item(*provider_, "CalendarItem",
                                {account_seven(), "AAMkAGI1-cal-1", std::nullopt}, true))
                    .has_value());
    EXPECT_EQ(run(get_item(session_, newer->remote_id, false)),
              std::unexpected(ProviderError::not_found()));
    expect_request(0, "create-task.xml");
    expect_request(1, "update-task.xml");
    expect_request(3, "delete-task.xml");
    expect_request(4, "delete-contact.xml");
    expect_request(5, "delete-calendar-item.xml");
}

// Uses plain TEST, as nothing here talks to the endpoint.
TEST(EwsItemXml, WritersAndMarkerReads) {
    // Attribute values are escaped, the ampersand as well as the quote, and without a change key
    // the attribute is left out and not written empty.
    EXPECT_EQ(xml::item_id("a&b", std::string_view("k\"1")),
              "<t:ItemId Id=\"a&amp;b\" ChangeKey=\"k&quot;1\"/>");
    EXPECT_EQ(xml::item_id("a"), "<t:ItemId Id=\"a\"/>");
    EXPECT_EQ(xml::field_uri("item:Subject"), "<t:FieldURI FieldURI=\"item:Subject\"/>");
    // The marker's field is named twice, first as the path to be set and again inside the new
    // value, and the "<" in the value is escaped.
    EXPECT_EQ(xml::set_extended_property_field("Contact", "Uid", "u<1"),
              "<t:SetItemField><t:ExtendedFieldURI PropertySetId=\"bfb67090-9b0f-4f80-884b-"
              "8c2631941e64\" PropertyName=\"Uid\" PropertyType=\"String\"/><t:Contact>"
              "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"bfb67090-9b0f-4f80-884b-"
              "8c2631941e64\" PropertyName=\"Uid\" PropertyType=\"String\"/><t:Value>u&lt;1"
              "</t:Value></t:ExtendedProperty></t:Contact></t:SetItemField>");
    // Three properties, each bent in one way: the set id in capitals, the name "canonical" in
    // lower case, and a Fingerprint without a Value element.
    const auto item = element_of(
        "<t:Contact><t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"BFB67090-9B0F-4F80-"
        "884B-8C2631941E64\" PropertyName=\"Uid\" PropertyType=\"String\"/><t:Value>u-1</t:Value>"
        "</t:ExtendedProperty><t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"bfb67090-"
        "9b0f-4f80-884b-8c2631941e64\" PropertyName=\"canonical\" PropertyType=\"String\"/>"
        "<t:Value>x</t:Value></t:ExtendedProperty><t:ExtendedProperty><t:ExtendedFieldURI "
        "PropertySetId=\"bfb67090-9b0f-4f80-884b-8c2631941e64\" PropertyName=\"Fingerprint\" "
        "PropertyType=\"String\"/></t:ExtendedProperty></t:Contact>");
    // The set id matches whatever its case, while the property name has to match exactly, so
    // "canonical" is not "Canonical". A property without a Value reads as an empty string and not
    // as nothing.
    EXPECT_EQ(xml::read_extended_property(item.children, "Uid"), "u-1");
    EXPECT_EQ(xml::read_extended_property(item.children, "Canonical"), std::nullopt);
    EXPECT_EQ(xml::read_extended_property(item.children, "Fingerprint"), "");
}

}  // namespace
}  // namespace quillmere::ews::provider
