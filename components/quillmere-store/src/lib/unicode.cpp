/*
 * Splits a string into code points with their byte positions, giving up on the whole text at the
 * first invalid sequence; an empty string gives an empty list.
 */
#include "lib/unicode.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::store::lib {

std::optional<std::vector<CodePoint>> decode_utf8(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto seq = contracts::support::decode_utf8_at(s, i);
        if (!seq)
            return std::nullopt;
        out.push_back({seq->code_point, i, seq->length});
        i += seq->length;
    }
    return out;
}

}  // namespace quillmere::store::lib
