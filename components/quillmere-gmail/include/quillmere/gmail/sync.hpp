#pragma once

// Folder synchronization over Gmail: a baseline listing of the folder, 50 ids a call, then the
// mailbox history from where the baseline began. What one call hands the next lives in a
// Checkpoint kept in the account's state store under a token; the ids the folder held over the
// last finished cycle live beside it in the baseline record.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/sync_window.hpp"
#include "quillmere/gmail/gmail_provider.hpp"

namespace quillmere::gmail::mail {

inline constexpr std::string_view kInvalidMailCheckpoint = "Invalid Gmail checkpoint";
inline constexpr std::string_view kInvalidBaseline = "Invalid Gmail baseline";
inline constexpr std::string_view kOversizedSyncPage =
    "Gmail returned an oversized synchronization page";
inline constexpr std::string_view kFolderTooLarge =
    "Gmail folder exceeds the safe synchronization limit";
inline constexpr std::string_view kPagingStuck = "Google pagination did not advance";
inline constexpr std::size_t kSyncPageIds = 50;
inline constexpr std::size_t kMaxSyncPageEntries = 200;
inline constexpr std::size_t kMaxKnownIds = 100'000;

// Headers of new or changed messages, no flag updates (a changed message comes back whole),
// removed ids in ascending order, and the token of the next call.
using MailSyncPage = cp::MailDelta;
using IdSet = std::set<std::string>;

struct Checkpoint {
    std::string folder{};
    IdSet ids{};
    // The history id read when the current baseline or history cycle began.
    std::string history{};
    // The day count of a Days window; none for All.
    std::optional<std::uint16_t> window{};
    std::optional<std::string> page{};
    bool scanning = false;
    // The ids known before the current cycle; empty between cycles.
    IdSet old_ids{};
    // Lower bound of the baseline query, in Unix seconds.
    std::optional<std::int64_t> after{};
    std::optional<model::Timestamp> cutoff{};

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// All nine members, absent ones as null; its compact sorted text is the same for equal records.
ProviderResult<Json> write_checkpoint(const Checkpoint& checkpoint);
// An object by member name, or an array in member order (at least the first four). Protocol
// kInvalidMailCheckpoint for anything else.
ProviderResult<Checkpoint> read_checkpoint(const Json& value);
// Whether a loaded checkpoint still serves a call for this folder and window.
bool checkpoint_reusable(const Checkpoint& checkpoint, std::string_view folder,
                         model::SyncWindow window);
// Whether a bounded call conflicts with the checkpoint it brought: another folder or window,
// no cutoff, or a cutoff later than the one asked for.
bool bounded_conflict(const Checkpoint& checkpoint, std::string_view folder,
                      model::SyncWindow window, model::Timestamp cutoff);
// A missing record is empty; an array of strings its set; else Protocol kInvalidBaseline.
ProviderResult<IdSet> read_baseline(const std::optional<Json>& value);
Json write_baseline(const IdSet& ids);

// One step of the folder's synchronization. `cutoff` is given only by the bounded form, whose
// records ("mail-bounded") never mix with those of the plain one ("mail"). `now` decides the
// window's start. A failure saves no checkpoint: the caller repeats the call with its token.
ProviderTask<MailSyncPage> synchronize(const GmailProvider& provider, RemoteRef folder,
                                       std::optional<std::string> token,
                                       std::optional<model::Timestamp> cutoff,
                                       model::SyncWindow window, model::Timestamp now);

}  // namespace quillmere::gmail::mail
