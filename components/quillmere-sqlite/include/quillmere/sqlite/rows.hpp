// Typed rows of the statement layer: run one statement with its bound values and read all
// rows, one row or an optional row, each row through a mapper.
//
// A mapper is any callable taking the current row (`const Statement&`) and returning
// `Result<T>` or `std::expected<T, E>` of the caller's error type E; `columns<Ts...>` reads
// columns 0..n-1 by position (one type gives the value, several a tuple). The first failing step
// or mapping ends the read and is returned (a failure of this layer as `ErrorFrom<E>` makes it);
// no partial list is returned. E is this layer's Error unless the caller names its own:
//
//     auto ids = sqlite::query_all(c, "SELECT id FROM messages WHERE account_id=?1",
//                                  sqlite::columns<std::int64_t>, account_id);
//     auto pair = sqlite::query_single<StoreError>(c, "SELECT kind,email FROM accounts WHERE
//     id=?1",
//                                                  sqlite::columns<std::string, std::string>, id);
//
// Named mappers read columns with a Row, which keeps the first failure and reads nothing
// after it:
//
//     sqlite::Row r(row);
//     Thing t{.id = r.id("id"), .name = r.get<std::string>("name")};
//     return r.finish(std::move(t));
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmere/sqlite/sqlite.hpp"

namespace quillmere::sqlite {

// How a failure of this layer becomes the error type E of a caller; specialize it for E.
template <class E>
struct ErrorFrom {
    static E from(Error error) { return E(std::move(error)); }
};

namespace detail {

template <class R>
struct MappedValue;
template <class T, class F>
struct MappedValue<std::expected<T, F>> {
    using type = T;
};

template <class E>
std::unexpected<E> fail(Error error) {
    return std::unexpected(ErrorFrom<E>::from(std::move(error)));
}

template <class E, class T, class F>
std::expected<T, E> to(std::expected<T, F> r) {
    if (r)
        return std::move(*r);
    if constexpr (std::is_same_v<F, E>)
        return std::unexpected(std::move(r.error()));
    else
        return fail<E>(std::move(r.error()));
}

}  // namespace detail

// The record type a mapper yields.
template <class Map>
using mapped_t = typename detail::MappedValue<
    std::remove_cvref_t<std::invoke_result_t<const Map&, const Statement&>>>::type;

// Reads columns 0..n-1 of the current row by position.
template <class... Ts>
struct Columns {
    static_assert(sizeof...(Ts) > 0);
    using value_type =
        std::conditional_t<sizeof...(Ts) == 1, std::tuple_element_t<0, std::tuple<Ts...>>,
                           std::tuple<Ts...>>;

    Result<value_type> operator()(const Statement& row) const {
        if constexpr (sizeof...(Ts) == 1) {
            return row.template column<value_type>(0);
        } else {
            return read(row, std::index_sequence_for<Ts...>{});
        }
    }

  private:
    template <std::size_t... I>
    static Result<value_type> read(const Statement& row, std::index_sequence<I...>) {
        value_type out;
        std::optional<Error> failed;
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
template <class E = Error, class... Args>
std::expected<void, E> bind(Statement& statement, const Args&... args) {
    statement.reset();
    statement.clear_bindings();
    if (auto r = statement.bind_all(args...); !r)
        return detail::fail<E>(std::move(r.error()));
    return {};
}

// Steps a bound statement to its end, mapping every row.
template <class E = Error, class Map>
std::expected<std::vector<mapped_t<Map>>, E> all_rows(Statement& statement, const Map& map) {
    std::vector<mapped_t<Map>> out;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return detail::fail<E>(std::move(row.error()));
        if (!*row)
            return out;
        auto value = detail::to<E>(map(std::as_const(statement)));
        if (!value)
            return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
}

// The first row of a bound statement, or no value when there is none.
template <class E = Error, class Map>
std::expected<std::optional<mapped_t<Map>>, E> optional_row(Statement& statement, const Map& map) {
    auto row = statement.step();
    if (!row)
        return detail::fail<E>(std::move(row.error()));
    if (!*row)
        return std::optional<mapped_t<Map>>{};
    auto value = detail::to<E>(map(std::as_const(statement)));
    if (!value)
        return std::unexpected(std::move(value.error()));
    return std::optional<mapped_t<Map>>{std::move(*value)};
}

// The first row of a bound statement; none fails with the no-rows condition.
template <class E = Error, class Map>
std::expected<mapped_t<Map>, E> single_row(Statement& statement, const Map& map) {
    auto row = optional_row<E>(statement, map);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return detail::fail<E>(Error::no_rows());
    return std::move(**row);
}

// Prepare, bind, read: every row.
template <class E = Error, class Map, class... Args>
std::expected<std::vector<mapped_t<Map>>, E> query_all(Connection& connection,
                                                       std::string_view text, const Map& map,
                                                       const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return detail::fail<E>(std::move(statement.error()));
    if (auto b = bind<E>(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return all_rows<E>(*statement, map);
}

// Prepare, bind, read: the first row, which must exist (else the no-rows condition).
template <class E = Error, class Map, class... Args>
std::expected<mapped_t<Map>, E> query_single(Connection& connection, std::string_view text,
                                             const Map& map, const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return detail::fail<E>(std::move(statement.error()));
    if (auto b = bind<E>(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return single_row<E>(*statement, map);
}

// Prepare, bind, read: the first row when there is one.
template <class E = Error, class Map, class... Args>
std::expected<std::optional<mapped_t<Map>>, E> query_optional(Connection& connection,
                                                              std::string_view text, const Map& map,
                                                              const Args&... args) {
    auto statement = connection.prepare(text);
    if (!statement)
        return detail::fail<E>(std::move(statement.error()));
    if (auto b = bind<E>(*statement, args...); !b)
        return std::unexpected(std::move(b.error()));
    return optional_row<E>(*statement, map);
}

// Column reads of one row for named mappers. The first failure is kept; every read after it
// returns an empty value without touching the row, so the failure returned is that of the
// first failing column.
class Row {
  public:
    explicit Row(const Statement& row) : row_(row) {}

    const Statement& statement() const { return row_; }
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
            fail(Error::out_of_range(0, v));
        return v;
    }
    std::optional<std::int64_t> optional_id(std::string_view name) {
        const auto v = get<std::optional<std::int64_t>>(name);
        if (!error_ && v && *v <= 0)
            fail(Error::out_of_range(0, *v));
        return v;
    }

    // Keeps `e` unless an earlier failure is already kept.
    void fail(Error e) {
        if (!error_)
            error_ = std::move(e);
    }
    // Takes the value of a decoder's result, or keeps its failure and gives an empty value.
    template <class T>
    T take(Result<T> r) {
        if (!r) {
            fail(std::move(r.error()));
            return T{};
        }
        return std::move(*r);
    }

    template <class T>
    Result<T> finish(T value) {
        if (error_)
            return std::unexpected(std::move(*error_));
        return value;
    }

  private:
    const Statement& row_;
    std::optional<Error> error_;
};

}  // namespace quillmere::sqlite
