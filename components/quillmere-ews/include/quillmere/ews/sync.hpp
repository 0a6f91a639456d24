#pragma once

// The change feed of one folder: SyncFolderItems from a stored checkpoint until Exchange says
// the range is complete, the changes of all pages merged so that each item's last change
// counts. The checkpoint text is what the system stores for an Exchange folder.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::provider {

inline constexpr std::size_t kSyncMaxChanges = 512;
inline constexpr std::size_t kSyncRequests = 100'000;

// {"folder":…,"state":…}; the state is Exchange's SyncState, carried opaque.
struct Checkpoint {
    std::string folder;
    std::string state;

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

std::string encode_checkpoint(const Checkpoint& checkpoint);
// The object in any member order (other members ignored) or an array of the two texts;
// nothing for anything else.
std::optional<Checkpoint> decode_checkpoint(std::string_view text);

struct ItemChange {
    enum class Kind : std::uint8_t { Upsert, Delete };
    Kind kind = Kind::Upsert;
    std::string item_id;
    // Always absent for a delete.
    std::optional<std::string> change_key;

    friend bool operator==(const ItemChange&, const ItemChange&) = default;
};

struct SyncPage {
    std::vector<ItemChange> changes;
    std::string sync_state;
    bool last_in_range = false;
};

struct ItemChanges {
    // Ascending by id (bytes), each id once; no id is in both lists.
    std::vector<std::pair<std::string, std::optional<std::string>>> changed;
    std::vector<std::string> deleted;
    std::string checkpoint;
    // With an item shape: the item elements that came with DateTimeReceived, Size and IsRead.
    std::map<std::string, xml::SoapElement> items;
};

// The request document; an empty state asks from the beginning.
ProviderResult<std::string> sync_folder_items_request(std::string_view folder_id,
                                                      std::optional<std::string_view> state,
                                                      std::string_view shape,
                                                      std::size_t max_changes = kSyncMaxChanges);

// The changes of one answer, read as a stream.
ProviderResult<SyncPage> read_sync_changes(std::string_view body);

// No shape asks for IdOnly items.
ProviderTask<ItemChanges> sync_folder_items(const EwsProvider& provider, RemoteRef folder,
                                            std::optional<std::string> checkpoint,
                                            std::optional<std::string> shape);

}  // namespace quillmere::ews::provider
