/*
 * Runs EWS answers, read from files or built in place, through the two ways of reading them and
 * pins the error each gives. parse_soap_response builds a SoapElement tree that the lookups,
 * check_response_message and read_item_reference work on; scan_response_codes goes over the text
 * for one named message and hands out no tree. Both turn response codes into the same kinds of
 * ProviderError but word their protocol errors differently.
 */
#include <gtest/gtest.h>

#include "ews_fixture.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {
namespace {

using namespace std::chrono_literals;
using contracts::provider::AuthKind;
using testing::read_answer;

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

// from_server tells a delay that the answer itself named from the 30s used when it names none that
// can be read. The words are the server's own text, absent when it sent nothing usable.
ProviderError throttled(std::chrono::milliseconds delay, bool from_server,
                        std::optional<std::string> words = std::nullopt) {
    contracts::provider::ThrottleDetail detail;
    detail.server_delay = from_server;
    detail.words = std::move(words);
    return ProviderError::throttled(delay, detail);
}

constexpr std::string_view kBusyWords =
    "The server cannot service this request right now. Try again later.";

// Each answer file through the tree reader and through the streamed scan (none: it succeeds).
TEST(SoapReader, AnswerFilesThroughBothReaders) {
    struct Case {
        std::string file;
        std::optional<ProviderError> tree;
        std::optional<ProviderError> scan;  // of GetItemResponseMessage
    };
    // The scan gives this one text for the broken documents below, where the tree reader names the
    // cause.
    const auto scan_error = protocol("Invalid EWS XML response");
    // A SOAP fault is an error of parse_soap_response itself, so the faults here never arrive as a
    // tree. The scan finds no GetItemResponseMessage in them and reports a missing response,
    // whatever the fault said. Refusals inside a response message go the other way:
    // get-item-not-found.xml parses as a tree, since check_response_message judges the code later,
    // but fails the scan at once.
    const Case cases[] = {
        {"get-item-ok.xml", std::nullopt, std::nullopt},
        {"doctype-plain.xml", protocol("EWS DTD is forbidden"), scan_error},
        {"doctype-subset.xml", protocol("EWS DTD is forbidden"), scan_error},
        {"external-entity.xml", protocol("EWS DTD is forbidden"), scan_error},
        {"entity-bomb.xml", protocol("EWS DTD is forbidden"), scan_error},
        {"unknown-entity.xml", protocol("Invalid EWS entity"), scan_error},
        {"nul-reference-text.xml", protocol("Invalid EWS entity"), scan_error},
        {"control-reference-text.xml", protocol("Invalid EWS entity"), scan_error},
        {"fffe-reference-text.xml", protocol("Invalid EWS entity"), scan_error},
        {"nul-reference-attribute.xml", protocol("Invalid EWS attribute value"), scan_error},
        {"control-reference-attribute.xml", protocol("Invalid EWS attribute value"), scan_error},
        {"duplicate-attribute.xml", protocol("Invalid EWS attribute"), scan_error},
        {"invalid-utf8.xml", protocol("Malformed EWS XML"), scan_error},
        {"mismatched-end-tag.xml", protocol("Malformed EWS XML"), scan_error},
        {"unbound-prefix.xml", protocol("Unbound EWS XML namespace"), scan_error},
        {"truncated.xml", protocol("Incomplete EWS XML"), scan_error},
        {"two-roots.xml", protocol("Incomplete EWS XML"), scan_error},
        {"empty.xml", protocol("Incomplete EWS XML"), scan_error},
        // The scan looks at local names only, so a SOAP 1.2 answer still says NoError there.
        {"soap12.xml", protocol("Expected EWS SOAP envelope"), std::nullopt},
        {"fault-server-busy.xml", throttled(5s, true, std::string(kBusyWords)),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-server-busy-50.xml", throttled(100ms, true, "busy"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-server-busy-no-value.xml", throttled(30s, false, "busy"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-schema-validation.xml",
         protocol("EWS rejected the operation: ErrorSchemaValidation"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-client.xml", protocol("Exchange returned a SOAP fault without a response code"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-no-error.xml", protocol("Exchange returned a SOAP fault without a response code"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"fault-access-denied.xml", protocol("EWS rejected the operation: ErrorAccessDenied"),
         protocol("EWS GetItemResponseMessage failed: missing response")},
        {"get-item-two-messages.xml", std::nullopt,
         protocol("EWS GetItemResponseMessage failed: more than one response")},
        {"get-item-not-found.xml", std::nullopt, ProviderError::not_found()},
        // Throttling of a write is the server's back-off too, also when streamed.
        {"get-item-busy.xml", std::nullopt, throttled(2500ms, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string body = read_answer(c.file);
        auto tree = parse_soap_response(body);
        if (c.tree) {
            // Calling error() on a result that holds a value is undefined behaviour, so this has
            // to be an ASSERT. It also ends the whole test, leaving the later files unchecked.
            ASSERT_FALSE(tree.has_value());
            EXPECT_EQ(tree.error(), *c.tree) << tree.error().message();
        } else {
            ASSERT_TRUE(tree.has_value()) << tree.error().message();
            EXPECT_EQ(tree->name, "Envelope");
        }
        auto scanned = scan_response_codes(body, "GetItemResponseMessage");
        if (c.scan) {
            ASSERT_FALSE(scanned.has_value());
            EXPECT_EQ(scanned.error(), *c.scan) << scanned.error().message();
        } else {
            EXPECT_TRUE(scanned.has_value()) << scanned.error().message();
        }
    }
}

TEST(SoapReader, TreeOfAnAnswer) {
    auto root = parse_soap_response(read_answer("get-item-ok.xml"));
    ASSERT_TRUE(root.has_value());
    // These point into root, so they are valid only while root lives and its children stay
    // unchanged.
    std::vector<const SoapElement*> subjects;
    collect_elements(*root, "Subject", subjects);
    ASSERT_EQ(subjects.size(), 1u);
    // In the expected text below, the literal is split after \xA0 because a hex escape runs on as
    // long as hex digits follow and would swallow the f of figures.
    EXPECT_EQ(subjects[0]->namespace_name, kTypesNamespace);
    // References resolved, the reference to 160 included; nothing trimmed.
    EXPECT_EQ(subjects[0]->text,
              "Quarterly & annual \xC2\xA0"
              "figures");
    auto body = require_child(*root, "Body");
    ASSERT_TRUE(body.has_value());
    // body holds a pointer, hence the double dereference. A missing child is an error that names
    // it here, where find_child gives null.
    EXPECT_EQ(require_child(**body, "Nothing"),
              std::unexpected(protocol("EWS response lacks Nothing")));
    // Namespace declarations stay in the attribute list as ordinary entries, prefix included.
    ASSERT_EQ(root->attributes.size(), 1u);
    EXPECT_EQ(root->attributes[0].first, "xmlns:s");

    // Unprefixed without a default namespace: read, but invisible to the lookups.
    auto plain = parse_soap_response(
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><Items>"
        "a\r\nb\rc</Items></s:Body></s:Envelope>");
    ASSERT_TRUE(plain.has_value());
    const auto* plain_body = find_child(*plain, "Body");
    ASSERT_NE(plain_body, nullptr);
    ASSERT_EQ(plain_body->children.size(), 1u);
    EXPECT_EQ(plain_body->children[0].namespace_name, "");
    // Line ends are normalised as XML asks: CR LF becomes one line feed and so does a lone CR, so
    // the six bytes written above read as five.
    EXPECT_EQ(plain_body->children[0].text, "a\nb\nc");
    EXPECT_EQ(find_child(*plain_body, "Items"), nullptr);
}

// The envelope counts as level 1, so the loop starts at 1 and adds depth - 1 elements: a depth of
// 3 gives the envelope around two a elements, one inside the other.
std::string nested_envelope(std::size_t depth) {
    std::string open = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    std::string close = "</s:Envelope>";
    for (std::size_t i = 1; i < depth; ++i) {
        open += "<a>";
        close.insert(0, "</a>");
    }
    return open + close;
}

// The envelope counts here too, so elements is the total: 500,000 means the root and 499,999 empty
// siblings. Each sibling takes 4 bytes, and the reserve keeps about 2 MB from being regrown step
// by step.
std::string wide_envelope(std::size_t elements) {
    std::string out = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
    out.reserve(out.size() + elements * 4 + 20);
    for (std::size_t i = 1; i < elements; ++i)
        out += "<a/>";
    return out + "</s:Envelope>";
}

TEST(SoapReader, DepthAndElementBounds) {
    // Both limits are inclusive and count the envelope: 64 levels and 500,000 elements pass, one
    // more of either fails. The wide document stays at depth 2 and the deep one at 65 elements, so
    // each case can break only its own limit.
    const auto limits = protocol("EWS XML exceeds limits");
    EXPECT_TRUE(parse_soap_response(nested_envelope(64)).has_value());
    EXPECT_EQ(parse_soap_response(nested_envelope(65)), std::unexpected(limits));
    EXPECT_TRUE(parse_soap_response(wide_envelope(500'000)).has_value());
    EXPECT_EQ(parse_soap_response(wide_envelope(500'001)), std::unexpected(limits));
}

TEST(SoapReader, OneResponseMessage) {
    struct Case {
        std::string file;
        std::string operation;
        std::optional<ProviderError> error;
    };
    // Finding none of the asked message and finding two give the same error: get-item-ok.xml asked
    // for FindItem fails like get-item-two-messages.xml asked for GetItem. With exactly one, its
    // code decides. The fault keeps the throttled error that the tree reader gives it.
    const Case cases[] = {
        {"get-item-ok.xml", "GetItem", std::nullopt},
        {"get-item-two-messages.xml", "GetItem", protocol("Expected one EWS GetItem response")},
        {"get-item-ok.xml", "FindItem", protocol("Expected one EWS FindItem response")},
        {"get-item-not-found.xml", "GetItem", ProviderError::not_found()},
        {"get-item-blank-code.xml", "GetItem",
         protocol("EWS rejected the operation: invalid response code")},
        {"get-item-busy.xml", "GetItem", throttled(2500ms, true)},
        {"resolve-names-warning.xml", "ResolveNames", std::nullopt},
        {"resolve-names-error.xml", "ResolveNames",
         protocol("EWS rejected the operation: ErrorNameResolutionMultipleResults")},
        {"fault-server-busy.xml", "GetItem", throttled(5s, true, std::string(kBusyWords))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.operation);
        // The operation goes in without the ResponseMessage suffix; scan_response_codes wants the
        // full element name instead.
        auto message = check_response_message(read_answer(c.file), c.operation);
        if (c.error) {
            ASSERT_FALSE(message.has_value());
            EXPECT_EQ(message.error(), *c.error) << message.error().message();
        } else {
            ASSERT_TRUE(message.has_value()) << message.error().message();
            EXPECT_EQ(message->name, c.operation + "ResponseMessage");
        }
    }
}

TEST(SoapReader, StreamedWriteAnswers) {
    struct Case {
        std::string file;
        std::optional<ProviderError> error;
    };
    const Case cases[] = {
        {"update-folder-ok.xml", std::nullopt},
        // Two answers to one write: never reported as the NoError each of them says.
        {"update-folder-two.xml",
         protocol("EWS UpdateFolderResponseMessage failed: more than one response")},
        {"update-folder-conflict.xml", ProviderError::conflict()},
        {"get-item-ok.xml", protocol("EWS UpdateFolderResponseMessage failed: missing response")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto outcome = scan_response_codes(read_answer(c.file), "UpdateFolderResponseMessage");
        if (c.error)
            EXPECT_EQ(outcome, std::unexpected(*c.error));
        else
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    }
}

// Codes as servers may send them: only a code that could be one is quoted, and the first
// message that does not say NoError decides.
TEST(SoapReader, StreamedCodesAreCheckedBeforeTheyAreQuoted) {
    // The prefix is bound to urn:m and not to the Exchange namespace. The scan compares local
    // names only, so these answers are still read.
    auto answer = [](std::string messages) {
        return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "xmlns:m=\"urn:m\"><s:Body>" +
               messages + "</s:Body></s:Envelope>";
    };
    // The code goes in unescaped, which lets a case pass a character reference that the scan has
    // to resolve.
    auto message = [](std::string code) {
        return "<m:UpdateFolderResponseMessage><m:ResponseCode>" + code +
               "</m:ResponseCode></m:UpdateFolderResponseMessage>";
    };
    const auto failed = [](std::string_view said) {
        return std::unexpected(
            protocol("EWS UpdateFolderResponseMessage failed: " + std::string(said)));
    };
    struct Case {
        const char* what;
        std::string body;
        ProviderResult<void> expected;
    };
    // Error plus 91 letters is 96 bytes, the longest code that is quoted; 92 letters make 97 and
    // give invalid response code. Two pieces are not joined: No and Error would add up to NoError
    // and pass as success, so the first piece is judged alone. A refusal is reported ahead of the
    // count, so ErrorItemNotFound followed by NoError is not_found and not more than one response.
    const Case cases[] = {
        {"a code of 96 bytes", answer(message("Error" + std::string(91, 'x'))),
         failed("Error" + std::string(91, 'x'))},
        {"a code of 97 bytes", answer(message("Error" + std::string(92, 'x'))),
         failed("invalid response code")},
        {"a long code", answer(message(std::string(1'000'000, 'E'))),
         failed("invalid response code")},
        {"a line break", answer(message("ErrorX\n2026-01-01 forged line")),
         failed("invalid response code")},
        {"a blank", answer(message("Error Quota")), failed("invalid response code")},
        {"a referenced control character", answer(message("Error&#x7F;[2J")),
         failed("invalid response code")},
        {"the first of two codes", answer(message("ErrorItemNotFound") + message("NoError")),
         std::unexpected(ProviderError::not_found())},
        {"NoError, then a refusal", answer(message("NoError") + message("ErrorAccessDenied")),
         failed("ErrorAccessDenied")},
        {"NoError, then a message without a code",
         answer(message("NoError") + "<m:UpdateFolderResponseMessage/>"),
         failed("missing response")},
        {"NoError, then a conflict",
         answer(message("NoError") + message("ErrorIrresolvableConflict")),
         std::unexpected(ProviderError::conflict())},
        {"no code in the first message",
         answer("<m:UpdateFolderResponseMessage/>" + message("NoError")),
         failed("missing response")},
        {"a code in two pieces",
         answer("<m:UpdateFolderResponseMessage><m:ResponseCode>No</m:ResponseCode>"
                "<m:ResponseCode>Error</m:ResponseCode></m:UpdateFolderResponseMessage>"),
         failed("No")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = scan_response_codes(c.body, "UpdateFolderResponseMessage");
        EXPECT_EQ(outcome, c.expected);
        // The fixed words and the message name take 40 bytes and a quoted code at most 96, so such
        // an error stays within 136 bytes. The bound would catch the million-byte code being
        // copied into the text.
        if (!outcome) {
            EXPECT_LE(outcome.error().message().size(), 200u);
        }
    }
}

TEST(SoapReader, ItemReferences) {
    const auto account = *contracts::identity::LocalId::parse("3");
    struct Case {
        std::string file;
        ProviderResult<contracts::identity::RemoteRef> expected;
    };
    // An empty change key becomes nullopt, but an empty id is refused, since a reference without
    // an id points at nothing. Two items are refused rather than the first one taken.
    const Case cases[] = {
        {"get-item-ok.xml",
         contracts::identity::RemoteRef{account, "AAMkAGI1-msg-1", "CQAAABYA-1"}},
        {"get-item-empty-changekey.xml",
         contracts::identity::RemoteRef{account, "AAMk-3", std::nullopt}},
        {"get-item-two-items.xml", std::unexpected(protocol("Expected one EWS response item"))},
        {"get-item-empty-id.xml", std::unexpected(protocol("Expected one EWS item reference"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto message = check_response_message(read_answer(c.file), "GetItem");
        // The refused files pass this check as well, so their error comes from read_item_reference
        // and not from the response code.
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(read_item_reference(account, *message), c.expected);
    }
    // Without children there is no ItemId at all, which is worded differently from an ItemId whose
    // id is empty.
    SoapElement bare;
    EXPECT_EQ(read_item_reference(account, bare),
              std::unexpected(protocol("EWS response lacks ItemId")));
}

// Builds a node without parsing, so cases can hold text that XML does not allow, such as the byte
// 07. Children are added by the caller.
SoapElement element(std::string_view ns, std::string name, std::string text = {},
                    quillmere::xml::Attributes attributes = {}) {
    SoapElement e;
    e.namespace_name = std::string(ns);
    e.name = std::move(name);
    e.text = std::move(text);
    e.attributes = std::move(attributes);
    return e;
}

TEST(SoapReader, ResponseCodes) {
    // ResponseCode is pushed first, which the trace in the loop below relies on. The back-off goes
    // into a Value named BackOffMilliseconds under MessageXml and is left out when none is given,
    // so that the default delay can be tested.
    auto message = [](std::string code, std::optional<std::string> back_off = std::nullopt) {
        SoapElement m = element(kMessagesNamespace, "GetItemResponseMessage");
        m.children.push_back(element(kMessagesNamespace, "ResponseCode", std::move(code)));
        if (back_off) {
            SoapElement xml = element(kMessagesNamespace, "MessageXml");
            xml.children.push_back(
                element(kTypesNamespace, "Value", *back_off, {{"Name", "BackOffMilliseconds"}}));
            m.children.push_back(std::move(xml));
        }
        return m;
    };
    auto said = [&](std::string code, std::string text) {
        SoapElement m = message(std::move(code), "5000");
        m.children.push_back(element(kMessagesNamespace, "MessageText", std::move(text)));
        return m;
    };
    struct Case {
        SoapElement element;
        ProviderResult<void> expected;
    };
    // Delays: +50 is read as 50 and raised to the floor of 100ms; -5 and a number beyond 64 bits
    // are not used, so the delay is 30s and not marked as the server's. Text: blanks, line breaks
    // and control characters in a row shrink to one space and the ends are trimmed, so a control
    // character and a blank leave no words at all. Codes: NoError is matched with case, an
    // underscore is not accepted, and 96 bytes is the longest code quoted.
    const Case cases[] = {
        {message("NoError"), {}},
        {said("ErrorServerBusy", "  Too busy,\n\x07 wait.  "),
         std::unexpected(throttled(5s, true, "Too busy, wait."))},
        {said("ErrorServerBusy", "\x07 "), std::unexpected(throttled(5s, true))},
        {message("ErrorServerBusy", "5000"), std::unexpected(throttled(5s, true))},
        {message("ErrorServerBusy", "+50"), std::unexpected(throttled(100ms, true))},
        {message("ErrorServerBusy"), std::unexpected(throttled(30s, false))},
        {message("ErrorServerBusy", "-5"), std::unexpected(throttled(30s, false))},
        {message("ErrorServerBusy", "99999999999999999999"),
         std::unexpected(throttled(30s, false))},
        {message("ErrorExceededConnectionCount", "1500"), std::unexpected(throttled(1500ms, true))},
        {message("ErrorInternalServerTransientError"), std::unexpected(throttled(30s, false))},
        {message("ErrorItemNotFound"), std::unexpected(ProviderError::not_found())},
        {message("ErrorFolderNotFound"), std::unexpected(ProviderError::not_found())},
        // One refused item or folder: not the account's sign-in.
        {message("ErrorAccessDenied"),
         std::unexpected(protocol("EWS rejected the operation: ErrorAccessDenied"))},
        {message("ErrorNonExistentMailbox"),
         std::unexpected(ProviderError::auth(AuthKind::PermissionDenied))},
        {message("ErrorInvalidChangeKey"), std::unexpected(ProviderError::conflict())},
        {message("ErrorIrresolvableConflict"), std::unexpected(ProviderError::conflict())},
        {message("ErrorInvalidSyncStateData"), std::unexpected(ProviderError::conflict())},
        {message("ErrorChangeKeyRequiredForWriteOperations"),
         std::unexpected(ProviderError::conflict())},
        {message(""),
         std::unexpected(protocol("EWS rejected the operation: missing response code"))},
        {element(kMessagesNamespace, "GetItemResponseMessage"),
         std::unexpected(protocol("EWS rejected the operation: missing response code"))},
        {message("noerror"), std::unexpected(protocol("EWS rejected the operation: noerror"))},
        {message("Error_X"),
         std::unexpected(protocol("EWS rejected the operation: invalid response code"))},
        {message(std::string(97, 'E')),
         std::unexpected(protocol("EWS rejected the operation: invalid response code"))},
        {message(std::string(96, 'E')),
         std::unexpected(protocol("EWS rejected the operation: " + std::string(96, 'E')))},
    };
    for (const auto& c : cases) {
        // One case has no children at all, and children[0] would read past the end there.
        SCOPED_TRACE(c.element.children.empty() ? "" : c.element.children[0].text);
        EXPECT_EQ(map_response_code(c.element), c.expected);
    }
}

// The walk copies matching elements from the errors, messages and types namespaces into out, in
// document order, and gives each copy the types namespace. The fault and its detail are walked
// through but not copied themselves.
TEST(SoapReader, ResponseNamespacesMovesCodesIntoTheTypesNamespace) {
    SoapElement fault = element(kSoapNamespace, "Fault");
    SoapElement detail = element("", "detail");
    detail.children.push_back(element(kErrorsNamespace, "ResponseCode", "ErrorServerBusy"));
    // This one is from a foreign namespace, so it is skipped; otherwise out would hold four
    // entries.
    detail.children.push_back(element("urn:other", "Value", "1"));
    SoapElement value = element(kTypesNamespace, "Value", "7", {{"Name", "BackOffMilliseconds"}});
    // A match inside a match shows up twice: in its parent's copy, where it keeps its own
    // namespace, and as an entry of its own in the types namespace.
    value.children.push_back(element(kMessagesNamespace, "Value", "inner"));
    detail.children.push_back(std::move(value));
    fault.children.push_back(std::move(detail));
    std::vector<SoapElement> out;
    response_namespaces(fault, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "ResponseCode");
    EXPECT_EQ(out[0].namespace_name, kTypesNamespace);
    EXPECT_EQ(out[1].text, "7");
    // The copy keeps its subtree, and the walk goes on below it.
    EXPECT_EQ(out[1].children.size(), 1u);
    EXPECT_EQ(out[1].children[0].namespace_name, kMessagesNamespace);
    EXPECT_EQ(out[2].text, "inner");
    EXPECT_EQ(out[2].namespace_name, kTypesNamespace);
}

TEST(SoapReader, AttributesOfAStreamedStartTag) {
    // Names are compared without their prefix and the first match in order wins, so t:Id hides the
    // later Id. Declarations are not set apart: xmlns:t answers to t.
    const quillmere::xml::Attributes attributes = {
        {"xmlns:t", "urn:t"}, {"t:Id", "first"}, {"Id", "second"}, {"ChangeKey", "ck"}};
    quillmere::xml::StartElement tag;
    tag.attributes = attributes;
    EXPECT_EQ(attribute_value(tag, "Id"), "first");
    EXPECT_EQ(attribute_value(tag, "ChangeKey"), "ck");
    EXPECT_EQ(attribute_value(tag, "t"), "urn:t");
    EXPECT_EQ(attribute_value(tag, "Name"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::ews::xml
