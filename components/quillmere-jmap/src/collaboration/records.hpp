#pragma once

// Listed DAV resources as the contacts and tasks the engine moves.

#include <vector>

#include "collaboration/dav_connection.hpp"
#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/item_records.hpp"

namespace quillmere::jmap::collaboration {

namespace cp = contracts::provider;

// The listing's resources (changed ones, then those that could not be fetched by themselves)
// as items in listing order. A resource that could not be fetched, or does not read as a vCard,
// stays an item of its own, unreadable with the reason, so that only that item fails and the
// rest of the collection moves. A task's VTODO is read by the migration, not here.
std::vector<cp::RemoteContact> contact_from_vcard(const contracts::identity::LocalId& account,
                                                  const davlib::DavListing& listing);
std::vector<cp::RemoteTask> task_from_vtodo(const contracts::identity::LocalId& account,
                                            const davlib::DavListing& listing);

// Items first of created hrefs, then of the others, each in listing order; resources that
// could not be fetched count as created.
template <class Item>
cp::ItemChanges<Item> split_changes(std::vector<Item> items, const davlib::DavListing& listing) {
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

// The collections of one kind (`is_kind`) that discovery found on another server, made into
// records by `record`, and whether the kind's home is there (`home`).
template <class Record, class Make>
cp::CollectionsElsewhere<Record> elsewhere_of(const DavElsewhere& found,
                                              bool davlib::DavCollection::*is_kind, bool home,
                                              Make record) {
    cp::CollectionsElsewhere<Record> out;
    for (const auto& c : found.collections)
        if (c.*is_kind)
            out.collections.push_back(record(c));
    out.home = home;
    return out;
}

}  // namespace quillmere::jmap::collaboration
