// What the copy pass holds aside, beside where each item stands (the journal's item table,
// item_states.hpp): the rounds' progress over the listed folders, messages whose read the source
// refused in its own words, and messages it answered not found. Every rule that holds or
// releases one is here:
//
//   held               taken when                         released when
//   refused read       the source refused a message's     the next message reads, or nothing
//                      read in its own words              else is left to read: it fails with
//                                                         its answer; beyond kHeldRefusals the
//                                                         oldest fails; the account asks for a
//                                                         wait or a sign-in: read again later
//   not found, rounds  answered while the rounds go on    the rounds end: answered in their
//                                                         last round, it waits for the folders'
//                                                         next read; else it is read again
//   not found, next    answered after the rounds ended    nothing else is left to copy and the
//   read                                                  rounds were read again: read again
//   not found, last    answered once the rounds were      its next turn: read again
//                      read again
//   staged, not sent   found so after a stop that fell    the rounds were read again: copied,
//                      after the rounds ended (or an      paired with where it moved, or
//                      import in doubt whose copy was     answered not found
//                      found nowhere)
//
// A message read again that the source still does not find is decided then, never held twice:
// the later row the rounds listed it as where it moved, else not found while its folder still
// lists it when a listing of that folder names it, else gone (deleted or moved out). A stop keeps
// none of the holds: the next attempt reads each held message again. The journal keeps the
// rounds' progress (RoundsRecord).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/catch_up.hpp"
#include "engine/item_transfer.hpp"

namespace quillmere::migration::engine {

class CopyHolds {
  public:
    static constexpr std::size_t kHeldRefusals = 16;

    // The rounds after the listing (catch_up reads and writes it).
    CatchUpProgress rounds;

    // The copy's work filter now, none when it filters nothing. While the rounds go on
    // (`meanwhile`): messages of settled folders only, none held; after: none held back.
    std::optional<journal::WorkFilter> filter(bool meanwhile) const;

    // A read the source refused in its own words (refused_read).
    void refuse(ItemName item, journal::JournalError answer);
    bool holds_refusals() const { return !refused_.empty(); }
    // The refusals held but the `keep` newest, oldest first: they fail now.
    std::vector<std::pair<ItemName, journal::JournalError>> release_refusals(std::size_t keep);
    // The account asked for a wait or a sign-in: what it refused is read again.
    void clear_refusals() { refused_.clear(); }

    // What the copy does at `key`'s turn, after the rounds or between them (never meanwhile).
    enum class Turn {
        Read,       // nothing held: its first read
        ReadAgain,  // its hold is released: read again, and a second not found decides it
        Wait,       // held until the folders' next read: another item's turn
    };
    Turn turn(const std::string& key);
    // The first not found for `key`'s read: held.
    void not_found(const std::string& key, bool meanwhile);
    // Whether the source lists `item` in one of its mail `folders` now, each folder listed whole
    // once per attempt for the messages decided there. A listing that fails or does not end
    // within our bound says nothing (false).
    runtime::Task<bool> lists(const EngineContext& context, const ItemName& item,
                              const std::vector<model::Collection>& folders);

  private:
    enum class Stage { Rounds, NextRead, Last };
    struct Missing {
        Stage stage;
        // Rounds ended when it was answered (Stage::Rounds).
        int round = 0;
    };
    std::vector<std::pair<ItemName, journal::JournalError>> refused_;
    std::map<std::string, Missing> missing_;
    // The ids each folder listed whole, by collection key.
    std::map<std::string, std::set<std::string>> listed_;
};

// A message whose read the source refused in its own words: the message's or the account's,
// which only more reads tell.
bool refused_read(const journal::JournalError& failure, model::DataKind kind);

// The failure of a message the source answered not found at two looks, while none of its
// folders' reads found messages gone.
std::string still_listed_text(const ItemName& item, const journal::JournalError& answer);

}  // namespace quillmere::migration::engine
