#pragma once

// Listing of one calendar window with checkpoints: every event at first, then only the events
// new to the window, changed or gone.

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

}  // namespace quillmere::jmap::calendar_sync
