/*
 * Walks UTF-8 text one sequence at a time, counting an ill-formed byte as one character so that
 * the walk always moves on. The white space tests work on the code points from that walk, while
 * the pointer escape works on plain bytes.
 */
#include "wire/text_checks.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::jmap::wire {

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto seq = contracts::support::decode_utf8_at(text, i)) {
            out.push_back(seq->code_point);
            i += seq->length;
        } else {
            // Only one byte is skipped, so decoding resumes at the next: "a", the byte 0xFF and
            // "b" give three code points, the middle one U+FFFD.
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < text.size() && count < max_chars) {
        auto seq = contracts::support::decode_utf8_at(text, i);
        i += seq ? seq->length : 1;
        ++count;
    }
    return std::string(text.substr(0, i));
}

bool is_blank(std::string_view text) {
    // An empty text has no code points and so counts as blank.
    for (char32_t c : code_points(text))
        if (!is_white_space(c))
            return false;
    return true;
}

bool has_outer_white_space(std::string_view text) {
    const auto points = code_points(text);
    // The empty test must come first, as front() and back() need an element.
    return !points.empty() && (is_white_space(points.front()) || is_white_space(points.back()));
}

std::string escape_pointer_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    // One pass never reads its own output again, so "~1" becomes "~01" and "a/b~c" becomes
    // "a~1b~0c".
    for (char c : segment) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

}  // namespace quillmere::jmap::wire
