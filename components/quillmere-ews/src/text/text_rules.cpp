#include "text/text_rules.hpp"

#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::ews::text {

namespace {

template <class Test>
bool any_of(std::string_view text, Test test) {
    for (std::size_t i = 0; i < text.size();) {
        const auto seq = contracts::support::decode_utf8_at(text, i);
        if (!seq) {
            ++i;
            continue;
        }
        if (test(seq->code_point))
            return true;
        i += seq->length;
    }
    return false;
}

}  // namespace

bool has_control(std::string_view text) {
    return any_of(text, [](char32_t c) { return is_control(c); });
}

bool has_control_or_white_space(std::string_view text) {
    return any_of(text, [](char32_t c) { return is_control(c) || is_white_space(c); });
}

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
