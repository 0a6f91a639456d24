// Where an item of a run stands and the events that move it, drawn once.
//
// Every change of an item's standing is a row of kItemTransitions: the journal writes the state
// a row gives, and the engine's view of an item in transfer moves by the same rows. A journal
// write whose step the table does not draw is refused with an error, and its transaction
// writes nothing.
//
//   from                       event       to          written by
//   -------------------------  ----------  ----------  ----------------------------------------
//   (a new row)                list        listed      store_inventory_page, the rounds' listings
//   listed, in_flight          send        in_flight   mark_in_flight
//   listed, in_flight          record      copied      record_imports, stage_batch (a receipt
//                                                      adopted), take_moved_copy
//   copied                     verify      verified    verify_items, finish_item
//   copied                     lose_copy   listed      clear_receipt
//   in_flight                  not_landed  listed      not_landed
//   listed, in_flight, copied  fail        failed      finish_item, fail_row
//   (a new row)                fail        failed      fail_collection
//   failed                     retry       listed *    the control action retry_failed
//
//   * in_flight or copied again when the failed row kept its mark or its receipt.
//
// send: the item's import is about to go out, with the folder it goes to (a further attempt
// marks it again). record: a receipt, from the import's answer, a copy found after an
// interruption, another run's receipt or another row's copy taken over. verify: the read-back
// matched. lose_copy: the copy of a receipt is gone and the item is imported again. not_landed:
// the look for the copy of an import in doubt found none, and the item waits as one staged and
// never sent. fail: the item failed with its text; a listing's failure is a failed row of its
// own.
//
// The journal stores the three states of an item not yet settled under one name, "pending": a
// pending row with a receipt (`target`) is copied, one marked (`in_flight`) is in flight, any
// other is listed. A row that leaves the run (taken as moved, or listed by a listing that
// started over) is deleted, which no state names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quillmere/contracts/json/enumeration.hpp"

namespace quillmere::migration::journal {

enum class ItemState : std::uint8_t {
    Listed,
    InFlight,
    Copied,
    Verified,
    Failed,
};

// The states by name, as they are shown and as a settled row stores them (stored_item_state).
inline constexpr auto kItemStateNames = contracts::json::enumeration<ItemState>(
    "ItemState", contracts::json::variant("listed", ItemState::Listed),
    contracts::json::variant("in_flight", ItemState::InFlight),
    contracts::json::variant("copied", ItemState::Copied),
    contracts::json::variant("verified", ItemState::Verified),
    contracts::json::variant("failed", ItemState::Failed));

inline constexpr auto kItemStates = [] {
    std::array<ItemState, kItemStateNames.variants.size()> all{};
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = kItemStateNames.variants[i].value;
    return all;
}();

// A set of item states.
class ItemStates {
  public:
    constexpr ItemStates() = default;
    constexpr ItemStates(std::initializer_list<ItemState> states) {
        for (ItemState state : states)
            bits_ |= bit(state);
    }

    constexpr bool contains(ItemState state) const { return (bits_ & bit(state)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr ItemStates operator|(ItemStates other) const {
        ItemStates both;
        both.bits_ = bits_ | other.bits_;
        return both;
    }
    friend constexpr bool operator==(ItemStates, ItemStates) = default;

  private:
    static constexpr std::uint8_t bit(ItemState state) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(state));
    }
    std::uint8_t bits_ = 0;
};

enum class ItemEvent : std::uint8_t {
    List,
    Send,
    Record,
    Verify,
    LoseCopy,
    NotLanded,
    Fail,
    Retry,
};

inline constexpr auto kItemEventNames = contracts::json::enumeration<ItemEvent>(
    "ItemEvent", contracts::json::variant("list", ItemEvent::List),
    contracts::json::variant("send", ItemEvent::Send),
    contracts::json::variant("record", ItemEvent::Record),
    contracts::json::variant("verify", ItemEvent::Verify),
    contracts::json::variant("lose_copy", ItemEvent::LoseCopy),
    contracts::json::variant("not_landed", ItemEvent::NotLanded),
    contracts::json::variant("fail", ItemEvent::Fail),
    contracts::json::variant("retry", ItemEvent::Retry));

struct ItemTransition {
    ItemStates from;  // empty for a new row
    ItemEvent event;
    ItemState to;
    // Lands in flight or copied instead of `to` when the row kept its mark or its receipt.
    bool keeps_marks = false;
};

// What a row holds beside its stored state: a receipt, and the mark of an import in flight.
struct ItemMarks {
    bool receipt = false;
    bool in_flight = false;
};

// The drawing above, row for row.
namespace item_table {
using enum ItemState;
using enum ItemEvent;
inline constexpr std::array<ItemTransition, 9> kRows = {{
    {{}, List, Listed},
    {{Listed, InFlight}, Send, InFlight},
    {{Listed, InFlight}, Record, Copied},
    {{Copied}, Verify, Verified},
    {{Copied}, LoseCopy, Listed},
    {{InFlight}, NotLanded, Listed},
    {{Listed, InFlight, Copied}, Fail, Failed},
    {{}, Fail, Failed},
    {{Failed}, Retry, Listed, true},
}};
}  // namespace item_table
inline constexpr const auto& kItemTransitions = item_table::kRows;

// The item's state after `event`, or none when the event does not apply in `from`. `kept`: what
// the row holds beside its state.
constexpr std::optional<ItemState> next_item_state(ItemState from, ItemEvent event,
                                                   ItemMarks kept = {}) {
    for (const ItemTransition& row : kItemTransitions) {
        if (row.event != event || !row.from.contains(from))
            continue;
        if (row.keeps_marks && kept.receipt)
            return ItemState::Copied;
        if (row.keeps_marks && kept.in_flight)
            return ItemState::InFlight;
        return row.to;
    }
    return std::nullopt;
}

// The states `event` applies in.
constexpr ItemStates item_states_before(ItemEvent event) {
    ItemStates states;
    for (const ItemTransition& row : kItemTransitions) {
        if (row.event == event)
            states = states | row.from;
    }
    return states;
}

// The state `event` leads to.
constexpr ItemState item_state_after(ItemEvent event) {
    for (const ItemTransition& row : kItemTransitions) {
        if (row.event == event)
            return row.to;
    }
    return ItemState::Listed;
}

// The states of an item not settled yet, which the copy works on.
inline constexpr ItemStates kUnsettledItemStates = {ItemState::Listed, ItemState::InFlight,
                                                    ItemState::Copied};

constexpr std::string_view item_state_name(ItemState state) {
    return kItemStateNames.name_of(state);
}
constexpr std::string_view item_event_name(ItemEvent event) {
    return kItemEventNames.name_of(event);
}

// The name an item's state is stored under in the journal's `state` column: its own, but one
// for all the states not settled yet.
inline constexpr std::string_view kStoredUnsettled = "pending";
constexpr std::string_view stored_item_state(ItemState state) {
    return kUnsettledItemStates.contains(state) ? kStoredUnsettled : item_state_name(state);
}

// The state of a stored row: its stored name, whether it holds a receipt and whether it is
// marked in flight. None for a name that is no state's.
constexpr std::optional<ItemState> item_state_of(std::string_view stored, bool receipt,
                                                 bool in_flight) {
    if (stored == kStoredUnsettled)
        return receipt ? ItemState::Copied : in_flight ? ItemState::InFlight : ItemState::Listed;
    const auto state = kItemStateNames.find(stored);
    if (!state || kUnsettledItemStates.contains(*state))
        return std::nullopt;
    return state;
}

}  // namespace quillmere::migration::journal
