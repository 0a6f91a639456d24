// What the whole-migration benchmarks share: the running peers' settings, timing, failures
// turned into exceptions, and the destination emptied by tests/peers/jmap_check.py.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "quillmere/contracts/provider/provider_error.hpp"

namespace bench {

// The settings a peer script wrote for `peer` below QUILLMERE_PEERS_DIR.
inline std::map<std::string, std::string> peer_env(const std::string& peer) {
    const char* root = std::getenv("QUILLMERE_PEERS_DIR");
    // An unset variable leads to a path that is not expected to exist, so it ends in the same
    // exception as a peer that is not running.
    std::ifstream in(std::filesystem::path(root ? root : "/nonexistent") / peer / "peer.env");
    if (!in)
        throw std::runtime_error("peer " + peer + " is not running (QUILLMERE_PEERS_DIR)");
    std::map<std::string, std::string> env;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may hold more of them: A=b=c gives A the value b=c.
        // Lines without one are skipped, and a repeated name keeps its last value.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// The steady clock is not moved by changes of the system time. Fractions of a second are kept.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class T>
T must(std::expected<T, quillmere::contracts::provider::ProviderError> value, const char* what) {
    // The error becomes an exception that starts with the given words, so a benchmark can chain
    // calls without checking each.
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().message());
    return std::move(*value);
}

// Needed beside the template, which has no value to move out when the result is void.
inline void must(std::expected<void, quillmere::contracts::provider::ProviderError> value,
                 const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().message());
}

// Empties Cyrus user GRACE (QUILLMERE_JMAP_CHECK names tests/peers/jmap_check.py).
inline void wipe_destination(const std::map<std::string, std::string>& cyrus) {
    const char* check = std::getenv("QUILLMERE_JMAP_CHECK");
    if (check == nullptr)
        throw std::runtime_error("QUILLMERE_JMAP_CHECK names tests/peers/jmap_check.py");
    // A setting missing from the map makes at() throw std::out_of_range before any command runs.
    const std::string command = "python3 -I -B '" + std::string(check) + "' --session-url '" +
                                cyrus.at("JMAP_SESSION_URL") + "' --user " +
                                cyrus.at("GRACE_USER") + " --password " + cyrus.at("GRACE_PASS") +
                                " --cafile '" + cyrus.at("CA_FILE") + "' wipe >/dev/null";
    // Only standard output is discarded, so the script's error messages still show.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("the destination could not be emptied");
}

}  // namespace bench
