#pragma once

// Listing of one calendar window with checkpoints: every event at first, then only the events
// new to the window, changed or gone.

#include <cstddef>
#include <optional>
#include <string>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/item_records.hpp"

namespace quillmere::jmap::provider {
class JmapProvider;
}

namespace quillmere::jmap::calendar_sync {

namespace cp = contracts::provider;

// `changed` holds the events new to the window, `more_changed` the known ones fetched again,
// `removed` the ids that left it.
cp::ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_events(
    provider::JmapProvider& provider, contracts::identity::RemoteRef calendar,
    contracts::model::Timestamp from, contracts::model::Timestamp to,
    std::optional<std::string> checkpoint);

// Bounds of one listing. A window query that declares more than `query` events is listed as
// consecutive sub-windows that each fit; the whole window holds at most `window` events (the
// ids of a checkpoint and the changed ids too). 100,000 ids of 36 bytes, the length of a UUID,
// take 3.9 MB in a checkpoint, which stays under its 4 MiB bound.
struct ListingBounds {
    std::size_t query = 10'000;
    std::size_t window = 100'000;
    std::size_t pages = 5'000;  // window queries of one call, sub-windows included
};

// sync_events with other bounds (tests list sub-windows with a few events).
cp::ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_events_within(
    provider::JmapProvider& provider, contracts::identity::RemoteRef calendar,
    contracts::model::Timestamp from, contracts::model::Timestamp to,
    std::optional<std::string> checkpoint, ListingBounds bounds);

}  // namespace quillmere::jmap::calendar_sync
