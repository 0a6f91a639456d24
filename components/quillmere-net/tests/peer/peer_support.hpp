#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixture_support.hpp"

namespace quillmere::net::testing {

// The peer.env of a running peer; the test fails (not skips) when the peer is not up, because
// CTest starts it as a fixture of every peer test.
inline std::map<std::string, std::string> require_peer(const std::string& name) {
    auto env = read_peer_env(name);
    if (!env) {
        ADD_FAILURE() << "peer " << name
                      << " is not running (no peer.env under QUILLMERE_PEERS_DIR)";
        return {};
    }
    return *env;
}

}  // namespace quillmere::net::testing
