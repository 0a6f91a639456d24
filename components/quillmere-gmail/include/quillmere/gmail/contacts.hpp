#pragma once

// Google contacts over the People interface: persons to and from vCard 4.0, the one address
// book's full listing with deletions found against the previous listing, and the contact
// writes guarded by an import receipt per card UID.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::contacts {

inline constexpr std::string_view kBookId = "contacts";
inline constexpr std::string_view kBookName = "Google Contacts";
inline constexpr std::string_view kUidKey = "quillmere.uid";
inline constexpr std::string_view kCardKey = "quillmere.vcard";
// Every person field a card has a place for, and those it has none for, so that the report
// can name them.
inline constexpr std::string_view kReadMask =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData,metadata,"
    "nicknames,birthdays,events,genders,photos,urls,relations,imClients,sipAddresses,"
    "calendarUrls,locales,occupations,interests,skills,locations,externalIds,miscKeywords,"
    "userDefined";
inline constexpr std::string_view kUpdateMask =
    "names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData";
inline constexpr std::string_view kUnnamed = "Unnamed contact";
inline constexpr std::string_view kInvalidIdentifier = "Invalid Google contact identifier";
inline constexpr std::string_view kUidMismatch = "Contact UID mismatch";
inline constexpr std::string_view kInvalidReceipt = "Invalid contact receipt";
inline constexpr std::string_view kNoDirectory = "Google Vadudozid administrator directory access";
// The largest card text written to a person.
inline constexpr std::size_t kMaxCardBytes = 16'384;

// The value of the first clientData entry whose key is `key`: the empty text when that value
// is not a text, none when no entry has the key.
std::optional<std::string> client_data_value(const Json& person, std::string_view key);

// The person as vCard 4.0: the stored card of "quillmere.vcard" with its editable properties
// brought up to date, or the card made of the person's fields. A person without a display name
// is named by its first organization, e-mail address or phone number, else kUnnamed.
ProviderResult<std::string> person_to_vcard(const Json& person);

// The card of person_to_vcard with the UID it carries (the one a reader of the text finds),
// its name, and the person's fields a card has no place for.
struct PersonCard {
    std::string vcard;
    std::string uid;
    std::string name;
    std::vector<std::string> left_out;
};
ProviderResult<PersonCard> person_card(const Json& person);
// The report's sentence for a contact whose card could not hold `left_out`.
std::string left_out_note(std::string_view name, const std::vector<std::string>& left_out);

// The People body of a card: the fields People holds, the card and its UID as clientData, and
// for an update what the existing person holds that the card cannot say.
ProviderResult<Json> vcard_to_person(std::string_view vcard, const std::optional<Json>& existing);

// The person id of "people/{id}"; the id is letters, digits, "-" and "_" only, since it is
// joined with ":updateContact" into one path segment.
ProviderResult<std::string> validate_resource_name(std::string_view name);

// Every person of the account's connection listing, in order.
ProviderTask<std::vector<Json>> list_connections_page(const GmailProvider& provider);
// One person, read by its resource name.
ProviderTask<Json> get_person(const GmailProvider& provider, RemoteRef contact);

// Creates (no `existing`) unless a person already carries the card's UID, or updates.
ProviderTask<cp::ImportReceipt> write_contact(const GmailProvider& provider, RemoteRef book,
                                              std::string vcard, std::optional<RemoteRef> existing);

// The key of the import receipt of a card UID.
std::string import_receipt_key(std::string_view uid);

}  // namespace quillmere::gmail::contacts
