/*
 * Checks the mail side of the EWS component, first through direct calls and then against a
 * scripted server. The direct tests turn small XML elements into message state and summaries,
 * compare built request bodies and their refusals word for word, and feed answer files to the
 * response readers. The EwsMailTest cases run moves, item reads and folder synchronisation through
 * a connected provider and then inspect the request log. That log starts again at each reset() or
 * script(), so the positions given to expect_request count from the latest of them. Changes sent
 * with mutate stay visible to later calls in the same test.
 */
#include "quillmere/ews/mail.hpp"

#include "provider_fixture.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ews/folder_deletion.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/sync.hpp"

namespace quillmere::ews::mail {
namespace {

using contracts::provider::AuthKind;
using testing::account_seven;
using testing::element_of;
using testing::ProviderFixture;

// The third part of a reference is the change key, left out here. Summaries are expected to hand
// this reference back unchanged as their folder.
const RemoteRef kInbox{account_seven(), "folder-inbox", std::nullopt};

// The received date is built in because both message readers fail without one, so a case needs to
// spell out only the fields it is about. The fields go in as raw XML, so callers must escape text
// themselves, as the message id cases do with &lt;.
SoapElement message_with(const std::string& fields) {
    return element_of(
        "<t:Message><t:ItemId Id=\"m-1\" ChangeKey=\"k\"/><t:DateTimeReceived>"
        "2025-03-31T14:30:00Z</t:DateTimeReceived>" +
        fields + "</t:Message>");
}

// Builds the extended property from which the answered and forwarded flags are read. The tag is
// taken as text so that cases can try several spellings of one number: 4225 is 0x1081 in decimal.
std::string verb(const std::string& tag, const std::string& value) {
    return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + tag +
           "\" PropertyType=\"Integer\"/><t:Value>" + value + "</t:Value></t:ExtendedProperty>";
}

// Flags start out unset and a field sets one only on an exact match, so most of the table is about
// near misses that must leave them alone.
TEST(EwsMessageReaders, StateFlagsAndKeywords) {
    struct Case {
        std::string fields;
        contracts::model::Flags flags;
        std::vector<std::string> keywords;
    };
    using F = contracts::model::Flags;
    // Values 102 and 103 mean answered and 104 means forwarded, while 105 and 1020 set nothing, so
    // a value is compared whole and not by prefix. The tag is matched by spelling: 0X1081 and
    // 0x01081 are the same number as 0x1081 but are ignored. In the same way "True" does not mark
    // a message as read, and a flag status of Complete does not count as flagged. Keywords keep
    // their order, keep empty entries, and are taken from a child of any name.
    const Case cases[] = {
        {"", F{}, {}},
        {verb("4225", "102"), F{.answered = true}, {}},
        {verb("0x1081", "103"), F{.answered = true}, {}},
        {verb("0x1081", "104"), F{.forwarded = true}, {}},
        {verb("0x1081", "105"), F{}, {}},
        {verb("0x1081", "1020"), F{}, {}},
        {verb("0X1081", "102"), F{}, {}},
        {verb("0x01081", "102"), F{}, {}},
        {"<t:IsRead>True</t:IsRead><t:IsDraft>true</t:IsDraft>", F{.draft = true}, {}},
        {"<t:IsRead>true</t:IsRead><t:Flag><t:FlagStatus>Complete</t:FlagStatus></t:Flag>",
         F{.seen = true},
         {}},
        {"<t:Flag><t:FlagStatus>Flagged</t:FlagStatus></t:Flag>", F{.flagged = true}, {}},
        {"<t:Categories><t:String>a</t:String><t:String></t:String><t:Other>b</t:Other>"
         "</t:Categories>",
         F{},
         {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        auto state = read_message_state(message_with(c.fields));
        ASSERT_TRUE(state.has_value()) << c.fields;
        EXPECT_EQ(state->flags, c.flags) << c.fields;
        EXPECT_EQ(state->keywords, c.keywords) << c.fields;
    }
    // An absent date and an unparsable one give the same error, so a caller cannot tell them apart
    // by the result.
    const auto no_date = ProviderError::protocol("EWS message has no valid received date");
    EXPECT_EQ(read_message_state(element_of("<t:Message><t:ItemId Id=\"m\"/></t:Message>")),
              std::unexpected(no_date));
    EXPECT_EQ(read_message_state(element_of(
                  "<t:Message><t:DateTimeReceived>31 March</t:DateTimeReceived></t:Message>")),
              std::unexpected(no_date));
    // A space may stand in for the T, and the offset is folded into UTC: 16:30:00.5 at +02:00
    // becomes 14:30:00.500Z. The element has no ItemId either, so reading the state needs no id,
    // unlike reading a summary.
    auto offset = read_message_state(
        element_of("<t:Message><t:DateTimeReceived>2025-03-31 16:30:00.5+02:00</t:DateTimeReceived>"
                   "</t:Message>"));
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(contracts::json::format_rfc3339(offset->received_at), "2025-03-31T14:30:00.500Z");
}

TEST(EwsMessageReaders, SummaryFields) {
    // EXPECT_TRUE is used because an ASSERT macro returns without a value and so cannot stand in a
    // lambda that returns the summary.
    auto summary = [](const std::string& fields) {
        auto read = read_message_summary(account_seven(), kInbox, message_with(fields));
        EXPECT_TRUE(read.has_value()) << fields;
        return *read;
    };
    // With nothing but id and date given, the other fields take defaults: no message id, the
    // middle importance 1 and size 0. The change key of the element ends up in the remote
    // reference.
    const auto bare = summary("");
    EXPECT_EQ(bare.remote, (RemoteRef{account_seven(), "m-1", "k"}));
    EXPECT_EQ(bare.folder, kInbox);
    EXPECT_EQ(bare.message_id, std::nullopt);
    EXPECT_EQ(bare.importance, 1);
    EXPECT_EQ(bare.size, 0u);

    // Doubled angle brackets are stripped as well, not just one pair. The next two cases keep
    // "present but empty" apart from "absent": a lone pair of brackets gives an empty id, an empty
    // element gives none.
    EXPECT_EQ(summary("<t:InternetMessageId>&lt;&lt;a@b&gt;&gt;</t:InternetMessageId>").message_id,
              "a@b");
    EXPECT_EQ(summary("<t:InternetMessageId>&lt;&gt;</t:InternetMessageId>").message_id, "");
    EXPECT_EQ(summary("<t:InternetMessageId></t:InternetMessageId>").message_id, std::nullopt);
    // A conversation element without an Id attribute gives an empty thread id and does not fail
    // the read.
    EXPECT_EQ(summary("<t:ConversationId/>").thread_id, "");
    EXPECT_EQ(summary("<t:ConversationId Id=\"c-1\"/>").thread_id, "c-1");
    // A size that is not a plain number counts as 0 and the message is still read. A leading plus
    // is accepted, a minus or an exponent is not. 18446744073709551615 is the largest 64-bit value
    // and is kept, while one more overflows and gives 0 instead of wrapping or saturating.
    const std::pair<std::string, std::uint64_t> sizes[] = {
        {"+12", 12},
        {"-1", 0},
        {"1e3", 0},
        {"", 0},
        {"+", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0}};
    for (const auto& [text, size] : sizes)
        EXPECT_EQ(summary("<t:Size>" + text + "</t:Size>").size, size) << text;
    // The names are case-sensitive: "high" is not recognised and falls back to 1, the same rank as
    // Normal or a missing element.
    for (const auto& [text, rank] : std::vector<std::pair<std::string, int>>{
             {"High", 2}, {"Low", 0}, {"high", 1}, {"Normal", 1}})
        EXPECT_EQ(summary("<t:Importance>" + text + "</t:Importance>").importance, rank) << text;

    // 199 letters, then a two-byte letter at position 200, then more.
    const std::string preview = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
    // The limit of 200 counts characters, not bytes. The 199 letters plus the two-byte one make
    // 201 bytes, and all of them are kept, so a cut never splits that letter and leaves broken
    // UTF-8.
    EXPECT_EQ(summary("<t:Preview>" + preview + "</t:Preview>").snippet,
              std::string(199, 'a') + "\xC3\xA9");
    EXPECT_EQ(summary("<t:Preview>" + std::string(250, 'x') + "</t:Preview>").snippet.size(), 200u);

    // An address without an email is dropped even when it has a name, which leaves the sender
    // empty despite "Ann". An empty name becomes no name at all. Only Mailbox children count as
    // recipients, so c@x under another element is skipped, and the rest keep their order.
    const auto people = summary(
        "<t:From><t:Mailbox><t:Name>Ann</t:Name><t:EmailAddress></t:EmailAddress></t:Mailbox>"
        "</t:From><t:ToRecipients><t:Mailbox><t:Name></t:Name><t:EmailAddress>b@x</t:EmailAddress>"
        "</t:Mailbox><t:Other><t:EmailAddress>c@x</t:EmailAddress></t:Other><t:Mailbox><t:Name>"
        "Dee</t:Name><t:EmailAddress>d@x</t:EmailAddress></t:Mailbox></t:ToRecipients>"
        "<t:HasAttachments>true</t:HasAttachments><t:Subject>Hi</t:Subject>"
        "<t:Categories><t:String>b</t:String><t:String>a</t:String></t:Categories>");
    EXPECT_TRUE(people.from.empty());
    const std::vector<contracts::model::Address> to = {{std::nullopt, "b@x"}, {"Dee", "d@x"}};
    EXPECT_EQ(people.to, to);
    EXPECT_TRUE(people.has_attachments);
    EXPECT_EQ(people.subject, "Hi");
    EXPECT_EQ(people.keywords, (std::set<std::string>{"a", "b"}));

    // An item without an id is no message reference.
    EXPECT_FALSE(read_message_summary(account_seven(), kInbox,
                                      element_of("<t:Message><t:DateTimeReceived>2025-01-01T00:00:"
                                                 "00Z</t:DateTimeReceived></t:Message>"))
                     .has_value());
}

TEST(EwsMailRequests, BuildersAndTheirRefusals) {
    // Cuts the envelope away so the expectations hold just the operation. The 8 is the length of
    // "<s:Body>", and searching backwards for the end tag takes the last one in the text.
    auto body_of = [](const ProviderResult<std::string>& document) {
        EXPECT_TRUE(document.has_value());
        const std::string text = document.value_or("");
        const auto start = text.find("<s:Body>") + 8;
        return text.substr(start, text.rfind("</s:Body>") - start);
    };
    // No parent means the root folder, named by its distinguished id. The spaces around the name
    // are sent as given; trimming matters only for deciding whether a name is blank.
    EXPECT_EQ(body_of(create_folder_request(std::nullopt, " Lists ")),
              "<m:CreateFolder><m:ParentFolderId><t:DistinguishedFolderId Id=\"msgfolderroot\"/>"
              "</m:ParentFolderId><m:Folders><t:Folder><t:DisplayName> Lists </t:DisplayName>"
              "</t:Folder></m:Folders></m:CreateFolder>");
    // Ids go into attributes and must be escaped like any text: p&1 is sent as p&amp;1.
    EXPECT_EQ(body_of(create_folder_request("p&1", "A")),
              "<m:CreateFolder><m:ParentFolderId><t:FolderId Id=\"p&amp;1\"/></m:ParentFolderId>"
              "<m:Folders><t:Folder><t:DisplayName>A</t:DisplayName></t:Folder></m:Folders>"
              "</m:CreateFolder>");
    // The last argument picks the operation: true gives CopyItem, false a move. ReturnNewItemIds
    // asks for the id of the resulting item, which the single-id reader then looks for in the
    // answer.
    EXPECT_EQ(body_of(move_copy_request("i", "f", true)),
              "<m:CopyItem><m:ToFolderId><t:FolderId Id=\"f\"/></m:ToFolderId><m:ItemIds>"
              "<t:ItemId Id=\"i\"/></m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds>"
              "</m:CopyItem>");
    // The flag chooses a permanent deletion, and read receipts are suppressed in the same request.
    EXPECT_EQ(body_of(delete_item_request("i", true)),
              "<m:DeleteItem DeleteType=\"HardDelete\" SuppressReadReceipts=\"true\"><m:ItemIds>"
              "<t:ItemId Id=\"i\"/></m:ItemIds></m:DeleteItem>");
    EXPECT_EQ(body_of(rename_folder_request("f", "k", "N")),
              "<m:UpdateFolder><m:FolderChanges><t:FolderChange><t:FolderId Id=\"f\" ChangeKey="
              "\"k\"/><t:Updates><t:SetFolderField><t:FieldURI FieldURI=\"folder:DisplayName\"/>"
              "<t:Folder><t:DisplayName>N</t:DisplayName></t:Folder></t:SetFolderField>"
              "</t:Updates></t:FolderChange></m:FolderChanges></m:UpdateFolder>");
    EXPECT_EQ(body_of(get_mime_request("i")),
              "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>"
              "true</t:IncludeMimeContent></m:ItemShape><m:ItemIds><t:ItemId Id=\"i\"/>"
              "</m:ItemIds></m:GetItem>");
    EXPECT_EQ(body_of(folder_deletion::delete_folder_request("f&1", false)),
              "<m:DeleteFolder DeleteType=\"MoveToDeletedItems\"><m:FolderIds><t:FolderId "
              "Id=\"f&amp;1\"/></m:FolderIds></m:DeleteFolder>");
    EXPECT_EQ(body_of(folder_deletion::delete_folder_request("f", true)),
              "<m:DeleteFolder DeleteType=\"HardDelete\"><m:FolderIds><t:FolderId Id=\"f\"/>"
              "</m:FolderIds></m:DeleteFolder>");
    // Category text is escaped and an empty category keeps its own String element. An empty list
    // still gives the outer element, so the result is never an empty string.
    EXPECT_EQ(categories_xml({"a<b", ""}),
              "<t:Categories><t:String>a&lt;b</t:String><t:String></t:String></t:Categories>");
    EXPECT_EQ(categories_xml({}), "<t:Categories></t:Categories>");

    // Comparing a whole result with an unexpected value checks both that the builder refused and
    // which error it gave.
    auto refused = [](const std::string& text) {
        return std::unexpected(ProviderError::protocol(text));
    };
    const std::string rename = "EWS folder rename needs an id, revision, and name";
    // The name is checked before the parent, so with both bad the name error is reported. An
    // absent parent is the root folder, but an empty parent id is an error: treating the two alike
    // would create the folder in the wrong place.
    EXPECT_EQ(create_folder_request(std::nullopt, "  "), refused("EWS folder name is empty"));
    EXPECT_EQ(create_folder_request("", " "), refused("EWS folder name is empty"));
    EXPECT_EQ(create_folder_request("", "A"), refused("EWS parent folder id is empty"));
    // A rename reports one shared error whichever of the three parts is missing, and a name of
    // only whitespace, here a tab, counts as missing.
    EXPECT_EQ(rename_folder_request("f", "", "N"), refused(rename));
    EXPECT_EQ(rename_folder_request("", "k", "N"), refused(rename));
    EXPECT_EQ(rename_folder_request("f", "k", "\t"), refused(rename));
    EXPECT_EQ(get_mime_request(""), refused("EWS item id is empty"));
    EXPECT_EQ(folder_deletion::delete_folder_request("", true), refused("EWS folder id is empty"));
    EXPECT_EQ(delete_item_request("", false), refused("EWS item id is empty"));
    EXPECT_EQ(move_copy_request("i", "", false),
              refused("EWS move or copy needs item and folder ids"));

    // Only the two ends of the property list are pinned, so fields can be added between them. The
    // start keeps MIME content out of list reads.
    const std::string message = "<m:x>" + std::string(message_field_uris()) + "</m:x>";
    EXPECT_NE(message.find("<t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>false"
                           "</t:IncludeMimeContent><t:AdditionalProperties><t:FieldURI FieldURI="
                           "\"item:Subject\"/>"),
              std::string::npos);
    // The tag is requested under the spelling 0x1081, one of the two that read_message_state
    // accepts. Without this property the answered and forwarded flags could not be read.
    EXPECT_TRUE(message_field_uris().ends_with(
        "<t:FieldURI FieldURI=\"message:InternetMessageId\"/><t:ExtendedFieldURI PropertyTag="
        "\"0x1081\" PropertyType=\"Integer\"/></t:AdditionalProperties>"));
}

TEST(EwsMailAnswers, StreamedAndTreeReaders) {
    auto file = [](const std::string& name) { return testing::read_answer(name); };
    auto refused = [](const std::string& text) {
        return std::unexpected(ProviderError::protocol(text));
    };
    // The second argument names the response message to look for. The same file read under the
    // CopyItem name further down is therefore a missing response, not a success.
    EXPECT_EQ(read_single_item_id(file("move-item-ok.xml"), "MoveItemResponseMessage"),
              (NewId{"new-&1", "nk"}));
    EXPECT_EQ(read_single_item_id(file("move-item-end-tag.xml"), "MoveItemResponseMessage"),
              refused("EWS did not return the item id"));
    // Two ids are refused instead of taking the first, since one request moves one item and a
    // wrong pick would point at another message.
    EXPECT_EQ(read_single_item_id(file("move-item-two-ids.xml"), "MoveItemResponseMessage"),
              refused("EWS returned multiple item ids"));
    EXPECT_EQ(read_single_item_id(file("move-item-empty-id.xml"), "MoveItemResponseMessage"),
              std::unexpected(empty_item_id_error()));
    EXPECT_EQ(read_single_item_id(file("move-item-ok.xml"), "CopyItemResponseMessage"),
              refused("EWS CopyItemResponseMessage failed: missing response"));
    // A created folder must have an id, but its change key is optional and stays empty when the
    // answer leaves it out.
    EXPECT_EQ(read_create_folder_response(file("create-folder-ok.xml")), (NewId{"nf-1", "nfk"}));
    EXPECT_EQ(read_create_folder_response(file("create-folder-no-key.xml")),
              (NewId{"nf-1", std::nullopt}));
    EXPECT_EQ(read_create_folder_response(file("create-folder-two.xml")),
              refused("Invalid EWS created folder id"));
    EXPECT_EQ(read_create_folder_response(file("create-folder-none.xml")),
              refused("EWS did not return the new folder id"));
    // The streamed readers refuse what the tree reader refuses.
    for (const std::string bad : {"doctype-subset.xml", "unknown-entity.xml", "entity-bomb.xml"}) {
        EXPECT_FALSE(read_single_item_id(file(bad), "GetItemResponseMessage").has_value()) << bad;
        EXPECT_FALSE(read_create_folder_response(file(bad)).has_value()) << bad;
        EXPECT_FALSE(provider::read_sync_changes(file(bad)).has_value()) << bad;
    }

    auto mime = read_mime_response(file("get-mime-lines.xml"));
    ASSERT_TRUE(mime.has_value()) << mime.error().message();
    EXPECT_EQ(std::string(mime->begin(), mime->end()), "Hello, world");
    // Base64 is read strictly: missing padding is an error, while the file before it still decodes
    // to the full text.
    EXPECT_EQ(read_mime_response(file("get-mime-unpadded.xml")),
              refused("Invalid EWS MIME encoding"));
    EXPECT_EQ(read_mime_response(file("get-mime-two.xml")),
              refused("EWS item has no unique MIME content"));
    EXPECT_EQ(read_mime_response(file("get-mime-empty.xml")),
              refused("EWS item has no MIME content"));
    // An item that is gone gives not_found and not a protocol error, so callers can treat it as a
    // deletion.
    EXPECT_EQ(read_mime_response(file("get-item-not-found.xml")),
              std::unexpected(ProviderError::not_found()));
    // Whitespace alone decodes to zero bytes without an error. It is the response reader that
    // refuses an answer with no content.
    EXPECT_EQ(xml::decode_mime_text(" \r\n\t"), contracts::support::Bytes{});
    // One byte takes 8 of the 12 bits in two base64 letters, and the 4 left over must be zero.
    // "QQ==" is the proper form of the letter A; "QR==" leaves a 1 among the spare bits and is
    // refused.
    EXPECT_EQ(xml::decode_mime_text("QR=="), refused("Invalid EWS MIME encoding"));
    // The first three bytes fill one group, SGkh. The lone 0xFF needs two letters and two padding
    // signs, giving /w==, which also covers a byte that is not valid UTF-8.
    const contracts::support::Bytes bytes = {'H', 'i', '!', 0xFF};
    EXPECT_EQ(xml::mime_content_xml(bytes),
              "<t:MimeContent CharacterSet=\"UTF-8\">SGkh/w==</t:MimeContent>");

    const std::vector<SoapElement> page = {
        element_of("<t:Message><t:ItemId Id=\"a\"/></t:Message>"),
        element_of("<t:CalendarItem><t:ItemId Id=\"c\"/></t:CalendarItem>"),
        element_of("<t:MeetingRequest><t:ItemId Id=\"r\"/></t:MeetingRequest>")};
    // Every item is listed, whatever its class: its read copies or fails it.
    auto refs = read_item_ids(page, kInbox);
    ASSERT_TRUE(refs.has_value());
    // The account comes from the folder reference, and the order of the page is kept. These
    // elements have no ChangeKey, so the references have none.
    EXPECT_EQ(*refs, (std::vector<RemoteRef>{{account_seven(), "a", std::nullopt},
                                             {account_seven(), "c", std::nullopt},
                                             {account_seven(), "r", std::nullopt}}));
    EXPECT_EQ(collect_item_ids(page), (std::vector<std::string>{"a", "c", "r"}));
    // One element without an ItemId fails the whole list, so a page is not silently shortened.
    EXPECT_EQ(collect_item_ids({element_of("<t:Message/>")}), refused("EWS response lacks ItemId"));
}

// Adds a connected provider to the shared fixture. Sign-in traffic is not in the log when a test
// body starts, because connected() resets the server last.
class EwsMailTest : public ProviderFixture {
  protected:
    // The base SetUp has to run first: it points TLS at the server's certificate authority, which
    // connecting relies on.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
    }
    RemoteRef ref(const std::string& id) const { return {account_seven(), id, std::nullopt}; }
    std::shared_ptr<provider::EwsProvider> provider_;
};

TEST_F(EwsMailTest, MovesAndCopiesOneRequestPerItem) {
    const auto denied = ProviderError::auth(AuthKind::PermissionDenied);
    // The same message id under account 8, so that only the account can be the reason for the
    // refusal.
    const RemoteRef other{*contracts::identity::LocalId::parse("8"), "AAMkAGI1-msg-1",
                          std::nullopt};
    EXPECT_EQ(run(move_or_copy_items(*provider_, {ref("AAMkAGI1-msg-1")}, ref(""), false)),
              std::unexpected(denied));
    // One item of another account refuses the whole list, and that happens before the valid item
    // ahead of it is sent.
    EXPECT_EQ(run(move_or_copy_items(*provider_, {ref("AAMkAGI1-msg-1"), other},
                                     ref("folder-projects"), false)),
              std::unexpected(denied));
    auto none = run(move_or_copy_items(*provider_, {}, ref("folder-projects"), false));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // There has been no reset since SetUp, so this covers both refusals above as well as the empty
    // list: none of them reached the server.
    EXPECT_TRUE(requests().empty());

    auto copied =
        run(move_or_copy_items(*provider_, {ref("AAMkAGI1-msg-2")}, ref("folder-projects"), true));
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    ASSERT_EQ(copied->size(), 1u);
    EXPECT_TRUE(copied->front().remote_rev.has_value());
    expect_request(0, "copy-item.xml");

    // The second of three is gone: the first stays moved, only the error comes back.
    reset();
    auto moved = run(move_or_copy_items(
        *provider_, {ref("AAMkAGI1-msg-1"), ref("AAMkAGI1-gone"), ref("AAMkAGI1-msg-2")},
        ref("folder-projects"), false));
    EXPECT_EQ(moved, std::unexpected(ProviderError::not_found()));
    // Two requests for three items: the work stops at the first failure, and the third item is
    // never asked for.
    EXPECT_EQ(operations(), (std::vector<std::string>{"MoveItem", "MoveItem"}));
    auto session = this->session(*provider_);
    // The old id no longer resolves, which shows that the first move was kept and not rolled back.
    EXPECT_EQ(run(provider::get_item(session, "AAMkAGI1-msg-1", false)),
              std::unexpected(ProviderError::not_found()));
}

TEST_F(EwsMailTest, MessageItemsOfOtherClassesReadWithTheirOwnProperties) {
    auto session = this->session(*provider_);
    // Adds an item that exists but refuses the requested fields, for the error case further down.
    server_->mutate(runtime_, R"([{"op": "create", "item": {"id": "refusing", "folder":
        "folder-inbox", "kind": "Message", "refuse_fields": true,
        "fields": [["DateTimeReceived", "2025-05-01T00:00:00Z"]]}}])");
    // Answers keep the order of the ids asked for. The calendar item cannot be read with the
    // message fields and takes a second request, while an unknown id leaves an empty entry in its
    // place.
    auto entries =
        run(get_message_items(session, {"AAMkAGI1-msg-1", "AAMkAGI1-cal-1", "AAMkAGI1-gone"}));
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0]->name, "Message");
    ASSERT_TRUE((*entries)[1].has_value());
    EXPECT_EQ((*entries)[1]->name, "CalendarItem");
    // The received date has to be there for other classes too, because reading a message's state
    // fails without it.
    EXPECT_NE(xml::find_child(*(*entries)[1], "DateTimeReceived"), nullptr);
    EXPECT_FALSE((*entries)[2].has_value());
    expect_request(0, "get-message-items.xml");
    expect_request(1, "get-item-own-properties.xml");

    // A field refusal on an item that exists fails the whole call. Only an item that is gone
    // becomes an empty entry.
    EXPECT_EQ(run(get_message_items(session, {"refusing"})),
              std::unexpected(ProviderError::protocol(
                  "EWS rejected the operation: ErrorInvalidPropertyRequest")));
    // Gone between the two reads: an empty entry at its place.
    script({"get-item-invalid-property.xml"});
    // The script covers only the first request. The second reaches the server's own mailbox, where
    // this id does not exist.
    auto gone = run(get_message_items(session, {"AAMkAGI1-vanished"}));
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_FALSE(gone->front().has_value());
}

TEST_F(EwsMailTest, FolderSynchronisation) {
    using Delta = ProviderResult<MessageDelta>;
    // No checkpoint starts from the beginning. A cutoff, when given, limits the messages by
    // received date.
    auto sync = [&](std::optional<std::string> checkpoint,
                    std::optional<contracts::model::Timestamp> cutoff = std::nullopt) -> Delta {
        return run(
            sync_folder_messages(*provider_, ref("folder-inbox"), std::move(checkpoint), cutoff));
    };
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->envelopes.size(), 2u);
    const auto& quarterly = first->envelopes[0];
    EXPECT_EQ(quarterly.subject, "Quarterly figures");
    EXPECT_EQ(quarterly.message_id, "q1@example.test");
    EXPECT_EQ(quarterly.thread_id, "conv-q");
    EXPECT_EQ(quarterly.importance, 2);
    EXPECT_TRUE(quarterly.flags.flagged && quarterly.flags.answered && !quarterly.flags.seen);
    // The empty category survives here too, and the set puts it first.
    EXPECT_EQ(quarterly.keywords, (std::set<std::string>{"", "Finance"}));
    // Recipients are not in a change list; the GetItem read brings them.
    const std::vector<contracts::model::Address> to = {{"Bob", "bob@example.test"}};
    EXPECT_EQ(quarterly.to, to);
    EXPECT_EQ(quarterly.cc,
              (std::vector<contracts::model::Address>{{std::nullopt, "carol@example.test"}}));
    EXPECT_TRUE(first->envelopes[1].flags.seen);
    EXPECT_TRUE(first->removals.empty());
    // Both messages are completed by a single GetItem after the change list, not by one request
    // each.
    EXPECT_EQ(operations(), (std::vector<std::string>{"SyncFolderItems", "GetItem"}));
    expect_request(0, "sync-message-shape.xml");

    // A calendar item in a mail folder, a deletion, a message at the cutoff second and one a
    // second before it.
    server_->mutate(runtime_, R"([
        {"op": "create", "item": {"id": "cal-in-inbox", "folder": "folder-inbox",
         "kind": "CalendarItem", "fields": [["Subject", "x"],
         ["DateTimeReceived", "2025-06-01T00:00:00Z"]]}},
        {"op": "delete", "id": "AAMkAGI1-msg-1"},
        {"op": "create", "item": {"id": "at-cutoff", "folder": "folder-inbox", "kind": "Message",
         "fields": [["DateTimeReceived", "2025-06-01T12:00:00Z"], ["Size", "5"],
                    ["IsRead", "false"]]}},
        {"op": "create", "item": {"id": "before-cutoff", "folder": "folder-inbox",
         "kind": "Message", "fields": [["DateTimeReceived", "2025-06-01T11:59:59Z"],
                                       ["Size", "5"], ["IsRead", "false"]]}}])");
    // The cutoff is inclusive: 12:00:00 is kept and 11:59:59 is not.
    const auto cutoff = contracts::json::parse_rfc3339("2025-06-01T12:00:00Z");
    auto next = sync(first->checkpoint, *cutoff);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_EQ(next->envelopes.size(), 1u);
    EXPECT_EQ(next->envelopes[0].remote.remote_id, "at-cutoff");
    // An item that is not mail is reported as a removal, listed after the real deletion. Its own
    // date is also before the cutoff, yet it is reported, whereas the message that is too old
    // appears in neither list.
    EXPECT_EQ(next->removals, (std::vector<std::string>{"AAMkAGI1-msg-1", "cal-in-inbox"}));
    EXPECT_NE(next->checkpoint, first->checkpoint);
}

TEST_F(EwsMailTest, FolderSynchronisationFallbacksAndBatches) {
    auto sync = [&](const std::string& folder) {
        return run(sync_folder_messages(*provider_, ref(folder), std::nullopt, std::nullopt));
    };
    // Either of the two property errors makes the synchronisation ask again with a different
    // request, and the result is as complete as without the refusal.
    for (const std::string refusal :
         {"sync-invalid-property.xml", "sync-invalid-property-for-operation.xml"}) {
        SCOPED_TRACE(refusal);
        script({refusal});
        auto fallback = sync("folder-inbox");
        ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
        EXPECT_EQ(fallback->envelopes.size(), 2u);
        EXPECT_EQ(operations(),
                  (std::vector<std::string>{"SyncFolderItems", "SyncFolderItems", "GetItem"}));
        // Position 0 is the refused request, so 1 is the repeated one.
        expect_request(1, "sync-first.xml");
    }
    script({"sync-access-denied.xml"});
    EXPECT_EQ(
        sync("folder-inbox"),
        std::unexpected(ProviderError::protocol("EWS rejected the operation: ErrorAccessDenied")));
    // Any retry would show up as a second operation: access denied is final and is not met with
    // the fallback.
    EXPECT_EQ(operations().size(), 1u);

    // 70 messages are read in batches of 32, 32 and 6.
    std::string creates = "[";
    // Counting from 100 gives ids of equal length, bulk-100 to bulk-169.
    for (int i = 0; i < 70; ++i)
        creates += std::string(i ? "," : "") + R"({"op": "create", "item": {"id": "bulk-)" +
                   std::to_string(100 + i) + R"(", "folder": "folder-projects", "kind": "Message",
                   "fields": [["DateTimeReceived", "2025-01-01T00:00:00Z"]]}})";
    server_->mutate(runtime_, creates + "]");
    auto bulk = sync("folder-projects");
    ASSERT_TRUE(bulk.has_value()) << bulk.error().message();
    EXPECT_EQ(bulk->envelopes.size(), 70u);
    std::vector<std::size_t> batches;
    for (const auto& r : requests())
        if (r.operation == "GetItem") {
            // The log's own index is needed here, because a position in the filtered list may
            // differ from it.
            const std::string sent = body(r.index);
            std::size_t n = 0;
            // The space after the name keeps the surrounding ItemIds element out of the count.
            for (auto at = sent.find("<t:ItemId "); at != std::string::npos;
                 at = sent.find("<t:ItemId ", at + 1))
                ++n;
            batches.push_back(n);
        }
    EXPECT_EQ(batches, (std::vector<std::size_t>{32, 32, 6}));

    // Deleted between the change request and its read.
    reset(
        R"({"auth": "basic", "script": [{}, {"mutate": [{"op": "delete", "id": "AAMkAGI1-msg-2"}]}]})");
    // The empty first script entry leaves the change request to the normal answer, which still
    // lists both messages. The second entry deletes one as its read arrives. The vanished message
    // turns into a removal and the other one is still delivered, so the race does not fail the
    // synchronisation.
    auto raced = sync("folder-inbox");
    ASSERT_TRUE(raced.has_value()) << raced.error().message();
    ASSERT_EQ(raced->envelopes.size(), 1u);
    EXPECT_EQ(raced->removals, std::vector<std::string>{"AAMkAGI1-msg-2"});
}

}  // namespace
}  // namespace quillmere::ews::mail
