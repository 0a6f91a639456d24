#include "collaboration/records.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::provider {

namespace {

using dav::DavCollectionKind;

// Collections that moved or a session whose rights changed answer these; discovery runs again.
bool asks_for_discovery(const ProviderError& error) {
    return error.kind() == ProviderError::Kind::Auth ||
           error.kind() == ProviderError::Kind::NotFound;
}

ProviderResult<std::string> card_uid(std::string_view text) {
    auto card = vcard::parse_card(text);
    if (!card)
        return std::unexpected(card.error());
    return std::move(card->uid);
}

}  // namespace

ProviderTask<std::vector<cp::RemoteAddressBook>> JmapProvider::list_address_books() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto found = co_await dav_collections(*handle, true);
    if (!found)
        co_return std::unexpected(found.error());
    std::vector<cp::RemoteAddressBook> out;
    for (const auto& c : *found)
        if (c.is_address_book)
            out.push_back(cp::RemoteAddressBook{{account_id_, c.href, std::nullopt},
                                                c.display_name,
                                                false,
                                                c.writable,
                                                cp::AddressBookKind::Personal});
    co_return out;
}

ProviderTask<cp::ItemChanges<cp::RemoteContact>> JmapProvider::list_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
    if (auto checked = check_dav_ref(address_book); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto listing = co_await dav::list_collection(
        *handle, address_book.remote_id, DavCollectionKind::AddressBook, std::move(checkpoint));
    if (!listing)
        co_return std::unexpected(listing.error());
    for (const auto& failed : listing->failed) {
        listing->changed.push_back(dav::DavResource{failed.href, failed.etag, {}});
        listing->created.insert(failed.href);
    }
    auto contacts = collaboration::contact_from_vcard(account_id_, listing->changed);
    co_return collaboration::split_changes(std::move(contacts), *listing);
}

ProviderTask<std::string> JmapProvider::get_contact(RemoteRef contact) {
    auto awaited = co_await export_contact(std::move(contact));
    co_return awaited;
}

ProviderTask<RemoteRef> JmapProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                   std::optional<RemoteRef> existing) {
    if (auto checked = check_dav_ref(address_book); !checked)
        co_return std::unexpected(checked.error());
    if (existing)
        if (auto checked = check_dav_ref(*existing); !checked)
            co_return std::unexpected(checked.error());
    auto uid = card_uid(vcard);
    if (!uid)
        co_return std::unexpected(uid.error());
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        auto written = co_await dav::put_resource(*handle, std::move(*collections),
                                                  DavCollectionKind::AddressBook,
                                                  address_book.remote_id, *uid, vcard, existing);
        if (!written && !fresh && asks_for_discovery(written.error()))
            continue;
        if (!written)
            co_return std::unexpected(written.error());
        co_return RemoteRef{account_id_, std::move(written->href), std::move(written->etag)};
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

ProviderTask<void> JmapProvider::delete_contact(RemoteRef contact) {
    if (auto checked = check_dav_ref(contact); !checked)
        co_return checked;
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        auto deleted = co_await dav::delete_resource(*handle, std::move(*collections),
                                                     DavCollectionKind::AddressBook, contact);
        if (!deleted && !fresh && asks_for_discovery(deleted.error()))
            continue;
        co_return deleted;
    }
    co_return std::expected<void, ProviderError>{};
}

ProviderTask<std::vector<cp::DirectoryEntry>> JmapProvider::search_directory(std::string,
                                                                             std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
}

ProviderTask<std::string> JmapProvider::export_contact(RemoteRef contact) {
    if (auto checked = check_dav_ref(contact); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto doc = co_await dav::get_resource(*handle, contact.remote_id, contact.remote_rev);
    if (!doc)
        co_return std::unexpected(doc.error());
    if (auto card = vcard::parse_card(doc->text); !card)
        co_return std::unexpected(card.error());
    co_return std::move(doc->text);
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_contact(RemoteRef address_book,
                                                             std::string vcard, std::string uid) {
    auto card = card_uid(vcard);
    if (!card)
        co_return std::unexpected(card.error());
    if (*card != uid)
        co_return std::unexpected(ProviderError::protocol("Contact UID mismatch"));
    if (auto checked = check_dav_ref(address_book); !checked)
        co_return std::unexpected(checked.error());
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    for (bool fresh : {false, true}) {
        auto collections = co_await dav_collections(*handle, fresh);
        if (!collections)
            co_return std::unexpected(collections.error());
        dav::UidReader reader = card_uid;
        auto imported = co_await dav::import_resource(
            *handle, std::move(*collections), DavCollectionKind::AddressBook,
            address_book.remote_id, uid, vcard, std::move(reader));
        if (!imported && !fresh && asks_for_discovery(imported.error()))
            continue;
        if (!imported)
            co_return std::unexpected(imported.error());
        RemoteRef ref{account_id_, std::move(imported->resource.href),
                      std::move(imported->resource.etag)};
        co_return imported->existing ? cp::ImportReceipt::existing(std::move(ref))
                                     : cp::ImportReceipt::created(std::move(ref));
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

}  // namespace quillmere::jmap::provider
