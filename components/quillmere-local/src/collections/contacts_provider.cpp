/*
 * Exposes the contact tasks as coroutines of LocalProvider. Methods that take a reference first
 * compare its account with the provider's own, then pack their arguments into a closure and await
 * it through run_local on the blocking pool. The closures own their store handle, ids and strings
 * by value, so they depend neither on the provider object nor on the coroutine's parameters.
 * Saving and importing are both thin forms of upsert_contact.
 */
#include "lib/worker.hpp"
#include "quillmere/local/collections.hpp"

namespace quillmere::local {

using contracts::provider::DirectoryEntry;
using contracts::provider::ImportReceipt;
using contracts::provider::ItemChanges;
using contracts::provider::RemoteAddressBook;
using contracts::provider::RemoteContact;
using detail::run_local;

// No reference comes in, so there is nothing to check: the account is the provider's own.
ProviderTask<std::vector<RemoteAddressBook>> LocalProvider::list_address_books() {
    auto work = [store = store_, account_id = account_id_] {
        return collections::list_address_books_task(store, account_id);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<ItemChanges<RemoteContact>> LocalProvider::list_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
    // list_contacts_task is given no account id, so the reference is compared with the provider's
    // account here. The check also has to come before the capture below, which moves address_book
    // away.
    if (auto refused = check(address_book))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, address_book = std::move(address_book),
                 checkpoint = std::move(checkpoint)] {
        return collections::list_contacts_task(store, address_book, checkpoint);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

// A contact's content is its vCard, so reading it and exporting it are the same operation, account
// check included.
ProviderTask<std::string> LocalProvider::get_contact(RemoteRef contact) {
    co_return co_await export_contact(std::move(contact));
}

ProviderTask<std::string> LocalProvider::export_contact(RemoteRef contact) {
    if (auto refused = check(contact))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, account_id = account_id_, contact = std::move(contact)] {
        return collections::export_contact_task(store, account_id, contact);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<void> LocalProvider::delete_contact(RemoteRef contact) {
    if (auto refused = check(contact))
        co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, account_id = account_id_, contact = std::move(contact)] {
        return collections::delete_contact_task(store, account_id, contact);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<ImportReceipt> LocalProvider::upsert_contact(RemoteRef address_book, std::string vcard,
                                                          std::optional<RemoteRef> existing,
                                                          std::optional<std::string> expected_uid) {
    if (auto refused = check(address_book))
        co_return std::unexpected(std::move(*refused));
    // Both references must belong to this account; a book of ours combined with a contact of
    // another account is refused before any work is queued.
    if (existing)
        if (auto refused = check(*existing))
            co_return std::unexpected(std::move(*refused));
    auto work = [store = store_, address_book = std::move(address_book), vcard = std::move(vcard),
                 existing = std::move(existing), expected_uid = std::move(expected_uid)] {
        return collections::upsert_contact_task(store, address_book, vcard, existing, expected_uid);
    };
    co_return co_await run_local(*pool_, std::move(work));
}

ProviderTask<RemoteRef> LocalProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                    std::optional<RemoteRef> existing) {
    // With no expected UID the card may carry any, which lets an edit save a card whatever UID it
    // has.
    std::optional<std::string> no_uid;
    auto saved = co_await upsert_contact(std::move(address_book), std::move(vcard),
                                         std::move(existing), std::move(no_uid));
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    // The receipt's distinction between created and already present is dropped here; callers get
    // only the reference.
    co_return saved->remote();
}

ProviderTask<ImportReceipt> LocalProvider::import_contact(RemoteRef address_book, std::string vcard,
                                                          std::string uid) {
    // The optional is set even for an empty uid, so an import always has the card's UID compared
    // with the one given. No existing contact is named, so an import never asks for a particular
    // row to be replaced.
    std::optional<std::string> expected = std::move(uid);
    std::optional<RemoteRef> no_existing;
    co_return co_await upsert_contact(std::move(address_book), std::move(vcard),
                                      std::move(no_existing), std::move(expected));
}

// The local provider has no directory to search: the query and the limit are ignored and the call
// fails as unsupported.
ProviderTask<std::vector<DirectoryEntry>> LocalProvider::search_directory(std::string,
                                                                          std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported(collections::kDirectoryRefused));
}

}  // namespace quillmere::local
