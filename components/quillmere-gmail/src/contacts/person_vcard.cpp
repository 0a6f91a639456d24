/*
 * Turns a People person (JSON) into vCard 4.0 text and a vCard back into a person body. On the way
 * out, helpers append CRLF-ended lines to one string, which `person_card` then parses; when the
 * person's `clientData` holds a stored card, the generated one is applied to it as an edit,
 * otherwise it is written out directly. On the way back, `vcard_to_person` puts the card's text
 * and UID into `clientData`, where the next `person_card` finds them, and merges in details of the
 * existing person. Fields that a card cannot hold are gathered by name in `left_out`.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

#include "quillmere/gmail/contacts.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::gmail::contacts {

namespace {

// An array member's elements, read in place; an empty array when absent or of another type.
const Json& elements(const Json& value, std::string_view member) {
    // Static because the function returns a reference: a local empty array would be gone by the
    // time the caller loops over it.
    static const Json empty = Json::array();
    if (!value.is_object())
        return empty;
    const auto found = value.find(member);
    if (found == value.end() || !found->is_array())
        return empty;
    return *found;
}

// The first element of an array member, when there is one.
const Json* first_element(const Json& person, std::string_view member) {
    const Json& items = elements(person, member);
    // The pointer leads into `person`, so it holds only while that JSON lives unchanged. The
    // element may be of any type; the field readers in `lib` answer empty for one that is not an
    // object.
    return items.empty() ? nullptr : &items.front();
}

// A parameter value: what would end or split the parameter is left out.
void append_parameter(std::string& out, std::string_view text) {
    for (const char c : text) {
        // The label `work;x:y` comes out as `workxy`. A comma is kept.
        if (c != '\r' && c != '\n' && c != '"' && c != ';' && c != ':')
            out.push_back(c);
    }
}

// The first non-empty `value` of an array member's elements.
std::string first_value(const Json& person, std::string_view member) {
    for (const Json& entry : elements(person, member)) {
        // `string_field` is empty for an absent or non-text member too, so such entries are passed
        // over rather than ending the search.
        std::string value = lib::string_field(entry, "value");
        if (!value.empty())
            return value;
    }
    return {};
}

// People keeps contacts without any name (a number alone is common); they are named by what
// they do hold.
std::string display_name(const Json& person, const Json* name, const Json* organization) {
    // The first non-empty source wins, in this order: the name, the organization, an email
    // address, a phone number, `kUnnamed`. Both pointers may be null, for a person without that
    // array or with an empty one.
    std::string display = name ? lib::string_field(*name, "displayName") : std::string();
    if (!display.empty())
        return display;
    if (organization) {
        display = lib::string_field(*organization, "name");
        if (!display.empty())
            return display;
    }
    display = first_value(person, "emailAddresses");
    if (!display.empty())
        return display;
    display = first_value(person, "phoneNumbers");
    if (!display.empty())
        return display;
    return std::string(kUnnamed);
}

// Writes the line unescaped, so it is for fixed text. Values that come from the person go through
// `append_text_line` or `append_structured`, or are tested with `plain_uri` first.
void append_line(std::string& out, std::string_view line) {
    out += line;
    out += "\r\n";
}

// A line of `head` and one TEXT value.
void append_text_line(std::string& out, std::string_view head, std::string_view value) {
    // `head` holds the property name, its parameters and the colon, and goes out unescaped;
    // escaping it would damage that punctuation. Callers therefore filter labels before they put
    // them there.
    out += head;
    out += lib::escape_text(value);
    out += "\r\n";
}

// The TYPE parameter of a label, none for an empty one.
void append_type(std::string& out, std::string_view label) {
    // Built aside so that a label which loses all its characters, such as `;`, leaves no bare
    // `;TYPE=` behind.
    std::string type;
    append_parameter(type, label);
    if (type.empty())
        return;
    out += ";TYPE=";
    out += type;
}

// Entries without a value say nothing and are left out.
void append_labelled(std::string& out, const Json& person, std::string_view member,
                     std::string_view name) {
    for (const Json& entry : elements(person, member)) {
        const std::string_view value = lib::string_view_field(entry, "value");
        if (value.empty())
            continue;
        out += name;
        append_type(out, lib::string_view_field(entry, "type"));
        append_text_line(out, ":", value);
    }
}

// A structured line of escaped components; none when every component is empty.
void append_structured(std::string& out, std::string_view head,
                       std::initializer_list<std::string_view> components) {
    // Once one component has text, the empty ones keep their places, because position gives them
    // their meaning: a family name `Doe` alone becomes `N:Doe;;;;`.
    if (std::all_of(components.begin(), components.end(),
                    [](std::string_view c) { return c.empty(); }))
        return;
    out += head;
    bool first = true;
    for (const std::string_view component : components) {
        if (!first)
            out.push_back(';');
        first = false;
        // Each component is escaped on its own and the separators are added raw. In joined text, a
        // semicolon inside a value could no longer be told from a separator.
        out += lib::escape_text(component);
    }
    out += "\r\n";
}

// A TEXT line only when it has a value.
void append_nonempty(std::string& out, std::string_view head, std::string_view value) {
    if (!value.empty())
        append_text_line(out, head, value);
}

// The order is that of the ADR components in vCard. `person_card` writes by these positions and
// `vcard_to_person` splits by them, so reordering the names would move values into the wrong
// fields.
constexpr std::array<std::string_view, 7> kAddressMembers = {
    "poBox", "extendedAddress", "streetAddress", "city", "region", "postalCode", "country"};

std::string text_or_empty(const Json& value, std::string_view name) {
    return lib::string_field(value, name);
}

// Texts compared as People holds them: a member that is absent or no text is the empty text.
bool same_text(const Json& a, const Json& b, std::string_view name) {
    return text_or_empty(a, name) == text_or_empty(b, name);
}

// A member found in `from` replaces the one in `to`; one that is absent leaves `to` as it was.
// `to` has to be an object, since it is indexed by name.
void copy_members(const Json& from, Json& to, std::initializer_list<std::string_view> names) {
    if (!from.is_object())
        return;
    for (const std::string_view name : names) {
        const auto found = from.find(name);
        if (found != from.end())
            to[std::string(name)] = *found;
    }
}

// For each new entry, the first existing entry that `matches` it lends it `member`.
template <class Match>
void carry_over(Json& entries, const Json& existing, std::string_view list, std::string_view member,
                Match matches) {
    // `matches` gets the existing entry first and the new one second. One existing entry may lend
    // to several new ones, as nothing marks it as used.
    const Json& old = elements(existing, list);
    for (Json& entry : entries) {
        for (const Json& candidate : old) {
            if (!matches(candidate, entry))
                continue;
            // The search ends at the first match even when that entry lacks `member`; later
            // matches are not asked.
            copy_members(candidate, entry, {member});
            break;
        }
    }
}

// A People date ({year, month, day}) as a vCard date: YYYYMMDD, or --MMDD when the year is
// not known (People leaves it out or gives 0); nothing for a month or day out of range.
std::optional<std::string> people_date(const Json& entry) {
    const auto found = entry.is_object() ? entry.find("date") : entry.end();
    if (!entry.is_object() || found == entry.end() || !found->is_object())
        return std::nullopt;
    const auto number = [&](std::string_view name) -> std::int64_t {
        // An absent or non-integer part reads as 0. For the year that means unknown; for the month
        // or day it fails the range check below.
        const auto value = found->find(name);
        return value != found->end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
    };
    const std::int64_t year = number("year");
    const std::int64_t month = number("month");
    const std::int64_t day = number("day");
    // Checked on the 64-bit values before they are narrowed for chrono, so that a huge number
    // cannot wrap into a plausible one. The upper year also keeps the output at four digits.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 0 || year > 9999)
        return std::nullopt;
    // A day without its year is checked in a leap year: 29 February is a birthday too.
    const std::chrono::year_month_day date{
        std::chrono::year(year == 0 ? 2000 : static_cast<int>(year)),
        std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day))};
    // The ranges alone let through days such as 31 April. For example, year 1990, month 4, day 7
    // gives `19900407`; month 2, day 29 without a year gives `--0229`; the same day in 2023 gives
    // nothing.
    if (!date.ok())
        return std::nullopt;
    if (year == 0)
        return fmt::format("--{:02}{:02}", month, day);
    return fmt::format("{:04}{:02}{:02}", year, month, day);
}

// A dated line (BDAY, ANNIVERSARY) of the entry's date, else of its text; none when it has
// neither. Answers whether a line was written.
bool append_date(std::string& out, std::string_view head, const Json& entry) {
    // A valid date wins over the text. Without one, the text `spring` under the head `BDAY`
    // becomes `BDAY;VALUE=text:spring`, the parameter telling readers not to expect a date.
    if (const auto date = people_date(entry)) {
        out += head;
        out += ':';
        out += *date;
        out += "\r\n";
        return true;
    }
    const std::string_view text = lib::string_view_field(entry, "text");
    if (text.empty())
        return false;
    out += head;
    append_text_line(out, ";VALUE=text:", text);
    return true;
}

// IMPP takes a URI: the scheme of the protocol Google names (its own name, lower-cased, for
// the ones without a common scheme).
std::string im_scheme(std::string_view protocol) {
    // Names are matched exactly, case included; a protocol spelled differently falls through to
    // the lower-casing below.
    static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
        {"googleTalk", "xmpp"}, {"jabber", "xmpp"}, {"msn", "msnim"}, {"yahoo", "ymsgr"}};
    for (const auto& [name, scheme] : kSchemes)
        if (name == protocol)
            return std::string(scheme);
    // Characters that a URI scheme cannot hold are dropped, so `Q Q` becomes `qq`. A scheme has to
    // begin with a letter, so `4chat`, like an empty protocol, ends as `x-im`.
    std::string scheme;
    for (const char c : protocol)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '-' || c == '.')
            scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return scheme.empty() || !(scheme.front() >= 'a' && scheme.front() <= 'z') ? "x-im" : scheme;
}

// A URI value is written as it is or not at all: one with a line control would be cut.
bool plain_uri(std::string_view value) {
    // The cast matters where `char` is signed: the bytes of non-ASCII UTF-8 would be negative
    // there, hence below 0x20, and the value would be refused.
    return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// The lines of the person's fields beyond names, organization, addresses and note; `left_out`
// takes the name of each field a card has no place for.
void append_further(std::string& text, const Json& person, std::vector<std::string>& left_out) {
    // People's nickname types are upper case, and DEFAULT is no type at all.
    for (const Json& entry : elements(person, "nicknames")) {
        const std::string_view value = lib::string_view_field(entry, "value");
        if (value.empty())
            continue;
        // A copy, because the type is changed in place below. DEFAULT is compared before the
        // lower-casing, while it still has the case People uses.
        std::string type(lib::string_view_field(entry, "type"));
        if (type == "DEFAULT")
            type.clear();
        for (char& c : type)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        text += "NICKNAME";
        append_type(text, type);
        append_text_line(text, ":", value);
    }
    // People may give one birthday twice (a date and its text): only another day is news.
    std::optional<std::string> birthday;
    for (const Json& entry : elements(person, "birthdays")) {
        // The day is the vCard date when the entry has a valid one, else its text, and later
        // entries are compared with it as strings. Entries with neither are skipped, so the first
        // usable one becomes BDAY.
        std::string day = people_date(entry).value_or(lib::string_field(entry, "text"));
        if (day.empty())
            continue;
        if (!birthday) {
            append_date(text, "BDAY", entry);
            birthday = std::move(day);
        } else if (day != *birthday) {
            // The loop ends here so that the note names further birthdays once, however many there
            // are.
            left_out.emplace_back("further birthdays");
            break;
        }
    }
    bool anniversary = false;
    for (const Json& entry : elements(person, "events")) {
        const std::string_view type = lib::string_view_field(entry, "type");
        if (type == "anniversary" && !anniversary) {
            // The flag takes the result of `append_date`, so an anniversary with neither date nor
            // text does not use up the single ANNIVERSARY line; the next one can still fill it.
            anniversary = append_date(text, "ANNIVERSARY", entry);
            continue;
        }
        // Other days (and a second anniversary) keep their type beside the date.
        std::string head = "X-EVENT";
        // The type has to be in the head before the date is added, since parameters precede the
        // colon: a `graduation` on 5 June 2020 gives `X-EVENT;TYPE=graduation:20200605`.
        append_type(head, type);
        append_date(text, head, entry);
    }
    if (const auto gender = first_element(person, "genders")) {
        // GENDER takes a one-letter code with optional text after it. A value outside the three
        // known ones is kept as that text: `agender` gives `GENDER:O;agender`.
        const std::string_view value = lib::string_view_field(*gender, "value");
        if (value == "male")
            append_line(text, "GENDER:M");
        else if (value == "female")
            append_line(text, "GENDER:F");
        else if (value == "unspecified")
            append_line(text, "GENDER:U");
        else if (!value.empty())
            append_structured(text, "GENDER:", {"O", value});
    }
    for (const Json& photo : elements(person, "photos")) {
        // A default photo is People's placeholder (the initial on a colour), not the person's.
        const auto is_default = photo.is_object() ? photo.find("default") : photo.end();
        if (photo.is_object() && is_default != photo.end() && is_default->is_boolean() &&
            is_default->get<bool>())
            continue;
        // Photos whose flag is false, absent or not a boolean get this far. The URL is written
        // unescaped, because a backslash put before a comma would change the address.
        const std::string_view url = lib::string_view_field(photo, "url");
        if (plain_uri(url)) {
            text += "PHOTO:";
            text += url;
            text += "\r\n";
        }
    }
    append_labelled(text, person, "urls", "URL");
    for (const Json& relation : elements(person, "relations")) {
        // RELATED expects a URI unless told otherwise, and People gives a person's name here,
        // hence `VALUE=text`.
        const std::string_view name = lib::string_view_field(relation, "person");
        if (name.empty())
            continue;
        std::string head = "RELATED";
        append_type(head, lib::string_view_field(relation, "type"));
        append_text_line(text, head + ";VALUE=text:", name);
    }
    for (const Json& client : elements(person, "imClients")) {
        const std::string_view user = lib::string_view_field(client, "username");
        if (!plain_uri(user))
            continue;
        std::string head = "IMPP";
        append_type(head, lib::string_view_field(client, "type"));
        // For example, the user `ann` with protocol `jabber` and type `home` becomes
        // `IMPP;TYPE=home:xmpp:ann`.
        text += head + ":" + im_scheme(lib::string_view_field(client, "protocol")) + ":";
        text += user;
        text += "\r\n";
    }
    for (const Json& sip : elements(person, "sipAddresses")) {
        std::string_view value = lib::string_view_field(sip, "value");
        // The scheme is written again below, so one already present is removed first to avoid
        // `sip:sip:`. A value of just `sip:` becomes empty and is then refused by `plain_uri`.
        if (value.starts_with("sip:"))
            value.remove_prefix(4);
        if (!plain_uri(value))
            continue;
        std::string head = "IMPP";
        append_type(head, lib::string_view_field(sip, "type"));
        text += head + ":sip:";
        text += value;
        text += "\r\n";
    }
    for (const Json& calendar : elements(person, "calendarUrls")) {
        const std::string_view url = lib::string_view_field(calendar, "url");
        if (!plain_uri(url))
            continue;
        std::string head = "CALURI";
        append_type(head, lib::string_view_field(calendar, "type"));
        text += head + ":";
        text += url;
        text += "\r\n";
    }
    for (const Json& locale : elements(person, "locales")) {
        const std::string_view tag = lib::string_view_field(locale, "value");
        // `plain_uri` serves here only as the test for a non-empty text without control
        // characters; a tag is no URI. A semicolon or comma would need escaping, and such a tag is
        // skipped.
        if (plain_uri(tag) && !tag.contains(';') && !tag.contains(','))
            append_text_line(text, "LANG:", tag);
    }
    for (const auto& [member, head] :
         {std::pair{"occupations", "ROLE:"}, std::pair{"interests", "INTEREST:"},
          std::pair{"skills", "EXPERTISE:"}}) {
        for (const Json& entry : elements(person, member))
            append_nonempty(text, head, lib::string_view_field(entry, "value"));
    }
    // `person_card` reads only the first organization for ORG and TITLE, so the others have to be
    // reported.
    if (elements(person, "organizations").size() > 1)
        left_out.emplace_back("further organizations");
    // People fields without a place on a card.
    for (const auto& [member, name] :
         {std::pair{"locations", "locations"}, std::pair{"externalIds", "external ids"},
          std::pair{"miscKeywords", "keywords"}, std::pair{"userDefined", "custom fields"}}) {
        // Only the presence of elements counts; what they hold is not looked at.
        if (!elements(person, member).empty())
            left_out.emplace_back(name);
    }
}

}  // namespace

// Meant for a non-empty list, since an empty one leaves a gap in the sentence. Three names `a`,
// `b`, `c` are joined as `a, b and c`, two as `a and b`.
std::string left_out_note(std::string_view name, const std::vector<std::string>& left_out) {
    std::string list;
    for (std::size_t i = 0; i < left_out.size(); ++i) {
        if (i > 0)
            list += i + 1 == left_out.size() ? " and " : ", ";
        list += left_out[i];
    }
    return "The Google contact \"" + std::string(name) + "\" arrives without its " + list +
           ": a card has no place for them.";
}

// The first entry with the key decides. If its value is absent or no text, the answer is an empty
// string, not `nullopt`, so a caller's fallback for `nullopt` applies only when no entry has the
// key.
std::optional<std::string> client_data_value(const Json& person, std::string_view key) {
    for (const Json& entry : elements(person, "clientData")) {
        if (!entry.is_object())
            continue;
        const auto found = entry.find("key");
        if (found == entry.end() || !found->is_string() ||
            found->get_ref<const std::string&>() != key)
            continue;
        return lib::string_field(entry, "value");
    }
    return std::nullopt;
}

// Keeps the text alone; callers that need the UID, the display name or the list of left-out fields
// use `person_card`.
ProviderResult<std::string> person_to_vcard(const Json& person) {
    auto card = person_card(person);
    if (!card)
        return std::unexpected(std::move(card.error()));
    return std::move(card->vcard);
}

ProviderResult<PersonCard> person_card(const Json& person) {
    // A person that is no object, is empty or has no `resourceName` counts as an incomplete answer
    // from People and yields an error, not an empty card.
    if (!person.is_object() || person.empty())
        return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
    const std::string resource = lib::string_field(person, "resourceName");
    if (resource.empty())
        return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
    // A contact that has no stored UID gets one from its resource name, so every conversion gives
    // it the same UID: `people/c1` becomes `people/c1@google`.
    const std::string uid = client_data_value(person, kUidKey).value_or(resource + "@google");

    const auto name = first_element(person, "names");
    const auto organization = first_element(person, "organizations");
    // Stands in for a missing name or organization, so the reads below need no null checks. It is
    // a named local because `n` and `org` may refer to it until the function ends.
    const Json none = Json::object();
    const Json& n = name ? *name : none;
    const Json& org = organization ? *organization : none;

    std::string text;
    text.reserve(512);
    append_line(text, "BEGIN:VCARD");
    append_line(text, "VERSION:4.0");
    append_text_line(text, "UID:", uid);
    append_text_line(text, "FN:", display_name(person, name, organization));
    // The last two places are for honorific prefixes and suffixes; they are always left empty
    // here.
    append_structured(
        text, "N:",
        {lib::string_view_field(n, "familyName"), lib::string_view_field(n, "givenName"),
         lib::string_view_field(n, "middleName"), "", ""});
    // With a department the line is `ORG:Acme;Sales`, and without an organization name
    // `ORG:;Sales`, so the department stays in second place. Without a department there is no
    // separator at all.
    const std::string_view department = lib::string_view_field(org, "department");
    if (department.empty())
        append_nonempty(text, "ORG:", lib::string_view_field(org, "name"));
    else
        append_structured(text, "ORG:", {lib::string_view_field(org, "name"), department});
    append_nonempty(text, "TITLE:", lib::string_view_field(org, "title"));
    append_labelled(text, person, "emailAddresses", "EMAIL");
    append_labelled(text, person, "phoneNumbers", "TEL");
    for (const Json& address : elements(person, "addresses")) {
        std::string head = "ADR";
        append_type(head, lib::string_view_field(address, "type"));
        head += ':';
        // Views into `address`, valid for this turn of the loop, which is long enough because the
        // line is written within it.
        std::array<std::string_view, kAddressMembers.size()> parts;
        for (std::size_t i = 0; i < kAddressMembers.size(); ++i)
            parts[i] = lib::string_view_field(address, kAddressMembers[i]);
        append_structured(text, head,
                          {parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]});
    }
    if (const auto biography = first_element(person, "biographies"))
        append_nonempty(text, "NOTE:", lib::string_view_field(*biography, "value"));
    std::vector<std::string> left_out;
    append_further(text, person, left_out);
    append_line(text, "END:VCARD");

    // Parsing the text just built gives the same card type as a stored card, which `edit_card` and
    // `write_card` work on. It also means that a line the parser refuses fails the whole
    // conversion.
    auto generated = vcard::parse_card(text);
    if (!generated)
        return std::unexpected(std::move(generated.error()));
    const auto stored_text = client_data_value(person, kCardKey);
    PersonCard card;
    // The name and the left-out fields describe the person as People has it now, so they come from
    // the generated card even when a stored card supplies the text.
    card.name = generated->formatted_name;
    card.left_out = std::move(left_out);
    if (!stored_text) {
        // Written before the next line moves the UID out of the card; the other way round, the
        // text would be made from a card whose UID is gone.
        card.vcard = vcard::write_card(*generated);
        card.uid = std::move(generated->uid);
        return card;
    }
    // A stored card that cannot be parsed is an error. There is no falling back to the generated
    // card, which may lack what the stored one holds.
    auto stored = vcard::parse_card(*stored_text);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    // The edit keeps the stored card's UID (a different one is refused).
    auto edited = vcard::edit_card(*stored, *generated);
    if (!edited)
        return std::unexpected(std::move(edited.error()));
    card.vcard = std::move(*edited);
    card.uid = std::move(stored->uid);
    return card;
}

// `existing` has three cases: no value builds a body from the card alone, an object is merged into
// it, and a value of another type adds only a null `etag` and `metadata`. The size limit comes
// before parsing, so an oversized card costs no parsing work.
ProviderResult<Json> vcard_to_person(std::string_view vcard, const std::optional<Json>& existing) {
    if (vcard.size() > kMaxCardBytes)
        return std::unexpected(ProviderError::too_large(kMaxCardBytes));
    auto card = vcard::parse_card(vcard);
    if (!card)
        return std::unexpected(std::move(card.error()));
    const bool has_existing = existing && existing->is_object();

    // The new array stands in place of the old one, so entries that belong to others are copied
    // first. Older entries of our own are not, which keeps a single UID and a single card.
    Json client = Json::array();
    if (has_existing) {
        for (const Json& entry : elements(*existing, "clientData")) {
            if (is_foreign_client_data(entry))
                client.push_back(entry);
        }
    }
    client.push_back(Json{{"key", kUidKey}, {"value", card->uid}});
    // The card is written afresh from its parsed form rather than copied from the input.
    client.push_back(Json{{"key", kCardKey}, {"value", vcard::write_card(*card)}});

    const auto labelled = [](const std::vector<vcard::Labelled>& entries) {
        Json out = Json::array();
        for (const auto& entry : entries)
            out.push_back(Json{{"type", entry.label}, {"value", entry.value}});
        return out;
    };
    Json addresses = Json::array();
    for (const auto& entry : card->addresses) {
        Json address{{"type", entry.label}};
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (true) {
            const auto cut = entry.value.find(';', start);
            // On the last piece `cut` is `npos`, and `substr` cuts the oversized count down to the
            // rest of the string. The value `;;1 Main St;Town` gives two empty pieces, then `1
            // Main St` and `Town`.
            pieces.push_back(entry.value.substr(start, cut - start));
            if (cut == std::string::npos)
                break;
            start = cut + 1;
        }
        // All seven members are set, with empty text for those the card did not reach; pieces
        // beyond the seventh are ignored.
        for (std::size_t i = 0; i < kAddressMembers.size(); ++i)
            address[std::string(kAddressMembers[i])] = i < pieces.size() ? pieces[i] : "";
        addresses.push_back(std::move(address));
    }

    Json name{{"givenName", card->given_name},
              {"familyName", card->family_name},
              {"unstructuredName", card->formatted_name}};
    Json organization{{"name", card->organization}, {"title", card->title}};
    Json body = Json::object();
    body["emailAddresses"] = labelled(card->emails);
    body["phoneNumbers"] = labelled(card->phones);
    body["addresses"] = std::move(addresses);
    body["biographies"] = Json::array({Json{{"value", card->note}, {"contentType", "TEXT_PLAIN"}}});
    body["clientData"] = std::move(client);

    if (has_existing) {
        const Json& old = *existing;
        // These members are not read from the card here, so without this copy the body would lack
        // them. It has to happen before `name` and `organization` are moved into the body.
        if (const auto first = first_element(old, "names"))
            copy_members(*first, name,
                         {"middleName", "honorificPrefix", "honorificSuffix", "phoneticFamilyName",
                          "phoneticGivenName", "phoneticMiddleName", "phoneticHonorificPrefix",
                          "phoneticHonorificSuffix"});
        if (const auto first = first_element(old, "organizations"))
            copy_members(*first, organization,
                         {"department", "domain", "location", "jobDescription", "symbol", "type",
                          "current", "startDate", "endDate", "phoneticName"});
    }
    body["names"] = Json::array({std::move(name)});
    body["organizations"] = Json::array({std::move(organization)});

    if (has_existing) {
        const Json& old = *existing;
        const Json& organizations = elements(old, "organizations");
        // Starts at 1 because the first organization was just built from the card. The others go
        // along as they were, apart from `metadata` and `formattedType`.
        for (std::size_t i = 1; i < organizations.size(); ++i) {
            Json further = organizations[i];
            if (further.is_object()) {
                further.erase("metadata");
                further.erase("formattedType");
            }
            body["organizations"].push_back(std::move(further));
        }
        const Json& biographies = elements(old, "biographies");
        // While the note is unchanged, the whole old array is put back, which preserves its
        // content type and any further biographies. A changed note leaves the single plain-text
        // entry made above. Indexing the const `old` is allowed because a non-empty array proves
        // that the member exists.
        if (!biographies.empty() && lib::string_field(biographies.front(), "value") == card->note)
            body["biographies"] = old["biographies"];
        const auto same_value = [](const Json& a, const Json& b) {
            return same_text(a, b, "value");
        };
        // Entries are paired by value, so an edited address or number counts as new and gets no
        // `displayName`.
        carry_over(body["emailAddresses"], old, "emailAddresses", "displayName", same_value);
        carry_over(body["phoneNumbers"], old, "phoneNumbers", "displayName", same_value);
        // The country code is lent only when the country is among the matching fields; otherwise
        // an address moved abroad would keep the code of its former country.
        carry_over(body["addresses"], old, "addresses", "countryCode",
                   [](const Json& a, const Json& b) {
                       return same_text(a, b, "streetAddress") && same_text(a, b, "city") &&
                              same_text(a, b, "postalCode") && same_text(a, b, "country");
                   });
    }
    // Tests `existing`, not `has_existing`: an update carries both members even when they are
    // null, while a body made without an existing person lacks them altogether.
    if (existing) {
        const auto member = [&](std::string_view name) -> Json {
            if (!has_existing)
                return nullptr;
            const auto found = existing->find(name);
            return found == existing->end() ? Json(nullptr) : *found;
        };
        body["etag"] = member("etag");
        body["metadata"] = member("metadata");
    }
    return body;
}

}  // namespace quillmere::gmail::contacts
