#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "ca_bundle.hpp"

namespace quillmere::imap::testing {

// KEY=VALUE lines of a running peer's peer.env; the test fails when the peer is not up.
inline std::map<std::string, std::string> peer_env(const std::string& peer) {
    std::map<std::string, std::string> env;
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "/nonexistent") / peer / "peer.env");
    if (!in) {
        ADD_FAILURE() << "peer " << peer
                      << " is not running (no peer.env under QUILLMERE_PEERS_DIR)";
        return env;
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Trusts the CAs of both mail peers for the whole test program.
inline void trust_mail_peers() {
    quillmere::testing::trust_ca_bundle(
        "qimap-ca-", {peer_env("dovecot")["CA_FILE"], peer_env("smtp")["CA_FILE"]});
}

}  // namespace quillmere::imap::testing
