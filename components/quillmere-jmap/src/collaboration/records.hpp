#pragma once

// Listed DAV resources as the contacts and tasks the engine moves.

#include <vector>

#include "dav/dav_requests.hpp"
#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/item_records.hpp"

namespace quillmere::jmap::collaboration {

namespace cp = contracts::provider;

// A resource that does not read as a vCard (or could not be fetched by itself) stays an item
// of its own, with an empty UID, so that the import of that one item fails with the reader's
// text and the rest of the address book moves.
std::vector<cp::RemoteContact> contact_from_vcard(const contracts::identity::LocalId& account,
                                                  const std::vector<dav::DavResource>& resources);
std::vector<cp::RemoteTask> task_from_vtodo(const contracts::identity::LocalId& account,
                                            const std::vector<dav::DavResource>& resources);

// Items first of created hrefs, then of the others, each in listing order; failed resources
// join the created ones with an empty text.
template <class Item>
cp::ItemChanges<Item> split_changes(std::vector<Item> items, const dav::DavListing& listing) {
    cp::ItemChanges<Item> out;
    for (auto& item : items) {
        if (listing.created.contains(item.remote.remote_id))
            out.changed.push_back(std::move(item));
        else
            out.more_changed.push_back(std::move(item));
    }
    out.removed = listing.removed;
    out.checkpoint = listing.checkpoint;
    return out;
}

}  // namespace quillmere::jmap::collaboration
