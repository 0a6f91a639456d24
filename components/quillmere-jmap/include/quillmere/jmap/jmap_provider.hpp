#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"

namespace quillmere::runtime {
class BlockingPool;
}

namespace quillmere::jmap {

struct JmapProviderOptions {
    // Messages per inventory page (bounded again by the server's maxObjectsInGet).
    std::uint32_t inventory_page = 200;
    // Times a folder's inventory may see the query state change before it gives up.
    std::uint32_t inventory_restarts = 20;
    // Bounds of one whole folder listing of the synchronisation and of the inventory (its
    // messages), whatever the server claims.
    std::uint64_t listing_messages = 1'000'000;
    std::uint64_t listing_mebibytes = 256;
    // Messages and changes per page of a paged folder synchronisation (at most 2,000).
    std::uint32_t sync_page = 2'000;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds call_timeout{120'000};
    std::chrono::milliseconds transfer_timeout{600'000};
    std::chrono::milliseconds event_wait{900'000};
    // The first wait after uploads refused for their number made no progress, and the longest
    // it grows to.
    std::chrono::milliseconds refusal_wait{1'000};
    std::chrono::milliseconds longest_refusal_wait{16'000};
    // Digests run here; null: a small pool of the component.
    runtime::BlockingPool* blocking = nullptr;
};

// The provider of the Tarvexo kind: mail over JMAP. Built with no session; all network work
// starts at connect. Contacts and tasks come from the CardDAV and CalDAV collections on the
// origin of the JMAP API; the calendar and extras views are not offered yet.
contracts::provider::ProviderHandle make_jmap_provider(
    contracts::identity::LocalId account_id,
    std::shared_ptr<const contracts::support::AccountSettings> settings,
    JmapProviderOptions options = {});

}  // namespace quillmere::jmap
