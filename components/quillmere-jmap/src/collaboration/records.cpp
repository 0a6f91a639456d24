/*
 * Turns a DAV listing into provider items, one for each resource that was fetched and one for each
 * that was not. Contacts are parsed here because their item carries the card's UID, while tasks
 * pass on as raw text. In both cases the failures come last.
 */
#include "collaboration/records.hpp"

#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::collaboration {

namespace {

// Appends behind what the caller already put in the vector. The href and etag go along, so the
// item still points at its resource and split_changes can look it up.
template <class Item>
void add_failed(const contracts::identity::LocalId& account, const davlib::DavListing& listing,
                std::vector<Item>& out) {
    for (const auto& failed : listing.failed)
        out.push_back(
            cp::unreadable_item<Item>({account, failed.href, failed.etag}, failed.error.message()));
}

}  // namespace

std::vector<cp::RemoteContact> contact_from_vcard(const contracts::identity::LocalId& account,
                                                  const davlib::DavListing& listing) {
    std::vector<cp::RemoteContact> out;
    out.reserve(listing.changed.size() + listing.failed.size());
    for (const auto& r : listing.changed) {
        cp::RemoteRef ref{account, r.href, r.etag};
        auto card = vcard::parse_card(r.text);
        // Only one branch runs, so ref is moved from once. The text is copied because the listing
        // is const.
        if (card)
            out.push_back(cp::RemoteContact{std::move(ref), std::move(card->uid), r.text});
        else
            out.push_back(
                cp::unreadable_item<cp::RemoteContact>(std::move(ref), card.error().message()));
    }
    add_failed(account, listing, out);
    return out;
}

std::vector<cp::RemoteTask> task_from_vtodo(const contracts::identity::LocalId& account,
                                            const davlib::DavListing& listing) {
    std::vector<cp::RemoteTask> out;
    out.reserve(listing.changed.size() + listing.failed.size());
    for (const auto& r : listing.changed)
        out.push_back(cp::RemoteTask{{account, r.href, r.etag}, r.text});
    add_failed(account, listing, out);
    return out;
}

}  // namespace quillmere::jmap::collaboration
