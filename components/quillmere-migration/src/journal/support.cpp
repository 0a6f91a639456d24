/*
 * Turns run states and events into the JSON text that statements bind, adapts the same-message
 * rule to a digest not stored yet, and returns SQLite's transaction failures as JournalError.
 */
#include "journal/support.hpp"

namespace quillmere::migration::journal::detail {

// The names are lower-case words and underscores: they need no JSON escapes.
std::string state_list(RunStates states) {
    std::string out = "[";
    for (RunState state : kRunStates) {
        if (!states.contains(state))
            continue;
        // Only the bracket precedes the first name; an empty set gives `[]`, which matches no row.
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += state_name(state);
        out += '"';
    }
    return out + "]";
}

std::string state_moves(RunEvent event) {
    std::string out = "{";
    for (RunState from : kRunStates) {
        // The stored update decides no retry time: its events have no row that asks for one.
        const auto to = next_state(from, event, false);
        // A state without a move gets no key, so `state IN` over the keys leaves its rows alone.
        if (!to)
            continue;
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += state_name(from);
        out += "\":\"";
        out += state_name(*to);
        out += '"';
    }
    return out + "}";
}

std::string same_message_read_now(std::string_view digest) {
    const std::string later = "coalesce(l.digest," + std::string(digest) + ")";
    std::string out(kSameMessage);
    // The search resumes past the inserted text, which itself holds `l.digest`: from `at` it would
    // match there again without end.
    for (auto at = out.find("l.digest"); at != std::string::npos;
         at = out.find("l.digest", at + later.size()))
        out.replace(at, 8, later);
    return out;
}

std::expected<RunState, JournalError> stored_state(std::string_view name) {
    if (const auto state = run_state_named(name))
        return *state;
    return std::unexpected(invalid_record());
}

// Deferred takes no database lock until the first statement reads or writes.
std::expected<sqlite::Transaction, JournalError> begin(sqlite::Connection& conn) {
    return db(sqlite::Transaction::begin(conn, sqlite::TransactionKind::Deferred));
}

std::expected<void, JournalError> commit(sqlite::Transaction& tx) {
    return db(tx.commit());
}

}  // namespace quillmere::migration::journal::detail
