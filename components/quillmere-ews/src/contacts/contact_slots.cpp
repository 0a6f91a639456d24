/*
 * Implements the contact operations of EwsProvider as coroutines, from listing address books to
 * searching the directory. The contacts functions build and read most of the XML; the code here
 * sends the requests, awaits the answers and decides what a failure means. In a listing, a
 * Protocol failure while one contact's card is made marks that contact as unreadable, while other
 * kinds of failure there end the listing. Importing and saving take the provider's mutex before
 * they look up a UID and keep it through the write, so that a contact is not created twice.
 */
#include "provider/failure.hpp"
#include "provider/uid_lookup.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/folders.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/ews/sync.hpp"
#include "text/text_rules.hpp"

// The contacts slots of the Exchange provider.

namespace quillmere::ews::provider {

namespace {

// A listed item that cannot travel as a card, with why, so that the item fails on its own and
// the rest of the address book moves.
cp::RemoteContact unreadable_contact(RemoteRef ref, std::string reason) {
    return cp::unreadable_item<cp::RemoteContact>(std::move(ref), std::move(reason));
}

// A contact's card, and why its photo was left out when it could not be read.
struct ContactCard {
    std::string vcard;
    // Set only when the contact has a photo that could not be read; a contact without a photo
    // leaves it empty.
    std::optional<ProviderError> photo_unread;
};

// The card of a contact item, its photo read from the attachment that holds it and its internal
// addresses asked of the directory. A photo the service will not give, or gives unreadable,
// leaves the card without it: the rest of the contact does not depend on it.
ProviderTask<ContactCard> contact_card(SessionHandle session, SoapElement item) {
    // session and item are taken by value, so they live in the coroutine's frame across the awaits
    // below.
    auto photo_id = contacts::contact_photo_id(item);
    // A photo attachment without an id, or one listed as too large, fails the whole card here.
    // Only a Protocol failure of the request or an unusable answer leaves the photo out.
    if (!photo_id)
        co_return std::unexpected(std::move(photo_id.error()));
    contacts::ContactReads reads;
    std::optional<ProviderError> photo_unread;
    if (*photo_id) {
        auto body = contacts::photo_request(**photo_id);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto sent = send_operation(session->transport, "GetAttachment", std::move(*body));
        auto message = co_await std::move(sent);
        // The service's own failures are the caller's, to be tried again.
        if (!message && message.error().kind() != ProviderError::Kind::Protocol)
            co_return std::unexpected(std::move(message.error()));
        // A Protocol failure of the request is put into the same result type as a failed reading,
        // so both end up in photo_unread.
        auto read = message ? contacts::read_photo_answer(*message)
                            : ProviderResult<contacts::ContactPhoto>(
                                  std::unexpected(std::move(message.error())));
        if (read)
            reads.photo = std::move(*read);
        else
            photo_unread = std::move(read.error());
    }
    for (auto& internal : contacts::internal_addresses(item)) {
        auto body = contacts::resolve_request(internal);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto sent = send_operation(session->transport, "ResolveNames", std::move(*body));
        auto message = co_await std::move(sent);
        // A name the directory does not know (or no longer) leaves the address out; the
        // service's own failures are the caller's.
        if (!message && message.error().kind() != ProviderError::Kind::Protocol)
            co_return std::unexpected(std::move(message.error()));
        // The pair is keyed by the address as the item spells it, which is how the EMAIL lines
        // look it up. internal is moved only now, after the request has been built from it.
        if (auto smtp = message ? contacts::resolved_smtp(*message) : std::nullopt)
            reads.smtp.emplace_back(std::move(internal), std::move(*smtp));
    }
    // This comes last because the card is written in one go from the item and the finished reads.
    auto card = contacts::contact_to_vcard(item, reads);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    co_return ContactCard{std::move(*card), std::move(photo_unread)};
}

std::string photo_note(std::string_view name, const ProviderError& why) {
    return "The Exchange contact \"" + std::string(name) +
           "\" arrives without its photo: the photo could not be read (" + why.message() + ").";
}

}  // namespace

ProviderTask<std::vector<cp::RemoteAddressBook>> EwsProvider::list_address_books() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto listing = list_class_folders(*this, "IPF.Contact");
    auto folders = co_await std::move(listing);
    if (!folders)
        co_return std::unexpected(std::move(folders.error()));
    // When the session knows no contacts folder, no book is marked as the default.
    const auto contacts = (*session)->folders.find("contacts");
    std::vector<cp::RemoteAddressBook> out;
    for (auto& folder : *folders) {
        // The ids are compared before folder_ref is moved into the result below.
        const bool is_default = contacts != (*session)->folders.end() &&
                                contacts->second == folder.folder_ref.remote_id;
        out.push_back(cp::RemoteAddressBook{std::move(folder.folder_ref),
                                            std::move(folder.display_name), is_default,
                                            folder.writable, cp::AddressBookKind::Personal});
    }
    co_return out;
}

ProviderTask<cp::ItemChanges<cp::RemoteContact>> EwsProvider::list_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
    auto syncing =
        sync_folder_items(*this, std::move(address_book), std::move(checkpoint), std::nullopt);
    auto changes = co_await std::move(syncing);
    if (!changes)
        co_return std::unexpected(std::move(changes.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    cp::ItemChanges<cp::RemoteContact> page;
    page.removed = std::move(changes->deleted);
    // Ids listed as changed whose items are gone by the time they are read. They join the removed
    // ones after the loop, so that an item deleted in between does not fail the listing.
    std::vector<std::string> missing;
    for (auto& [id, key] : changes->changed) {
        RemoteRef ref{account_id_, id, key};
        auto reading = get_item(*session, id, false);
        auto item = co_await std::move(reading);
        if (!item) {
            if (item.error().kind() == ProviderError::Kind::NotFound) {
                missing.push_back(id);
                continue;
            }
            // This ends the listing without a page, and so without a new checkpoint. The caller
            // can ask again with the one it passed in and lose no change.
            co_return std::unexpected(std::move(item.error()));
        }
        if (item->name != "Contact") {
            // A distribution list (or another kind) is shown in the report, not left out.
            const auto* subject = xml::find_child(*item, "DisplayName");
            // DisplayName is tried first and Subject next; with neither, the reason ends after the
            // colon.
            if (subject == nullptr)
                subject = xml::find_child(*item, "Subject");
            const std::string what =
                item->name == "DistributionList" ? "distribution list" : "item " + item->name;
            page.changed.push_back(unreadable_contact(
                std::move(ref), "Exchange " + what + " is not a contact: " +
                                    (subject != nullptr ? subject->text : std::string())));
            continue;
        }
        auto making = contact_card(*session, std::move(*item));
        auto card = co_await std::move(making);
        // A photo too large to carry fails this contact; the service's own failures fail the
        // listing, to be tried again.
        if (!card && card.error().kind() != ProviderError::Kind::Protocol)
            co_return std::unexpected(std::move(card.error()));
        // The card is parsed again for its UID and name. A failed card is carried over as a failed
        // parse, so one branch handles both, and past it card is known to hold a value.
        auto parsed = card ? vcard::parse_card(card->vcard) : std::unexpected(card.error());
        if (!parsed) {
            page.changed.push_back(unreadable_contact(
                std::move(ref), "Exchange contact could not be read: " + parsed.error().message()));
            continue;
        }
        // The contact still goes into the page; the note only reports that its photo is absent.
        if (card->photo_unread)
            page.notes.push_back(photo_note(parsed->formatted_name, *card->photo_unread));
        page.changed.push_back({std::move(ref), std::move(parsed->uid), std::move(card->vcard)});
    }
    for (auto& id : missing)
        page.removed.push_back(std::move(id));
    // The checkpoint is handed on only after each changed item has been dealt with, as a card, an
    // unreadable entry or a removal.
    page.checkpoint = std::move(changes->checkpoint);
    co_return page;
}

// A single read has no page to report in, unlike a listing: an item of another kind is a failure,
// and a photo that could not be read leaves the card without one and without a note.
ProviderTask<std::string> EwsProvider::get_contact(RemoteRef contact) {
    if (auto checked = check_reference(*this, contact); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto reading = get_item(*session, contact.remote_id, false);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    if (item->name != "Contact")
        co_return protocol_failure("Expected an Exchange contact");
    auto making = contact_card(std::move(*session), std::move(*item));
    auto card = co_await std::move(making);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    co_return std::move(card->vcard);
}

// An export gives the same card as a read, so a change to get_contact changes both.
ProviderTask<std::string> EwsProvider::export_contact(RemoteRef contact) {
    co_return co_await get_contact(std::move(contact));
}

ProviderTask<cp::ImportReceipt> EwsProvider::import_contact(RemoteRef address_book,
                                                            std::string vcard, std::string uid) {
    if (auto checked = check_reference(*this, address_book); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto card = vcard::parse_card(vcard);
    if (!card)
        co_return std::unexpected(std::move(card.error()));
    // The lookup below goes by uid while the write goes by the card. If the two differed, the item
    // written would not be the one looked for.
    if (card->uid != uid)
        co_return protocol_failure("Contact UID mismatch");
    // The guard stays in the coroutine's frame until it ends. Looking up and writing under one
    // lock keeps two imports through this provider from both finding nothing and each creating the
    // contact.
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto looking = find_item_by_uid(*this, *session, address_book.remote_id, uid);
    auto found = co_await std::move(looking);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // Importing a UID that the book already has returns the reference of that item and writes
    // nothing.
    if (*found)
        co_return cp::ImportReceipt::existing(std::move(**found));
    auto writing =
        contacts::write_contact(*this, std::move(address_book), std::nullopt, std::move(vcard));
    auto written = co_await std::move(writing);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return cp::ImportReceipt::created(std::move(*written));
}

ProviderTask<RemoteRef> EwsProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                  std::optional<RemoteRef> existing) {
    auto guard = co_await await_mutex_guard(*this);
    // Only a new contact goes through the checks and the UID lookup here; with an existing
    // reference the card goes straight to write_contact.
    if (!existing) {
        if (auto checked = check_reference(*this, address_book); !checked)
            co_return std::unexpected(std::move(checked.error()));
        auto card = vcard::parse_card(vcard);
        if (!card)
            co_return std::unexpected(std::move(card.error()));
        auto session = co_await read_state(*this);
        if (!session)
            co_return std::unexpected(std::move(session.error()));
        auto looking = find_item_by_uid(*this, *session, address_book.remote_id, card->uid);
        auto found = co_await std::move(looking);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        // The book already has an item with this UID, so its reference is returned instead of
        // creating a second one. The card passed in is not written in this case.
        if (*found)
            co_return std::move(**found);
    }
    auto writing = contacts::write_contact(*this, std::move(address_book), std::move(existing),
                                           std::move(vcard));
    co_return co_await std::move(writing);
}

ProviderTask<void> EwsProvider::delete_contact(RemoteRef contact) {
    auto deleting = delete_item(*this, "Contact", std::move(contact), false);
    co_return co_await std::move(deleting);
}

ProviderTask<std::vector<cp::DirectoryEntry>> EwsProvider::search_directory(std::string query,
                                                                            std::uint32_t limit) {
    // A blank query is answered without asking the service. Any other query goes out as it was
    // given, not trimmed.
    if (text::trim(query).empty())
        co_return std::vector<cp::DirectoryEntry>{};
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto escaped = xml::escape_text(query);
    if (!escaped)
        co_return std::unexpected(std::move(escaped.error()));
    // Full contact data is requested because read_resolution_contact takes the phones and the
    // company from the Contact element. The scope covers contacts as well as the directory, unlike
    // the one in resolve_request.
    std::string body =
        "<m:ResolveNames ReturnFullContactData=\"true\" SearchScope=\"ActiveDirectoryContacts\">"
        "<m:UnresolvedEntry>" +
        *escaped + "</m:UnresolvedEntry></m:ResolveNames>";
    auto sent = send_operation((*session)->transport, "ResolveNames", std::move(body));
    auto message = co_await std::move(sent);
    if (!message) {
        const auto& error = message.error();
        // Exchange reports a search without a match as an error, which here is an ordinary empty
        // result. The test looks for the code in the message text, so it depends on send_operation
        // keeping it there.
        if (error.kind() == ProviderError::Kind::Protocol &&
            error.message().find("ErrorNameResolutionNoResults") != std::string::npos)
            co_return std::vector<cp::DirectoryEntry>{};
        co_return std::unexpected(std::move(message.error()));
    }
    std::vector<const SoapElement*> found;
    xml::collect_elements(*message, "Resolution", found);
    std::vector<SoapElement> considered;
    // limit counts resolutions before those without a Mailbox are dropped, so fewer entries may
    // come back than there were matches; a limit of 0 gives none. The elements are copied because
    // found only points into message, while read_resolution_contact takes a vector of elements.
    for (std::size_t i = 0; i < found.size() && i < limit; ++i)
        considered.push_back(*found[i]);
    std::vector<cp::DirectoryEntry> out;
    std::size_t next = 0;
    while (auto entry = contacts::read_resolution_contact(considered, next))
        out.push_back(std::move(*entry));
    co_return out;
}

}  // namespace quillmere::ews::provider
