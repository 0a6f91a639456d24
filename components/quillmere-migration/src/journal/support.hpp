// Shared helpers of the journal's operations: SQLite failures become the journal's
// unavailable error; rows are read with the typed reader, whose columns take only their exact
// storage class.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/migration/journal/item_states.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/run_states.hpp"
#include "quillmere/sqlite/rows.hpp"
#include "quillmere/sqlite/sqlite.hpp"

namespace quillmere::sqlite {

template <>
struct ErrorFrom<migration::journal::JournalError> {
    static migration::journal::JournalError from(const Error& error) {
        return migration::journal::progress_error(error);
    }
};

}  // namespace quillmere::sqlite

namespace quillmere::migration::journal::detail {

template <class T>
std::expected<T, JournalError> db(sqlite::Result<T> result) {
    if (!result)
        return std::unexpected(progress_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
// Declares `lhs` from an expected-valued expression, or returns its error.
#define QM_TRY(lhs, expr)                                                        \
    auto QM_CONCAT(qm_try_, __LINE__) = (expr);                                  \
    if (!QM_CONCAT(qm_try_, __LINE__))                                           \
        return std::unexpected(std::move(QM_CONCAT(qm_try_, __LINE__).error())); \
    lhs = std::move(*QM_CONCAT(qm_try_, __LINE__))
// Returns the error of a void expected-valued expression.
#define QM_CHECK(expr)                                           \
    do {                                                         \
        if (auto qm_check = (expr); !qm_check)                   \
            return std::unexpected(std::move(qm_check.error())); \
    } while (false)

// A run's state is bound as its stored name. A set of states is bound as a JSON array of their
// names, for `state IN (SELECT value FROM json_each(?n))`. An event is bound as a JSON object
// from each state it applies in to the state it leads to, for
// `(SELECT value FROM json_each(?n) WHERE key=runs.state)` (the new state) and
// `state IN (SELECT key FROM json_each(?n))` (the rows it moves). Both come from the table of
// run_states.hpp, so no statement spells a state or a transition of its own.
std::string state_list(RunStates states);
std::string state_moves(RunEvent event);

// An item's state is bound as the name it is stored under (item_states.hpp); a statement that
// writes one binds the state its event leads to.
inline std::string_view bindable(ItemState state) {
    return stored_item_state(state);
}

// A statement's text with the item states' stored names spliced in at compile time: `{name}`
// stands for the quoted stored name `name` of kItemStates, and any other brace does not
// compile. Spliced rather than bound, so that the planner sees the literal that the partial
// index over pending rows is declared with.
template <std::size_t N>
struct ItemSqlText {
    char text[N]{};
    consteval ItemSqlText(const char (&literal)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = literal[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace item_sql_detail {

// The length of the placeholder at `at` in `text`, which must name a stored state.
constexpr std::size_t placeholder_length(std::string_view text, std::size_t at) {
    for (ItemState state : kItemStates) {
        const std::string_view name = stored_item_state(state);
        if (text.substr(at + 1, name.size()) == name && at + 1 + name.size() < text.size() &&
            text[at + 1 + name.size()] == '}')
            return name.size() + 2;
    }
    throw "a brace that names no stored item state";
}

constexpr std::size_t spliced_size(std::string_view text) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '{') {
            const std::size_t length = placeholder_length(text, i);
            size += length;  // the name and its two quotes
            i += length;
        } else {
            ++size;
            ++i;
        }
    }
    return size;
}

}  // namespace item_sql_detail

template <ItemSqlText S>
inline constexpr auto kItemSqlStorage = [] {
    constexpr std::string_view text = S.view();
    std::array<char, item_sql_detail::spliced_size(text) + 1> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '{') {
            out[o++] = text[i++];
            continue;
        }
        const std::size_t length = item_sql_detail::placeholder_length(text, i);
        out[o++] = '\'';
        for (std::size_t j = i + 1; j + 1 < i + length; ++j)
            out[o++] = text[j];
        out[o++] = '\'';
        i += length;
    }
    return out;
}();

template <ItemSqlText S>
inline constexpr std::string_view item_sql{kItemSqlStorage<S>.data(),
                                           kItemSqlStorage<S>.size() - 1};

// When a row `e` and a later row `l` are the same message, the rule both pairings select from,
// and the pending hand-out waits by (none_in_doubt_before in items.cpp).
// Rows are inserted in listing order: a later row of the same message is the place a move gave
// it after the earlier listing. The same listed identity (Message-ID, arrival, size), then
// either `l` stands for no row yet, no folder listed both (one listing of a folder names a
// message once; a row the rounds listed, above `rounds_from`, read with the bytes `e` was read
// with, may be the message back under a new id in a folder it left, and so may one not read
// yet while `e`'s import is in doubt, until that import's answer) and `l` was not listed
// before a collection of `e` was read with nothing gone (the two were there together); or `l`
// already stands for rows that left before it, and `e` is the same message as each of them by
// that rule (a move along the way: `e` came before, or after, a row that moved on to `l`). A
// row `l` stands for is named in its `takers` by row id and collections, as it was listed, with
// how far reads of those collections had vouched for it when it left the run: a read after
// that no longer counted it among their messages. A row taken before takers were kept stands
// for one.
inline constexpr std::string_view kSameMessage =
    "l.run=e.run AND l.kind=e.kind AND l.uid=e.uid AND l.rowid>e.rowid AND ((NOT EXISTS(SELECT 1 "
    "FROM taken_moves t WHERE t.run=l.run AND t.item=l.key) AND (coalesce(l.rowid>(SELECT "
    "rounds_from FROM runs r WHERE r.id=l.run) AND (l.digest=e.digest OR (l.digest IS NULL AND "
    "e.in_flight=1 AND e.target IS NULL)),0) OR NOT EXISTS(SELECT 1 FROM memberships a JOIN "
    "memberships b ON b.run=a.run AND b.collection=a.collection WHERE a.run=e.run AND "
    "a.item=e.key AND b.item=l.key)) AND NOT EXISTS(SELECT 1 FROM memberships s JOIN collections "
    "c ON c.run=s.run AND c.key=s.collection WHERE s.run=e.run AND s.item=e.key AND "
    "c.seen_through>=l.rowid)) OR EXISTS(SELECT 1 FROM taken_moves t WHERE t.run=l.run AND "
    "t.item=l.key AND json_array_length(t.takers)>0 AND NOT EXISTS(SELECT 1 FROM "
    "json_each(t.takers) w WHERE json_extract(w.value,'$.row')=e.rowid OR "
    "(coalesce(json_extract(w.value,'$.row')>(SELECT rounds_from FROM runs r WHERE r.id=l.run) "
    "AND (l.digest=e.digest OR (l.digest IS NULL AND e.in_flight=1 AND e.target IS NULL)),0)=0 "
    "AND EXISTS(SELECT 1 FROM memberships a JOIN json_each(json_extract(w.value,'$.in')) g ON "
    "g.value=a.collection WHERE a.run=e.run AND a.item=e.key)) OR "
    "(json_extract(w.value,'$.row')>e.rowid AND EXISTS(SELECT 1 FROM memberships s JOIN "
    "collections c ON c.run=s.run AND c.key=s.collection WHERE s.run=e.run AND s.item=e.key AND "
    "c.seen_through>=json_extract(w.value,'$.row'))) OR (json_extract(w.value,'$.row')<e.rowid "
    "AND coalesce(json_extract(w.value,'$.seen'),0)>=e.rowid))))";

// kSameMessage for a later row read now, whose fingerprint is not written yet: `l`'s digest is
// `digest` (an expression, such as a bound parameter) where its row has none.
std::string same_message_read_now(std::string_view digest);

template <class T>
const T& bindable(const T& value) {
    return value;
}
inline std::string_view bindable(RunState state) {
    return state_name(state);
}
inline std::string bindable(RunStates states) {
    return state_list(states);
}
inline std::string bindable(RunEvent event) {
    return state_moves(event);
}

// A stored state name as its state; any other text is an invalid record.
std::expected<RunState, JournalError> stored_state(std::string_view name);

// Prepares and binds a statement; failures are unavailable.
template <class... Args>
std::expected<sqlite::Statement, JournalError> prepare(sqlite::Connection& conn,
                                                       std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt)
        return std::unexpected(progress_error(stmt.error()));
    if (auto bound = stmt->bind_all(bindable(args)...); !bound)
        return std::unexpected(progress_error(bound.error()));
    return std::move(*stmt);
}

template <class... Args>
std::expected<void, JournalError> execute(sqlite::Connection& conn, std::string_view sql,
                                          const Args&... args) {
    QM_TRY(auto stmt, prepare(conn, sql, args...));
    if (auto done = stmt.execute(); !done)
        return std::unexpected(progress_error(done.error()));
    return {};
}

// The typed reader with the journal's error (named apart from it, which argument-dependent
// lookup would find as well).
template <class Map, class... Args>
auto select_all(sqlite::Connection& conn, std::string_view sql, const Map& map,
                const Args&... args) {
    return sqlite::query_all<JournalError>(conn, sql, map, bindable(args)...);
}
template <class Map, class... Args>
auto select_one(sqlite::Connection& conn, std::string_view sql, const Map& map,
                const Args&... args) {
    return sqlite::query_single<JournalError>(conn, sql, map, bindable(args)...);
}
template <class Map, class... Args>
auto select_optional(sqlite::Connection& conn, std::string_view sql, const Map& map,
                     const Args&... args) {
    return sqlite::query_optional<JournalError>(conn, sql, map, bindable(args)...);
}

// A deferred transaction; rolled back unless committed.
std::expected<sqlite::Transaction, JournalError> begin(sqlite::Connection& conn);
std::expected<void, JournalError> commit(sqlite::Transaction& tx);

}  // namespace quillmere::migration::journal::detail
