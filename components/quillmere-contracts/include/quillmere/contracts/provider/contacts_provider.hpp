#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"

namespace quillmere::contracts::provider {

// Address books and contacts, reached through AccountProvider::as_contacts. Contacts cross as
// vCard text.
class ContactsProvider {
  public:
    virtual ~ContactsProvider() = default;

    virtual ProviderTask<std::vector<RemoteAddressBook>> list_address_books() = 0;
    // What the last listing found on another server and left out (nothing by default).
    virtual CollectionsElsewhere<RemoteAddressBook> address_books_elsewhere() const { return {}; }
    virtual ProviderTask<ItemChanges<RemoteContact>> list_contacts(
        RemoteRef address_book, std::optional<std::string> checkpoint) = 0;
    virtual ProviderTask<std::string> get_contact(RemoteRef contact) = 0;
    virtual ProviderTask<RemoteRef> save_contact(RemoteRef address_book, std::string vcard,
                                                 std::optional<RemoteRef> existing) = 0;
    virtual ProviderTask<void> delete_contact(RemoteRef contact) = 0;
    // At most `limit` entries; a provider without a directory refuses.
    virtual ProviderTask<std::vector<DirectoryEntry>> search_directory(std::string query,
                                                                       std::uint32_t limit) = 0;
    virtual ProviderTask<std::string> export_contact(RemoteRef contact) = 0;
    // The card a write of `written` left, as the destination stores it, for comparison with
    // `written`: a destination that can give a card in more than one vCard version gives it in
    // the one written, so that its own conversion takes no part. The exported card by default.
    virtual ProviderTask<std::string> read_back_contact(RemoteRef contact, std::string written) {
        (void)written;
        return export_contact(std::move(contact));
    }
    virtual ProviderTask<ImportReceipt> import_contact(RemoteRef address_book, std::string vcard,
                                                       std::string uid) = 0;

  protected:
    ContactsProvider() = default;
    ContactsProvider(const ContactsProvider&) = delete;
    ContactsProvider& operator=(const ContactsProvider&) = delete;
};

}  // namespace quillmere::contracts::provider
