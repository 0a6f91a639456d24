/*
 * Reads JSON from one text through a single cursor, index_, either value by value into the types a
 * caller asks for or as a whole ordered_json tree. The first byte of a token picks the parser, and
 * errors come back through std::expected with a line and column worked out from the cursor, except
 * for Source::Tree. Containers follow a protocol: a begin call opens a frame, next_element or
 * next_key comes before each item, and the matching end call takes the closing bracket. frames_
 * holds the comma state of the open containers and remaining_depth_ limits their nesting.
 */
#include "quillmere/contracts/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::contracts::json {

namespace {

// These four are the whitespace JSON allows; form feed and vertical tab, which std::isspace also
// accepts, have to stay errors.
bool is_whitespace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
// Compares directly because std::isdigit is undefined for the negative values a plain char can
// hold. The '\0' that callers substitute at the end of the text is no digit, so digit loops stop
// there.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts both letter cases and returns -1 for a byte that is no hex digit, so that 0 stays a real
// result; 'b' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

using support::valid_utf8;

// Whether a number text whose conversion was out of range is too large (rather than too
// small): the decimal exponent of its first significant digit decides.
bool magnitude_overflows(std::string_view number) {
    // magnitude is the power of ten just above the number: 1 for 7, 3 for 250, 0 for 0.5. For
    // 1e400 it is 1 + 400 = 401, too large; for 0.001e-400 it is -2 - 400 = -402, too small. The
    // answer means something only for a text already known to be out of range.
    std::size_t i = 0;
    if (i < number.size() && number[i] == '-')
        ++i;
    long long magnitude = 0;
    bool significant = false;
    for (; i < number.size() && is_ascii_digit(number[i]); ++i) {
        // Leading zeros carry no weight, so counting starts at the first nonzero digit.
        if (number[i] != '0')
            significant = true;
        if (significant)
            ++magnitude;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && is_ascii_digit(number[i]); ++i) {
            // Digits after the first nonzero one do not move the leading digit; only zeros
            // directly after the point lower it.
            if (significant)
                continue;
            if (number[i] != '0') {
                significant = true;
            } else {
                --magnitude;
            }
        }
    }
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            negative = number[i++] == '-';
        long long exp = 0;
        for (; i < number.size() && is_ascii_digit(number[i]); ++i) {
            // The cap keeps a very long exponent from overflowing long long: the largest step is
            // 1'000'000'000 * 10 + 9. A capped exponent still settles the sign of the result for a
            // text with fewer than a billion digits.
            exp = std::min<long long>(exp * 10 + (number[i] - '0'), 1'000'000'000LL);
        }
        magnitude += negative ? -exp : exp;
    }
    return magnitude > 0;
}

// The tree's object storage seen as the plain vector it is, for appending without a look-up.
using Members = nlohmann::ordered_json::object_t::Container;

// A repeated member name keeps the place of its first occurrence and the value of its last.
// Positions sorted by name find the repeats in O(n log n).
void merge_repeated_names(Members& members) {
    // Works in place on the object's storage. Members a:1, b:2, a:3 end up as a:3, b:2.
    const std::size_t n = members.size();
    if (n < 2)
        return;
    // A small object is first checked pair by pair, at most 120 comparisons, so one without
    // repeats allocates nothing.
    constexpr std::size_t kSmall = 16;
    if (n <= kSmall) {
        bool repeated = false;
        for (std::size_t i = 0; i < n && !repeated; ++i)
            for (std::size_t j = i + 1; j < n && !repeated; ++j)
                repeated = members[i].first == members[j].first;
        if (!repeated)
            return;
    }
    std::vector<std::size_t> by_name(n);
    for (std::size_t i = 0; i < n; ++i)
        by_name[i] = i;
    // Stability matters: equal names stay in document order, so the front of a run is the first
    // occurrence and its back is the last.
    std::stable_sort(by_name.begin(), by_name.end(), [&](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
    });
    std::vector<bool> dropped;
    std::size_t dropped_count = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && members[by_name[end]].first == members[by_name[i]].first)
            ++end;
        if (end - i > 1) {
            if (dropped.empty())
                dropped.assign(n, false);
            // For a:1, b:2, a:3 the sorted positions are 0, 2, 1. The run of a covers 0 and 2, so
            // slot 0 takes the value 3 and slot 2 is dropped.
            members[by_name[i]].second = std::move(members[by_name[end - 1]].second);
            for (std::size_t k = i + 1; k < end; ++k)
                dropped[by_name[k]] = true;
            dropped_count += end - i - 1;
        }
        i = end;
    }
    // dropped is still empty when no run was found, so returning now also keeps the loop below
    // from indexing it.
    if (dropped_count == 0)
        return;
    // The names in ordered_json's storage are const, so pairs cannot be shifted down by
    // assignment. A new vector is built instead, copying names and moving values, and swapped into
    // the object.
    Members kept;
    kept.reserve(n - dropped_count);
    for (std::size_t i = 0; i < n; ++i) {
        if (!dropped[i])
            kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
}

}  // namespace

// The form decides which of u, i and f holds the number. Float leaves the switch and is handled
// after it, so that the function ends in a return.
Unexpected Number::unexpected() const {
    switch (form) {
        case Form::Unsigned:
            return Unexpected::unsigned_integer(u);
        case Form::Signed:
            return Unexpected::signed_integer(i);
        case Form::Float:
            break;
    }
    return Unexpected::floating(f);
}

// Room for eight frames up front means that nesting up to that depth causes no reallocation.
Reader::Reader(std::string_view text, Source source) : text_(text), source_(source) {
    frames_.reserve(8);
}

// Looks at the cursor without skipping whitespace, as needed inside a number, where a blank ends
// the token.
std::optional<char> Reader::peek_byte() const {
    if (index_ < text_.size())
        return text_[index_];
    return std::nullopt;
}

// Moves the cursor over whitespace for good, so an error raised afterwards is placed at the token.
// An empty result means the end of the text and equals no character, which lets callers compare it
// directly.
std::optional<char> Reader::peek_token() {
    while (index_ < text_.size() && is_whitespace(text_[index_]))
        ++index_;
    return peek_byte();
}

namespace {
Position position_of_index(std::string_view text, std::size_t i) {
    const std::string_view before = text.substr(0, i);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    Position p;
    p.line =
        1 + static_cast<std::size_t>(std::count(
                before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    p.column = i - start_of_line;
    return p;
}
}  // namespace

Position Reader::position() const {
    return position_of_index(text_, index_);
}
// Counts the byte under the cursor as already taken, so the column is that byte's number starting
// from 1. At the end of the text there is no such byte, and min holds the index at the length.
Position Reader::peek_position() const {
    return position_of_index(text_, std::min(text_.size(), index_ + 1));
}

Error Reader::position_error(Error error, std::size_t index) const {
    if (source_ == Source::Tree)
        return error;
    const Position p = position_of_index(text_, index);
    error.line = p.line;
    error.column = p.column;
    return error;
}

// For use once the faulty byte has been taken: the cursor is already past it, so the column names
// it. peek_error is the counterpart for a byte that has only been looked at.
Error Reader::error(std::string_view message) const {
    return position_error({ErrorKind::Syntax, std::string(message)}, index_);
}

Error Reader::peek_error(std::string_view message) const {
    return position_error({ErrorKind::Syntax, std::string(message)},
                          std::min(text_.size(), index_ + 1));
}

// An error that already carries a position keeps it, so the more exact place survives when errors
// pass outward.
Error Reader::at_current(Error error) const {
    if (error.has_position())
        return error;
    return position_error(std::move(error), index_);
}

// Expects the first letter to be taken already, so null is checked with the rest "ull". A byte is
// consumed before it is compared, which puts the error for nulx on column 4. What follows the word
// is left to the next token check.
std::expected<void, Error> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingValue));
        const char next = text_[index_++];
        if (next != expected)
            return std::unexpected(error(syntax::kExpectedIdent));
    }
    return {};
}

// Builds the error for a value of the wrong type, reading a scalar first so that the message can
// quote it: 12 where a string is wanted gives "integer `12`". A scalar that turns out malformed
// returns its own syntax error instead. Arrays and objects are named without being read, and the
// end of the text or an unknown byte gives kExpectedValue.
Error Reader::peek_invalid_type(std::string_view expected) {
    const char c = peek_byte().value_or('\0');
    Error err;
    switch (c) {
        case 'n':
            eat();
            if (auto e = parse_ident("ull"); !e)
                return e.error();
            err = invalid_type(Unexpected::null(), expected);
            break;
        case 't':
            eat();
            if (auto e = parse_ident("rue"); !e)
                return e.error();
            err = invalid_type(Unexpected::boolean(true), expected);
            break;
        case 'f':
            eat();
            if (auto e = parse_ident("alse"); !e)
                return e.error();
            err = invalid_type(Unexpected::boolean(false), expected);
            break;
        case '-': {
            eat();
            auto n = parse_number_after_sign(false);
            if (!n)
                return n.error();
            err = invalid_type(n->unexpected(), expected);
            break;
        }
        case '"': {
            eat();
            auto s = parse_string_body();
            if (!s)
                return s.error();
            err = invalid_type(Unexpected::string(*s), expected);
            break;
        }
        case '[':
            err = invalid_type(Unexpected::sequence(), expected);
            break;
        case '{':
            err = invalid_type(Unexpected::map(), expected);
            break;
        default:
            if (is_ascii_digit(c)) {
                auto n = parse_number_after_sign(true);
                if (!n)
                    return n.error();
                err = invalid_type(n->unexpected(), expected);
                break;
            }
            return peek_error(syntax::kExpectedValue);
    }
    // The cursor now stands after a scalar but still on an opening bracket, so the position is the
    // end of the former and just before the latter.
    return at_current(std::move(err));
}

// --- numbers ---

std::expected<Number, Error> Reader::parse_number_after_sign(bool positive) {
    // The minus, if there is one, was taken by the caller. start steps back over it so that a
    // float conversion sees the whole text, sign included.
    const std::size_t start = positive ? index_ : index_ - 1;
    if (index_ >= text_.size())
        return std::unexpected(error(syntax::kEofWhileParsingValue));
    const char first = text_[index_++];
    std::uint64_t significand = 0;
    if (first == '0') {
        // A leading zero must stand alone or be followed by a fraction or exponent: 01 is refused,
        // 0.1 goes on.
        if (is_ascii_digit(peek_byte().value_or('\0'))) {
            return std::unexpected(peek_error(syntax::kInvalidNumber));
        }
    } else if (is_ascii_digit(first)) {
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            const char c = peek_byte().value_or('\0');
            if (!is_ascii_digit(c))
                break;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying so that significand * 10 + digit cannot wrap. At
            // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit value, while a
            // 6 lowers the bound to 1844674407370955160 and sends the number to the float path.
            if (significand > (UINT64_MAX - digit) / 10)
                return parse_long_integer(positive, start);
            eat();
            significand = significand * 10 + digit;
        }
    } else {
        return std::unexpected(error(syntax::kInvalidNumber));
    }
    const char next = peek_byte().value_or('\0');
    if (next == '.' || next == 'e' || next == 'E')
        return parse_float(positive, start);
    Number n;
    if (positive) {
        n.form = Number::Form::Unsigned;
        n.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // An int64 has no negative zero, so -0 becomes the float -0.0 and keeps its sign. Values
        // below -2^63 do not fit either and turn into a rounded float instead of failing.
        n.form = Number::Form::Float;
        n.f = -static_cast<double>(significand);
    } else {
        n.form = Number::Form::Signed;
        // Negating as unsigned also covers 2^63, which has no positive int64: 0 - 2^63 wraps to
        // the same bits, and these are the smallest int64.
        n.i = static_cast<std::int64_t>(0 - significand);
    }
    return n;
}

// Skips the remaining integer digits without adding them up, since the whole text is converted
// afterwards; 18446744073709551616 becomes a float this way.
std::expected<Number, Error> Reader::parse_long_integer(bool positive, std::size_t start) {
    while (is_ascii_digit(peek_byte().value_or('\0')))
        eat();
    return parse_float(positive, start);
}

// Called with the integer digits taken; takes an optional fraction and exponent and converts
// the whole number text.
std::expected<Number, Error> Reader::parse_float(bool /*positive*/, std::size_t start) {
    // At least one digit must follow the point. "1." at the end of the text counts as cut off,
    // while "1.x" is an invalid number.
    if (peek_byte() == '.') {
        eat();
        bool digit = false;
        while (is_ascii_digit(peek_byte().value_or('\0'))) {
            eat();
            digit = true;
        }
        if (!digit) {
            if (peek_byte())
                return std::unexpected(peek_error(syntax::kInvalidNumber));
            return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
        }
    }
    const char e = peek_byte().value_or('\0');
    if (e == 'e' || e == 'E') {
        eat();
        const char sign = peek_byte().value_or('\0');
        if (sign == '+' || sign == '-')
            eat();
        if (index_ >= text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingValue));
        // The first exponent digit is required and taken on its own, so 1e and 1e+ fail; the loop
        // after it takes the optional rest.
        if (!is_ascii_digit(text_[index_++]))
            return std::unexpected(error(syntax::kInvalidNumber));
        while (is_ascii_digit(peek_byte().value_or('\0')))
            eat();
    }
    // The grammar was checked on the way, so the slice is a complete number and from_chars only
    // has to convert it; the end pointer has nothing to add. from_chars also ignores the locale.
    const std::string_view number = text_.substr(start, index_ - start);
    Number n;
    n.form = Number::Form::Float;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n.f);
    (void)ptr;
    // from_chars uses one code for both directions and leaves the value untouched. Too large is an
    // error, as with 1e400; too small becomes a zero with the number's sign, so -1e-400 gives
    // -0.0.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude_overflows(number))
            return std::unexpected(error(syntax::kNumberOutOfRange));
        n.f = number.front() == '-' ? -0.0 : 0.0;
    }
    return n;
}

// Checks the number grammar without building a value, with a leading minus already taken. Size is
// not judged, so 1e400 passes here although parse_float refuses it. A number cut off by the end of
// the text is reported as invalid rather than as an early end.
std::expected<void, Error> Reader::ignore_number() {
    if (index_ >= text_.size())
        return std::unexpected(error(syntax::kInvalidNumber));
    const char first = text_[index_++];
    if (first == '0') {
        if (is_ascii_digit(peek_byte().value_or('\0'))) {
            return std::unexpected(peek_error(syntax::kInvalidNumber));
        }
    } else if (is_ascii_digit(first)) {
        while (is_ascii_digit(peek_byte().value_or('\0')))
            eat();
    } else {
        return std::unexpected(error(syntax::kInvalidNumber));
    }
    if (peek_byte() == '.') {
        eat();
        bool digit = false;
        while (is_ascii_digit(peek_byte().value_or('\0'))) {
            eat();
            digit = true;
        }
        if (!digit)
            return std::unexpected(peek_error(syntax::kInvalidNumber));
    }
    const char e = peek_byte().value_or('\0');
    if (e == 'e' || e == 'E') {
        eat();
        const char sign = peek_byte().value_or('\0');
        if (sign == '+' || sign == '-')
            eat();
        if (index_ >= text_.size())
            return std::unexpected(error(syntax::kInvalidNumber));
        if (!is_ascii_digit(text_[index_++]))
            return std::unexpected(error(syntax::kInvalidNumber));
        while (is_ascii_digit(peek_byte().value_or('\0')))
            eat();
    }
    return {};
}

// --- strings ---

std::expected<std::uint16_t, Error> Reader::decode_hex_escape() {
    // Runs after the u of the escape. The subtraction relies on index_ not being past the end of
    // the text. With fewer than four bytes left the cursor jumps to the end, so the error is
    // placed there.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error(syntax::kEofWhileParsingString));
    }
    int value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
        if (h < 0)
            valid = false;
        // Each digit shifts the earlier ones by one hex place: 00e9 runs 0, 0, 14, 14 * 16 + 9 =
        // 233. A bad digit counts as 0, so that all four bytes are taken before the error is
        // raised.
        value = value * 16 + (h < 0 ? 0 : h);
    }
    index_ += 4;
    if (!valid)
        return std::unexpected(error(syntax::kInvalidEscape));
    return static_cast<std::uint16_t>(value);
}

// Called with the opening quote taken; on success the closing one is taken too. Plain runs are
// appended in one piece and only escapes are handled one at a time. start marks the first byte not
// yet copied.
std::expected<std::string, Error> Reader::parse_string_body() {
    std::string out;
    std::size_t start = index_;
    for (;;) {
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++index_;
        }
        if (index_ == text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingString));
        const char c = text_[index_];
        if (c == '"') {
            out.append(text_.substr(start, index_ - start));
            ++index_;
            // Checked once over the finished string, so an invalid sequence is reported at the
            // closing quote and not at the bad byte.
            if (!valid_utf8(out))
                return std::unexpected(error(syntax::kInvalidUnicodeCodePoint));
            return out;
        }
        if (c != '\\') {
            ++index_;
            return std::unexpected(error(syntax::kControlCharacter));
        }
        out.append(text_.substr(start, index_ - start));
        ++index_;
        if (index_ >= text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingString));
        const char escape = text_[index_++];
        switch (escape) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto n = decode_hex_escape();
                if (!n)
                    return std::unexpected(std::move(n.error()));
                // A low surrogate cannot come first, so a pair in the wrong order ends here too.
                if (*n >= 0xDC00 && *n <= 0xDFFF) {
                    return std::unexpected(error(syntax::kLoneLeadingSurrogate));
                }
                // Outside the surrogate range the four digits are the whole code point, and the
                // break leaves the switch to go on with the string.
                if (*n < 0xD800 || *n > 0xDBFF) {
                    support::append_utf8(out, *n);
                    break;
                }
                // A high surrogate is only half a character, so a second escape of the same kind
                // has to follow at once.
                for (char wanted : {'\\', 'u'}) {
                    if (index_ >= text_.size()) {
                        return std::unexpected(error(syntax::kEofWhileParsingString));
                    }
                    if (text_[index_] != wanted) {
                        ++index_;
                        return std::unexpected(error(syntax::kUnexpectedEndOfHexEscape));
                    }
                    ++index_;
                }
                auto n2 = decode_hex_escape();
                if (!n2)
                    return std::unexpected(std::move(n2.error()));
                if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
                    return std::unexpected(error(syntax::kLoneLeadingSurrogate));
                }
                // Each half carries ten bits of the distance above 0x10000. For D83D and DE00,
                // 0x3D << 10 is 0xF400, joined with 0x200 it is 0xF600, and adding 0x10000 gives
                // 0x1F600.
                support::append_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) |
                                           static_cast<std::uint32_t>(*n2 - 0xDC00)) +
                                              0x10000);
                break;
            }
            default:
                return std::unexpected(error(syntax::kInvalidEscape));
        }
        // The next run begins after the escape; otherwise the escape's raw bytes would be copied
        // as well.
        start = index_;
    }
}

// Finds the closing quote and keeps nothing. Escapes still have to be followed, or an escaped
// quote would end the string early. Four hex digits are required after a u, but surrogate pairing
// and UTF-8 validity are not examined here.
std::expected<void, Error> Reader::ignore_string_body() {
    for (;;) {
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++index_;
        }
        if (index_ == text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingString));
        const char c = text_[index_];
        if (c == '"') {
            ++index_;
            return {};
        }
        if (c != '\\')
            return std::unexpected(error(syntax::kControlCharacter));
        ++index_;
        if (index_ >= text_.size())
            return std::unexpected(error(syntax::kEofWhileParsingString));
        const char escape = text_[index_++];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                if (auto n = decode_hex_escape(); !n)
                    return std::unexpected(std::move(n.error()));
                break;
            default:
                return std::unexpected(error(syntax::kInvalidEscape));
        }
    }
}

// --- scalars ---

std::expected<std::string, Error> Reader::read_string(std::string_view expected) {
    // The end of the text is told apart from a wrong value: the first gives an early-end error,
    // the second an invalid type error naming what was found. The other typed readers keep to the
    // same split.
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c != '"')
        return std::unexpected(peek_invalid_type(expected));
    eat();
    return parse_string_body();
}

std::expected<bool, Error> Reader::read_bool(std::string_view expected) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c == 't') {
        eat();
        if (auto e = parse_ident("rue"); !e)
            return std::unexpected(std::move(e.error()));
        return true;
    }
    if (*c == 'f') {
        eat();
        if (auto e = parse_ident("alse"); !e)
            return std::unexpected(std::move(e.error()));
        return false;
    }
    return std::unexpected(peek_invalid_type(expected));
}

// Accepts a number in whatever form it parses to and leaves the range to the caller; read_unsigned
// and read_signed narrow the result.
std::expected<Number, Error> Reader::read_number(std::string_view expected) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c == '-') {
        eat();
        return parse_number_after_sign(false);
    }
    if (is_ascii_digit(*c))
        return parse_number_after_sign(true);
    return std::unexpected(peek_invalid_type(expected));
}

std::expected<std::uint64_t, Error> Reader::read_unsigned(std::uint64_t max,
                                                          std::string_view expected) {
    auto n = read_number(expected);
    if (!n)
        return std::unexpected(std::move(n.error()));
    // With max 255, both 300 and -1 are integers out of range and give invalid_value. 1.0, -0 and
    // integers too long for 64 bits arrive as Float and give invalid_type.
    switch (n->form) {
        case Number::Form::Unsigned:
            if (n->u > max)
                return fail(invalid_value(n->unexpected(), expected));
            return n->u;
        case Number::Form::Signed:
            return fail(invalid_value(n->unexpected(), expected));
        case Number::Form::Float:
            break;
    }
    return fail(invalid_type(n->unexpected(), expected));
}

std::expected<std::int64_t, Error> Reader::read_signed(std::int64_t min, std::int64_t max,
                                                       std::string_view expected) {
    auto n = read_number(expected);
    if (!n)
        return std::unexpected(std::move(n.error()));
    switch (n->form) {
        case Number::Form::Unsigned:
            // The cast is right only when max is not negative. Values from zero up are compared
            // with max alone, so the range passed in has to include zero.
            if (n->u > static_cast<std::uint64_t>(max)) {
                return fail(invalid_value(n->unexpected(), expected));
            }
            return static_cast<std::int64_t>(n->u);
        case Number::Form::Signed:
            if (n->i < min || n->i > max)
                return fail(invalid_value(n->unexpected(), expected));
            return n->i;
        case Number::Form::Float:
            break;
    }
    return fail(invalid_type(n->unexpected(), expected));
}

// Serves values that may be null: true means a null was consumed, false means that something else,
// or the end of the text, comes next and nothing but whitespace was taken. The n alone decides, so
// a misspelled null is an error and not false.
std::expected<bool, Error> Reader::take_null() {
    if (peek_token() != 'n')
        return false;
    eat();
    if (auto e = parse_ident("ull"); !e)
        return std::unexpected(std::move(e.error()));
    return true;
}

std::expected<void, Error> Reader::read_null(std::string_view expected) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c != 'n')
        return std::unexpected(peek_invalid_type(expected));
    eat();
    return parse_ident("ull");
}

// --- containers ---

std::expected<void, Error> Reader::enter() {
    // Counts down before testing, so with 3 left two more levels open and the third fails. The
    // bracket is taken only after the check, and a failed call pushes no frame. Each success needs
    // one close.
    if (--remaining_depth_ == 0)
        return std::unexpected(peek_error(syntax::kRecursionLimitExceeded));
    eat();
    frames_.push_back({});
    return {};
}

// Gives back the level that enter took. The end functions call it before they look at the closing
// bracket, so the frame is gone on their error paths as well.
void Reader::close() {
    ++remaining_depth_;
    if (!frames_.empty())
        frames_.pop_back();
}

// A record may arrive as an array of values or as an object of named members; the returned Form
// tells the caller whether to go on with next_element or next_key.
std::expected<Form, Error> Reader::begin_record(std::string_view record_name) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c == '[' || *c == '{') {
        if (auto e = enter(); !e)
            return std::unexpected(std::move(e.error()));
        return *c == '[' ? Form::Array : Form::Object;
    }
    return std::unexpected(peek_invalid_type("struct " + std::string(record_name)));
}

std::expected<void, Error> Reader::begin_array(std::string_view expected) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c != '[')
        return std::unexpected(peek_invalid_type(expected));
    return enter();
}

std::expected<void, Error> Reader::begin_object(std::string_view expected) {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c != '{')
        return std::unexpected(peek_invalid_type(expected));
    return enter();
}

// Returns true with the cursor at the next element, and false at the closing bracket, which is
// left for end_array. Needs an open frame, and the caller must read exactly one value after each
// true. For [1,2] the calls give true at 1, true at 2 after taking the comma, then false.
std::expected<bool, Error> Reader::next_element() {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingList));
    if (*c == ']')
        return false;
    Frame& frame = frames_.back();
    // No comma is due before the first element. A stray one, as in [,1], is left for the value
    // reader to refuse.
    if (frame.first) {
        frame.first = false;
        ++frame.elements;
        return true;
    }
    if (*c != ',')
        return std::unexpected(peek_error(syntax::kExpectedListCommaOrEnd));
    eat();
    const auto next = peek_token();
    // Reached only after a comma, which has to be followed by a value.
    if (next == ']')
        return std::unexpected(peek_error(syntax::kTrailingComma));
    if (!next)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    ++frame.elements;
    return true;
}

std::expected<void, Error> Reader::end_array() {
    // Saved before close drops the frame, as the length error below needs it.
    const std::size_t read = frames_.empty() ? 0 : frames_.back().elements;
    close();
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingList));
    if (*c == ']') {
        eat();
        return {};
    }
    // A comma here means that the caller stopped before the array ended, as a reader of a fixed
    // number of elements does.
    if (*c == ',') {
        eat();
        if (peek_token() == ']')
            return std::unexpected(peek_error(syntax::kTrailingComma));
        if (source_ == Source::Tree) {
            // Count what is left so that the error gives the array's whole length.
            std::size_t left = 0;
            for (;;) {
                if (auto s = skip_value(); !s)
                    return std::unexpected(std::move(s.error()));
                ++left;
                if (peek_token() != ',')
                    break;
                eat();
            }
            // After two elements read from [1,2,3,4], left is 2 and the length reported is 4.
            return std::unexpected(invalid_length(read + left, "fewer elements in array"));
        }
    }
    return std::unexpected(peek_error(syntax::kTrailingCharacters));
}

// Gives an error, an empty optional at the closing brace, which is left for end_object, or the
// name. The optional keeps an empty name apart from the end of the object. After a name the caller
// has to call colon and read one value before asking again.
std::expected<std::optional<std::string>, Error> Reader::next_key() {
    Frame& frame = frames_.back();
    auto c = peek_token();
    if (c == '}')
        return std::optional<std::string>{};
    // A comma separates only once a member has been read; in {,"a":1} it falls through to the
    // check that a name must be a string.
    if (c == ',' && !frame.first) {
        eat();
        c = peek_token();
    } else if (c) {
        if (!frame.first)
            return std::unexpected(peek_error(syntax::kExpectedObjectCommaOrEnd));
        frame.first = false;
    } else {
        return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
    }
    if (c == '"') {
        eat();
        auto key = parse_string_body();
        if (!key)
            return std::unexpected(std::move(key.error()));
        return std::optional<std::string>{std::move(*key)};
    }
    // A brace can be seen here only after a comma, since an empty or finished object has already
    // returned above.
    if (c == '}')
        return std::unexpected(peek_error(syntax::kTrailingComma));
    if (c)
        return std::unexpected(peek_error(syntax::kKeyMustBeAString));
    return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
}

std::expected<void, Error> Reader::colon() {
    const auto c = peek_token();
    if (c == ':') {
        eat();
        return {};
    }
    if (c)
        return std::unexpected(peek_error(syntax::kExpectedColon));
    return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
}

// Meant to follow an empty result from next_key. A caller that stops earlier gets an error at the
// comma that is left.
std::expected<void, Error> Reader::end_object() {
    close();
    const auto c = peek_token();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',')
        return std::unexpected(peek_error(syntax::kTrailingComma));
    if (c)
        return std::unexpected(peek_error(syntax::kTrailingCharacters));
    return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
}

// A variant comes either as a bare string or as an object with one member. For a string nothing is
// taken, so the caller reads it next; for an object the brace is taken and the member's name is
// next.
std::expected<Form, Error> Reader::begin_enum() {
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    if (*c == '"')
        return Form::String;
    if (source_ == Source::Tree) {
        if (*c != '{')
            return std::unexpected(peek_invalid_type("string or map"));
        // The tree form needs exactly one member; look ahead without moving.
        const std::size_t saved = index_;
        eat();
        // The steps below take quotes and colons without testing them, so they rely on tree text
        // being well-formed JSON. {} counts 0 members and {"a":1,"b":2} counts 2; both are
        // refused.
        std::size_t members = 0;
        if (peek_token() != '}') {
            for (;;) {
                (void)peek_token();
                eat();  // opening quote of the name
                if (auto s = ignore_string_body(); !s)
                    return std::unexpected(std::move(s.error()));
                (void)peek_token();
                eat();  // colon
                if (auto s = skip_value(); !s)
                    return std::unexpected(std::move(s.error()));
                ++members;
                if (peek_token() != ',')
                    break;
                eat();
            }
        }
        // Back to the brace, so that enter can take it and the caller can read the member
        // normally.
        index_ = saved;
        if (members != 1) {
            return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
        }
    } else if (*c != '{') {
        return std::unexpected(peek_error(syntax::kExpectedValue));
    }
    if (auto e = enter(); !e)
        return std::unexpected(std::move(e.error()));
    return Form::Object;
}

// A second member in plain text is found only here, since begin_enum counts members for trees
// alone; its comma gives kExpectedValue.
std::expected<void, Error> Reader::end_enum() {
    close();
    const auto c = peek_token();
    if (c == '}') {
        eat();
        return {};
    }
    if (c)
        return std::unexpected(error(syntax::kExpectedValue));
    return std::unexpected(error(syntax::kEofWhileParsingObject));
}

// Walks one value of whatever depth with a loop instead of recursion, so deep nesting costs one
// character of string per level and no call stack. Each pass reads a scalar or an opening bracket,
// then handles the commas, closing brackets and member names up to the next value.
std::expected<void, Error> Reader::skip_value() {
    // Open containers of the skipped value, innermost last; not counted against the budget.
    std::string stack;
    // The innermost open container is kept here and only the ones outside it go to the stack, so a
    // flat array does not touch the string.
    std::optional<char> enclosing;
    for (;;) {
        const auto peek = peek_token();
        if (!peek)
            return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
        std::optional<char> frame;
        switch (*peek) {
            case 'n':
                eat();
                if (auto e = parse_ident("ull"); !e)
                    return e;
                break;
            case 't':
                eat();
                if (auto e = parse_ident("rue"); !e)
                    return e;
                break;
            case 'f':
                eat();
                if (auto e = parse_ident("alse"); !e)
                    return e;
                break;
            case '-':
                eat();
                if (auto e = ignore_number(); !e)
                    return e;
                break;
            case '"':
                eat();
                if (auto e = ignore_string_body(); !e)
                    return e;
                break;
            case '[':
            case '{':
                // A container inside another makes the outer one wait on the stack. In [[1],2] the
                // outer bracket is pushed here and comes back when the inner one closes.
                if (enclosing)
                    stack += *enclosing;
                enclosing.reset();
                eat();
                frame = *peek;
                break;
            default:
                if (is_ascii_digit(*peek)) {
                    if (auto e = ignore_number(); !e)
                        return e;
                    break;
                }
                return std::unexpected(peek_error(syntax::kExpectedValue));
        }
        bool accept_comma;
        char current;
        // Directly after an opening bracket a comma is wrong; after a finished value it is
        // allowed.
        if (frame) {
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return {};
        }
        for (;;) {
            const auto c = peek_token();
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            if ((c == ']' && current == '[') || (c == '}' && current == '{')) {
                eat();
                // Closing the outermost container ends the value. Otherwise the closed container
                // was itself an item of the one on the stack, so a comma or a further closing
                // bracket may follow, as in [[[1]]].
                if (stack.empty())
                    return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (c) {
                if (accept_comma) {
                    return std::unexpected(peek_error(current == '['
                                                          ? syntax::kExpectedListCommaOrEnd
                                                          : syntax::kExpectedObjectCommaOrEnd));
                }
                // No comma was due and the byte closes nothing, so the first element or member
                // starts here.
                break;
            }
            return std::unexpected(peek_error(current == '[' ? syntax::kEofWhileParsingList
                                                             : syntax::kEofWhileParsingObject));
        }
        // An object needs its name and colon taken before the next pass can start at a value.
        if (current == '{') {
            const auto c = peek_token();
            if (c == '"') {
                eat();
            } else if (c) {
                return std::unexpected(peek_error(syntax::kKeyMustBeAString));
            } else {
                return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
            }
            if (auto e = ignore_string_body(); !e)
                return e;
            const auto colon_byte = peek_token();
            if (colon_byte == ':') {
                eat();
            } else if (colon_byte) {
                return std::unexpected(peek_error(syntax::kExpectedColon));
            } else {
                return std::unexpected(peek_error(syntax::kEofWhileParsingObject));
            }
        }
        enclosing = current;
    }
}

// Calls itself for elements and members, so the limit kept by enter is what bounds the call stack.
// The first error ends the whole read, and what was built so far is dropped.
std::expected<nlohmann::ordered_json, Error> Reader::read_value() {
    using nlohmann::ordered_json;
    const auto c = peek_token();
    if (!c)
        return std::unexpected(peek_error(syntax::kEofWhileParsingValue));
    switch (*c) {
        case 'n':
            eat();
            if (auto e = parse_ident("ull"); !e)
                return std::unexpected(std::move(e.error()));
            return ordered_json(nullptr);
        case 't':
        case 'f': {
            auto b = read_bool();
            if (!b)
                return std::unexpected(std::move(b.error()));
            return ordered_json(*b);
        }
        case '"': {
            eat();
            auto s = parse_string_body();
            if (!s)
                return std::unexpected(std::move(s.error()));
            return ordered_json(std::move(*s));
        }
        case '[': {
            if (auto e = enter(); !e)
                return std::unexpected(std::move(e.error()));
            ordered_json out = ordered_json::array();
            for (;;) {
                auto more = next_element();
                if (!more)
                    return std::unexpected(std::move(more.error()));
                if (!*more)
                    break;
                auto element = read_value();
                if (!element)
                    return element;
                out.push_back(std::move(*element));
            }
            if (auto e = end_array(); !e)
                return std::unexpected(std::move(e.error()));
            return out;
        }
        case '{': {
            if (auto e = enter(); !e)
                return std::unexpected(std::move(e.error()));
            ordered_json out = ordered_json::object();
            // Appended as read; repeated names are merged once the object is complete, since a
            // look-up per member would make a wide object quadratic.
            auto& members = static_cast<Members&>(out.get_ref<ordered_json::object_t&>());
            // Writing through members skips the object's own check for existing names, so the
            // object may hold a name twice until merge_repeated_names has run.
            for (;;) {
                auto key = next_key();
                if (!key)
                    return std::unexpected(std::move(key.error()));
                if (!*key)
                    break;
                if (auto e = colon(); !e)
                    return std::unexpected(std::move(e.error()));
                auto member = read_value();
                if (!member)
                    return member;
                members.emplace_back(std::move(**key), std::move(*member));
            }
            if (auto e = end_object(); !e)
                return std::unexpected(std::move(e.error()));
            // members still refers to the storage inside out, so the merge changes the object that
            // is returned.
            merge_repeated_names(members);
            return out;
        }
        default:
            break;
    }
    if (*c == '-' || is_ascii_digit(*c)) {
        auto n = read_number("a number");
        if (!n)
            return std::unexpected(std::move(n.error()));
        // Keeping the forms apart preserves exact integers: 18446744073709551615 is stored as
        // unsigned, where a double would round it.
        switch (n->form) {
            case Number::Form::Unsigned:
                return ordered_json(n->u);
            case Number::Form::Signed:
                return ordered_json(n->i);
            case Number::Form::Float:
                break;
        }
        return ordered_json(n->f);
    }
    return std::unexpected(peek_error(syntax::kExpectedValue));
}

// For use after the outermost value: whitespace may remain, but a second value, as in "1 2", is an
// error.
std::expected<void, Error> Reader::finish() {
    if (peek_token())
        return std::unexpected(peek_error(syntax::kTrailingCharacters));
    return {};
}

}  // namespace quillmere::contracts::json
