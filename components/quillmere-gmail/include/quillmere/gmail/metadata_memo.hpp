#pragma once

// A message's metadata as one read saw it, lent to the lookups that follow it. Copying a message
// asks of every folder that listed it whether it still holds the message, then reads its flags
// and bytes: all of that is one read of its metadata, and every answer comes from the same
// state of the message. Entries live briefly, a change this provider makes to a message or a
// history round names drops its entry, and a listing that finds the mailbox's history moved
// drops them all, so a question asked later reads the message again. The same memo, with its
// own bounds, keeps the counts of labels read for a folder listing.
//
// Beside those entries it keeps what the migration's reads learned of each message, with the
// mailbox history id the message is known unchanged through: a look at the history since
// (mail::carry_known, mail::vouch_again) drops those it names and vouches for the rest. What is
// known answers only within the lifetime of that look, and is carried from one run to the next
// in the account's state store, so that a later run over an unchanged history reads no message
// again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail {

class MetadataMemo {
  public:
    using time_point = PacerClock::time_point;
    // A migration reads up to kMigrationReadAhead messages ahead of the one it copies, and the
    // last of them reaches its turn only after those before it are copied: every one is kept
    // until then, with room as large again for the one under way and the reads still going.
    static constexpr std::chrono::seconds kLifetime{120};
    static constexpr std::size_t kEntries = 2 * cp::kMigrationReadAhead;
    // Messages known at most: their resources are about a kilobyte each.
    static constexpr std::size_t kKnownEntries = 10'000;

    explicit MetadataMemo(std::size_t entries = kEntries, std::chrono::seconds lifetime = kLifetime)
        : capacity_(entries), lifetime_(lifetime) {}

    // The resource kept for `id` at most the lifetime before `now`.
    std::optional<Json> find(const std::string& id, time_point now) const;
    // Keeps `resource` as read at `now`; the oldest entry makes room.
    void keep(const std::string& id, const Json& resource, time_point now) const;
    void forget(const std::string& id) const;
    void forget_all() const;
    // The mailbox's history id as a listing begins: everything kept while the mailbox stood at
    // another one goes, a change since then being one no history round may have named.
    void at_history(const std::string& history) const;

    // ---- what is known across reads and runs ----
    // A history id as Gmail writes it (decimal digits); none for anything else.
    static std::optional<std::uint64_t> history_number(std::string_view text);
    // The known resource of `id`, when the last look at the history vouched for it within the
    // lifetime before `now`.
    std::optional<Json> find_known(const std::string& id, time_point now) const;
    // Known, but not vouched for now: a look at the history would tell.
    bool known_unchecked(const std::string& id, time_point now) const;
    // The history id a read begun now reflects at least: the newest a listing stood at. Zero
    // before any.
    std::uint64_t learning_from() const;
    void note_history(std::uint64_t history) const;
    // `resource` as a read begun at history `through` saw it.
    void learn(const std::string& id, const Json& resource, std::uint64_t through) const;
    // The oldest history id something is known through; none when nothing is known.
    std::optional<std::uint64_t> known_from() const;
    // A look at the history from `from` through `history` at `now`, which named `named`: those
    // go, everything known through `from` or later is known through `history`.
    void vouch(const std::set<std::string>& named, std::uint64_t from, std::uint64_t history,
               time_point now) const;
    void forget_known() const;
    // Once per memo: whether the state store's record is still to be loaded.
    bool take_load() const;
    // The known resources as the state store keeps them, within `bytes` of resources:
    // {"history": the oldest id, "messages": [resource]}. None when nothing changed since
    // the last call.
    std::optional<Json> known_record(std::size_t bytes) const;
    // A record known_record wrote; anything else is left unread.
    void load_known(const Json& record) const;

  private:
    struct Entry {
        Json resource;
        time_point read_at;
    };
    struct Known {
        Json resource;
        std::uint64_t through;
    };
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry> entries_;
    mutable std::string history_;
    mutable std::map<std::string, Known> known_;
    mutable std::uint64_t learning_from_ = 0;
    mutable std::uint64_t vouched_through_ = 0;
    mutable std::optional<time_point> vouched_at_;
    mutable bool load_taken_ = false;
    mutable bool known_changed_ = false;
};

}  // namespace quillmere::gmail
