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

// The run loop's memory of the last such failure; a run holds one for its whole task.
class RepeatedFailures {
  public:
    // Counts a failure of `subject` (a collection or item key) of `kind`. Only a network
    // failure of a step, or an HTTP 5xx answered as throttling, counts, and only when the server of
    // that step's side answers a listing afterwards: a server that answers nothing is down, and the
    // run waits for it. True when the same step failed the same way kRepeatLimit times in a row:
    // the caller then fails the subject and the memory is cleared.
    runtime::Task<bool> counts_out(const EngineContext& context, const std::string& subject,
                                   model::DataKind kind, const journal::JournalError& failure);
    // `subject` went on: its earlier failures no longer count.
    void passed(const std::string& subject);

  private:
    struct Streak {
        std::string subject;
        std::string step;
        std::string text;
        int count = 0;
    };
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

}  // namespace quillmere::migration::engine
