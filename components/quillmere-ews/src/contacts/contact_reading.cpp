/*
 * Turns the XML of Exchange contacts into vCard 4.0 text, and builds and reads the requests this
 * takes for photos and internal addresses. A caller first gets the photo id and the internal
 * addresses from the item, sends the requests built here and puts the answers into a ContactReads.
 * contact_to_vcard then writes a card from the item and those reads. If the item also carries a
 * stored card with the same UID, the two are merged property by property, so that what Exchange
 * cannot hold survives. No request is sent here, and no state is kept between calls.
 */
#include <algorithm>

#include "provider/failure.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::ews::contacts {

namespace {

// A missing element, a missing child and an empty child all give an empty view, so callers need no
// null checks of their own. The view points into the child's text and is good only as long as that
// element lives.
std::string_view text_of(const SoapElement* element, std::string_view name) {
    if (element == nullptr)
        return {};
    const auto* child = xml::find_child(*element, name);
    return child != nullptr ? std::string_view(child->text) : std::string_view();
}

// An absent Key, or one other than Home and Business, gives OTHER, so the ADR line written from it
// has a TYPE in every case. The match is exact, case included.
std::string_view address_type(const SoapElement& entry) {
    const auto* key = xml::first_attribute(entry, "Key");
    if (key != nullptr && *key == "Home")
        return "HOME";
    if (key != nullptr && *key == "Business")
        return "WORK";
    return "OTHER";
}

// The head goes out as it stands, colon included, and only the value is escaped. Whatever a caller
// takes into the head from Exchange's data must be made fit for it beforehand, as
// display_name_parameter does.
void line(std::string& out, std::string_view head, std::string_view value) {
    out += head;
    out += escape_vcard_text(value);
    out += "\r\n";
}

// A property without a value is written as no line at all: servers drop such lines, and the
// copy would then read back otherwise than it was written.
void text_line(std::string& out, std::string_view head, std::string_view value) {
    if (!value.empty())
        line(out, head, value);
}

// The display name prefix ("Dr."): Exchange shows it in CompleteName and takes it as this
// property.
constexpr std::string_view kPrefixTag = "0x3A45";

using contracts::support::ascii_iequals;

std::string_view name_prefix(const SoapElement& item) {
    // The first extended property with the tag decides, even when its Value is empty. The Title
    // inside CompleteName is read only when no such property came with the item.
    for (const auto& child : item.children) {
        if (child.name != "ExtendedProperty")
            continue;
        const auto* uri = xml::find_child(child, "ExtendedFieldURI");
        // A property can be identified by something other than a tag, and then has no PropertyTag
        // attribute; hence the null check before the comparison.
        const auto* tag = uri != nullptr ? xml::first_attribute(*uri, "PropertyTag") : nullptr;
        if (tag != nullptr && ascii_iequals(*tag, kPrefixTag))
            return text_of(&child, "Value");
    }
    return text_of(xml::find_child(item, "CompleteName"), "Title");
}

// YYYYMMDD of the day a birthday or anniversary stands for, or nothing.
std::string birthday_date(std::string_view text) {
    if (auto day = xml::whole_day_date(text))
        return std::move(*day);
    // What whole_day_date does not take may still be a bare date: 2024-03-05 has ten characters
    // with dashes at 4 and 7, and comes out as 20240305. Another length, or a character that is
    // neither digit nor dash, gives the empty string, and the caller then writes no line.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return {};
    std::string out;
    for (const char c : text.substr(0, 10)) {
        if (c == '-')
            continue;
        if (c < '0' || c > '9')
            return {};
        out += c;
    }
    return out;
}

// Used for the listed size, the encoded length and the decoded size, so that all three refusals
// read alike.
std::string photo_too_large() {
    return "Exchange contact photo exceeds the limit of " + std::to_string(kMaxContactPhotoBytes) +
           " bytes";
}

// An Exchange-internal address (an X.500 name such as /o=ExchangeLabs/ou=.../cn=...), which no
// mail client outside the organisation can write to.
bool internal_address(const SoapElement& entry) {
    const auto* routing = xml::first_attribute(entry, "RoutingType");
    if (routing != nullptr && ascii_iequals(*routing, "EX"))
        return true;
    // An entry may come without a RoutingType, so the text is looked at too: /o= or /O= at its
    // start marks an X.500 name. The size is tested first because the three characters are read by
    // index.
    const std::string_view text = entry.text;
    return text.size() >= 3 && text[0] == '/' && (text[1] == 'o' || text[1] == 'O') &&
           text[2] == '=';
}

// An image type as RFC 6838 names it ("image/png"), parameters dropped and in lower case;
// Exchange keeps contact photos as JPEG, which is what any other content type stands for.
std::string photo_media_type(std::string_view content_type) {
    // Without a semicolon, find gives npos and substr keeps the whole text. "Image/PNG ; name=a"
    // is cut to "Image/PNG ", trimmed, and becomes "image/png".
    content_type = content_type.substr(0, content_type.find(';'));
    while (content_type.ends_with(' '))
        content_type.remove_suffix(1);
    std::string type = contracts::support::ascii_lower(content_type);
    constexpr std::string_view kImage = "image/";
    // subtype is a view into type, so type must not change while the view is in use. Without the
    // image/ prefix the view starts at the end of type and is empty, which leads to the JPEG
    // fallback below.
    const std::string_view subtype =
        std::string_view(type).substr(type.starts_with(kImage) ? kImage.size() : type.size());
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The result goes unescaped into the PHOTO line, so a subtype holding a comma or a line break,
    // for example, has to be turned away here. One bad character settles it, because the loop can
    // turn named to false but not back to true.
    bool named = !subtype.empty() && subtype.size() <= 127 && alnum(subtype.front());
    for (const char c : subtype)
        named = named && (alnum(c) || std::string_view("!#$&-^_.+").contains(c));
    return named ? type : "image/jpeg";
}

// EMAIL holds the address alone; the name Exchange shows for it travels as the X-NAME
// parameter (quoted, without what would end it). None when it is the address again.
std::string display_name_parameter(const SoapElement& entry, std::string_view address) {
    const auto* shown = xml::first_attribute(entry, "Name");
    // For an internal entry, address is the SMTP address from the directory while entry.text is
    // still the X.500 name, so the shown name is compared with both.
    if (shown == nullptr || ascii_iequals(*shown, address) || ascii_iequals(*shown, entry.text))
        return {};
    std::string name;
    // The name ends up in the head of the line, which is not escaped: a quote would end the
    // parameter and a line break the property. The cast keeps the bytes of non-ASCII characters,
    // negative where char is signed, from counting as controls. Ann "Al" Lee becomes ;X-NAME="Ann
    // Al Lee".
    for (const char c : *shown)
        if (c != '"' && !(static_cast<unsigned char>(c) < 0x20 || c == 0x7f))
            name.push_back(c);
    if (name.empty())
        return {};
    return ";X-NAME=\"" + name + "\"";
}

// The text of an Exchange contact element as a card, without the stored card. `uid` is the
// card's UID; the item id is not read.
std::string exchange_card_text(const SoapElement& item, std::string_view uid,
                               const ContactReads& reads) {
    // vCard 4.0 requires an FN, so the name falls through DisplayName, Subject, CompanyName and
    // the first name on an address that is not internal, down to a fixed text.
    std::string_view name = text_of(&item, "DisplayName");
    if (name.empty())
        name = text_of(&item, "Subject");
    if (name.empty())
        name = text_of(&item, "CompanyName");
    // A contact known by nothing else is known by an address's display name.
    if (const auto* emails = xml::find_child(item, "EmailAddresses"); name.empty() && emails)
        for (const auto& entry : emails->children)
            if (const auto* shown = xml::first_attribute(entry, "Name");
                name.empty() && shown != nullptr && !internal_address(entry))
                name = *shown;
    if (name.empty())
        name = "Unnamed contact";
    std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    line(text, "UID:", uid);
    line(text, "FN:", name);
    // The N components have a fixed order: family name, given name, additional names, prefix,
    // suffix. Empty ones are written too, so that the others keep their places: Surname Lee,
    // GivenName Ann and the prefix Dr. give N:Lee;Ann;;Dr.; with the middle name and the suffix
    // empty.
    text += "N:" + escape_vcard_text(text_of(&item, "Surname")) + ";" +
            escape_vcard_text(text_of(&item, "GivenName")) + ";" +
            escape_vcard_text(text_of(&item, "MiddleName")) + ";" +
            escape_vcard_text(name_prefix(item)) + ";" +
            escape_vcard_text(text_of(&item, "Generation")) + "\r\n";
    text_line(text, "NICKNAME:", text_of(&item, "Nickname"));
    text_line(text, "NICKNAME;TYPE=initials:", text_of(&item, "Initials"));
    if (auto day = birthday_date(text_of(&item, "Birthday")); !day.empty())
        text += "BDAY:" + day + "\r\n";
    if (auto day = birthday_date(text_of(&item, "WeddingAnniversary")); !day.empty())
        text += "ANNIVERSARY:" + day + "\r\n";
    const std::string_view company = text_of(&item, "CompanyName");
    const std::string_view department = text_of(&item, "Department");
    // The department is the second ORG component. A contact with the department Sales and no
    // company gives ORG:;Sales, with the first place kept empty.
    if (!department.empty())
        text += "ORG:" + escape_vcard_text(company) + ";" + escape_vcard_text(department) + "\r\n";
    else
        text_line(text, "ORG:", company);
    text_line(text, "TITLE:", text_of(&item, "JobTitle"));
    text_line(text, "ROLE:", text_of(&item, "Profession"));
    // A card has no property for the office; the X- line keeps it beside the organisation.
    text_line(text, "X-OFFICE:", text_of(&item, "OfficeLocation"));
    // The people Exchange names by their names alone: RELATED takes a text for them.
    text_line(text, "RELATED;TYPE=spouse;VALUE=text:", text_of(&item, "SpouseName"));
    if (const auto* children = xml::find_child(item, "Children"))
        for (const auto& child : children->children)
            text_line(text, "RELATED;TYPE=child;VALUE=text:", child.text);
    text_line(text, "RELATED;TYPE=manager;VALUE=text:", text_of(&item, "Manager"));
    text_line(text, "RELATED;TYPE=assistant;VALUE=text:", text_of(&item, "AssistantName"));
    text_line(text, "NOTE:", text_of(&item, "Body"));
    if (const auto* categories = xml::find_child(item, "Categories")) {
        // Categories are escaped one by one before they are joined, so the commas between them
        // stay separators. A list with nothing but empty entries gets no line.
        std::string list;
        for (const auto& entry : categories->children)
            if (!entry.text.empty())
                list += (list.empty() ? "" : ",") + escape_vcard_text(entry.text);
        if (!list.empty())
            text += "CATEGORIES:" + list + "\r\n";
    }
    // read_photo_answer has checked the media type and encoded the data anew, so both parts go
    // into the line as they are.
    if (reads.photo)
        text += "PHOTO:data:" + reads.photo->media_type + ";base64," + reads.photo->base64 + "\r\n";
    // An internal address is no EMAIL; the SMTP address the directory gives for it is, once.
    if (const auto* emails = xml::find_child(item, "EmailAddresses")) {
        // The views point into item or into reads.smtp, and both outlive this block. Comparing
        // without case skips an entry that repeats, or resolves to, an address already written.
        std::vector<std::string_view> written;
        for (const auto& entry : emails->children) {
            std::string_view address = entry.text;
            if (internal_address(entry)) {
                address = {};
                // An internal address not found in reads.smtp leaves address empty, and the entry
                // is skipped below. If the same internal text is listed more than once, the last
                // pair counts.
                for (const auto& [internal, smtp] : reads.smtp)
                    if (internal == entry.text)
                        address = smtp;
            }
            if (address.empty() ||
                std::any_of(written.begin(), written.end(),
                            [&](std::string_view w) { return ascii_iequals(w, address); }))
                continue;
            written.push_back(address);
            line(text, "EMAIL" + display_name_parameter(entry, address) + ":", address);
        }
    }
    if (const auto* phones = xml::find_child(item, "PhoneNumbers"))
        for (const auto& entry : phones->children) {
            // An entry without a Key is passed on as an empty key, for which phone_type gives
            // WORK.
            const auto* key = xml::first_attribute(entry, "Key");
            text_line(text, "TEL;TYPE=" + std::string(phone_type(key ? *key : "")) + ":",
                      entry.text);
        }
    if (const auto* addresses = xml::find_child(item, "PhysicalAddresses"))
        for (const auto& entry : addresses->children) {
            // ADR has seven components, of which the first two, post office box and extended
            // address, stay empty. Every field brings its own leading semicolon and the line adds
            // one after the colon: Street "Main St 1" and City "Oslo" give :;;Main St 1;Oslo;;;
            // with the last three empty. The flag keeps an entry without any field from becoming a
            // line of bare separators.
            std::string parts;
            bool any = false;
            for (const std::string_view part :
                 {"Street", "City", "State", "PostalCode", "CountryOrRegion"}) {
                const std::string_view value = text_of(&entry, part);
                any = any || !value.empty();
                parts += ';';
                parts += escape_vcard_text(value);
            }
            if (any)
                text += "ADR;TYPE=" + std::string(address_type(entry)) + ":;" + parts + "\r\n";
        }
    if (const std::string_view page = text_of(&item, "BusinessHomePage"); !page.empty())
        text += "URL;TYPE=WORK:" + escape_vcard_text(page) + "\r\n";
    if (const auto* ims = xml::find_child(item, "ImAddresses"))
        for (const auto& entry : ims->children)
            text_line(text, "IMPP:", entry.text);
    text += "END:VCARD\r\n";
    return text;
}

// The properties an Exchange contact holds; the stored card speaks for every other one.
bool held_by_exchange(std::string_view name) {
    // These names are compared exactly with what name_of returns. A property not listed, such as
    // PHOTO, CATEGORIES or RELATED, never counts as changed in merge_stored: the stored card's
    // lines stay, and those built from the contact are dropped.
    static constexpr std::string_view kHeld[] = {"FN",  "N",     "NICKNAME", "BDAY",
                                                 "ORG", "TITLE", "NOTE",     "EMAIL",
                                                 "TEL", "ADR",   "URL",      "IMPP"};
    return std::find(std::begin(kHeld), std::end(kHeld), name) != std::end(kHeld);
}

// A line that cannot be split gives an empty name, which is not in the list above. merge_stored
// therefore keeps such a line from the stored card and drops it from Exchange's.
std::string name_of(std::string_view line) {
    auto split = vcard::split_value(line);
    return split ? vcard::property_name(split->first) : std::string();
}

// The lines come whole, parameters included, and in card order, so comparing two results also
// notices a changed parameter or a swapped pair.
std::vector<std::string> lines_named(const vcard::VCard& card, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& l : card.lines)
        if (name_of(l) == name)
            out.push_back(l);
    return out;
}

// The stored card as Exchange would hold it: written as a contact and read back. Nothing when
// Exchange could not hold it.
std::optional<vcard::VCard> as_exchange_holds(const vcard::VCard& stored) {
    // Writing and reading back puts the stored card through the same losses and rewording as the
    // contact itself, so that these do not pass for changes made in Exchange.
    auto fields = vcard_to_contact_xml(stored);
    if (!fields)
        return std::nullopt;
    std::string body = "<t:Contact>";
    for (const auto& field : *fields)
        body += field.xml;
    body += "</t:Contact>";
    // The envelope lets the fragment go through the parser used for SOAP responses. Anything but
    // exactly one Contact element in the result counts as a card Exchange could not hold.
    auto root = xml::parse_soap_response(xml::soap_envelope(body));
    if (!root)
        return std::nullopt;
    std::vector<const SoapElement*> found;
    xml::collect_elements(*root, "Contact", found);
    if (found.size() != 1)
        return std::nullopt;
    // The reads are left empty, so this card has no PHOTO line and no EMAIL line for an internal
    // address.
    auto card = vcard::parse_card(exchange_card_text(*found.front(), stored.uid, {}));
    if (!card)
        return std::nullopt;
    return std::move(*card);
}

// The stored card with every property Exchange holds brought to Exchange's value. A property
// whose value Exchange still holds as it was written keeps the stored lines, parameters and
// all; one Exchange changed takes Exchange's lines.
std::string merge_stored(const vcard::VCard& stored, const vcard::VCard& exchange) {
    // When the stored card has no Exchange form there is nothing to compare with, and every held
    // property on either card counts as changed. Exchange's values then win throughout.
    const auto written = as_exchange_holds(stored);
    std::vector<std::string> changed;
    for (const auto& l : exchange.lines) {
        const std::string name = name_of(l);
        if (!held_by_exchange(name) ||
            std::find(changed.begin(), changed.end(), name) != changed.end())
            continue;
        // Properties are compared and replaced as a group under their name: one new TEL line makes
        // TEL changed, and all stored TEL lines give way to Exchange's.
        if (!written || lines_named(*written, name) != lines_named(exchange, name))
            changed.push_back(name);
    }
    // A property the stored card has and Exchange no longer holds.
    for (const auto& l : stored.lines) {
        // A NICKNAME deleted in Exchange is caught here, since the name no longer occurs among
        // Exchange's lines. A stored value that was already lost on writing is absent from both
        // written and exchange; the two empty lists are equal, and the stored line stays.
        const std::string name = name_of(l);
        if (held_by_exchange(name) &&
            std::find(changed.begin(), changed.end(), name) == changed.end() &&
            (!written || lines_named(*written, name) != lines_named(exchange, name)))
            changed.push_back(name);
    }
    auto is_changed = [&](const std::string& l) {
        return std::find(changed.begin(), changed.end(), name_of(l)) != changed.end();
    };
    vcard::VCard result;
    // Unchanged lines keep their stored order, and Exchange's lines for the changed names follow
    // them. Both loops use the same test, so a held property comes from one card or the other, not
    // from both.
    for (const auto& l : stored.lines)
        if (!is_changed(l))
            result.lines.push_back(l);
    for (const auto& l : exchange.lines)
        if (is_changed(l))
            result.lines.push_back(l);
    return vcard::write_card(result);
}

}  // namespace

// The table is searched first, since HomeFax would otherwise fall under the Home prefix and lose
// its FAX. Keys not in it go by that prefix: HomePhone2 gives HOME, while BusinessPhone, an
// unknown key and an empty one give WORK. The returned views point to literals, so they do not
// depend on the key's lifetime.
std::string_view phone_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"AssistantPhone", "X-ASSISTANT"},
        {"BusinessFax", "WORK,FAX"},
        {"Callback", "X-CALLBACK"},
        {"CarPhone", "CAR"},
        {"CompanyMainPhone", "X-COMPANY-MAIN"},
        {"HomeFax", "HOME,FAX"},
        {"Isdn", "ISDN"},
        {"MobilePhone", "CELL"},
        {"OtherFax", "FAX"},
        {"OtherTelephone", "VOICE"},
        {"Pager", "PAGER"},
        {"PrimaryPhone", "X-PRIMARY"},
        {"RadioPhone", "X-RADIO"},
        {"Telex", "X-TELEX"},
        {"TtyTddPhone", "TEXTPHONE"}};
    for (const auto& [k, type] : kTypes)
        if (k == key)
            return type;
    return key.starts_with("Home") ? "HOME" : "WORK";
}

// The listed fields get 0 to 6 and all others 7, so those sort behind: item:Body is 0,
// contacts:GivenName is 2. The 7 is the length of the list both in the loop and in the return, so
// a new entry means changing both.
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

// An empty optional means that the contact has no photo, which is not a failure. The first file
// attachment marked as the contact photo decides; one without an id is a failure, since it could
// not be asked for.
ProviderResult<std::optional<std::string>> contact_photo_id(const SoapElement& item) {
    const auto* attachments = xml::find_child(item, "Attachments");
    if (attachments == nullptr)
        return std::optional<std::string>();
    for (const auto& attachment : attachments->children) {
        if (attachment.name != "FileAttachment" || text_of(&attachment, "IsContactPhoto") != "true")
            continue;
        const auto* id = xml::find_child(attachment, "AttachmentId");
        const std::string* value = id != nullptr ? xml::first_attribute(*id, "Id") : nullptr;
        if (value == nullptr || value->empty())
            return provider::protocol_failure("Exchange contact photo lacks its AttachmentId");
        // The listed size spares reading a photo that could not be carried.
        const auto size = provider::read_u32(text_of(&attachment, "Size"));
        // An absent or unreadable Size lets the photo through here; read_photo_answer then holds
        // it to the same limit.
        if (size && *size > kMaxContactPhotoBytes)
            return provider::protocol_failure(photo_too_large());
        return std::optional<std::string>(*value);
    }
    return std::optional<std::string>();
}

// The id goes into a quoted attribute, so it is escaped first. If it cannot be escaped, that
// failure is returned in place of a request.
ProviderResult<std::string> photo_request(std::string_view attachment_id) {
    auto escaped = xml::escape_text(attachment_id);
    if (!escaped)
        return escaped;
    return "<m:GetAttachment><m:AttachmentIds><t:AttachmentId Id=\"" + *escaped +
           "\"/></m:AttachmentIds></m:GetAttachment>";
}

ProviderResult<ContactPhoto> read_photo_answer(const SoapElement& message) {
    const auto* attachments = xml::find_child(message, "Attachments");
    const auto* file =
        attachments != nullptr ? xml::find_child(*attachments, "FileAttachment") : nullptr;
    // A null from an earlier step is carried down to content, so one check covers all three. After
    // it, file is known to be non-null as well.
    const auto* content = file != nullptr ? xml::find_child(*file, "Content") : nullptr;
    if (content == nullptr)
        return provider::protocol_failure("Exchange contact photo answer lacks its content");
    // Four characters for three bytes, and room for a line break every 76: a longer text is
    // not decoded at all.
    constexpr std::size_t kEncoded = (kMaxContactPhotoBytes + 2) / 3 * 4;
    // A line break of two characters per 76 adds one part in 38. With a limit of 300 bytes,
    // kEncoded would be 400 and the longest text accepted 410.
    if (content->text.size() > kEncoded + kEncoded / 38)
        return provider::protocol_failure(photo_too_large());
    contracts::support::Base64Form form;
    form.skip_white_space = true;
    auto bytes = contracts::support::base64_decode(content->text, form);
    if (!bytes || bytes->empty())
        return provider::protocol_failure("Exchange contact photo is not base64");
    // The length test above is only a bound. In its example of 300 bytes, 408 characters without
    // line breaks would pass and decode to 306 bytes, so the exact size is tested here.
    if (bytes->size() > kMaxContactPhotoBytes)
        return provider::protocol_failure(photo_too_large());
    // Encoding the bytes again drops any white space the answer had, which would otherwise end up
    // inside the PHOTO line.
    return ContactPhoto{photo_media_type(text_of(file, "ContentType")),
                        contracts::support::base64_encode(*bytes)};
}

// The texts are copied as the item spells them, because exchange_card_text later matches them
// exactly against the entries. An internal entry without text is passed over, as there is nothing
// to ask the directory for.
std::vector<std::string> internal_addresses(const SoapElement& item) {
    std::vector<std::string> out;
    if (const auto* emails = xml::find_child(item, "EmailAddresses"))
        for (const auto& entry : emails->children)
            if (internal_address(entry) && !entry.text.empty())
                out.push_back(entry.text);
    return out;
}

// Full contact data is not requested, since resolved_smtp reads only the Mailbox of a resolution.
ProviderResult<std::string> resolve_request(std::string_view address) {
    auto escaped = xml::escape_text(address);
    if (!escaped)
        return escaped;
    return "<m:ResolveNames ReturnFullContactData=\"false\" SearchScope=\"ActiveDirectory\">"
           "<m:UnresolvedEntry>" +
           *escaped + "</m:UnresolvedEntry></m:ResolveNames>";
}

namespace {

// Bytes a dot-atom may hold besides letters and digits (a quoted local part is not taken).
constexpr std::string_view kAtomSymbols = "!#$%&'*+-/=?^_`{|}~";

// A dot is allowed in both parts, but not first, last or doubled, so a..b fails. Of the other
// ASCII symbols a domain takes only the hyphen, and a local part those in kAtomSymbols.
bool dot_atom(std::string_view text, bool domain) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.contains(".."))
        return false;
    return std::ranges::all_of(text, [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Bytes of non-ASCII characters are checked as UTF-8 by the caller.
        return alnum || b >= 0x80 || c == '.' || (domain ? c == '-' : kAtomSymbols.contains(c));
    });
}

// One address as mail takes it: local@domain of printable characters, no list, no display
// name, no line controls, within the length mail allows.
bool plain_address(std::string_view address) {
    constexpr std::size_t kMaxAddress = 254;
    constexpr std::size_t kMaxLocal = 64;
    if (address.size() > kMaxAddress || !contracts::support::valid_utf8(address))
        return false;
    // The last @ divides the address. In a@b@c the local part is a@b, which fails in dot_atom
    // because @ is not among the atom symbols. An address that starts with @ fails there too, as
    // its local part is empty.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at > kMaxLocal)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (!dot_atom(local, false) || !dot_atom(domain, true))
        return false;
    // No C1 control, line or paragraph separator or byte order mark: some readers end a line
    // at them, and none belongs in an address.
    for (std::size_t i = 0; i < address.size();) {
        // The result is used without a test because valid_utf8 has already accepted the whole
        // address. That check has to stay ahead of this loop.
        const auto seq = contracts::support::decode_utf8_at(address, i);
        const char32_t cp = seq->code_point;
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF)
            return false;
        i += seq->length;
    }
    return true;
}

}  // namespace

std::optional<std::string> resolved_smtp(const SoapElement& message) {
    if (text_of(&message, "ResponseCode") != "NoError")
        return std::nullopt;
    const auto* set = xml::find_child(message, "ResolutionSet");
    // An ambiguous name comes back with several resolutions, and picking one could put somebody
    // else's address on the card, so only a single match counts.
    if (set == nullptr || set->children.size() != 1)
        return std::nullopt;
    const auto* mailbox = xml::find_child(set->children.front(), "Mailbox");
    const std::string_view routing = text_of(mailbox, "RoutingType");
    const std::string_view address = text_of(mailbox, "EmailAddress");
    // text_of copes with a null mailbox, so the null test can wait until here. The slash is tested
    // by itself because / and = are allowed in a local part, and an X.500 name with an @ in it
    // could otherwise pass plain_address.
    if (mailbox == nullptr || (!routing.empty() && !ascii_iequals(routing, "SMTP")) ||
        address.starts_with('/') || !plain_address(address))
        return std::nullopt;
    return std::string(address);
}

ProviderResult<std::string> contact_to_vcard(const SoapElement& item, const ContactReads& reads) {
    auto id = xml::require_child(item, "ItemId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    const std::string* item_id = xml::first_attribute(**id, "Id");
    std::string uid;
    // Without a stored Uid, the UID is made from a hash of the item id, so the same id gives the
    // same UID at every reading.
    if (auto marker = xml::read_extended_property(item.children, "Uid"))
        uid = std::move(*marker);
    else
        uid = "urn:quillmere:ews:" + contracts::support::hex_encode_digest(
                                         contracts::support::sha256(item_id ? *item_id : ""));

    auto card = vcard::parse_card(exchange_card_text(item, uid, reads));
    if (!card)
        return std::unexpected(std::move(card.error()));
    // A stored card that cannot be parsed fails the contact. One that parses but has a different
    // UID is passed over, and the card is written from Exchange's values alone.
    if (auto canonical = xml::read_extended_property(item.children, "Canonical")) {
        auto stored = vcard::parse_card(*canonical);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        if (stored->uid == uid)
            return merge_stored(*stored, *card);
    }
    return vcard::write_card(*card);
}

std::optional<DirectoryEntry> read_resolution_contact(const std::vector<SoapElement>& resolutions,
                                                      std::size_t& next) {
    // next moves on before the Mailbox is looked at, so a skipped resolution is not met again.
    // Repeated calls with the same next walk the list, and the empty optional tells that it is
    // used up.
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
