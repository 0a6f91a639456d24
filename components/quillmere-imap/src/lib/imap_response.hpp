#pragma once

// One IMAP server response as read from the wire: the line pieces joined, with the literals
// that followed each "{N}" kept aside in order, and a tokenizer over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/bytes.hpp"

namespace quillmere::imap::detail {

struct RawResponse {
    std::string text;  // every line piece, CRLF removed
    // In the order of their "{N}" in `text`; kept as bytes, so that a message's literal can be
    // handed on as it was read.
    std::vector<contracts::support::Bytes> literals;
};

// Reads tokens left to right. Every reader returns nothing (and leaves the position where it
// was) when the next token is not of its kind.
class Tokens {
  public:
    explicit Tokens(RawResponse& response) : r_(response) {}

    bool at_end() const { return pos_ >= r_.text.size(); }
    char peek() const { return at_end() ? '\0' : r_.text[pos_]; }
    bool take(char c);
    bool space() { return take(' '); }
    // An atom: up to a space, a parenthesis, a bracket or the end.
    std::optional<std::string> atom();
    // Atom chars plus ']' (response-code text, flags like \Seen).
    std::optional<std::string> flag();
    std::optional<std::uint64_t> number(std::uint64_t max);
    // A quoted string or a literal (moved out of the response).
    std::optional<std::string> string();
    // A string or an atom.
    std::optional<std::string> astring();
    // NIL or a string.
    std::optional<std::optional<std::string>> nstring();
    // NIL or a string as bytes: a literal's buffer is moved out whole, never copied.
    std::optional<std::optional<contracts::support::Bytes>> nbytes();
    bool nil();
    // Everything left, from the current position.
    std::string_view rest() const;
    // Passes over one value of any shape: atom, string, literal or parenthesised list.
    bool skip_value(int depth = 0);
    std::size_t position() const { return pos_; }

  private:
    // The next literal's place among the response's literals, once its "{N}" is taken.
    std::optional<std::size_t> literal();

    RawResponse& r_;
    std::size_t pos_ = 0;
    std::size_t next_literal_ = 0;
};

inline bool is_atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' &&
           c != '"' && c != '\\' && c != ']';
}

std::string ascii_upper(std::string_view s);

}  // namespace quillmere::imap::detail
