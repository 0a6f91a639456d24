/*
 * Cuts one server response into tokens, moving one position through its text while a second
 * counter tracks which literal comes next. The larger readers are built from take, number and
 * literal and try one form after another, which works because a reader that meets the wrong form
 * puts the position back. Literal contents are moved out or freed as they are read, so each can be
 * read once. Position and counter must advance together, or later {N} markers would be paired with
 * the wrong bytes.
 */
#include "lib/imap_response.hpp"

namespace quillmere::imap::detail {

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// At the end peek() gives a zero character, so without the end test take('\0') would succeed there
// and move past the text.
bool Tokens::take(char c) {
    if (peek() == c && !at_end()) {
        ++pos_;
        return true;
    }
    return false;
}

std::optional<std::string> Tokens::atom() {
    const std::size_t start = pos_;
    while (!at_end()) {
        const char c = r_.text[pos_];
        if (c == ' ' || c == '(' || c == ')' || c == '[' || c == ']' || c == '"' || c == '{' ||
            static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            break;
        }
        ++pos_;
    }
    if (pos_ == start) {
        return std::nullopt;
    }
    return r_.text.substr(start, pos_ - start);
}

// Stops at fewer characters than atom(): brackets and braces stay in the token.
std::optional<std::string> Tokens::flag() {
    const std::size_t start = pos_;
    while (!at_end()) {
        const char c = r_.text[pos_];
        if (c == ' ' || c == '(' || c == ')' || c == '"' || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7f) {
            break;
        }
        ++pos_;
    }
    if (pos_ == start) {
        return std::nullopt;
    }
    return r_.text.substr(start, pos_ - start);
}

std::optional<std::uint64_t> Tokens::number(std::uint64_t max) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && r_.text[pos_] >= '0' && r_.text[pos_] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(r_.text[pos_] - '0');
        // Tested before multiplying, so that value cannot wrap. With max 4294967295 and 429496729
        // read so far, a next digit 5 passes, as (max - 5) / 10 is 429496729, while 6 gives
        // 429496728 and is refused. A max below 9 could make the subtraction wrap.
        if (value > (max - digit) / 10) {
            pos_ = start;
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++pos_;
    }
    if (pos_ == start) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> Tokens::string() {
    const std::size_t start = pos_;
    if (take('"')) {
        std::string out;
        while (!at_end()) {
            const char c = r_.text[pos_++];
            if (c == '"') {
                return out;
            }
            if (c == '\\') {
                if (at_end()) {
                    break;
                }
                // The character after a backslash is taken as it is, so an escaped quote does not
                // end the string.
                out += r_.text[pos_++];
            } else {
                out += c;
            }
        }
        pos_ = start;
        return std::nullopt;
    }
    if (auto index = literal()) {
        auto& bytes = r_.literals[*index];
        std::string out(bytes.begin(), bytes.end());
        bytes = contracts::support::Bytes();
        return out;
    }
    return std::nullopt;
}

std::optional<std::size_t> Tokens::literal() {
    const std::size_t start = pos_;
    if (!take('{')) {
        return std::nullopt;
    }
    auto n = number(UINT64_MAX);
    (void)take('+');
    // The marker counts only if its number equals the size of the next stored literal; otherwise
    // neither the position nor next_literal_ moves.
    if (!n || !take('}') || next_literal_ >= r_.literals.size() ||
        r_.literals[next_literal_].size() != *n) {
        pos_ = start;
        return std::nullopt;
    }
    return next_literal_++;
}

std::optional<std::optional<contracts::support::Bytes>> Tokens::nbytes() {
    using contracts::support::Bytes;
    if (nil()) {
        return std::optional<Bytes>();
    }
    // Tried before string(), which would copy the literal through a std::string.
    if (auto index = literal()) {
        return std::optional<Bytes>(std::move(r_.literals[*index]));
    }
    auto s = string();
    if (!s) {
        return std::nullopt;
    }
    return std::optional<Bytes>(Bytes(s->begin(), s->end()));
}

std::optional<std::string> Tokens::astring() {
    if (peek() == '"' || peek() == '{') {
        return string();
    }
    return flag();
}

bool Tokens::nil() {
    // The position does not pass the end of the text, so the subtraction cannot wrap. The
    // character after the word is checked too, so NILS is not read as NIL.
    if (r_.text.size() - pos_ >= 3 &&
        ascii_upper(std::string_view(r_.text).substr(pos_, 3)) == "NIL") {
        const std::size_t after = pos_ + 3;
        if (after == r_.text.size() || r_.text[after] == ' ' || r_.text[after] == ')') {
            pos_ = after;
            return true;
        }
    }
    return false;
}

std::optional<std::optional<std::string>> Tokens::nstring() {
    if (nil()) {
        return std::optional<std::string>();
    }
    auto s = string();
    if (!s) {
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*s));
}

std::string_view Tokens::rest() const {
    return at_end() ? std::string_view() : std::string_view(r_.text).substr(pos_);
}

bool Tokens::skip_value(int depth) {
    // Bounds the recursion, since each nested list adds a call and the server decides how deep
    // lists go.
    if (depth > 64) {
        return false;
    }
    if (take('(')) {
        while (!take(')')) {
            if (at_end()) {
                return false;
            }
            if (space()) {
                continue;
            }
            if (!skip_value(depth + 1)) {
                return false;
            }
        }
        return true;
    }
    if (peek() == '{') {
        // Even an unwanted literal goes through literal(), so that next_literal_ moves on; its
        // buffer is then freed.
        auto index = literal();
        if (!index) {
            return false;
        }
        r_.literals[*index] = contracts::support::Bytes();
        return true;
    }
    if (peek() == '"') {
        return string().has_value();
    }
    // An atom, possibly with a bracketed section (BODY[HEADER.FIELDS (A B)]).
    const std::size_t start = pos_;
    while (!at_end()) {
        const char c = peek();
        if (c == '[') {
            // Spaces and parentheses inside brackets do not end the value, and reading goes on
            // after the closing bracket, so BODY[]<0> passes as one value.
            int brackets = 0;
            while (!at_end()) {
                const char d = r_.text[pos_++];
                if (d == '[')
                    ++brackets;
                if (d == ']' && --brackets == 0)
                    break;
            }
            continue;
        }
        if (c == ' ' || c == ')' || c == '(') {
            break;
        }
        ++pos_;
    }
    return pos_ > start;
}

}  // namespace quillmere::imap::detail
