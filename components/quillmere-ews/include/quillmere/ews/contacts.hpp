#pragma once

// Exchange contacts as vCard 4.0 text, and ResolveNames resolutions as directory entries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::ews::contacts {

using contracts::provider::DirectoryEntry;
using contracts::provider::ProviderResult;
using xml::SoapElement;

// The rank by which a contact's fields are ordered in a request (exact, case-sensitive).
int contact_field_order(std::string_view field_uri);

// The TEL type of a phone key: each key its own ("HomeFax" is HOME,FAX, "CarPhone" CAR,
// "OtherTelephone" VOICE); an unknown key is HOME when it begins so, else WORK.
std::string_view phone_type(std::string_view key);

// Backslash, carriage return (dropped), line feed, semicolon and comma, in that order.
std::string escape_vcard_text(std::string_view text);

// The largest contact photo carried, in bytes.
inline constexpr std::size_t kMaxContactPhotoBytes = 1'048'576;

// A contact's photo as read from its attachment.
struct ContactPhoto {
    std::string media_type;  // "image/jpeg"
    std::string base64;

    friend bool operator==(const ContactPhoto&, const ContactPhoto&) = default;
};

// The AttachmentId of the item's contact photo (the file attachment marked IsContactPhoto),
// nothing when it has none; one larger than kMaxContactPhotoBytes fails by its size.
ProviderResult<std::optional<std::string>> contact_photo_id(const SoapElement& item);
// The GetAttachment request for that attachment.
ProviderResult<std::string> photo_request(std::string_view attachment_id);
// The photo in a GetAttachment response message: its content must be base64 of at most
// kMaxContactPhotoBytes bytes.
ProviderResult<ContactPhoto> read_photo_answer(const SoapElement& message);

// The internal (X.500) e-mail addresses of a contact item, in order.
std::vector<std::string> internal_addresses(const SoapElement& item);
// The ResolveNames request that asks the directory for an internal address.
ProviderResult<std::string> resolve_request(std::string_view address);
// The SMTP address of a ResolveNames answer that names exactly one mailbox, else nothing; an
// answer that is not one plain address (a list, a control character, over 254 octets) is none.
std::optional<std::string> resolved_smtp(const SoapElement& message);

// What a card takes from other answers than its item's: the photo, and the SMTP address the
// directory gives for an internal address.
struct ContactReads {
    std::optional<ContactPhoto> photo;
    std::vector<std::pair<std::string, std::string>> smtp;  // internal address, SMTP address
};

// The card of a contact item. With a Canonical marker of the same UID the stored card is kept
// and only the properties Exchange holds are brought up to date.
ProviderResult<std::string> contact_to_vcard(const SoapElement& item,
                                             const ContactReads& reads = {});

// The entry of the next resolution at or after `next` that has a Mailbox; `next` moves past it.
// Nothing when the list is exhausted.
std::optional<DirectoryEntry> read_resolution_contact(const std::vector<SoapElement>& resolutions,
                                                      std::size_t& next);

// One field of a contact item: its field URI and its element.
struct ContactField {
    std::string uri;
    std::string xml;

    friend bool operator==(const ContactField&, const ContactField&) = default;
};

// The nine contact fields in schema order, within Exchange's limits (three e-mail addresses,
// the fixed phone keys, one home, work and other address).
ProviderResult<std::vector<ContactField>> vcard_to_contact_xml(const vcard::VCard& card);
// The element of one field of the card; "Missing contact field" for a URI not in the list.
ProviderResult<std::string> contact_field_xml(const vcard::VCard& card, std::string_view uri);
// Copies of the Entry elements of a dictionary field's element, in document order.
ProviderResult<std::vector<SoapElement>> parse_field_entries(std::string_view fragment);

// Creates the contact in `book`, or updates `existing` field by field. The caller holds the
// provider's write lock.
contracts::provider::ProviderTask<contracts::identity::RemoteRef> write_contact(
    provider::EwsProvider& provider, contracts::identity::RemoteRef book,
    std::optional<contracts::identity::RemoteRef> existing, std::string vcard_text);

}  // namespace quillmere::ews::contacts
