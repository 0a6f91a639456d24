/*
 * Turns a parsed vCard into the XML fields of an Exchange contact and writes them with EWS, as a
 * new item or as an update of an existing one. The conversion is pure: it yields a list of URI and
 * XML pairs in schema order, and fails when the card holds more than the contact can take. The
 * coroutine at the end runs that conversion before its first await, then either joins the fields
 * into one new item or builds set and delete changes against what the item holds now. On both
 * paths it also stores the card's UID and its canonical text as extended properties, so these move
 * together with the visible fields.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "provider/failure.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews::contacts {

using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;
using contracts::provider::ProviderTask;

namespace {

// The display name prefix travels as a property of its own, beside the markers.
constexpr std::string_view kPrefixField = "extended:DisplayNamePrefix";

// Used when a card has more entries than the contact has places for. The whole conversion then
// fails instead of dropping the surplus.
std::unexpected<ProviderError> limit(std::string_view text) {
    return std::unexpected(ProviderError::unsupported(text));
}

// Only ASCII letters change, whatever the locale. Other bytes, such as those of UTF-8 sequences,
// pass through as they are.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Only the value is escaped, so the name must be a plain element name from this code. An empty
// value still gives an element with no text, which in an update overwrites what the item held.
ProviderResult<std::string> wrap(std::string_view name, std::string_view value) {
    auto escaped = xml::escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:" + std::string(name) + ">" + *escaped + "</t:" + std::string(name) + ">";
}

// The counterpart of wrap for dictionary fields, where the entry is told apart by its Key
// attribute. The key is written unescaped, so callers pass fixed or numbered keys, never card
// text.
ProviderResult<std::string> entry(std::string_view key, std::string_view value) {
    auto escaped = xml::escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:Entry Key=\"" + std::string(key) + "\">" + *escaped + "</t:Entry>";
}

// Splits at each semicolon and keeps empty components, since their position carries the meaning.
// The result has at least seven elements, so address_entry can index 0 to 6 without checks: "A;B"
// gives A, B and five empty strings.
std::vector<std::string> components_of(std::string_view value) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const auto end = value.find(';', at);
        out.emplace_back(value.substr(at, end == std::string_view::npos ? value.npos : end - at));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    out.resize(std::max<std::size_t>(out.size(), 7));
    return out;
}

// Maps the seven positions of a vCard address to the five parts of an Exchange one. For ";;1 Main
// St;Springfield;IL;62701;USA" Street is "1 Main St", City is Springfield, State is IL,
// CountryOrRegion is USA and PostalCode is 62701.
ProviderResult<std::string> address_entry(std::string_view key, std::string_view value) {
    const auto parts = components_of(value);
    std::string street;
    // The first three components have no separate parts in the entry, so those with text are
    // joined into Street, one per line. Skipping empty ones avoids blank lines.
    for (std::size_t i = 0; i < 3; ++i) {
        if (parts[i].empty())
            continue;
        if (!street.empty())
            street += '\n';
        street += parts[i];
    }
    std::string out = "<t:Entry Key=\"" + std::string(key) + "\">";
    // The country is component 6 and the postal code component 5, yet the country is written
    // first: the order follows the XML, not the vCard. All five parts are written even when empty,
    // so readers of the entry must test the text and not just the presence of a part.
    for (const auto& [name, text] :
         {std::pair<std::string_view, std::string_view>{"Street", street},
          {"City", parts[3]},
          {"State", parts[4]},
          {"CountryOrRegion", parts[6]},
          {"PostalCode", parts[5]}}) {
        auto child = wrap(name, text);
        if (!child)
            return child;
        out += *child;
    }
    return out + "</t:Entry>";
}

// Breaks a type label into uppercase tokens, leaving out quotes, spaces and empty tokens: the
// label cell,"voice" gives CELL and VOICE.
std::vector<std::string> type_tokens(std::string_view label) {
    std::vector<std::string> out;
    std::string token;
    // The added comma ends the last token, which would otherwise never be pushed.
    for (const char c : upper(label) + ",") {
        if (c == ',') {
            if (!token.empty())
                out.push_back(token);
            token.clear();
        } else if (c != '"' && c != ' ') {
            token += c;
        }
    }
    return out;
}

// The phone keys a TEL may take, in order: the key of its own type first (see phone_type),
// then the general tables by CELL, HOME or neither.
std::vector<std::string_view> phone_candidates(std::string_view label) {
    // These types are matched as whole tokens through has, so CAR is not found inside a longer
    // word. The keys are views of string literals, so they stay valid after the function returns
    // and the caller may store them.
    static constexpr std::pair<std::string_view, std::string_view> kOwn[] = {
        {"X-ASSISTANT", "AssistantPhone"},
        {"CAR", "CarPhone"},
        {"PAGER", "Pager"},
        {"ISDN", "Isdn"},
        {"X-CALLBACK", "Callback"},
        {"X-COMPANY-MAIN", "CompanyMainPhone"},
        {"X-RADIO", "RadioPhone"},
        {"X-TELEX", "Telex"},
        {"TEXTPHONE", "TtyTddPhone"},
        {"X-PRIMARY", "PrimaryPhone"}};
    static constexpr std::string_view kCell[] = {"MobilePhone", "OtherTelephone"};
    static constexpr std::string_view kHome[] = {"HomePhone", "HomePhone2", "HomeFax"};
    static constexpr std::string_view kWork[] = {"BusinessPhone", "BusinessPhone2", "BusinessFax",
                                                 "OtherTelephone", "Pager"};
    const auto tokens = type_tokens(label);
    auto has = [&](std::string_view t) {
        return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
    };
    const std::string type = upper(label);
    const bool cell = type.find("CELL") != std::string::npos;
    // CELL wins over HOME: a number labelled "HOME,CELL" draws from the mobile table.
    const bool home = !cell && type.find("HOME") != std::string::npos;
    std::vector<std::string_view> out;
    for (const auto& [token, key] : kOwn)
        if (has(token))
            out.push_back(key);
    // A fax goes first to the fax key of its place. "HOME,FAX" yields HomeFax, HomePhone,
    // HomePhone2, HomeFax; the repeat does no harm, because the caller takes the first key that is
    // still free.
    if (has("FAX"))
        out.push_back(home ? "HomeFax" : has("WORK") ? "BusinessFax" : "OtherFax");
    else if (!cell && !home && has("VOICE") && !has("WORK"))
        out.push_back("OtherTelephone");
    const std::span<const std::string_view> table = cell ? std::span<const std::string_view>(kCell)
                                                    : home
                                                        ? std::span<const std::string_view>(kHome)
                                                        : std::span<const std::string_view>(kWork);
    // The general table follows even when a key of its own was found, so a second pager, for
    // example, can still be placed under BusinessPhone.
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

// Values read from the card's raw lines. An empty member means that the card gave nothing usable,
// and then no field is sent for it.
struct Extras {
    std::string middle;
    std::string prefix;
    std::string suffix;
    std::string nickname;
    // As Exchange takes it: the date at noon UTC, the same day in every zone.
    std::string birthday;
    std::string home_page;
    std::vector<std::string> ims;
};

// The semicolon in front ties the match to the start of a parameter, so the text is not found in
// the middle of another parameter's name. Both sides are uppercased, which makes the test
// independent of case.
bool has_parameter(std::string_view head, std::string_view parameter) {
    return upper(head).find(";" + upper(parameter)) != std::string::npos;
}

// A BDAY value with a full date (basic or extended form, a time allowed after it).
std::string birthday_of(std::string_view value) {
    std::string date;
    // Cutting at T drops a time, and skipping dashes brings both forms to the same digits:
    // "1985-04-12" and "19850412T101500Z" both become 19850412. Any other character makes the
    // value unusable.
    for (const char c : value.substr(0, value.find('T'))) {
        if (c == '-')
            continue;
        if (c < '0' || c > '9')
            return {};
        date += c;
    }
    // Partial dates are turned down here: "1985-04" leaves six digits and "--0412", which has no
    // year, leaves four. Past this check the string is exactly eight digits, so the substr and
    // stoi calls below cannot throw.
    if (date.size() != 8 || value.starts_with("--"))
        return {};
    const std::chrono::year_month_day day{
        std::chrono::year(std::stoi(date.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(date.substr(4, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(date.substr(6, 2))))};
    // Eight digits need not be a real date. 19850230 gets this far and is rejected here.
    if (!day.ok())
        return {};
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T12:00:00Z";
}

// Goes through the raw lines once. For repeated properties the rules differ: the last N counts,
// the first nickname and birthday with a usable value count, and IM addresses are collected up to
// three, with later ones ignored rather than reported as an error.
Extras extras_of(const vcard::VCard& card) {
    Extras out;
    bool work_page = false;
    for (const auto& l : card.lines) {
        const auto split = vcard::split_value(l);
        if (!split)
            continue;
        const auto [head, value] = *split;
        const std::string name = vcard::property_name(head);
        if (name == "N") {
            // A structured name may end early, so each position is checked before it is read.
            // "Doe;Jane;Q;Dr.;Jr." gives the middle name Q, the prefix Dr. and the suffix Jr.;
            // family and given name come from the card's own members instead.
            const auto parts = vcard::split_structured(value);
            out.middle = parts.size() > 2 ? parts[2] : std::string();
            out.prefix = parts.size() > 3 ? parts[3] : std::string();
            out.suffix = parts.size() > 4 ? parts[4] : std::string();
        } else if (name == "NICKNAME" && out.nickname.empty()) {
            out.nickname = vcard::unescape_value(value);
        } else if (name == "BDAY" && out.birthday.empty() && !has_parameter(head, "VALUE=TEXT")) {
            out.birthday = birthday_of(value);
        } else if (name == "URL" && !work_page) {
            // Exchange holds one page, the business one: a WORK page before any other.
            const bool work = upper(head).find("WORK") != std::string::npos;
            if (out.home_page.empty() || work)
                out.home_page = vcard::unescape_value(value);
            // Once a WORK page is taken, the condition above skips all later URL lines. Until then
            // the first page stands, and only a WORK page may replace it.
            work_page = work;
        } else if (name == "IMPP" && out.ims.size() < 3) {
            out.ims.push_back(vcard::unescape_value(value));
        }
    }
    return out;
}

// Schema order of the contact fields this writer sends.
int schema_rank(std::string_view uri) {
    // The position in this table is the sort key. A URI that is not listed gets the table's size
    // and sorts last, which is where the name prefix ends up. A new field should be added at its
    // schema position, or it will be sent after all the others.
    static constexpr std::string_view kOrder[] = {"item:Body",
                                                  "contacts:DisplayName",
                                                  "contacts:GivenName",
                                                  "contacts:MiddleName",
                                                  "contacts:Nickname",
                                                  "contacts:CompanyName",
                                                  "contacts:EmailAddresses",
                                                  "contacts:PhysicalAddresses",
                                                  "contacts:PhoneNumbers",
                                                  "contacts:Birthday",
                                                  "contacts:BusinessHomePage",
                                                  "contacts:Generation",
                                                  "contacts:ImAddresses",
                                                  "contacts:JobTitle",
                                                  "contacts:Surname"};
    const auto* at = std::find(std::begin(kOrder), std::end(kOrder), uri);
    return static_cast<int>(at - std::begin(kOrder));
}

// The plain fields a card may leave out; an update deletes what the item held of them.
constexpr std::string_view kOptionalFields[] = {"MiddleName", "Nickname", "Birthday",
                                                "BusinessHomePage", "Generation"};

// Shared by writing, updating and deleting the prefix, so that all three address the same
// property.
constexpr std::string_view kPrefixUri =
    "<t:ExtendedFieldURI PropertyTag=\"0x3A45\" PropertyType=\"String\"/>";

ProviderResult<std::string> prefix_property(std::string_view prefix) {
    auto value = xml::escape_text(prefix);
    if (!value)
        return value;
    return "<t:ExtendedProperty>" + std::string(kPrefixUri) + "<t:Value>" + *value +
           "</t:Value></t:ExtendedProperty>";
}

}  // namespace

// Either returns the full list or fails as a whole. Body, the name fields, job title, company, and
// the email, phone and postal dictionaries are present even when the card has nothing for them,
// and write_contact relies on this to clear old values. The remaining fields appear only with a
// value.
ProviderResult<std::vector<ContactField>> vcard_to_contact_xml(const vcard::VCard& card) {
    if (card.emails.size() > 3)
        return limit("Exchange contacts support at most three email addresses");
    std::vector<ContactField> fields;
    auto note = xml::escape_text(card.note);
    if (!note)
        return std::unexpected(std::move(note.error()));
    fields.push_back({"item:Body", "<t:Body BodyType=\"Text\">" + *note + "</t:Body>"});
    for (const auto& [uri, name, value] :
         {std::tuple<std::string_view, std::string_view, std::string_view>{
              "contacts:DisplayName", "DisplayName", card.formatted_name},
          {"contacts:GivenName", "GivenName", card.given_name},
          {"contacts:CompanyName", "CompanyName", card.organization}}) {
        auto element = wrap(name, value);
        if (!element)
            return std::unexpected(std::move(element.error()));
        fields.push_back({std::string(uri), std::move(*element)});
    }

    std::string emails;
    for (std::size_t n = 0; n < card.emails.size(); ++n) {
        // Keys count from 1, in card order: the first address becomes EmailAddress1. The limit of
        // three above keeps the last key at EmailAddress3.
        auto written = entry("EmailAddress" + std::to_string(n + 1), card.emails[n].value);
        if (!written)
            return std::unexpected(std::move(written.error()));
        emails += *written;
    }
    fields.push_back(
        {"contacts:EmailAddresses", "<t:EmailAddresses>" + emails + "</t:EmailAddresses>"});

    // Keys already given to a phone of this card. Each phone takes the first of its candidates not
    // in this list, so the order of the phones matters: three plain HOME numbers get HomePhone,
    // HomePhone2 and HomeFax, and a fourth makes the conversion fail.
    std::vector<std::string_view> used;
    std::string phones;
    for (const auto& phone : card.phones) {
        const auto candidates = phone_candidates(phone.label);
        const auto free = std::find_if(candidates.begin(), candidates.end(), [&](auto key) {
            return std::find(used.begin(), used.end(), key) == used.end();
        });
        if (free == candidates.end())
            return limit("Too many phone numbers for this Exchange contact type");
        used.push_back(*free);
        auto written = entry(*free, phone.value);
        if (!written)
            return std::unexpected(std::move(written.error()));
        phones += *written;
    }

    std::vector<std::string_view> keys;
    std::string addresses;
    for (const auto& address : card.addresses) {
        const std::string type = upper(address.label);
        // A label with both HOME and WORK counts as home, and one with neither as Other. Each key
        // can be used once, so two addresses without a known type already exceed the limit.
        const std::string_view key = type.find("HOME") != std::string::npos   ? "Home"
                                     : type.find("WORK") != std::string::npos ? "Business"
                                                                              : "Other";
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return limit("Exchange allows one home, work and other address");
        keys.push_back(key);
        auto written = address_entry(key, address.value);
        if (!written)
            return std::unexpected(std::move(written.error()));
        addresses += *written;
    }
    fields.push_back({"contacts:PhysicalAddresses",
                      "<t:PhysicalAddresses>" + addresses + "</t:PhysicalAddresses>"});
    fields.push_back({"contacts:PhoneNumbers", "<t:PhoneNumbers>" + phones + "</t:PhoneNumbers>"});
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return contact_field_order(a.uri) < contact_field_order(b.uri);
    });
    // Both are sent even when empty, so an update blanks an old title or surname without needing a
    // delete.
    for (const auto& [uri, name, value] :
         {std::tuple<std::string_view, std::string_view, std::string_view>{"contacts:JobTitle",
                                                                           "JobTitle", card.title},
          {"contacts:Surname", "Surname", card.family_name}}) {
        auto element = wrap(name, value);
        if (!element)
            return std::unexpected(std::move(element.error()));
        fields.push_back({std::string(uri), std::move(*element)});
    }

    // The fields beyond the nine, each only when the card has a value for it.
    const Extras extras = extras_of(card);
    // The suffix of the name is sent as Generation. An empty value is left out here, and
    // write_contact then deletes what the item still holds under that name.
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"MiddleName", extras.middle},
          {"Nickname", extras.nickname},
          {"Birthday", extras.birthday},
          {"BusinessHomePage", extras.home_page},
          {"Generation", extras.suffix}}) {
        if (value.empty())
            continue;
        auto element = wrap(name, value);
        if (!element)
            return std::unexpected(std::move(element.error()));
        fields.push_back({"contacts:" + std::string(name), std::move(*element)});
    }
    if (!extras.ims.empty()) {
        std::string ims;
        for (std::size_t n = 0; n < extras.ims.size(); ++n) {
            auto written = entry("ImAddress" + std::to_string(n + 1), extras.ims[n]);
            if (!written)
                return std::unexpected(std::move(written.error()));
            ims += *written;
        }
        fields.push_back({"contacts:ImAddresses", "<t:ImAddresses>" + ims + "</t:ImAddresses>"});
    }
    if (!extras.prefix.empty()) {
        auto property = prefix_property(extras.prefix);
        if (!property)
            return std::unexpected(std::move(property.error()));
        fields.push_back({std::string(kPrefixField), std::move(*property)});
    }
    // The fields were appended in groups, so the complete list is put in schema order here. Body
    // has rank 0 and therefore comes first, which write_contact counts on when it takes the front
    // element for a new item.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return schema_rank(a.uri) < schema_rank(b.uri);
    });
    return fields;
}

// Converts the whole card again and picks one field, so it can fail for reasons that have nothing
// to do with the URI asked for. A URI absent from the list is an error, which is why callers must
// handle optional fields such as the IM addresses themselves.
ProviderResult<std::string> contact_field_xml(const vcard::VCard& card, std::string_view uri) {
    auto fields = vcard_to_contact_xml(card);
    if (!fields)
        return std::unexpected(std::move(fields.error()));
    for (auto& field : *fields)
        if (field.uri == uri)
            return std::move(field.xml);
    return provider::protocol_failure("Missing contact field");
}

// Reads the entries back out of XML made by this writer, so that new and held entries can be
// compared in the same form. The fragment is put in a SOAP envelope because the parser expects a
// whole response.
ProviderResult<std::vector<SoapElement>> parse_field_entries(std::string_view fragment) {
    std::string document = xml::soap_envelope(fragment);
    auto root = xml::parse_soap_response(document);
    if (!root)
        return std::unexpected(std::move(root.error()));
    std::vector<const SoapElement*> found;
    xml::collect_elements(*root, "Entry", found);
    std::vector<SoapElement> out;
    out.reserve(found.size());
    // The collected pointers refer to elements inside root, which ends with this function, so the
    // elements are copied out.
    for (const auto* element : found)
        out.push_back(*element);
    return out;
}

// Creates the contact when existing is empty and updates it otherwise. The arguments other than
// the provider are taken by value, so they live in the coroutine across its awaits; the provider
// is a reference and must outlive the task. An error at any step ends the task with that error.
ProviderTask<RemoteRef> write_contact(provider::EwsProvider& provider, RemoteRef book,
                                      std::optional<RemoteRef> existing, std::string vcard_text) {
    if (auto checked = provider::check_reference(provider, book); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto card = vcard::parse_card(vcard_text);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    auto fields = vcard_to_contact_xml(*card);
    if (!fields)
        co_return std::unexpected(std::move(fields.error()));
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // Written from the parsed card, not from the text passed in, so what is stored is the form
    // that write_card produces.
    const std::string canonical = vcard::write_card(*card);
    // These fields hold keyed entries. They need their own treatment on both paths: an empty one
    // is skipped on create, and on update they are changed entry by entry.
    auto is_dictionary = [](std::string_view uri) {
        return uri == "contacts:EmailAddresses" || uri == "contacts:PhysicalAddresses" ||
               uri == "contacts:PhoneNumbers" || uri == "contacts:ImAddresses";
    };

    if (!existing) {
        auto uid_marker = xml::extended_property("Uid", card->uid);
        auto canonical_marker = xml::extended_property("Canonical", canonical);
        if (!uid_marker)
            co_return std::unexpected(std::move(uid_marker.error()));
        if (!canonical_marker)
            co_return std::unexpected(std::move(canonical_marker.error()));
        // Extended properties belong to the general item part of the schema, after the body and
        // before the contact's own elements. So the markers and the prefix are placed here, and
        // the loop below starts at 1 and skips the prefix to avoid writing either twice.
        std::string body = fields->front().xml + *uid_marker + *canonical_marker;
        for (const auto& field : *fields)
            if (field.uri == kPrefixField)
                body += field.xml;
        for (std::size_t i = 1; i < fields->size(); ++i) {
            const auto& field = (*fields)[i];
            if (field.uri == kPrefixField)
                continue;
            // A dictionary without entries is left out of a new item.
            if (is_dictionary(field.uri) && field.xml.find("<t:Entry") == std::string::npos)
                continue;
            body += field.xml;
        }
        auto sent =
            provider::create_item(*session, book.remote_id, "Contact", std::move(body), false);
        auto message = co_await std::move(sent);
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        co_return xml::read_item_reference(provider.account_id(), *message);
    }

    auto resolving = provider::resolve_item_ref(provider, std::move(*existing));
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return std::unexpected(std::move(resolved.error()));
    auto current = co_await provider.get_contact(*resolved);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    auto stored = vcard::parse_card(*current);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // The UID identifies the contact, so a card with another one must not overwrite this item. The
    // check comes before any change is sent.
    if (stored->uid != card->uid)
        co_return provider::protocol_failure("Contact UID cannot change");

    std::string updates;
    for (const auto& field : *fields) {
        if (is_dictionary(field.uri))
            continue;
        // The prefix is an extended property and has no plain field URI, so set_item_field is
        // bypassed and its change is put together by hand.
        if (field.uri == kPrefixField) {
            updates += "<t:SetItemField>" + std::string(kPrefixUri) + "<t:Contact>" + field.xml +
                       "</t:Contact></t:SetItemField>";
            continue;
        }
        auto set = xml::set_item_field("Contact", field.uri, field.xml);
        if (!set)
            co_return std::unexpected(std::move(set.error()));
        updates += *set;
    }
    // The item as it is now decides which deletes are needed: below, only values it really holds
    // are deleted.
    auto reading = provider::get_item(*session, resolved->remote_id, false);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));

    // Tells whether the card produced this field at all. A field that is present has been or will
    // be set, so it must not be deleted as well.
    auto holds = [&](std::string_view uri) {
        return std::any_of(fields->begin(), fields->end(),
                           [&](const auto& f) { return f.uri == uri; });
    };
    // If the item has a nickname and the card has none, a delete is added. If both have one, the
    // set made above already replaces it, and if neither does, nothing is sent.
    for (const std::string_view name : kOptionalFields) {
        const auto* held = xml::find_child(*item, name);
        if (held != nullptr && !held->text.empty() && !holds("contacts:" + std::string(name)))
            updates += "<t:DeleteItemField><t:FieldURI FieldURI=\"contacts:" + std::string(name) +
                       "\"/></t:DeleteItemField>";
    }
    // The held prefix is looked for under the Title of CompleteName, while the delete names the
    // extended property that the prefix is written to.
    const auto* complete = xml::find_child(*item, "CompleteName");
    const auto* title = complete != nullptr ? xml::find_child(*complete, "Title") : nullptr;
    if (title != nullptr && !title->text.empty() && !holds(kPrefixField))
        updates += "<t:DeleteItemField>" + std::string(kPrefixUri) + "</t:DeleteItemField>";

    // An element without a Key attribute counts as having an empty key.
    auto key_of = [](const SoapElement& e) {
        const std::string* key = xml::first_attribute(e, "Key");
        return key != nullptr ? *key : std::string();
    };
    // The third value is the URI used to address a single entry. It is empty for postal addresses,
    // whose entries have parts that are addressed one by one, and that sends them to the second
    // half of the loop.
    for (const auto& [uri, name, indexed] :
         {std::tuple<std::string_view, std::string_view, std::string_view>{
              "contacts:EmailAddresses", "EmailAddresses", "contacts:EmailAddress"},
          {"contacts:PhoneNumbers", "PhoneNumbers", "contacts:PhoneNumber"},
          {"contacts:ImAddresses", "ImAddresses", "contacts:ImAddress"},
          {"contacts:PhysicalAddresses", "PhysicalAddresses", ""}}) {
        // A card without IM addresses has no such field: no entries.
        auto fragment = holds(uri) || uri != "contacts:ImAddresses"
                            ? contact_field_xml(*card, uri)
                            : ProviderResult<std::string>("<t:ImAddresses></t:ImAddresses>");
        if (!fragment)
            co_return std::unexpected(std::move(fragment.error()));
        auto fresh = parse_field_entries(*fragment);
        if (!fresh)
            co_return std::unexpected(std::move(fresh.error()));
        const auto* held = xml::find_child(*item, name);
        const std::vector<SoapElement> old =
            held != nullptr ? held->children : std::vector<SoapElement>();
        if (!indexed.empty()) {
            // Entries whose key the card no longer fills are deleted. With EmailAddress1 and
            // EmailAddress2 held and one email on the card, EmailAddress2 is deleted here and
            // EmailAddress1 is set below.
            for (const auto& before : old) {
                const std::string key = key_of(before);
                const bool kept = std::any_of(fresh->begin(), fresh->end(),
                                              [&](const auto& e) { return key_of(e) == key; });
                if (kept)
                    continue;
                auto key_text = xml::escape_text(key);
                if (!key_text)
                    co_return std::unexpected(std::move(key_text.error()));
                updates += "<t:DeleteItemField><t:IndexedFieldURI FieldURI=\"" +
                           std::string(indexed) + "\" FieldIndex=\"" + *key_text +
                           "\"/></t:DeleteItemField>";
            }
            // Every entry of the card is set, changed or not. Key and text come from parsed XML,
            // so they are escaped again before going into the request.
            for (const auto& now : *fresh) {
                auto key_text = xml::escape_text(key_of(now));
                auto value = xml::escape_text(now.text);
                if (!key_text || !value)
                    co_return std::unexpected(!key_text ? key_text.error() : value.error());
                updates += "<t:SetItemField><t:IndexedFieldURI FieldURI=\"" + std::string(indexed) +
                           "\" FieldIndex=\"" + *key_text +
                           "\"/><t:Contact><t:" + std::string(name) + "><t:Entry Key=\"" +
                           *key_text + "\">" + *value + "</t:Entry></t:" + std::string(name) +
                           "></t:Contact></t:SetItemField>";
            }
            continue;
        }
        // Goes through all fifteen pairs of address key and part. A part with text is set, a part
        // that only the item has is deleted, and one that is empty on both sides is left alone. If
        // a home address loses just its State, only that part is deleted while the rest is set.
        for (const std::string_view key : {"Home", "Business", "Other"}) {
            for (const std::string_view part :
                 {"Street", "City", "State", "CountryOrRegion", "PostalCode"}) {
                const std::string index =
                    "<t:IndexedFieldURI FieldURI=\"contacts:PhysicalAddress:" + std::string(part) +
                    "\" FieldIndex=\"" + std::string(key) + "\"/>";
                const auto now = std::find_if(fresh->begin(), fresh->end(),
                                              [&](const auto& e) { return key_of(e) == key; });
                const SoapElement* child =
                    now != fresh->end() ? xml::find_child(*now, part) : nullptr;
                // address_entry writes empty parts too, so a missing part shows as empty text and
                // not only as a null child.
                if (child != nullptr && !child->text.empty()) {
                    auto value = xml::escape_text(child->text);
                    if (!value)
                        co_return std::unexpected(std::move(value.error()));
                    updates += "<t:SetItemField>" + index +
                               "<t:Contact><t:PhysicalAddresses><t:Entry Key=\"" +
                               std::string(key) + "\"><t:" + std::string(part) + ">" + *value +
                               "</t:" + std::string(part) +
                               "></t:Entry></t:PhysicalAddresses></t:Contact></t:SetItemField>";
                    continue;
                }
                const bool had = std::any_of(old.begin(), old.end(), [&](const auto& e) {
                    if (key_of(e) != key)
                        return false;
                    const auto* c = xml::find_child(e, part);
                    return c != nullptr && !c->text.empty();
                });
                if (had)
                    updates += "<t:DeleteItemField>" + index + "</t:DeleteItemField>";
            }
        }
    }
    // The markers are renewed in the same request as the fields, so the stored canonical text
    // matches the card just written. The UID equals the stored one, as checked above.
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"Uid", card->uid},
          std::pair<std::string_view, std::string_view>{"Canonical", canonical}}) {
        auto set = xml::set_extended_property_field("Contact", name, value);
        if (!set)
            co_return std::unexpected(std::move(set.error()));
        updates += *set;
    }
    auto sent = provider::update_item(*session, *resolved, std::move(updates), false);
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return xml::read_item_reference(provider.account_id(), *message);
}

}  // namespace quillmere::ews::contacts
