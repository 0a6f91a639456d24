#pragma once

#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/catalog.hpp"

namespace quillmere::contracts::migration {

// The validated content of a run, stored once in the journal when the run is created.
struct Plan {
    identity::LocalId source;
    identity::LocalId target;
    // The accounts' addresses at planning time.
    std::string source_email;
    std::string target_email;
    // In the order of the user's selections, each with its target settled.
    std::vector<Collection> collections;

    friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Plan> {
    using T = quillmere::contracts::migration::Plan;
    static constexpr auto record = json::record<T>("Plan", json::member("source", &T::source),
                                                   json::member("target", &T::target),
                                                   json::member("source_email", &T::source_email),
                                                   json::member("target_email", &T::target_email),
                                                   json::member("collections", &T::collections));
};
