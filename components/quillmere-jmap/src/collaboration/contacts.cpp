/*
 * Lists, reads, saves, imports and deletes contacts over DAV, by way of the provider's shared DAV
 * helpers. Writes check their references and, where a card is given, read its UID before any
 * request is sent, so bad input fails locally. Reads leave the reference check to the helper and
 * hand back card text. Listing the address books runs discovery again, which also refreshes what
 * address_books_elsewhere() reports.
 */
#include "collaboration/records.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::provider {

namespace {

// Parses the whole card to get its UID, so a card that does not parse is an error here. It also
// serves as the UID reader that the export and import helpers apply to cards.
ProviderResult<std::string> card_uid(std::string_view text) {
    auto card = vcard::parse_card(text);
    if (!card)
        return std::unexpected(card.error());
    return std::move(card->uid);
}

// The collection's href becomes the remote id, with no revision; later calls on the book send that
// id back as the DAV path.
cp::RemoteAddressBook address_book_of(const LocalId& account, const davlib::DavCollection& c) {
    return cp::RemoteAddressBook{{account, c.href, std::nullopt},
                                 c.display_name,
                                 false,
                                 c.writable,
                                 cp::AddressBookKind::Personal};
}

}  // namespace

ProviderTask<std::vector<cp::RemoteAddressBook>> JmapProvider::list_address_books() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // `true` skips the remembered collections, so a new or removed address book shows up at once.
    // Success also replaces the remembered ones, for later writes to use.
    auto found = co_await dav_collections(*handle, true);
    if (!found)
        co_return std::unexpected(found.error());
    std::vector<cp::RemoteAddressBook> out;
    for (const auto& c : *found)
        if (c.is_address_book)
            out.push_back(address_book_of(account_id_, c));
    co_return out;
}

cp::CollectionsElsewhere<cp::RemoteAddressBook> JmapProvider::address_books_elsewhere() const {
    // Discovery replaces `dav_elsewhere_` under this mutex, so it is held until the result is
    // built. No request is made: the answer is as old as the last successful discovery, and an
    // error there leaves it unchanged.
    std::lock_guard lock(side_mutex_);
    return collaboration::elsewhere_of<cp::RemoteAddressBook>(
        dav_elsewhere_, &davlib::DavCollection::is_address_book, dav_elsewhere_.address_book_home,
        [this](const davlib::DavCollection& c) { return address_book_of(account_id_, c); });
}

ProviderTask<cp::ItemChanges<cp::RemoteContact>> JmapProvider::list_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
    auto listing = co_await list_dav(davlib::ResourceKind::AddressBook, std::move(address_book),
                                     std::move(checkpoint));
    if (!listing)
        co_return std::unexpected(listing.error());
    // The listing is read twice, first for the contacts and then to sort them into kinds of
    // change, so it must stay whole until the second call.
    auto contacts = collaboration::contact_from_vcard(account_id_, *listing);
    co_return collaboration::split_changes(std::move(contacts), *listing);
}

// The same as export_contact(), whose checks and errors apply here too.
ProviderTask<std::string> JmapProvider::get_contact(RemoteRef contact) {
    auto awaited = co_await export_contact(std::move(contact));
    co_return awaited;
}

ProviderTask<RemoteRef> JmapProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                   std::optional<RemoteRef> existing) {
    if (auto checked = check_dav_ref(address_book); !checked)
        co_return std::unexpected(checked.error());
    // A reference of another account is refused here too, even when the address book itself is the
    // account's own.
    if (existing)
        if (auto checked = check_dav_ref(*existing); !checked)
            co_return std::unexpected(checked.error());
    // Must come before the call below, which moves the card text away.
    auto uid = card_uid(vcard);
    if (!uid)
        co_return std::unexpected(uid.error());
    auto saved = co_await save_dav(davlib::ResourceKind::AddressBook, std::move(address_book),
                                   std::move(*uid), std::move(vcard), std::move(existing));
    co_return saved;
}

ProviderTask<void> JmapProvider::delete_contact(RemoteRef contact) {
    if (auto checked = check_dav_ref(contact); !checked)
        co_return checked;
    auto deleted = co_await delete_dav(davlib::ResourceKind::AddressBook, std::move(contact));
    co_return deleted;
}

// Fails for every query without opening a session or sending a request.
ProviderTask<std::vector<cp::DirectoryEntry>> JmapProvider::search_directory(std::string,
                                                                             std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
}

ProviderTask<std::string> JmapProvider::export_contact(RemoteRef contact) {
    davlib::UidReader reader = card_uid;
    auto exported = co_await export_dav(std::move(contact), std::move(reader));
    co_return exported;
}

// In the version written: Cyrus keeps every card as 3.0, and its conversion of a 3.0 card to 4.0
// is not what was written (an image TYPE becomes "image/image/png").
ProviderTask<std::string> JmapProvider::read_back_contact(RemoteRef contact, std::string written) {
    davlib::UidReader reader = card_uid;
    // `written` is read only for its card version, which is then asked of the server; its content
    // is not compared here.
    auto exported = co_await export_dav(std::move(contact), std::move(reader),
                                        std::string(davlib::written_card_version(written)));
    co_return exported;
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_contact(RemoteRef address_book,
                                                             std::string vcard, std::string uid) {
    auto card = card_uid(vcard);
    if (!card)
        co_return std::unexpected(card.error());
    // The caller's UID must match the card's exactly, letter case included. Otherwise the import
    // would look for one contact and store another.
    if (*card != uid)
        co_return std::unexpected(ProviderError::protocol("Contact UID mismatch"));
    if (auto checked = check_dav_ref(address_book); !checked)
        co_return std::unexpected(checked.error());
    davlib::UidReader reader = card_uid;
    auto imported = co_await import_dav(davlib::ResourceKind::AddressBook, std::move(address_book),
                                        std::move(uid), std::move(vcard), std::move(reader));
    co_return imported;
}

}  // namespace quillmere::jmap::provider
