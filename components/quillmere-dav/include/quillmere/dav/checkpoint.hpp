#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::dav {

// The entity tags of one collection at its last listing.
struct Checkpoint {
    std::string collection;
    std::map<std::string, std::string> etags;  // href -> entity tag

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Protocol "Cannot serialize DAV checkpoint" when a text is not UTF-8.
std::expected<std::string, contracts::provider::ProviderError> encode_checkpoint(
    const Checkpoint& checkpoint);
std::expected<Checkpoint, contracts::json::Error> decode_checkpoint(std::string_view text);

}  // namespace quillmere::dav
