/*
 * Trims white space from both ends of a UTF-8 text by whole code points and returns a view into
 * the caller's bytes, which must outlive it.
 */
#include "text/text_rules.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::ews::text {

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto seq = contracts::support::decode_utf8_at(text, begin);
        if (!seq || !is_white_space(seq->code_point))
            break;
        begin += seq->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte, at most to begin. The three bytes
        // of U+3000 are thus removed together.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto seq = contracts::support::decode_utf8_at(text, start);
        if (!seq || start + seq->length != end || !is_white_space(seq->code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace quillmere::ews::text
