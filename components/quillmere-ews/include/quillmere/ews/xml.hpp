#pragma once

// Reading Exchange answers and writing request text. Every answer goes through one strict
// reader (no document type declarations, only predefined entities and character references,
// bounded elements and depth, namespaces resolved); every value put into a request goes
// through escape_text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/xml/xml.hpp"

namespace quillmere::ews::xml {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;

inline constexpr std::string_view kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kMessagesNamespace =
    "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::string_view kTypesNamespace =
    "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view kErrorsNamespace =
    "http://schemas.microsoft.com/exchange/services/2006/errors";

inline constexpr std::size_t kMaxElements = 500'000;
inline constexpr std::size_t kMaxDepth = 64;

// One element of an answer: `namespace_name` is the bound URI (empty when unbound), `name` the
// local name, `text` the character data directly inside (line ends normalised, not trimmed),
// `attributes` as written with values resolved.
using SoapElement = quillmere::xml::Element;

// The request envelope around one operation body, which must use the prefixes "m" and "t".
std::string soap_envelope(std::string_view body);

// The Envelope of a SOAP 1.1 answer, or the error it carries (a SOAP fault is always one).
ProviderResult<SoapElement> parse_soap_response(std::string_view body);

// A copy of the one `<operation>ResponseMessage` of the answer, when it succeeded.
ProviderResult<SoapElement> check_response_message(std::string_view body,
                                                   std::string_view operation);

// Success for a first ResponseCode child of "NoError", else the error the code stands for.
ProviderResult<void> map_response_code(const SoapElement& element);

// The outcome of a short write answer without building a tree: exactly one element named
// `response_element` whose ResponseCode says NoError.
ProviderResult<void> scan_response_codes(std::string_view body, std::string_view response_element);

// The back-off of an answer whose first response message asks the client to wait
// (ErrorServerBusy and its kin), read up to that message only; none for any other answer.
std::optional<ProviderError> back_off_answer(std::string_view body);

// The lookups match elements of the EWS messages, types and SOAP namespaces by local name.
// Appends matching elements of the subtree, `element` included, in pre-order.
void collect_elements(const SoapElement& element, std::string_view name,
                      std::vector<const SoapElement*>& out);
const SoapElement* find_child(const SoapElement& element, std::string_view name);
// "EWS response lacks <name>" when there is none.
ProviderResult<const SoapElement*> require_child(const SoapElement& element, std::string_view name);
// Copies of every ResponseCode and Value element of the subtree (types, messages or errors
// namespace), each moved into the types namespace.
void response_namespaces(const SoapElement& element, std::vector<SoapElement>& out);

// The item's ItemId (through a one-item Items child when there is one).
ProviderResult<contracts::identity::RemoteRef> read_item_reference(
    contracts::identity::LocalId account_id, const SoapElement& element);

// The value of the element's first attribute named exactly `name`, or null.
const std::string* first_attribute(const SoapElement& element, std::string_view name);

// The value of the first attribute whose name after its last colon is `name`.
std::optional<std::string_view> attribute_value(const quillmere::xml::StartElement& tag,
                                                std::string_view name);

// The five special characters escaped and a carriage return written as "&#13;". Text that XML
// cannot carry (other control characters, U+FFFE, U+FFFF, invalid UTF-8) is refused.
ProviderResult<std::string> escape_text(std::string_view text);

// 2025-03-31T14:30:00+00:00, with the fewest of 3, 6 or 9 fraction digits when not whole.
std::string format_datetime_utc(contracts::json::UtcTime instant);

// The DistinguishedFolderId element of `folder` in the mailbox `mailbox`.
ProviderResult<std::string> distinguished_folder_id(std::string_view mailbox,
                                                    std::string_view folder);

}  // namespace quillmere::ews::xml
