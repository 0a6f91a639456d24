/*
 * Creates or replaces one contact from vCard text. The target book, its write permission, the
 * parsed card, the expected UID and the contact to be replaced are all checked before the single
 * store write, so a refused request changes nothing. The card is stored twice over: as separate
 * fields, and as text written anew from the parsed card.
 */
#include "collections/reading.hpp"
#include "collections/writable.hpp"
#include "quillmere/store/contacts.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::local::collections {

using contracts::provider::AuthKind;

namespace {

std::vector<store::records::Labelled> labelled_values(const std::vector<vcard::Labelled>& list) {
    std::vector<store::records::Labelled> out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.push_back({.label = item.label, .value = item.value});
    return out;
}

}  // namespace

// Saving and importing share this task. An import gives expected_uid and no existing contact,
// while a save gives no expected_uid and may name the contact to replace.
Result<ImportReceipt> upsert_contact_task(const store::Store& store, const RemoteRef& address_book,
                                          std::string_view vcard,
                                          const std::optional<RemoteRef>& existing,
                                          const std::optional<std::string>& expected_uid) {
    auto book = lib::find_address_book(store, address_book);
    if (!book)
        return std::unexpected(std::move(book.error()));
    if (auto writable = detail::check_writable(*book); !writable)
        return std::unexpected(std::move(writable.error()));
    auto card = vcard::parse_card(vcard);
    if (!card)
        return std::unexpected(std::move(card.error()));
    // The comparison is exact, and an expected UID that is present but empty still counts as an
    // expectation. Without one, whatever UID the card carries is accepted.
    if (expected_uid && *expected_uid != card->uid)
        return std::unexpected(ProviderError::protocol(kContactUidMismatch));

    std::optional<LocalId> replaced;
    if (existing) {
        auto id = item_row_id(existing->remote_id);
        if (!id)
            return std::unexpected(std::move(id.error()));
        auto row = store::contacts::get_contact(store, *id);
        if (!row)
            return std::unexpected(lib::storage_error(std::move(row.error())));
        // A replacement has to stay within its book: naming a contact from book 7 while writing to
        // book 9 is refused, so an upsert cannot move a contact between books.
        if (row->addressbook_id != book->id)
            return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        replaced = row->id;
    }

    // The reader gives a 3.0 card's lines in their 4.0 form, so the writer's 4.0 header
    // describes what is stored.
    const std::string text = vcard::write_card(*card);
    // The fields and the text come from the same parsed card, which keeps the two stored forms in
    // agreement.
    const store::contacts::ContactFields fields{.uid = card->uid,
                                                .display_name = card->formatted_name,
                                                .given = card->given_name,
                                                .family = card->family_name,
                                                .org = card->organization,
                                                .title = card->title,
                                                .notes = card->note,
                                                .emails = labelled_values(card->emails),
                                                .phones = labelled_values(card->phones),
                                                .addresses = labelled_values(card->addresses)};
    auto saved = store::contacts::upsert_contact(store, *book, fields, detail::text_bytes(text),
                                                 replaced, expected_uid.has_value());
    if (!saved)
        return std::unexpected(lib::storage_error(std::move(saved.error())));
    // An already present contact is a success too; the receipt tells the caller which of the two
    // outcomes it was.
    if (saved->already_present)
        return ImportReceipt::existing(std::move(saved->remote));
    return ImportReceipt::created(std::move(saved->remote));
}

}  // namespace quillmere::local::collections
