/*
 * Builds the XML fragments that item requests are made of, and reads marker properties, mailboxes,
 * MIME content and whole-day dates back out of parsed items. Builders escape the values they are
 * given and return a failed escape to the caller, but insert element names and ready-made content
 * as they are. The fragments use the prefix t without declaring it, so the envelope around them
 * has to. Markers are written and found by the same property set and name, so changing either
 * would hide those already stored.
 */
#include "quillmere/ews/item_xml.hpp"

#include <fmt/format.h>

#include <chrono>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/base64.hpp"

namespace quillmere::ews::xml {

namespace {

using contracts::support::ascii_iequals;

}  // namespace

ProviderResult<std::string> field_uri(std::string_view uri) {
    auto escaped = escape_text(uri);
    if (!escaped)
        return escaped;
    return "<t:FieldURI FieldURI=\"" + *escaped + "\"/>";
}

// Without a change key the attribute is left out altogether, not written empty.
ProviderResult<std::string> item_id(std::string_view id,
                                    std::optional<std::string_view> change_key) {
    auto escaped = escape_text(id);
    if (!escaped)
        return escaped;
    std::string out = "<t:ItemId Id=\"" + *escaped + "\"";
    if (change_key) {
        auto key = escape_text(*change_key);
        if (!key)
            return key;
        out += " ChangeKey=\"" + *key + "\"";
    }
    out += "/>";
    return out;
}

// Property set, name and type together identify the property on the server, so reading, setting
// and creating a marker must all use this same path.
ProviderResult<std::string> extended_field_uri(std::string_view property_name) {
    auto escaped = escape_text(property_name);
    if (!escaped)
        return escaped;
    return "<t:ExtendedFieldURI PropertySetId=\"" + std::string(kMarkerPropertySet) +
           "\" PropertyName=\"" + *escaped + "\" PropertyType=\"String\"/>";
}

ProviderResult<std::string> extended_property(std::string_view property_name,
                                              std::string_view value) {
    auto uri = extended_field_uri(property_name);
    if (!uri)
        return uri;
    auto escaped = escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:ExtendedProperty>" + *uri + "<t:Value>" + *escaped +
           "</t:Value></t:ExtendedProperty>";
}

// The content must be finished XML, such as a whole Subject element, because it is inserted
// without escaping. Escaping belongs to whoever built it.
ProviderResult<std::string> set_item_field(std::string_view item_element, std::string_view uri,
                                           std::string_view content) {
    auto path = field_uri(uri);
    if (!path)
        return path;
    const std::string name(item_element);
    return "<t:SetItemField>" + *path + "<t:" + name + ">" + std::string(content) + "</t:" + name +
           "></t:SetItemField>";
}

// The property path appears twice in the result: first to say which field changes, then inside the
// property that carries the new value. The two must agree, so both come from extended_field_uri.
ProviderResult<std::string> set_extended_property_field(std::string_view item_element,
                                                        std::string_view property_name,
                                                        std::string_view value) {
    auto path = extended_field_uri(property_name);
    if (!path)
        return path;
    auto property = extended_property(property_name, value);
    if (!property)
        return property;
    const std::string name(item_element);
    return "<t:SetItemField>" + *path + "<t:" + name + ">" + *property + "</t:" + name +
           "></t:SetItemField>";
}

// Tells absence from emptiness: no matching marker gives nullopt, while a marker without a Value
// element gives an empty string. The first match wins.
std::optional<std::string> read_extended_property(const std::vector<SoapElement>& children,
                                                  std::string_view property_name) {
    for (const auto& element : children) {
        if (element.name != "ExtendedProperty")
            continue;
        const auto* uri = find_child(element, "ExtendedFieldURI");
        if (uri == nullptr)
            continue;
        const auto* set = first_attribute(*uri, "PropertySetId");
        // The set id is a GUID, whose hex digits may come back in another case, so case is
        // ignored. The property name below must match exactly.
        if (set == nullptr || !ascii_iequals(*set, kMarkerPropertySet))
            continue;
        const auto* name = first_attribute(*uri, "PropertyName");
        if (name == nullptr || *name != property_name)
            continue;
        const auto* value = find_child(element, "Value");
        return value != nullptr ? value->text : std::string();
    }
    return std::nullopt;
}

// A missing list gives an empty result, not an error. Mailboxes without an email address are left
// out, and a missing or empty name leaves the entry's name unset.
std::vector<contracts::model::Address> read_mailbox_list(const SoapElement& item,
                                                         std::string_view list_name) {
    std::vector<contracts::model::Address> out;
    const auto* list = find_child(item, list_name);
    if (list == nullptr)
        return out;
    for (const auto& child : list->children) {
        if (child.name != "Mailbox")
            continue;
        const auto* address = find_child(child, "EmailAddress");
        if (address == nullptr || address->text.empty())
            continue;
        contracts::model::Address entry;
        entry.email = address->text;
        if (const auto* name = find_child(child, "Name"); name != nullptr && !name->text.empty())
            entry.name = name->text;
        out.push_back(std::move(entry));
    }
    return out;
}

ProviderResult<contracts::support::Bytes> decode_mime_text(std::string_view text) {
    // Base64 inside XML may be broken into lines, so white space between the characters is skipped
    // instead of failing the decoding.
    auto bytes = contracts::support::base64_decode(text, {.skip_white_space = true});
    if (!bytes)
        return std::unexpected(ProviderError::protocol("Invalid EWS MIME encoding"));
    return std::move(*bytes);
}

// A missing element and an empty one give the same error, so a caller never receives an empty
// message from an item that came without content.
ProviderResult<contracts::support::Bytes> read_mime_content(const SoapElement& item) {
    const auto* mime = find_child(item, "MimeContent");
    if (mime == nullptr || mime->text.empty())
        return std::unexpected(ProviderError::protocol("EWS item has no MIME content"));
    return decode_mime_text(mime->text);
}

// The encoded bytes need no escaping, because the base64 alphabet has no character that is special
// in XML.
std::string mime_content_xml(const contracts::support::Bytes& bytes) {
    std::string out = "<t:MimeContent CharacterSet=\"UTF-8\">";
    out += contracts::support::base64_encode(bytes);
    out += "</t:MimeContent>";
    return out;
}

// Returns the day as YYYYMMDD, or nullopt if the value is not an RFC 3339 time. Which day is meant
// depends on how the time is written: with a real offset it is the date in the text, in UTC it has
// to be inferred.
std::optional<std::string> whole_day_date(std::string_view value) {
    const auto instant = contracts::json::parse_rfc3339(value);
    if (!instant || value.size() < 10)
        return std::nullopt;
    const bool utc = value.back() == 'Z' || value.back() == 'z' || value.ends_with("+00:00") ||
                     value.ends_with("-00:00");
    // With an offset the written date is already the local day: 2024-03-15T00:00:00+02:00 gives
    // 20240315, although in UTC it is still the 14th.
    if (!utc) {
        std::string out;
        for (const char c : value.substr(0, 10))
            if (c != '-')
                out += c;
        return out;
    }
    // Midnight at UTC+13 is 11:00 the day before, midnight at UTC-10:59 is 10:59 the same day.
    // Noon exactly is the day itself: writers that know no zone (this one among them) put a
    // day there, where every zone from UTC-12 to UTC+11 reads that day.
    const auto day_start = std::chrono::floor<std::chrono::days>(*instant);
    const bool noon = *instant - day_start == std::chrono::hours(12);
    // Adding 13 hours moves a midnight from any of those zones into its own day. 2024-03-14T23:00Z
    // becomes noon on the 15th, and 2024-03-15T10:59Z becomes 23:59 on the 15th, so both give
    // 20240315. 12:00Z would land on the 16th, which is why noon skips the shift.
    const auto shifted =
        noon ? day_start : std::chrono::floor<std::chrono::days>(*instant + std::chrono::hours(13));
    const std::chrono::year_month_day day{shifted};
    // Padding keeps the result at eight digits, so 5 March 2024 gives 20240305, the same form as
    // the branch above.
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

}  // namespace quillmere::ews::xml
