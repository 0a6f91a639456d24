#pragma once

// ASCII letter case for protocol words (header names, schemes, keywords, addresses' domains).
// Only A-Z and a-z are folded: every other byte, UTF-8 sequences included, stays as it is and
// compares byte for byte, whatever the process locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::contracts::support {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_upper(c);
    return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Whether `word` occurs anywhere in `text`; an empty word always does.
constexpr bool ascii_icontains(std::string_view text, std::string_view word) {
    if (word.size() > text.size())
        return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (ascii_iequals(text.substr(i, word.size()), word))
            return true;
    return false;
}

}  // namespace quillmere::contracts::support
