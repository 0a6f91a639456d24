#include "quillmere/ews/item_xml.hpp"

#include <array>

namespace quillmere::ews::xml {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard alphabet, padding required, no bits left over after the last byte.
std::optional<contracts::support::Bytes> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    contracts::support::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::array<int, 4> v{};
        std::size_t padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[at + k];
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding != 0)
                return std::nullopt;
            v[k] = sextet(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t bits =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding == 2) {
            if ((bits & 0xFFFF) != 0)
                return std::nullopt;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (padding == 1) {
            if ((bits & 0xFF) != 0)
                return std::nullopt;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

}  // namespace

ProviderResult<std::string> field_uri(std::string_view uri) {
    auto escaped = escape_text(uri);
    if (!escaped)
        return escaped;
    return "<t:FieldURI FieldURI=\"" + *escaped + "\"/>";
}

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

ProviderResult<std::string> set_item_field(std::string_view item_element, std::string_view uri,
                                           std::string_view content) {
    auto path = field_uri(uri);
    if (!path)
        return path;
    const std::string name(item_element);
    return "<t:SetItemField>" + *path + "<t:" + name + ">" + std::string(content) + "</t:" + name +
           "></t:SetItemField>";
}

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

std::optional<std::string> read_extended_property(const std::vector<SoapElement>& children,
                                                  std::string_view property_name) {
    for (const auto& element : children) {
        if (element.name != "ExtendedProperty")
            continue;
        const auto* uri = find_child(element, "ExtendedFieldURI");
        if (uri == nullptr)
            continue;
        const auto* set = first_attribute(*uri, "PropertySetId");
        if (set == nullptr || !equal_ignoring_ascii_case(*set, kMarkerPropertySet))
            continue;
        const auto* name = first_attribute(*uri, "PropertyName");
        if (name == nullptr || *name != property_name)
            continue;
        const auto* value = find_child(element, "Value");
        return value != nullptr ? value->text : std::string();
    }
    return std::nullopt;
}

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
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            compact.push_back(c);
    auto bytes = decode_base64(compact);
    if (!bytes)
        return std::unexpected(ProviderError::protocol("Invalid EWS MIME encoding"));
    return std::move(*bytes);
}

ProviderResult<contracts::support::Bytes> read_mime_content(const SoapElement& item) {
    const auto* mime = find_child(item, "MimeContent");
    if (mime == nullptr || mime->text.empty())
        return std::unexpected(ProviderError::protocol("EWS item has no MIME content"));
    return decode_mime_text(mime->text);
}

std::string mime_content_xml(const contracts::support::Bytes& bytes) {
    std::string out = "<t:MimeContent CharacterSet=\"UTF-8\">";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 16);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t bits = static_cast<std::uint32_t>(bytes[at]) << 16;
        if (n > 1)
            bits |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
        if (n > 2)
            bits |= bytes[at + 2];
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[bits & 63] : '=';
    }
    out += "</t:MimeContent>";
    return out;
}

}  // namespace quillmere::ews::xml
