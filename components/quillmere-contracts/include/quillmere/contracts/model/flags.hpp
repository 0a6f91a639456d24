#pragma once

#include <string>
#include <vector>

#include "quillmere/contracts/model/timestamp.hpp"

namespace quillmere::contracts::model {

// The seven system flags of a message, in their declaration (and JSON) order.
struct Flags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool forwarded = false;
    bool draft = false;
    bool deleted = false;
    bool junk = false;

    friend bool operator==(const Flags&, const Flags&) = default;
};

// What a migration or transfer carries over besides the bytes. `keywords` keeps its order and
// its duplicates and never holds the seven system flags.
struct MessageMeta {
    Timestamp received_at{};
    Flags flags{};
    std::vector<std::string> keywords{};

    friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

}  // namespace quillmere::contracts::model
