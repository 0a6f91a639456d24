#pragma once

// Writers and readers of the item-level pieces of requests and answers: field paths, item ids,
// the system's marker properties, mailbox lists and MIME content.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::xml {

// The property set of the markers written on items; read without regard to ASCII case.
inline constexpr std::string_view kMarkerPropertySet = "bfb67090-9b0f-4f80-884b-8c2631941e64";
// The last-verb-executed property every marker-shaped read asks for.
inline constexpr std::string_view kLastVerbProperty =
    "<t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>";

// Each value is escaped; texts that XML cannot carry are refused.
ProviderResult<std::string> field_uri(std::string_view uri);
ProviderResult<std::string> item_id(std::string_view id,
                                    std::optional<std::string_view> change_key = std::nullopt);
ProviderResult<std::string> extended_field_uri(std::string_view property_name);
ProviderResult<std::string> extended_property(std::string_view property_name,
                                              std::string_view value);
// `content` is an XML fragment inserted as given.
ProviderResult<std::string> set_item_field(std::string_view item_element, std::string_view uri,
                                           std::string_view content);
ProviderResult<std::string> set_extended_property_field(std::string_view item_element,
                                                        std::string_view property_name,
                                                        std::string_view value);

// The value of the marker `property_name` among `children`: the Value text (empty without
// one), or nothing when no ExtendedProperty of the marker set carries that name.
std::optional<std::string> read_extended_property(const std::vector<SoapElement>& children,
                                                  std::string_view property_name);

// The Mailbox children of the item's child `list_name` that have an address. Never fails.
std::vector<contracts::model::Address> read_mailbox_list(const SoapElement& item,
                                                         std::string_view list_name);

// The decoded bytes of the item's MimeContent child.
ProviderResult<contracts::support::Bytes> read_mime_content(const SoapElement& item);
// Base64 text with the white space Exchange breaks lines with removed, decoded strictly.
ProviderResult<contracts::support::Bytes> decode_mime_text(std::string_view text);
std::string mime_content_xml(const contracts::support::Bytes& bytes);

// The calendar date (YYYYMMDD) a whole-day Exchange value stands for. Exchange keeps such a
// value (a birthday, a task's day) as midnight of the mailbox's zone, sent in UTC: 17 May in
// Berlin is 1980-05-16T22:00:00Z. A UTC value is read as such a midnight for zones from
// UTC-10:59 to UTC+13:00, except 12:00 exactly, which is the day itself (as zone-less writers
// put it); a value with an offset of its own gives its own date.
// Nothing for a text that is no RFC 3339 date-time.
std::optional<std::string> whole_day_date(std::string_view value);

}  // namespace quillmere::ews::xml
