/*
 * Lists address books, lists a book's contacts as changes since a cursor, exports one vCard and
 * deletes one contact, turning store errors into a ProviderError on the way out. A contact listing
 * first collects all the rows inside one read transaction and only then asks contacts_delta for
 * the difference, since that step writes to the store. The tasks that name a single contact
 * resolve it through detail::owned_row, so the account is compared before a blob is read or a row
 * deleted.
 */
#include <fmt/format.h>

#include <algorithm>

#include "collections/reading.hpp"
#include "collections/writable.hpp"
#include "quillmere/store/contacts.hpp"

namespace quillmere::local::collections {

using contracts::provider::AuthKind;

// The row id gives each book a history of its own, and snapshot_delta appends the token or the
// history suffix to this key. A changed format would leave earlier snapshots unreachable, and
// cursors already handed out would be answered with a conflict.
std::string address_book_history_key(std::int64_t address_book_id) {
    return fmt::format("{}{}", kAddressBookBaseKey, address_book_id);
}

RemoteAddressBook address_book_to_remote(const store::records::AddressBook& book) {
    return RemoteAddressBook{.remote = book.remote,
                             .name = book.name,
                             .is_default = book.is_default,
                             .can_write = book.can_write,
                             .kind = book.kind == store::records::AddressBookKind::Directory
                                         ? contracts::provider::AddressBookKind::Directory
                                         : contracts::provider::AddressBookKind::Personal};
}

// A directory is refused even when its can_write flag is set, so both conditions are tested.
Result<void> detail::check_writable(const store::records::AddressBook& book) {
    if (!book.can_write || book.kind == store::records::AddressBookKind::Directory)
        return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
    return {};
}

Result<std::vector<RemoteAddressBook>> list_address_books_task(const store::Store& store,
                                                               LocalId account_id) {
    auto books = store::contacts::list_addressbooks(store, account_id.value());
    if (!books)
        return std::unexpected(lib::storage_error(std::move(books.error())));
    std::vector<RemoteAddressBook> out;
    out.reserve(books->size());
    for (const auto& book : *books)
        out.push_back(address_book_to_remote(book));
    return out;
}

Result<ItemChanges<RemoteContact>> list_contacts_task(const store::Store& store,
                                                      const RemoteRef& address_book,
                                                      const std::optional<std::string>& cursor) {
    auto found = lib::find_address_book(store, address_book);
    if (!found)
        return std::unexpected(std::move(found.error()));
    const std::int64_t book_id = found->id.value();

    std::vector<lib::Entry<RemoteContact>> entries;
    auto read =
        detail::in_read_transaction(store, [&](store::sqlite::Connection& c) -> Result<void> {
            // each_row advances the offset by the rows received and stops at a page shorter than
            // kPageSize. A book holding exactly kPageSize contacts therefore costs a second, empty
            // read.
            auto page = [&](std::uint32_t offset) {
                return store::contacts::list_contacts(c, book_id, offset, kPageSize);
            };
            auto each = [&](store::records::Contact& contact) -> Result<void> {
                // The row carries only the digest of the vCard. One unreadable blob fails the
                // whole listing: a contact left out here would be reported as deleted by the
                // delta.
                auto text = detail::stored_text(store, contact.vcard_blob_hash);
                if (!text)
                    return std::unexpected(std::move(text.error()));
                // The key is copied before the next statement moves contact.remote away.
                std::string key = contact.remote.remote_id;
                entries.push_back(
                    {std::move(key), RemoteContact{.remote = std::move(contact.remote),
                                                   .uid = std::move(contact.uid),
                                                   .vcard = std::move(*text)}});
                return {};
            };
            return detail::each_row(page, each);
        });
    if (!read)
        return std::unexpected(std::move(read.error()));

    // The entries must be the complete book, because a key that is in the old snapshot but not
    // here counts as deleted. Without a cursor every contact comes back as created.
    auto delta = lib::contacts_delta(store, address_book_history_key(book_id), cursor, entries);
    if (!delta)
        return std::unexpected(std::move(delta.error()));
    return detail::changes_from(std::span<const lib::Entry<RemoteContact>>(entries),
                                std::move(*delta));
}

Result<std::string> export_contact_task(const store::Store& store, LocalId account_id,
                                        const RemoteRef& contact) {
    auto found = detail::owned_row(account_id, contact, [&](std::int64_t id) {
        return store::contacts::get_contact(store, id);
    });
    if (!found)
        return std::unexpected(std::move(found.error()));
    return detail::stored_text(store, found->vcard_blob_hash);
}

Result<void> delete_contact_task(const store::Store& store, LocalId account_id,
                                 const RemoteRef& contact) {
    auto found = detail::owned_row(account_id, contact, [&](std::int64_t id) {
        return store::contacts::get_contact(store, id);
    });
    if (!found)
        return std::unexpected(std::move(found.error()));
    auto books = store::contacts::list_addressbooks(store, account_id.value());
    if (!books)
        return std::unexpected(lib::storage_error(std::move(books.error())));
    // The contact row knows only its book's id, so the flags needed by check_writable come from
    // the account's list of books.
    const auto book =
        std::ranges::find(*books, found->addressbook_id, &store::records::AddressBook::id);
    if (book == books->end())
        return std::unexpected(ProviderError::not_found());
    // Belonging to the account is not enough: a contact in a read-only book or a directory passes
    // owned_row and is stopped here, before the delete.
    if (auto writable = detail::check_writable(*book); !writable)
        return writable;
    if (auto deleted = store::contacts::delete_contact(store, found->id.value()); !deleted)
        return std::unexpected(lib::storage_error(std::move(deleted.error())));
    return {};
}

}  // namespace quillmere::local::collections
