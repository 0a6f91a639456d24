/*
 * Synchronises one Google contacts book through the People API and converts between Google's
 * person records and vCards. Listing reads the whole book each time and learns of removals by
 * comparing the resource names seen with those saved at the last checkpoint. Saves and imports
 * meet in write_contact, which takes the provider's write permit and then updates a known contact
 * or creates a new one. Creation first looks for the UID among the listed contacts and then leaves
 * a mark in the state store, so that an unclear outcome is not followed by a second contact.
 * Updates and deletions compare the caller's revision with a freshly read etag before they write.
 */
#include "quillmere/gmail/contacts.hpp"

#include <algorithm>
#include <set>

#include "pim/pages.hpp"
#include "pim/receipts.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::gmail::contacts {

namespace {

using transport::GoogleApi;

std::unexpected<ProviderError> protocol(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// The provider's account, a remote id of 1 to 4,096 bytes, and the one book.
ProviderResult<void> check_book(const GmailProvider& provider, const RemoteRef& book) {
    auto checked = lib::check_resource_reference(provider, book);
    if (!checked)
        return checked;
    // The reference is well formed and belongs to this account, but there is only one book, so
    // another id means a book that does not exist.
    if (book.remote_id != kBookId)
        return std::unexpected(ProviderError::not_found());
    return {};
}

RemoteRef contact_ref(const GmailProvider& provider, std::string resource, std::string etag) {
    return RemoteRef{provider.account_id(), std::move(resource), std::move(etag)};
}

// A stored state: a JSON array of texts.
std::optional<std::set<std::string>> string_set(const Json& value) {
    // One item of the wrong type rejects the whole state, because a shortened set would hide
    // removals from the next comparison. Duplicates collapse, and the set's sorted order is what
    // the later set_difference needs.
    if (!value.is_array())
        return std::nullopt;
    std::set<std::string> out;
    for (const Json& item : value) {
        if (!item.is_string())
            return std::nullopt;
        out.insert(item.get<std::string>());
    }
    return out;
}

std::string scope_of(std::string_view book) {
    return "contacts:" + std::string(book);
}

std::vector<std::string> connections_path() {
    return {"people", "me", "connections"};
}

// The People API requires a field mask, and the source filter keeps the answer to contact data.
// The listing and the lookup before a creation share this query, so both see the same contacts.
transport::QueryPairs connections_query() {
    return {{"personFields", std::string(kReadMask)},
            {"pageSize", "1000"},
            {"sources", "READ_SOURCE_TYPE_CONTACT"}};
}

// The contacts of one listed page, in order. A person that does not convert stays an item of
// its own, unreadable with the converter's text, so that it fails alone with that reason and
// the rest of the book moves; one without a resource name cannot be named and fails the page.
struct PageContacts {
    std::vector<cp::RemoteContact> contacts;
    // One note for each person whose card converted but had to leave something out.
    std::vector<std::string> notes;
};

// Takes the account id and the JSON instead of the provider, because it runs on the conversion
// pool and should touch nothing the coroutines share.
ProviderResult<PageContacts> page_contacts(LocalId account, const Json& persons) {
    PageContacts page;
    std::vector<cp::RemoteContact>& out = page.contacts;
    out.reserve(persons.size());
    for (const Json& person : persons) {
        std::string resource = lib::string_field(person, "resourceName");
        if (resource.empty())
            return protocol(lib::kIncompleteResponse);
        auto card = person_card(person);
        if (!card) {
            // The unreadable item keeps its resource name, so take_persons still counts it as seen
            // and the sync does not report it as removed.
            out.push_back(cp::unreadable_item<cp::RemoteContact>(
                RemoteRef{account, std::move(resource), lib::string_field(person, "etag")},
                card.error().message()));
            continue;
        }
        if (!card->left_out.empty())
            page.notes.push_back(left_out_note(card->name, card->left_out));
        out.push_back(cp::RemoteContact{
            .remote = RemoteRef{account, std::move(resource), lib::string_field(person, "etag")},
            .uid = std::move(card->uid),
            .vcard = std::move(card->vcard),
        });
    }
    return page;
}

// One page of the listing, converted on the conversion pool onto the end of `page`.
ProviderTask<void> take_persons(const GmailProvider& provider, Json persons,
                                cp::ItemChanges<cp::RemoteContact>& page,
                                std::set<std::string>& seen) {
    // A named job: GCC 12 destroys a capturing lambda temporary of an awaited call twice. The
    // pool frees the page with the job.
    auto job = [account = provider.account_id(), persons = std::move(persons)] {
        return page_contacts(account, persons);
    };
    // Two results are nested here: the outer one tells whether the job ran to its end, the inner
    // one whether the page could be converted. Nothing is appended until both have succeeded, so a
    // failed page adds no part of itself.
    auto converted = co_await runtime::spawn_blocking(pim::conversion_pool(), std::move(job));
    if (!converted)
        co_return protocol(pim::kConversionStopped);
    if (!*converted)
        co_return std::unexpected(std::move(converted->error()));
    for (cp::RemoteContact& contact : (*converted)->contacts) {
        // The name is recorded before the next line moves the contact away.
        seen.insert(contact.remote.remote_id);
        page.changed.push_back(std::move(contact));
    }
    std::ranges::move((*converted)->notes, std::back_inserter(page.notes));
    co_return ProviderResult<void>{};
}

// The person is read, compared, converted and patched in that order, under the permit taken by
// write_contact. The fetched person also goes into the conversion, where a creation passes none.
ProviderTask<cp::ImportReceipt> update_contact(const GmailProvider& provider, std::string vcard,
                                               RemoteRef existing) {
    auto person = co_await get_person(provider, existing);
    if (!person)
        co_return std::unexpected(std::move(person.error()));
    const std::string etag = lib::string_field(*person, "etag");
    if (etag.empty())
        co_return protocol(lib::kIncompleteResponse);
    // A caller without a revision gets a Conflict as well, so nobody can overwrite a contact
    // without having seen its current state.
    if (!existing.remote_rev || *existing.remote_rev != etag)
        co_return std::unexpected(ProviderError::conflict());
    auto body = vcard_to_person(vcard, *person);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // Gives the bare id needed for the custom method: "people/c42" becomes "c42", and the last
    // path segment "c42:updateContact".
    auto id = validate_resource_name(existing.remote_id);
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    transport::QueryPairs query{{"updatePersonFields", std::string(kUpdateMask)},
                                {"personFields", std::string(kReadMask)}};
    std::vector<std::string> path{"people", *id + ":updateContact"};
    auto answer =
        co_await transport::send_request(provider.transport(), GoogleApi::People, "PATCH",
                                         std::move(path), std::move(query), std::move(*body));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    std::string resource = lib::string_field(*answer, "resourceName");
    if (resource.empty())
        co_return protocol(lib::kIncompleteResponse);
    // The name and the etag come from the answer, so the caller holds the new revision for its
    // next write. The receipt says created although the contact existed before; here it stands for
    // written.
    co_return cp::ImportReceipt::created(
        contact_ref(provider, std::move(resource), lib::string_field(*answer, "etag")));
}

// Looks for the UID, converts the card, leaves the mark and only then posts. A card that cannot be
// converted therefore never leaves a mark behind.
ProviderTask<cp::ImportReceipt> create_contact(const GmailProvider& provider, std::string vcard,
                                               std::string uid) {
    auto persons = co_await list_connections_page(provider);
    if (!persons)
        co_return std::unexpected(std::move(persons.error()));
    for (const Json& person : *persons) {
        const auto carried = client_data_value(person, kUidKey);
        const std::string resource = lib::string_field(person, "resourceName");
        // A contact is known by the UID kept in its client data or, failing that, by its resource
        // name. "people/c42" thus also answers to the UID "people/c42@google".
        const bool matches = (carried && *carried == uid) || resource + "@google" == uid;
        if (!matches)
            continue;
        // Tested after the match, so a nameless person with another UID does not stop the import,
        // while a matching one cannot be returned without a name.
        if (resource.empty())
            co_return protocol(lib::kIncompleteResponse);
        co_return cp::ImportReceipt::existing(
            contact_ref(provider, resource, lib::string_field(person, "etag")));
    }

    auto body = vcard_to_person(vcard, std::nullopt);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    std::string key = import_receipt_key(uid);
    // The key is copied because it is needed again to settle or replace the mark.
    auto placed = co_await provider.state_store().store_if_absent(key, pim::pending_mark());
    if (!placed)
        co_return std::unexpected(std::move(placed.error()));
    // A mark is already there but the listing did not show the contact, so an earlier attempt may
    // still have reached Google. Posting again could create a duplicate.
    if (!*placed)
        co_return std::unexpected(ProviderError::conflict());

    transport::QueryPairs query{{"personFields", std::string(kReadMask)}};
    std::vector<std::string> path{"people:createContact"};
    auto answer =
        co_await transport::send_request(provider.transport(), GoogleApi::People, "POST",
                                         std::move(path), std::move(query), std::move(*body));
    // The error returned is the one handed back by pim::settle_refused_create. It is read without
    // a test, so that helper must end in an error here and never in success.
    if (!answer) {
        auto settled = co_await pim::settle_refused_create(provider, std::move(key),
                                                           std::move(answer.error()));
        co_return std::unexpected(std::move(settled.error()));
    }
    std::string resource = lib::string_field(*answer, "resourceName");
    if (resource.empty())
        co_return protocol(lib::kIncompleteResponse);
    RemoteRef written =
        contact_ref(provider, std::move(resource), lib::string_field(*answer, "etag"));
    // The written reference replaces the pending mark under the same key. If this step fails, the
    // caller gets an error although Google already has the contact.
    auto receipt = pim::reference_json(written);
    if (!receipt)
        co_return protocol(kInvalidReceipt);
    auto stored = co_await provider.state_store().store(std::move(key), std::move(*receipt));
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return cp::ImportReceipt::created(std::move(written));
}

}  // namespace

// Hashing gives keys of one length whatever the UID contains: 15 characters of prefix and 64 hex
// digits make 79.
std::string import_receipt_key(std::string_view uid) {
    return "contact-import:" +
           contracts::support::hex_encode_digest(contracts::support::sha256(uid));
}

// Accepts "people/" followed by at least one ASCII letter, digit, hyphen or underscore, and
// returns the part after the prefix. "people/c42" gives "c42"; "people/" alone, "people/a/b" and
// "people/a:b" are refused. The narrow set matters because callers put the id into a request path
// and append a colon and a method name to it.
ProviderResult<std::string> validate_resource_name(std::string_view name) {
    constexpr std::string_view prefix = "people/";
    if (name.size() <= prefix.size() || !name.starts_with(prefix))
        return protocol(kInvalidIdentifier);
    const std::string_view id = name.substr(prefix.size());
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!plain)
        return protocol(kInvalidIdentifier);
    return std::string(id);
}

ProviderTask<std::vector<Json>> list_connections_page(const GmailProvider& provider) {
    co_return co_await transport::list_collection(provider.transport(), GoogleApi::People,
                                                  connections_path(), connections_query(),
                                                  "connections");
}

// Both checks come before the request: the reference must belong to this account, and its id must
// be a usable resource name. Updates, deletions and reads rely on this.
ProviderTask<Json> get_person(const GmailProvider& provider, RemoteRef contact) {
    auto checked = lib::check_resource_reference(provider, contact);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto id = validate_resource_name(contact.remote_id);
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    transport::QueryPairs query{{"personFields", std::string(kReadMask)},
                                {"sources", "READ_SOURCE_TYPE_CONTACT"}};
    std::vector<std::string> path{"people", std::move(*id)};
    co_return co_await transport::send_request(provider.transport(), GoogleApi::People, "GET",
                                               std::move(path), std::move(query));
}

// The book is checked before waiting for the permit, and the permit is then held until the chosen
// path has finished. That keeps the lookup, the mark and the POST of one contact together. The
// parse rejects a bad card before Google is asked, and its UID is used only for a creation.
ProviderTask<cp::ImportReceipt> write_contact(const GmailProvider& provider, RemoteRef book,
                                              std::string vcard,
                                              std::optional<RemoteRef> existing) {
    auto checked = check_book(provider, book);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto permit = co_await transport::acquire_request_permit(provider.write_lock());
    auto card = vcard::parse_card(vcard);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    if (existing)
        co_return co_await update_contact(provider, std::move(vcard), std::move(*existing));
    co_return co_await create_contact(provider, std::move(vcard), std::move(card->uid));
}

}  // namespace quillmere::gmail::contacts

namespace quillmere::gmail {

// Answered without a request. The id given here is the one that check_book later accepts.
ProviderTask<std::vector<cp::RemoteAddressBook>> GmailProvider::list_address_books() {
    cp::RemoteAddressBook book{
        .remote = RemoteRef{account_id(), std::string(contacts::kBookId), std::nullopt},
        .name = std::string(contacts::kBookName),
        .is_default = true,
        .can_write = true,
        .kind = cp::AddressBookKind::Personal,
    };
    co_return std::vector<cp::RemoteAddressBook>{std::move(book)};
}

// There is no incremental listing: each run reports the contacts it reads as changed, and the
// checkpoint serves only to find removals. Without an earlier state the previous set is empty, so
// a first run reports no removals.
ProviderTask<cp::ItemChanges<cp::RemoteContact>> GmailProvider::list_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
    auto checked = contacts::check_book(*this, address_book);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    const std::string scope = contacts::scope_of(address_book.remote_id);
    auto loaded = co_await lib::load_checkpoint(*this, scope, checkpoint);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    std::set<std::string> previous;
    if (*loaded) {
        auto set = contacts::string_set(**loaded);
        if (!set)
            co_return std::unexpected(ProviderError::protocol(lib::kInvalidCheckpoint));
        previous = std::move(*set);
    }
    cp::ItemChanges<cp::RemoteContact> page;
    std::set<std::string> seen;
    // The callback fills page and seen by reference, which works because both live in this frame
    // while it awaits the listing.
    auto listed = co_await transport::take_pages(
        transport(), transport::GoogleApi::People, contacts::connections_path(),
        contacts::connections_query(), "connections", std::nullopt,
        [this, &page, &seen](Json persons, std::optional<Json>) {
            return contacts::take_persons(*this, std::move(persons), page, seen);
        });
    // Leaving here on failure matters for more than the error: with pages unread, their contacts
    // would be missing from seen and would be reported as removed.
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // Both sets are sorted, as the algorithm requires. With {a, b} before and {b, c} now, only a
    // is removed, while b and c are already in the changed list.
    std::set_difference(previous.begin(), previous.end(), seen.begin(), seen.end(),
                        std::back_inserter(page.removed));
    Json state = Json::array();
    for (const std::string& name : seen)
        state.push_back(name);
    // Saved only after a complete listing, in the form that string_set reads back. The new token
    // is what the caller passes in next time.
    auto token = co_await lib::save_checkpoint(*this, scope, std::move(state), checkpoint);
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    page.checkpoint = std::move(*token);
    co_return page;
}

ProviderTask<std::string> GmailProvider::get_contact(RemoteRef contact) {
    auto person = co_await contacts::get_person(*this, std::move(contact));
    if (!person)
        co_return std::unexpected(std::move(person.error()));
    co_return contacts::person_to_vcard(*person);
}

// Goes through get_contact, so an export follows the same conversion as a normal read.
ProviderTask<std::string> GmailProvider::export_contact(RemoteRef contact) {
    co_return co_await get_contact(std::move(contact));
}

// Refused without a request, whatever the search text or the limit.
ProviderTask<std::vector<cp::DirectoryEntry>> GmailProvider::search_directory(std::string,
                                                                              std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported(contacts::kNoDirectory));
}

ProviderTask<RemoteRef> GmailProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                    std::optional<RemoteRef> existing) {
    auto written = co_await contacts::write_contact(*this, std::move(address_book),
                                                    std::move(vcard), std::move(existing));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    // A contact found by its UID during creation comes back the same way as a newly written one;
    // the receipt's distinction ends here.
    co_return written->remote();
}

ProviderTask<cp::ImportReceipt> GmailProvider::import_contact(RemoteRef address_book,
                                                              std::string vcard, std::string uid) {
    auto card = vcard::parse_card(vcard);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    // Catches a card that is not the one the caller means before the book is touched. No existing
    // reference is passed on, so an import takes the creation path.
    if (card->uid != uid)
        co_return std::unexpected(ProviderError::protocol(contacts::kUidMismatch));
    co_return co_await contacts::write_contact(*this, std::move(address_book), std::move(vcard),
                                               std::nullopt);
}

ProviderTask<void> GmailProvider::delete_contact(RemoteRef contact) {
    auto checked = lib::check_resource_reference(*this, contact);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto permit = co_await transport::acquire_request_permit(write_lock());
    auto person = co_await contacts::get_person(*this, contact);
    if (!person) {
        // A contact that is already gone counts as deleted, so a repeated deletion succeeds.
        if (person.error().kind() == ProviderError::Kind::NotFound)
            co_return ProviderResult<void>{};
        co_return std::unexpected(std::move(person.error()));
    }
    const std::string etag = lib::string_field(*person, "etag");
    if (etag.empty())
        co_return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
    // The DELETE below carries no revision, so this comparison is what keeps a contact changed
    // since the caller's last read from being removed. A missing revision is refused too. The
    // permit taken above keeps this provider's other contact writes from coming between the read
    // and the deletion.
    if (!contact.remote_rev || *contact.remote_rev != etag)
        co_return std::unexpected(ProviderError::conflict());
    auto id = contacts::validate_resource_name(contact.remote_id);
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    std::vector<std::string> path{"people", *id + ":deleteContact"};
    transport::QueryPairs query;
    auto answer = co_await transport::send_request(transport(), transport::GoogleApi::People,
                                                   "DELETE", std::move(path), std::move(query));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::gmail
