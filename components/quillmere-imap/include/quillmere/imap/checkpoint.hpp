#pragma once

// The IMAP folder checkpoint: the small JSON text a folder listing hands back with its results
// and receives again on the next call. Callers outside this library store it unread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/imap/endpoint.hpp"

namespace quillmere::imap::mail {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Checkpoint {
    std::uint32_t validity = 0;
    std::set<std::uint32_t> uids;  // the plain form; what callers work with after expansion
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_ranges;  // inclusive runs
    std::optional<std::string> uid_deltas;                            // base64 of LEB128 gaps
    std::optional<std::uint16_t> days;  // the bound, present only for a listing with cutoff
    std::optional<std::string> folder;
    std::optional<UtcTime> anchor;
    std::optional<UtcTime> cutoff;

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

inline constexpr std::size_t kCheckpointTextLimit = 8'388'608;
inline constexpr std::size_t kCheckpointRunsLimit = 65'536;
inline constexpr std::size_t kCheckpointUidsWithDays = 50'000;
inline constexpr std::size_t kCheckpointUidsWithoutDays = 2'000'000;

// Compact JSON, members in declaration order; `uids`/`uid_ranges` only when not empty,
// `uid_deltas` only when present, the four bound members always (null when absent).
std::string encode_checkpoint(const Checkpoint& checkpoint);

// Nothing when the text is refused; every refusal is the same outcome for the caller.
std::optional<Checkpoint> parse_checkpoint(std::string_view text);

// Runs or gaps expanded into `uids`, both cleared; nothing when refused.
std::optional<Checkpoint> expand_checkpoint_uids(Checkpoint checkpoint);

// The set in `uids` written as runs, or as gaps when the runs text exceeds 65,536 bytes.
Result<std::string> write_checkpoint(Checkpoint checkpoint);

}  // namespace quillmere::imap::mail
