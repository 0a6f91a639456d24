// Failures that may pass by themselves but keep coming back for one collection or one item
// while its server answers otherwise: after a few attempts they are that work's own.
#pragma once

#include <optional>
#include <string>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// Attempts in a row after which such a failure ends its collection or item.
inline constexpr int kRepeatLimit = 5;
// Attempts in a row of one request that a server answered as a wait from its own failure (an
// HTTP 5xx), each after a longer wait, after which the refusal is that collection's or item's.
inline constexpr int kThrottleLimit = 8;

// A throttling answer (429, 503, a 5xx or a quota read as a wait): the server's state, which
// the run waits out.
bool is_throttle(const journal::JournalError& failure);

// The run loop's memory of the last such failure; a run holds one for its whole task.
class RepeatedFailures {
  public:
    // Counts a failure of `subject` (a collection or item key) of `kind`. Only a network
    // failure of a step counts, and only when the server of that step's side answers a listing
    // afterwards: a server that answers nothing is down, and the run waits for it. True when the
    // same step failed the same way kRepeatLimit times in a row: the caller then fails the
    // subject and the memory is cleared. A throttle never counts here (see throttled).
    runtime::Task<bool> counts_out(const EngineContext& context, const std::string& subject,
                                   model::DataKind kind, const journal::JournalError& failure);
    // A throttling answer to `subject`'s step: which attempt in a row of the same answer to the
    // same step it is, 1 for the first, which the wait before the next one grows with. A throttle
    // that comes and goes (the step passed, or another one was refused between) starts again
    // at 1; so does one of the account's (a rate limit, a quota), which is never the subject's.
    // kThrottleLimit: an HTTP 5xx the same way at every attempt, the subject's own (and so is
    // each one more, until passed()).
    int throttled(const std::string& subject, const journal::JournalError& failure);
    // `subject` went on: its earlier failures no longer count.
    void passed(const std::string& subject);

  private:
    struct Streak {
        std::string subject;
        std::string step;
        std::string text;
        int count = 0;
    };
    // The streak `failure` of `subject` continues or begins; its count.
    int add(const std::string& subject, const journal::JournalError& failure);
    std::optional<Streak> streak_;
};

// The report's text of a collection that failed: the source folder or label by its name, what
// the server said, and what to do.
std::string collection_failure_text(const model::Collection& collection,
                                    contracts::model::AccountKind source,
                                    const journal::JournalError& failure);
// The report's text of a collection whose listing failed: its name, what the server said,
// what stayed behind (its items `listed` before, against the count the source gave for the
// folder, where it gave one), and what to do.
std::string listing_failure_text(const model::Collection& collection,
                                 const journal::JournalError& failure,
                                 const journal::ListedItems& listed);
// The same for an item of `folder` (a collection's name) that failed the same way each time,
// `failure` as the item's failure text words it.
std::string repeated_item_failure_text(std::string_view folder, std::string_view failure);
// The text of an item of `folder` that `failure`'s server refused as a wait from its own failure
// at each of kThrottleLimit attempts: which side, the HTTP status and the server's words.
std::string throttled_item_failure_text(std::string_view folder,
                                        const journal::JournalError& failure);

}  // namespace quillmere::migration::engine
