#include "quillmere/contracts/support/char_classes.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::contracts::support {

namespace {

template <class Test>
bool any_code_point(std::string_view text, IllFormed ill_formed, Test test) {
    for (std::size_t i = 0; i < text.size();) {
        if (const auto seq = decode_utf8_at(text, i)) {
            if (test(seq->code_point))
                return true;
            i += seq->length;
            continue;
        }
        if (ill_formed == IllFormed::ByteValue && test(static_cast<unsigned char>(text[i])))
            return true;
        ++i;
    }
    return false;
}

}  // namespace

bool has_control(std::string_view text, IllFormed ill_formed) {
    return any_code_point(text, ill_formed, [](char32_t c) { return is_control(c); });
}

bool has_control_or_white_space(std::string_view text, IllFormed ill_formed) {
    return any_code_point(text, ill_formed,
                          [](char32_t c) { return is_control(c) || is_white_space(c); });
}

std::string shown_text(std::string_view text, std::size_t longest) {
    std::string out;
    bool space = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto seq = decode_utf8_at(text, at);
        const char32_t c = seq ? seq->code_point : U'\uFFFD';
        at += seq ? seq->length : 1;
        if (is_white_space(c)) {
            space = !out.empty();
            continue;
        }
        if (is_control(c) || is_invisible_format(c))
            continue;
        std::string piece = space ? " " : "";
        append_utf8(piece, static_cast<std::uint32_t>(c));
        if (out.size() + piece.size() > longest)
            break;
        out += piece;
        space = false;
    }
    return out;
}

}  // namespace quillmere::contracts::support
