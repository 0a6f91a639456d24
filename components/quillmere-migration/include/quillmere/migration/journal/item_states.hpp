// Where an item of a run stands and the events that move it, drawn once.
//
// Every change of an item's standing is a row of kItemTransitions: the journal writes the state
// a row gives, and the engine's view of an item in transfer moves by the same rows.
//
//   from                        event       to
//   --------------------------  ----------  ---------
//   (a new row)                 list        listed
//   listed, in_flight           send        in_flight
//   listed, in_flight           record      copied
//   copied                      verify      verified
//   copied                      lose_copy   listed
//   listed, in_flight, copied   fail        failed
//   (a new row)                 fail        failed
//   failed                      retry       listed *
//
//   * in_flight or copied again when the failed row kept its mark or its receipt.
//
// list: the inventory or a round wrote the row. send: its import is about to go out (the mark,
// kept with the folder it goes to; a further attempt marks it again). record: a receipt, from
// the import's answer, a copy found after an interruption, another run's receipt or another
// row's copy taken over. verify: the read-back matched. lose_copy: the copy of a receipt is
// gone and the item is imported again. fail: the item failed with its text; a listing's failure
// is a failed row of its own. retry: the user's retry_failed.
//
// The journal stores the three states of an item not yet settled under one name, "pending": a
// pending row with a receipt (`target`) is copied, one marked (`in_flight`) is in flight, any
// other is listed. A row that leaves the run (taken as moved, or listed by a listing that
// started over) is deleted, which no state names.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace quillmere::migration::journal {

enum class ItemState : std::uint8_t {
    Listed,
    InFlight,
    Copied,
    Verified,
    Failed,
};

inline constexpr std::array<ItemState, 5> kItemStates = {ItemState::Listed, ItemState::InFlight,
                                                         ItemState::Copied, ItemState::Verified,
                                                         ItemState::Failed};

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
    Fail,
    Retry,
};

inline constexpr std::array<ItemEvent, 7> kItemEvents = {
    ItemEvent::List,     ItemEvent::Send, ItemEvent::Record, ItemEvent::Verify,
    ItemEvent::LoseCopy, ItemEvent::Fail, ItemEvent::Retry};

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
inline constexpr std::array<ItemTransition, 8> kRows = {{
    {{}, List, Listed},
    {{Listed, InFlight}, Send, InFlight},
    {{Listed, InFlight}, Record, Copied},
    {{Copied}, Verify, Verified},
    {{Copied}, LoseCopy, Listed},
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

// The name an item's state is stored under in the journal's `state` column.
constexpr std::string_view stored_item_state(ItemState state) {
    switch (state) {
        case ItemState::Listed:
        case ItemState::InFlight:
        case ItemState::Copied:
            return "pending";
        case ItemState::Verified:
            return "verified";
        case ItemState::Failed:
            return "failed";
    }
    return "pending";
}

// The state of a stored row: its stored name, whether it holds a receipt and whether it is
// marked in flight. None for a name that is no state's.
constexpr std::optional<ItemState> item_state_of(std::string_view stored, bool receipt,
                                                 bool in_flight) {
    for (ItemState state : kItemStates) {
        if (stored_item_state(state) != stored)
            continue;
        if (!kUnsettledItemStates.contains(state))
            return state;
        return receipt ? ItemState::Copied : in_flight ? ItemState::InFlight : ItemState::Listed;
    }
    return std::nullopt;
}

constexpr std::string_view item_state_name(ItemState state) {
    switch (state) {
        case ItemState::Listed:
            return "listed";
        case ItemState::InFlight:
            return "in_flight";
        case ItemState::Copied:
            return "copied";
        case ItemState::Verified:
            return "verified";
        case ItemState::Failed:
            return "failed";
    }
    return "listed";
}

constexpr std::string_view item_event_name(ItemEvent event) {
    switch (event) {
        case ItemEvent::List:
            return "list";
        case ItemEvent::Send:
            return "send";
        case ItemEvent::Record:
            return "record";
        case ItemEvent::Verify:
            return "verify";
        case ItemEvent::LoseCopy:
            return "lose_copy";
        case ItemEvent::Fail:
            return "fail";
        case ItemEvent::Retry:
            return "retry";
    }
    return "list";
}

}  // namespace quillmere::migration::journal
