/*
 * Decides whether a name can serve as a mail keyword: non-empty, within the length limit and made
 * only of permitted bytes.
 */
#include "quillmere/contracts/model/mail_keywords.hpp"

#include <algorithm>

namespace quillmere::contracts::model {

bool mail_keyword_byte(unsigned char c) {
    // Excludes control characters, space, DEL and non-ASCII bytes. The switch then removes the
    // IMAP atom specials.
    if (c < 0x21 || c > 0x7E)
        return false;
    switch (c) {
        case '(':
        case ')':
        case '{':
        case ']':
        case '%':
        case '*':
        case '"':
        case '\\':
            return false;
        default:
            return true;
    }
}

bool is_mail_keyword(std::string_view name) {
    return !name.empty() && name.size() <= kMaxMailKeywordBytes &&
           std::ranges::all_of(
               name, [](char c) { return mail_keyword_byte(static_cast<unsigned char>(c)); });
}

}  // namespace quillmere::contracts::model
