#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::ews::contacts {

namespace {

std::string_view text_of(const SoapElement* element, std::string_view name) {
    if (element == nullptr)
        return {};
    const auto* child = xml::find_child(*element, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

std::string_view phone_type(const SoapElement& entry) {
    const auto* key = xml::first_attribute(entry, "Key");
    if (key != nullptr && key->starts_with("Home"))
        return "HOME";
    if (key != nullptr && *key == "MobilePhone")
        return "CELL";
    return "WORK";
}

std::string_view address_type(const SoapElement& entry) {
    const auto* key = xml::first_attribute(entry, "Key");
    if (key != nullptr && *key == "Home")
        return "HOME";
    if (key != nullptr && *key == "Business")
        return "WORK";
    return "OTHER";
}

void line(std::string& out, std::string_view head, std::string_view value) {
    out += head;
    out += escape_vcard_text(value);
    out += "\r\n";
}

}  // namespace

int contact_field_order(std::string_view field_uri) {
    static constexpr std::string_view kOrder[] = {"item:Body",
                                                  "contacts:DisplayName",
                                                  "contacts:GivenName",
                                                  "contacts:CompanyName",
                                                  "contacts:EmailAddresses",
                                                  "contacts:PhysicalAddresses",
                                                  "contacts:PhoneNumbers"};
    for (int rank = 0; rank < 7; ++rank)
        if (kOrder[rank] == field_uri)
            return rank;
    return 7;
}

std::string escape_vcard_text(std::string_view text) {
    return vcard::escape_text(text);
}

ProviderResult<std::string> contact_to_vcard(const SoapElement& item) {
    auto id = xml::require_child(item, "ItemId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    const std::string* item_id = xml::first_attribute(**id, "Id");
    std::string uid;
    if (auto marker = xml::read_extended_property(item.children, "Uid"))
        uid = std::move(*marker);
    else
        uid = "urn:quillmere:ews:" + contracts::support::hex_encode_digest(
                                         contracts::support::sha256(item_id ? *item_id : ""));

    std::string_view name = text_of(&item, "DisplayName");
    if (name.empty())
        name = text_of(&item, "Subject");
    if (name.empty())
        name = "Unnamed contact";
    std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    line(text, "UID:", uid);
    line(text, "FN:", name);
    text += "N:" + escape_vcard_text(text_of(&item, "Surname")) + ";" +
            escape_vcard_text(text_of(&item, "GivenName")) + ";;;\r\n";
    line(text, "ORG:", text_of(&item, "CompanyName"));
    line(text, "TITLE:", text_of(&item, "JobTitle"));
    line(text, "NOTE:", text_of(&item, "Body"));
    if (const auto* emails = xml::find_child(item, "EmailAddresses"))
        for (const auto& entry : emails->children)
            if (!entry.text.empty())
                line(text, "EMAIL:", entry.text);
    if (const auto* phones = xml::find_child(item, "PhoneNumbers"))
        for (const auto& entry : phones->children)
            line(text, "TEL;TYPE=" + std::string(phone_type(entry)) + ":", entry.text);
    if (const auto* addresses = xml::find_child(item, "PhysicalAddresses"))
        for (const auto& entry : addresses->children) {
            text += "ADR;TYPE=" + std::string(address_type(entry)) + ":;;";
            bool first = true;
            for (const std::string_view part :
                 {"Street", "City", "State", "PostalCode", "CountryOrRegion"}) {
                if (!first)
                    text += ";";
                first = false;
                text += escape_vcard_text(text_of(&entry, part));
            }
            text += "\r\n";
        }
    text += "END:VCARD\r\n";

    auto card = vcard::parse_card(text);
    if (!card)
        return std::unexpected(std::move(card.error()));
    if (auto canonical = xml::read_extended_property(item.children, "Canonical")) {
        auto stored = vcard::parse_card(*canonical);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        if (stored->uid == uid)
            return vcard::edit_card(*stored, *card);
    }
    return vcard::write_card(*card);
}

std::optional<DirectoryEntry> read_resolution_contact(const std::vector<SoapElement>& resolutions,
                                                      std::size_t& next) {
    while (next < resolutions.size()) {
        const SoapElement& resolution = resolutions[next++];
        const auto* mailbox = xml::find_child(resolution, "Mailbox");
        if (mailbox == nullptr)
            continue;
        const auto* contact = xml::find_child(resolution, "Contact");
        DirectoryEntry entry;
        entry.name = std::string(text_of(mailbox, "Name"));
        entry.email = std::string(text_of(mailbox, "EmailAddress"));
        if (contact != nullptr) {
            if (const auto* phones = xml::find_child(*contact, "PhoneNumbers"))
                for (const auto& phone : phones->children)
                    entry.phones.push_back(phone.text);
            entry.company = std::string(text_of(contact, "CompanyName"));
        }
        return entry;
    }
    return std::nullopt;
}

}  // namespace quillmere::ews::contacts
