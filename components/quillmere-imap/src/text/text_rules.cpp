/*
 * Scans text one character at a time for controls or white space and stops at the first hit.
 */
#include "text/text_rules.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::imap::text {

namespace {

template <class Pred>
bool any_char(std::string_view s, Pred pred) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (auto seq = contracts::support::decode_utf8_at(s, i)) {
            if (pred(seq->code_point)) {
                return true;
            }
            i += seq->length;
        } else {
            // The cast keeps a byte of 0x80 or more from turning negative before it is tested as a
            // code point. Moving on by one byte lets decoding resume at the next.
            if (pred(static_cast<unsigned char>(s[i]))) {
                return true;
            }
            ++i;
        }
    }
    return false;
}

}  // namespace

bool has_control(std::string_view s) {
    return any_char(s, is_control);
}

bool has_control_or_space(std::string_view s) {
    return any_char(s, [](char32_t c) { return is_control(c) || is_white_space(c); });
}

}  // namespace quillmere::imap::text
