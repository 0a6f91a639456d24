// Typed rows of the statement layer: run one statement with its bound values and read all
// rows, one row or an optional row, each row through a mapper.
//
// A mapper is any callable taking the current row (`const Statement&`) and returning
// `sqlite::Result<T>` or `StoreResult<T>`; `columns<Ts...>` reads columns 0..n-1 by position
// (one type gives the value, several a tuple). The first failing step or mapping ends the read
// and is returned unchanged (an SQL-layer failure as the Sql kind of StoreError); no partial
// list is returned.
//
//     auto ids = sql::query_all(c, "SELECT id FROM messages WHERE account_id=?1",
//                               sql::columns<std::int64_t>, account_id);
//     auto pair = sql::query_single(c, "SELECT kind,email FROM accounts WHERE id=?1",
//                                   sql::columns<std::string, std::string>, id);
//     auto folder = sql::query_optional(c, "SELECT * FROM folders WHERE id=?1",
//                                       lib::folder_from_row, id);
//     auto job = sql::query_found(c, "SELECT * FROM jobs WHERE id=?1", lib::job_from_row, id);
//
// Named mappers read columns with a Row, which keeps the first failure and reads nothing
// after it:
//
//     sql::Row r(row);
//     Thing t{.id = r.id("id"), .name = r.get<std::string>("name")};
//     return r.finish(std::move(t));
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::sql {

namespace detail {

template <class R>
struct MappedValue;
template <class T>
struct MappedValue<sqlite::Result<T>> {
    using type = T;
};
template <class T>
struct MappedValue<StoreResult<T>> {
    using type = T;
};

template <class T>
StoreResult<T> to_store(sqlite::Result<T> r) {
    if (!r)
        return std::unexpected(StoreError::sql(std::move(r.error())));
    return std::move(*r);
}
template <class T>
StoreResult<T> to_store(StoreResult<T> r) {
    return r;
}

}  // namespace detail

// The record type a mapper yields.
template <class Map>
using mapped_t = typename detail::MappedValue<
    std::remove_cvref_t<std::invoke_result_t<const Map&, const sqlite::Statement&>>>::type;

// Reads columns 0..n-1 of the current row by position.
template <class... Ts>
struct Columns {
    static_assert(sizeof...(Ts) > 0);
    using value_type =
        std::conditional_t<sizeof...(Ts) == 1, std::tuple_element_t<0, std::tuple<Ts...>>,
                           std::tuple<Ts...>>;

    sqlite::Result<value_type> operator()(const sqlite::Statement& row) const {
        if constexpr (sizeof...(Ts) == 1) {
            return row.template column<value_type>(0);
        } else {
            return read(row, std::index_sequence_for<Ts...>{});
        }
    }

  private:
    template <std::size_t... I>
    static sqlite::Result<value_type> read(const sqlite::Statement& row,
                                           std::index_sequence<I...>) {
        value_type out;
        std::optional<sqlite::Error> failed;
        auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (failed)
                return;
            using T = std::tuple_element_t<K, value_type>;
            auto v = row.template column<T>(static_cast<int>(K));
            if (!v)
                failed = std::move(v.error());
            else
                std::get<K>(out) = std::move(*v);
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
        if (failed)
            return std::unexpected(std::move(*failed));
        return out;
    }
};

template <class... Ts>
inline constexpr Columns<Ts...> columns{};

// Resets the statement and binds the values at positions 1..n; a count different from the
// statement's parameters fails with the parameter-count condition.
template <class... Args>
StoreResult<void> bind(sqlite::Statement& statement, const Args&... args) {
    statement.reset();
    statement.clear_bindings();
    auto r = statement.bind_all(args...);
    if (!r)
        return std::unexpected(StoreError::sql(std::move(r.error())));
    return {};
}

// Steps a bound statement to its end, mapping every row.
template <class Map>
StoreResult<std::vector<mapped_t<Map>>> all_rows(sqlite::Statement& statement, const Map& map) {
    std::vector<mapped_t<Map>> out;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return std::unexpected(StoreError::sql(std::move(row.error())));
        if (!*row)
            return out;
        auto value = detail::to_store(map(std::as_const(statement)));
        if (!value)
            return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
}

// The first row of a bound statement, or no value when there is none.
template <class Map>
StoreResult<std::optional<mapped_t<Map>>> optional_row(sqlite::Statement& statement,
                                                       const Map& map) {
    auto row = statement.step();
    if (!row)
        return std::unexpected(StoreError::sql(std::move(row.error())));
    if (!*row)
        return std::optional<mapped_t<Map>>{};
    auto value = detail::to_store(map(std::as_const(statement)));
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::optional<mapped_t<Map>>{std::move(*value)};
}

// The first row of a bound statement; none fails with the no-rows condition.
template <class Map>
StoreResult<mapped_t<Map>> single_row(sqlite::Statement& statement, const Map& map) {
    auto row = optional_row(statement, map);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::sql(sqlite::Error::no_rows()));
    return std::move(**row);
}

// Prepare, bind, read: every row.
template <class Map, class... Args>
StoreResult<std::vector<mapped_t<Map>>> query_all(sqlite::Connection& connection,
                                                  std::string_view text, const Map& map,
                                                  const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return std::unexpected(StoreError::sql(std::move(statement.error())));
    if (auto b = bind(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return all_rows(*statement, map);
}

// Prepare, bind, read: the first row, which must exist (else the no-rows condition).
template <class Map, class... Args>
StoreResult<mapped_t<Map>> query_single(sqlite::Connection& connection, std::string_view text,
                                        const Map& map, const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return std::unexpected(StoreError::sql(std::move(statement.error())));
    if (auto b = bind(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return single_row(*statement, map);
}

// Prepare, bind, read: the first row when there is one.
template <class Map, class... Args>
StoreResult<std::optional<mapped_t<Map>>> query_optional(sqlite::Connection& connection,
                                                         std::string_view text, const Map& map,
                                                         const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return std::unexpected(StoreError::sql(std::move(statement.error())));
    if (auto b = bind(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return optional_row(*statement, map);
}

// Prepare, bind, read: the first row, NotFound when there is none.
template <class Map, class... Args>
StoreResult<mapped_t<Map>> query_found(sqlite::Connection& connection, std::string_view text,
                                       const Map& map, const Args&... args) {
    auto row = query_optional(connection, text, map, args...);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::not_found());
    return std::move(**row);
}

// Column reads of one row for named mappers. The first failure is kept; every read after it
// returns an empty value without touching the row, so the failure returned is that of the
// first failing column.
class Row {
  public:
    explicit Row(const sqlite::Statement& row) : row_(row) {}

    const sqlite::Statement& statement() const { return row_; }
    bool ok() const { return !error_; }

    // Whether the result has a column of that name (ASCII case ignored).
    bool has(std::string_view name) const { return row_.column_index(name).has_value(); }

    // The column found by name; a missing name fails with the column-name condition.
    int index(std::string_view name) {
        if (error_)
            return -1;
        auto i = row_.column_index(name);
        if (!i) {
            error_ = std::move(i.error());
            return -1;
        }
        return *i;
    }

    template <class T>
    T get(int index) {
        if (error_)
            return T{};
        auto v = row_.template column<T>(index);
        if (!v) {
            error_ = std::move(v.error());
            return T{};
        }
        return std::move(*v);
    }

    template <class T>
    T get(std::string_view name) {
        const int i = index(name);
        return error_ ? T{} : get<T>(i);
    }

    // A row id column: an integer above 0, else the out-of-range condition at column 0.
    std::int64_t id(std::string_view name) {
        const auto v = get<std::int64_t>(name);
        if (!error_ && v <= 0)
            fail(sqlite::Error::out_of_range(0, v));
        return v;
    }
    std::optional<std::int64_t> optional_id(std::string_view name) {
        const auto v = get<std::optional<std::int64_t>>(name);
        if (!error_ && v && *v <= 0)
            fail(sqlite::Error::out_of_range(0, *v));
        return v;
    }

    // Keeps `e` unless an earlier failure is already kept.
    void fail(sqlite::Error e) {
        if (!error_)
            error_ = std::move(e);
    }
    // Takes the value of a decoder's result, or keeps its failure and gives an empty value.
    template <class T>
    T take(sqlite::Result<T> r) {
        if (!r) {
            fail(std::move(r.error()));
            return T{};
        }
        return std::move(*r);
    }

    template <class T>
    sqlite::Result<T> finish(T value) {
        if (error_)
            return std::unexpected(std::move(*error_));
        return value;
    }

  private:
    const sqlite::Statement& row_;
    std::optional<sqlite::Error> error_;
};

}  // namespace quillmere::store::sql
