// The discovery of this build: every account kind whose servers can be found from its address
// (Tarvexo Vadudozid, IMAP, POP3, Exchange); other kinds are entered by hand.
#pragma once

#include <memory>

#include "quillmere/app/ipc/app_handle.hpp"

// Declared only: this header needs no JMAP header.
namespace quillmere::jmap::discovery {
struct DiscoveryOptions;
}

namespace quillmere::app::ipc {

std::shared_ptr<Discovery> account_discovery(jmap::discovery::DiscoveryOptions options);

}  // namespace quillmere::app::ipc
