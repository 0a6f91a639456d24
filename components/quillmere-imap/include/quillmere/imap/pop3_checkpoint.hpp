#pragma once

// The synchronization checkpoint of a POP3 maildrop: the text the listing hands back with each
// result and receives again on the next call. Callers store it unread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/timestamp.hpp"

namespace quillmere::imap::pop3 {

inline constexpr std::size_t kMaxCheckpointText = 4'096;

struct Checkpoint {
    std::string folder;     // "INBOX" when written
    std::string signature;  // the inventory signature of the run that wrote it
    // The greatest unique id that run looked at; absent when it looked at none and had none.
    std::optional<std::string> after{};
    std::optional<std::uint16_t> days{};  // present only with a cutoff
    std::optional<contracts::model::Timestamp> cutoff{};

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// The lower bound of a listing: no cutoff for all mail.
struct ListingBound {
    std::optional<contracts::model::Timestamp> cutoff{};
    std::uint16_t days = 0;  // looked at only with a cutoff
};

// Object (members in any order, unknown ones skipped) or five-element array. One undifferentiated
// refusal.
std::optional<Checkpoint> parse_checkpoint(std::string_view text);
// One compact object, every member written.
std::string encode_checkpoint(const Checkpoint& checkpoint);
// True when the checkpoint was written for another folder or another bound.
bool checkpoint_mismatch(const std::optional<Checkpoint>& checkpoint, const ListingBound& bound);

}  // namespace quillmere::imap::pop3
