/*
 * Remembers message metadata in two maps behind one mutex. entries_ holds short-lived reads,
 * bounded by age and capacity and dropped when the mailbox history moves. known_ holds messages
 * together with the history id they are current through; known_record and load_known carry it from
 * one run to the next. A known message is lent only after vouch has brought it up to the latest
 * checked history, and known_changed_ tells whether there is anything new to save.
 */
#include "quillmere/gmail/metadata_memo.hpp"

#include <algorithm>
#include <charconv>
#include <ranges>
#include <utility>

#include "quillmere/contracts/json/value.hpp"

namespace quillmere::gmail {

std::optional<Json> MetadataMemo::find(const std::string& id, time_point now) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end())
        return std::nullopt;
    // A clock that went backwards makes the age meaningless, so the entry is dropped too. An age
    // of exactly lifetime_ is still served.
    if (now < found->second.read_at || now - found->second.read_at > lifetime_) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second.resource;
}

void MetadataMemo::keep(const std::string& id, const Json& resource, time_point now) const {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, Entry{resource, now});
    while (entries_.size() > capacity_) {
        // Eviction goes by time of reading, not of use: find does not renew an entry, keeping it
        // again does.
        auto oldest = std::min_element(
            entries_.begin(), entries_.end(),
            [](const auto& a, const auto& b) { return a.second.read_at < b.second.read_at; });
        entries_.erase(oldest);
    }
}

void MetadataMemo::forget(const std::string& id) const {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    if (known_.erase(id) > 0)
        known_changed_ = true;
}

void MetadataMemo::forget_all() const {
    std::lock_guard lock(mutex_);
    entries_.clear();
    if (!known_.empty())
        known_changed_ = true;
    known_.clear();
}

void MetadataMemo::at_history(const std::string& history) const {
    std::lock_guard lock(mutex_);
    // known_ is left alone, since each of its messages carries its own history id.
    if (history != history_)
        entries_.clear();
    history_ = history;
}

std::optional<std::uint64_t> MetadataMemo::history_number(std::string_view text) {
    std::uint64_t value = 0;
    // Only plain digits pass, so a sign or a space is refused. A number past 64 bits, such as
    // 18446744073709551616, fails in from_chars and gives none.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<Json> MetadataMemo::find_known(const std::string& id, time_point now) const {
    std::lock_guard lock(mutex_);
    auto found = known_.find(id);
    // After a vouch up to 120, a message current through 120 is lent, while one at 110 waits for a
    // later vouch. The vouching itself expires after lifetime_.
    if (found == known_.end() || found->second.through != vouched_through_ || !vouched_at_ ||
        now < *vouched_at_ || now - *vouched_at_ > lifetime_)
        return std::nullopt;
    return found->second.resource;
}

bool MetadataMemo::known_unchecked(const std::string& id, time_point now) const {
    // find_known takes the mutex itself, so the lock here is taken only once it has returned.
    return !find_known(id, now) && [&] {
        std::lock_guard lock(mutex_);
        return known_.contains(id);
    }();
}

std::uint64_t MetadataMemo::learning_from() const {
    std::lock_guard lock(mutex_);
    return learning_from_;
}

void MetadataMemo::note_history(std::uint64_t history) const {
    std::lock_guard lock(mutex_);
    // Only ever rises, so an older cursor cannot lower it.
    learning_from_ = std::max(learning_from_, history);
}

void MetadataMemo::learn(const std::string& id, const Json& resource, std::uint64_t through) const {
    if (through == 0 || !resource.is_object())
        return;
    Json kept = resource;
    // What names the message to the user is all a later run reads of it; the snippet is not.
    kept.erase("snippet");
    std::lock_guard lock(mutex_);
    // When full, new messages are turned away, but one already held is still refreshed.
    if (!known_.contains(id) && known_.size() >= kKnownEntries)
        return;
    known_.insert_or_assign(id, Known{std::move(kept), through});
    known_changed_ = true;
}

std::optional<std::uint64_t> MetadataMemo::known_from() const {
    std::lock_guard lock(mutex_);
    if (known_.empty())
        return std::nullopt;
    // The oldest id decides: with messages at 100 and 120, history must be read from 100 to cover
    // both.
    return std::ranges::min(known_ | std::views::values | std::views::transform(&Known::through));
}

void MetadataMemo::vouch(const std::set<std::string>& named, std::uint64_t from,
                         std::uint64_t history, time_point now) const {
    std::lock_guard lock(mutex_);
    for (const std::string& id : named)
        known_.erase(id);
    // With from 100 and history 150, a message at 120 moves to 150. One at 90 stays, because
    // changes between 90 and 100 were not looked at, and so find_known does not lend it.
    for (auto& [id, known] : known_) {
        if (known.through >= from)
            known.through = std::max(known.through, history);
    }
    vouched_through_ = history;
    vouched_at_ = now;
    known_changed_ = true;
}

void MetadataMemo::forget_known() const {
    std::lock_guard lock(mutex_);
    if (!known_.empty())
        known_changed_ = true;
    known_.clear();
}

bool MetadataMemo::take_load() const {
    std::lock_guard lock(mutex_);
    // True for the first caller only, so the saved record is loaded once.
    return !std::exchange(load_taken_, true);
}

std::optional<Json> MetadataMemo::known_record(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    if (!known_changed_)
        return std::nullopt;
    // Cleared when the record is handed out; a further call gives none until something changes
    // again.
    known_changed_ = false;
    Json messages = Json::array();
    std::optional<std::uint64_t> oldest;
    std::size_t used = 0;
    for (const auto& [id, known] : known_) {
        used += id.size() + contracts::json::to_text(known.resource).size();
        if (used > bytes)
            break;
        messages.push_back(known.resource);
        // One history id stands for all the messages in the record, so it must be the oldest among
        // those that fit. An empty record says 0, which load_known ignores.
        oldest = std::min(oldest.value_or(known.through), known.through);
    }
    return Json{{"history", std::to_string(oldest.value_or(0))}, {"messages", std::move(messages)}};
}

void MetadataMemo::load_known(const Json& record) const {
    if (!record.is_object() || !record.contains("history") || !record["history"].is_string() ||
        !record.contains("messages") || !record["messages"].is_array())
        return;
    const auto history = history_number(record["history"].get_ref<const std::string&>());
    if (!history || *history == 0)
        return;
    std::lock_guard lock(mutex_);
    for (const Json& resource : record["messages"]) {
        if (known_.size() >= kKnownEntries)
            break;
        const auto id = resource.is_object() ? resource.find("id") : resource.end();
        if (id == resource.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        // What this run read itself is newer.
        known_.emplace(id->get<std::string>(), Known{resource, *history});
    }
}

}  // namespace quillmere::gmail
