/*
 * Turns EWS answers into either usable data or a ProviderError, in two ways. parse_soap_response
 * and check_response_message build the whole tree, convert a SOAP fault into an error and hand
 * back the message. scan_response_codes and back_off_answer stream the body through a handler and
 * keep only codes and back-off text. Both ways meet in is_throttling_code and throttled, so a busy
 * server gives the same kind of error with the same delay limits.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {

namespace {

using contracts::provider::AuthKind;
namespace qx = quillmere::xml;

constexpr std::string_view kFaultWithoutCode =
    "Exchange returned a SOAP fault without a response code";

std::unexpected<ProviderError> failure(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// Maps reader errors to fixed texts, so nothing from the document itself reaches the message.
// Kinds without a case of their own read as malformed XML.
std::string_view reader_text(const qx::Error& error) {
    switch (error.kind) {
        case qx::ErrorKind::Declaration:
            return "EWS DTD is forbidden";
        case qx::ErrorKind::Incomplete:
        case qx::ErrorKind::Document:
            return "Incomplete EWS XML";
        case qx::ErrorKind::Entity:
            return "Invalid EWS entity";
        case qx::ErrorKind::Attribute:
            return error.in_value ? "Invalid EWS attribute value" : "Invalid EWS attribute";
        case qx::ErrorKind::Namespace:
            return "Unbound EWS XML namespace";
        case qx::ErrorKind::Limits:
            return "EWS XML exceeds limits";
        default:
            return "Malformed EWS XML";
    }
}

// The longest response code quoted in an error.
constexpr std::size_t kMaxCodeBytes = 96;

// Empty text passes, so callers test for emptiness or a minimum length themselves. The ranges are
// spelled out to admit ASCII only, whatever the locale.
bool is_code_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> read_milliseconds(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // Catches both empty input and a lone "+", which would otherwise read as zero.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes,
        // while 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_throttling_code(std::string_view code) {
    return code == "ErrorServerBusy" || code == "ErrorExceededConnectionCount" ||
           code == "ErrorInternalServerTransientError";
}

// `back_off` is the text of the first BackOffMilliseconds value, when there is one; `words` what
// the message said.
ProviderError throttled(const std::optional<std::string_view>& back_off,
                        std::optional<std::string> words = std::nullopt) {
    const std::optional<std::uint64_t> given =
        back_off ? read_milliseconds(*back_off) : std::nullopt;
    // An absent or unreadable value becomes 30 seconds, and the result is held between 100 ms and
    // 4,294,967,295 seconds: "5" waits 100 ms, "abc" waits 30,000 ms. The upper bound also keeps
    // the cast to a signed 64-bit count from overflowing.
    const std::uint64_t ms =
        std::clamp<std::uint64_t>(given.value_or(30'000), 100, 4'294'967'295'000);
    contracts::provider::ThrottleDetail detail;
    // True only when the text was read as a number. A present but unreadable value counts as no
    // server delay, while a clamped one still counts as the server's.
    detail.server_delay = given.has_value();
    detail.words = std::move(words);
    return ProviderError::throttled(std::chrono::milliseconds(static_cast<std::int64_t>(ms)),
                                    detail);
}

// Gathers the arguments for the overload above from a tree: the words from a direct MessageText
// child, the delay from a Value at any depth. When shown_text yields nothing, words stays unset
// rather than empty.
ProviderError throttled(const SoapElement& element) {
    std::optional<std::string> words;
    if (const auto* said = find_child(element, "MessageText")) {
        if (auto shown = contracts::support::shown_text(said->text, 200); !shown.empty())
            words = std::move(shown);
    }
    std::vector<const SoapElement*> values;
    collect_elements(element, "Value", values);
    for (const auto* value : values) {
        const auto name =
            std::find_if(value->attributes.begin(), value->attributes.end(),
                         [](const auto& attribute) { return attribute.first == "Name"; });
        // The first Value with this name decides, even when its text is not a number; later ones
        // are not tried.
        if (name != value->attributes.end() && name->second == "BackOffMilliseconds")
            return throttled(std::optional<std::string_view>(value->text), std::move(words));
    }
    return throttled(std::optional<std::string_view>(), std::move(words));
}

// The fault of a parsed envelope as the error it stands for.
ProviderError fault_error(const SoapElement& fault) {
    // The fault is reshaped into a stand-alone response message, so that map_response_code can
    // classify it by the same rules as an ordinary answer. Codes and values come from any depth of
    // the fault, the words from its direct children.
    SoapElement container;
    response_namespaces(fault, container.children);
    // The fault's words stand as a response message's MessageText.
    for (const auto& child : fault.children) {
        // Fault children may be written without a namespace, which find_child would not match,
        // hence the loop by hand here and for faultcode below.
        if (child.name == "faultstring" &&
            (child.namespace_name == kSoapNamespace || child.namespace_name.empty())) {
            SoapElement said;
            said.namespace_name = std::string(kTypesNamespace);
            said.name = "MessageText";
            said.text = child.text;
            container.children.push_back(std::move(said));
            break;
        }
    }
    // A ResponseCode found inside the fault takes precedence; faultcode is consulted only without
    // one.
    if (find_child(container, "ResponseCode") == nullptr) {
        for (const auto& child : fault.children) {
            if (child.name != "faultcode" ||
                (child.namespace_name != kSoapNamespace && !child.namespace_name.empty()))
                continue;
            const auto colon = child.text.rfind(':');
            const std::string_view code = colon == std::string::npos
                                              ? std::string_view(child.text)
                                              : std::string_view(child.text).substr(colon + 1);
            // Drops the prefix and accepts only what looks like an EWS code: "a:ErrorServerBusy"
            // yields ErrorServerBusy and ends as throttling, while "s:Client" yields Client, adds
            // nothing and ends as a fault without a code.
            if (code.size() >= 5 && code.size() <= 96 && code.starts_with("Error") &&
                is_code_text(code)) {
                SoapElement added;
                added.namespace_name = std::string(kTypesNamespace);
                added.name = "ResponseCode";
                added.text = std::string(code);
                container.children.push_back(std::move(added));
            }
            break;
        }
    }
    if (find_child(container, "ResponseCode") == nullptr)
        return ProviderError::protocol(kFaultWithoutCode);
    auto mapped = map_response_code(container);
    // The code said NoError. A fault is still a failure, so it must not come out as success, and
    // there is no error to move from.
    if (mapped)
        return ProviderError::protocol(kFaultWithoutCode);
    return std::move(mapped.error());
}

// The streamed outcome of write answers: local names only, the code of the first message that
// does not say NoError, and the first back-off a throttled message gives.
struct CodeScanner : qx::EventHandler {
    // One byte more than a code may have is enough to refuse it.
    static constexpr std::size_t kKept = kMaxCodeBytes + 1;

    // A view, so the caller's string has to outlive the walk.
    std::string_view response_element;
    std::size_t responses = 0;
    bool inside = false;
    bool capturing = false;
    // The current message's first ResponseCode was read.
    bool captured = false;
    // Reset at each message start. If a message has no ResponseCode it stays empty, which differs
    // from NoError and so counts as a failure.
    std::string current;
    // A message did not say NoError; `code` holds what it said.
    bool failing = false;
    std::string code;
    bool in_back_off = false;
    std::optional<std::string> back_off;

    bool start(const qx::StartElement& element) override {
        if (element.name == response_element) {
            ++responses;
            inside = true;
            captured = false;
            current.clear();
        } else if (inside && element.name == "ResponseCode") {
            // Later ResponseCode elements in the same message are ignored, so they cannot replace
            // or extend the first.
            capturing = !captured;
        } else if (inside && !back_off && element.name == "Value" &&
                   attribute_value(element, "Name") == "BackOffMilliseconds") {
            in_back_off = true;
            // Engaging the optional, even with empty text, is what keeps a later Value from being
            // taken.
            back_off.emplace();
        }
        return true;
    }
    // Text is appended, so a value delivered in several pieces is joined. The code stops growing
    // at 97 bytes: with 90 held, at most 7 more are taken, and 97 is already over the limit that
    // scan_response_codes checks.
    bool text(std::string_view text) override {
        if (capturing)
            current.append(text.substr(0, kKept - std::min(kKept, current.size())));
        if (in_back_off)
            *back_off += text;
        return true;
    }
    bool end(const qx::EndElement& element) override {
        if (element.name == "ResponseCode") {
            captured = captured || capturing;
            capturing = false;
        } else if (element.name == response_element) {
            inside = false;
            // The first failure is kept. For messages saying NoError, ErrorItemNotFound and
            // ErrorServerBusy in turn, the result is ErrorItemNotFound.
            if (!failing && current != "NoError") {
                failing = true;
                code = std::move(current);
            }
        } else if (element.name == "Value")
            in_back_off = false;
        return true;
    }
};

}  // namespace

ProviderResult<SoapElement> parse_soap_response(std::string_view body) {
    const qx::Limits limits{kMaxElements, kMaxDepth};
    auto root = qx::parse_tree(body, limits);
    if (!root)
        return failure(reader_text(root.error()));
    // The namespace is checked as well as the name, so an Envelope of another SOAP version is
    // refused.
    if (root->name != "Envelope" || root->namespace_name != kSoapNamespace)
        return failure("Expected EWS SOAP envelope");
    // A Fault counts only as a direct child of Body. It is handled here, so callers of this
    // function receive faults as errors and never as a tree.
    if (const auto* soap_body = find_child(*root, "Body"))
        if (const auto* fault = find_child(*soap_body, "Fault"))
            return std::unexpected(fault_error(*fault));
    return std::move(*root);
}

ProviderResult<SoapElement> check_response_message(std::string_view body,
                                                   std::string_view operation) {
    auto root = parse_soap_response(body);
    if (!root)
        return std::unexpected(std::move(root.error()));
    // For the operation "GetFolder" this looks for "GetFolderResponseMessage" at any depth. None
    // and several are both refused, since the caller gets a single message back.
    const std::string name = std::string(operation) + "ResponseMessage";
    std::vector<const SoapElement*> messages;
    collect_elements(*root, name, messages);
    if (messages.size() != 1)
        return failure("Expected one EWS " + std::string(operation) + " response");
    const SoapElement& message = *messages.front();
    bool accepted = false;
    // An ambiguous name is a usable answer for ResolveNames. Both the Warning class and this exact
    // code are needed; otherwise the code goes through map_response_code, which would turn it into
    // a failure.
    if (operation == "ResolveNames") {
        const auto cls =
            std::find_if(message.attributes.begin(), message.attributes.end(),
                         [](const auto& attribute) { return attribute.first == "ResponseClass"; });
        const auto* code = find_child(message, "ResponseCode");
        accepted = cls != message.attributes.end() && cls->second == "Warning" && code != nullptr &&
                   code->text == "ErrorNameResolutionMultipleResults";
    }
    if (!accepted)
        if (auto mapped = map_response_code(message); !mapped)
            return std::unexpected(std::move(mapped.error()));
    // The reference points into root, which ends with this function, so the result has to be a
    // copy.
    return message;
}

// Success means exactly NoError. Known codes become typed errors that callers can act on, and
// everything else becomes a protocol failure that quotes the code.
ProviderResult<void> map_response_code(const SoapElement& element) {
    const auto* child = find_child(element, "ResponseCode");
    const std::string_view code = child != nullptr ? std::string_view(child->text) : "";
    if (code == "NoError")
        return {};
    // Passes the whole element rather than the code, because the delay and the words are read from
    // its other children.
    if (is_throttling_code(code))
        return std::unexpected(throttled(element));
    if (code == "ErrorItemNotFound" || code == "ErrorFolderNotFound")
        return std::unexpected(ProviderError::not_found());
    // A missing mailbox is account-wide; ErrorAccessDenied refuses this one request (an item,
    // a folder) and falls through to a failure that names it: signing in cannot change it.
    if (code == "ErrorNonExistentMailbox")
        return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    if (code == "ErrorInvalidChangeKey" || code == "ErrorIrresolvableConflict" ||
        code == "ErrorInvalidSyncStateData" || code == "ErrorChangeKeyRequiredForWriteOperations")
        return std::unexpected(ProviderError::conflict());
    constexpr std::string_view kRejected = "EWS rejected the operation: ";
    if (code.empty())
        return failure(std::string(kRejected) + "missing response code");
    // The code comes from the server, so it is quoted only when short and alphanumeric.
    if (code.size() > kMaxCodeBytes || !is_code_text(code))
        return failure(std::string(kRejected) + "invalid response code");
    return failure(std::string(kRejected) + std::string(code));
}

ProviderResult<void> scan_response_codes(std::string_view body, std::string_view response_element) {
    CodeScanner scanner;
    scanner.response_element = response_element;
    // Only the element count bounds the memory of the read; the walk itself does not recurse.
    const qx::Limits limits{kMaxElements, SIZE_MAX};
    if (!qx::walk(body, limits, scanner))
        return failure("Invalid EWS XML response");
    const std::string prefix = "EWS " + std::string(response_element) + " failed: ";
    // A failing message outranks the count: two messages of which one failed report that code, not
    // "more than one response". Without a failure, exactly one message is required.
    if (!scanner.failing) {
        if (scanner.responses == 1)
            return {};
        return failure(prefix +
                       (scanner.responses == 0 ? "missing response" : "more than one response"));
    }
    const std::string_view code = scanner.code;
    // Exchange throttles writes too; the back-off is the server's as in every other answer.
    if (is_throttling_code(code)) {
        const auto given = scanner.back_off ? std::optional<std::string_view>(*scanner.back_off)
                                            : std::optional<std::string_view>();
        return std::unexpected(throttled(given));
    }
    if (code == "ErrorItemNotFound" || code == "ErrorFolderNotFound")
        return std::unexpected(ProviderError::not_found());
    // A shorter list than in map_response_code: ErrorInvalidChangeKey, for one, is not a conflict
    // here but a failure that quotes it.
    if (code == "ErrorIrresolvableConflict" || code == "ErrorChangeKeyRequiredForWriteOperations")
        return std::unexpected(ProviderError::conflict());
    // Server text is quoted only once it is known to be a code.
    std::string said = code.empty() ? "missing response"
                       : code.size() > kMaxCodeBytes || !is_code_text(code)
                           ? "invalid response code"
                           : std::string(code);
    return failure(prefix + said);
}

namespace {

// The first response message's code and back-off; the walk stops once they are known.
struct BackOffScanner : qx::EventHandler {
    // Never cleared: the walk ends with the first message, so no second one is entered.
    bool in_message = false;
    bool capturing = false;
    bool in_back_off = false;
    std::string code;
    std::optional<std::string> back_off;

    bool start(const qx::StartElement& element) override {
        if (!in_message) {
            // Matches the message of whichever operation was answered. The plural
            // "ResponseMessages" does not end this way and is passed over.
            in_message = element.name.ends_with("ResponseMessage");
        } else if (element.name == "ResponseCode") {
            capturing = true;
        } else if (!back_off && element.name == "Value" &&
                   attribute_value(element, "Name") == "BackOffMilliseconds") {
            in_back_off = true;
            back_off.emplace();
        }
        return true;
    }
    bool text(std::string_view text) override {
        constexpr std::size_t kKept = kMaxCodeBytes + 1;
        if (capturing)
            code.append(text.substr(0, kKept - std::min(kKept, code.size())));
        // The size is tested before appending, so the last piece may carry the text past 32 bytes,
        // but no further piece is added.
        if (in_back_off && back_off->size() < 32)
            *back_off += text;
        return true;
    }
    bool end(const qx::EndElement& element) override {
        if (capturing && element.name == "ResponseCode") {
            capturing = false;
            // Returning false stops the walk. Any code other than a throttling one settles the
            // answer, while a throttling one goes on to look for the delay.
            return is_throttling_code(code);
        }
        if (in_back_off && element.name == "Value")
            return false;
        return !(in_message && element.name.ends_with("ResponseMessage"));
    }
};

}  // namespace

std::optional<ProviderError> back_off_answer(std::string_view body) {
    BackOffScanner scanner;
    const qx::Limits limits{kMaxElements, SIZE_MAX};
    auto walked = qx::walk(body, limits, scanner);
    // Stopped is the normal result of the scanner returning false, not a fault of the body. Other
    // errors mean the body gives no back-off answer, so the caller gets nullopt instead of a parse
    // error.
    if (!walked && walked.error().kind != qx::ErrorKind::Stopped)
        return std::nullopt;
    if (!is_throttling_code(scanner.code))
        return std::nullopt;
    // With no back-off value the other call supplies the 30 second default, marked as not given by
    // the server.
    if (scanner.back_off)
        return throttled(std::optional<std::string_view>(*scanner.back_off));
    return throttled(std::optional<std::string_view>());
}

}  // namespace quillmere::ews::xml
