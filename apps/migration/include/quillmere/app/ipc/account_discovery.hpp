// The discovery of this build: Tarvexo Vadudozid accounts, destination or source, are found from
// their address; other source kinds are not, so the user enters their servers by hand.
#pragma once

#include <memory>

#include "quillmere/app/ipc/app_handle.hpp"
#include "quillmere/jmap/discovery.hpp"

namespace quillmere::app::ipc {

std::shared_ptr<Discovery> account_discovery(jmap::discovery::DiscoveryOptions options);

}  // namespace quillmere::app::ipc
