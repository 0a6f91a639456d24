// The rounds after the last folder's listing that find what moved between the selected
// folders, or arrived in them, while they were listed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// A folder of the round whose reading failed, and how.
struct CatchUpFailure {
    model::Collection collection;
    journal::JournalError failure;
};

// Where the rounds stand within one attempt of the run; the run loop keeps it across a wait.
// The journal keeps how far they came (RoundsRecord), from which a new attempt goes on.
struct CatchUpProgress {
    // Rounds ended.
    int rounds = 0;
    // No round is left to read (or none was needed).
    bool ended = false;
    // The listing of every collection has ended and the rounds have begun.
    bool begun = false;
    // Folders the current round has read.
    std::set<std::string> read;
    // Folders the rounds go on without (their failure is noted).
    std::set<std::string> left_out;
    // Folders whose read in the current round found messages arrived or gone: they may have
    // moved into a folder read before, so another round follows.
    std::set<std::string> changed;
    // Messages each folder read whole listed the last time.
    std::map<std::string, std::int64_t> listed;
    // The listed mail folders.
    std::set<std::string> folders;
    // Once the rounds reached their bound with a folder still changing: the folders the last
    // round read before the last one changing, read once more (see catch_up).
    std::set<std::string> last_look;
    // Folders whose last read found nothing arrived and nothing gone: their messages may be
    // copied while the rounds go on.
    std::set<std::string> settled;
    // The rounds were read again from the start (read_again), once per attempt.
    bool again = false;
    // The rounds had ended in an earlier attempt: none of them read what moved at the source
    // while the run was stopped, so they are read again once all else is copied (`again`).
    bool resumed = false;

    // The copy's work while the rounds go on: messages of settled folders only (and the other
    // kinds, which the rounds never read).
    journal::WorkFilter filter() const;

    // The rounds from the start again, for the messages held until the folders' next read
    // (CopyHolds).
    void read_again();
};

// Rounds over the listed mail folders (at most this many): a round that still brings something
// new after the last one leaves a note naming the folders still changing.
inline constexpr int kCatchUpRounds = 4;

// A message that moved during the listing from a folder not yet listed into one listed before
// (or into the last one after its listing) was seen by neither. A round reads every listed mail
// folder (not left out), the last one included: only what arrived since its listing or the
// round before, where the source keeps a change log (the folder's changes cursor), else the
// whole folder again; what it holds joins the run, as a new item or as a further membership of
// a known one, which the copy's placement settles. Items already listed keep their state; one
// already copied that a folder lists anew under its id has its copy follow (follow_copy_into).
// Rounds repeat until one brings no new membership and finds nothing gone, at most
// kCatchUpRounds. When the last still finds a folder changing, what left it (a source need not
// tell) may have moved into a folder read before it in that round, after that read, where no
// read would list it: those folders are read once more, and the rounds end. A run of one folder
// has its rounds too: what arrived in it during its own listing is listed by them. Nothing to do
// without a listed mail folder.
//
// One call reads one folder (or ends the round, or the rounds: `ended`), so that the copy of
// settled folders goes on between two calls. A failing read ends the call with its folder; the
// caller decides whether the round waits and goes on with the folders left, or goes on without
// that folder (`left_out`). Journal failures are the task's own.
EngineTask<std::optional<CatchUpFailure>> catch_up(const EngineContext& context,
                                                   const std::string& run_id,
                                                   const model::Plan& plan,
                                                   CatchUpProgress& progress);

// The note of a folder the round could not read again: messages moved into it during the
// listing may be missing.
std::string catch_up_note(const model::Collection& collection,
                          const journal::JournalError& failure);

}  // namespace quillmere::migration::engine
